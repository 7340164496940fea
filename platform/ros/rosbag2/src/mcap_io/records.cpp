/*
 * Converts MCAP records between structs and bytes. Each parse function receives the payload after
 * the opcode and length, walks it with a FieldReader and throws McapError when a field would cross
 * the payload end; bytes left after the last field are not rejected. The append functions add
 * whole records to the end of a caller's vector, mostly through FieldWriter, whose begin and end
 * calls must enclose the fields. The chunk function appends only the prefix and leaves the body to
 * the caller. Field order is the wire format, so a parse function and its append counterpart have
 * to change together.
 */
#include "mcap_io/records.hpp"

#include <cstring>
#include <string>

#include "mcap_io/crc32.hpp"

namespace mcap_io
{

// Returns string literals, so the result needs no freeing and stays valid for the life of the
// program. A byte outside the enumerators matches no case and falls through to the final return,
// so raw opcodes read from a file may be passed in.
const char * opcode_name(uint8_t opcode)
{
  switch (static_cast<Opcode>(opcode)) {
    case Opcode::Header:
      return "Header";
    case Opcode::Footer:
      return "Footer";
    case Opcode::Schema:
      return "Schema";
    case Opcode::Channel:
      return "Channel";
    case Opcode::Message:
      return "Message";
    case Opcode::Chunk:
      return "Chunk";
    case Opcode::MessageIndex:
      return "MessageIndex";
    case Opcode::ChunkIndex:
      return "ChunkIndex";
    case Opcode::Attachment:
      return "Attachment";
    case Opcode::AttachmentIndex:
      return "AttachmentIndex";
    case Opcode::Statistics:
      return "Statistics";
    case Opcode::Metadata:
      return "Metadata";
    case Opcode::MetadataIndex:
      return "MetadataIndex";
    case Opcode::SummaryOffset:
      return "SummaryOffset";
    case Opcode::DataEnd:
      return "DataEnd";
  }
  return "unknown";
}

namespace
{

// Bounds-checked cursor over one record payload.
class FieldReader
{
public:
  // Keeps the pointers without copying, so the payload and the record name must outlive the
  // reader. The name serves only as the start of error messages.
  FieldReader(const uint8_t * p, uint64_t n, const char * record) : p_(p), n_(n), record_(record) {}

  // Fields follow each other without padding and may sit at odd addresses, so memcpy is used
  // instead of a pointer cast. Bytes are taken in host order, so the format's little-endian
  // numbers rely on a little-endian host.
  template <typename T>
  T number()
  {
    need(sizeof(T), "field");
    T v;
    std::memcpy(&v, p_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }

  // Reads a 32-bit length and then that many bytes, with no terminator. The bytes
  // 3,0,0,0,'a','b','c' give "abc" and move the cursor by 7; a length of 0 gives an empty string.
  // The length is checked before the string is built, so a corrupt one throws instead of causing a
  // huge allocation.
  std::string string()
  {
    const uint32_t len = number<uint32_t>();
    need(len, "string");
    std::string s(reinterpret_cast<const char *>(p_ + pos_), len);
    pos_ += len;
    return s;
  }

  // Byte array with a length prefix of type L.
  template <typename L>
  std::pair<const uint8_t *, uint64_t> bytes()
  {
    const uint64_t len = number<L>();
    need(len, "byte array");
    // Points into the payload rather than at a copy, so it is valid only while the caller's buffer
    // is.
    const uint8_t * at = p_ + pos_;
    pos_ += len;
    return {at, len};
  }

  // The prefix counts bytes, not entries. A second reader limited to those bytes makes a string
  // that crosses the map's end throw, even if the record itself goes on. A repeated key keeps its
  // last value.
  KeyValueMap string_map()
  {
    auto [at, len] = bytes<uint32_t>();
    FieldReader inner(at, len, record_);
    KeyValueMap map;
    while (inner.remaining() > 0) {
      // Needs its own statement: C++17 evaluates the right side of an assignment first, so reading
      // key and value in one expression would take the value before the key.
      std::string key = inner.string();
      map[std::move(key)] = inner.string();
    }
    return map;
  }

  // Entries have a fixed size of sizeof(K) + 8 bytes, 10 for 16-bit keys. A byte length that does
  // not divide evenly throws: with 25 bytes, two entries are read, the third key takes 2 of the
  // remaining 5, and its 8-byte value no longer fits.
  template <typename K>
  std::map<K, uint64_t> number_map()
  {
    auto [at, len] = bytes<uint32_t>();
    FieldReader inner(at, len, record_);
    std::map<K, uint64_t> map;
    while (inner.remaining() > 0) {
      const K key = inner.number<K>();
      map[key] = inner.number<uint64_t>();
    }
    return map;
  }

  // The rest of the payload (message data).
  std::pair<const uint8_t *, uint64_t> rest()
  {
    // Takes no length prefix, since the record length alone bounds this field. Nothing left gives
    // a length of 0.
    const uint8_t * at = p_ + pos_;
    const uint64_t len = n_ - pos_;
    pos_ = n_;
    return {at, len};
  }

  // Bytes consumed so far; parse_attachment uses it to find where the CRC's coverage ends.
  uint64_t position() const { return pos_; }
  uint64_t remaining() const { return n_ - pos_; }

private:
  // Relies on pos_ never exceeding n_, which holds because the cursor moves only after this check
  // or straight to n_. Subtracting avoids the wrap that pos_ + len could suffer: with n_ 10 and
  // pos_ 6, a length of 2^64-1 is refused, while the sum would wrap to 5 and pass.
  void need(uint64_t len, const char * what) const
  {
    if (len > n_ - pos_) {
      throw McapError(
        std::string(record_) + " record: " + what + " of " + std::to_string(len) +
        " bytes runs past the record end (" + std::to_string(n_ - pos_) + " bytes left)");
    }
  }

  const uint8_t * p_;
  uint64_t n_;
  uint64_t pos_ = 0;
  const char * record_;
};

// Appends fields; `begin` and `end` frame one record with its length.
class FieldWriter
{
public:
  // Holds a reference and writes at the end of the vector, so several records can be collected in
  // one buffer. The vector must outlive the writer.
  explicit FieldWriter(std::vector<uint8_t> & out) : out_(out) {}

  // Writes the opcode and leaves eight bytes for the length, which is not known yet. The place is
  // remembered as an index because later appends may reallocate the vector and invalidate a
  // pointer.
  void begin(Opcode op)
  {
    out_.push_back(static_cast<uint8_t>(op));
    length_at_ = out_.size();
    out_.resize(out_.size() + 8);
  }

  // The stored length leaves out the opcode and the length field itself. In an empty buffer
  // begin() sets length_at_ to 1 and the size to 9; one 4-byte field makes it 13, and 13 - 1 - 8
  // stores 4.
  void end()
  {
    const uint64_t len = out_.size() - length_at_ - 8;
    std::memcpy(out_.data() + length_at_, &len, 8);
  }

  // The width written is that of T. Callers name T explicitly so that the wire size does not
  // follow the type of the argument.
  template <typename T>
  void number(T v)
  {
    const size_t at = out_.size();
    out_.resize(at + sizeof(T));
    std::memcpy(out_.data() + at, &v, sizeof(T));
  }

  // Adds no length, so a caller with variable data must write the prefix first.
  void raw(const void * data, size_t n)
  {
    const auto * b = static_cast<const uint8_t *>(data);
    out_.insert(out_.end(), b, b + n);
  }

  void string(const std::string & s)
  {
    number<uint32_t>(static_cast<uint32_t>(s.size()));
    raw(s.data(), s.size());
  }

  // The byte length depends on the strings, so a zero is written first and patched afterwards,
  // less its own four bytes. The map {"a": "b"} takes 5 + 5 bytes, so the patch stores 10; an
  // empty map keeps 0.
  void string_map(const KeyValueMap & map)
  {
    const size_t at = out_.size();
    number<uint32_t>(0);
    for (const auto & [k, v] : map) {
      string(k);
      string(v);
    }
    patch_u32(at, out_.size() - at - 4);
  }

  template <typename K>
  void number_map(const std::map<K, uint64_t> & map)
  {
    // Fixed-size entries let the length be computed in advance: three 16-bit keys give 3 * 10 =
    // 30.
    number<uint32_t>(static_cast<uint32_t>(map.size() * (sizeof(K) + 8)));
    for (const auto & [k, v] : map) {
      number<K>(k);
      number<uint64_t>(v);
    }
  }

  size_t size() const { return out_.size(); }
  std::vector<uint8_t> & out() { return out_; }

private:
  void patch_u32(size_t at, size_t v)
  {
    const auto v32 = static_cast<uint32_t>(v);
    std::memcpy(out_.data() + at, &v32, 4);
  }

  std::vector<uint8_t> & out_;
  // Only one record can be open at a time; a second begin() before end() would overwrite this
  // index and leave the first length unfilled.
  size_t length_at_ = 0;
};

}  // namespace

Header parse_header(const uint8_t * p, uint64_t n)
{
  FieldReader r(p, n, "Header");
  Header h;
  h.profile = r.string();
  h.library = r.string();
  return h;
}

// The three fields have fixed widths, so a payload shorter than 20 bytes throws.
Footer parse_footer(const uint8_t * p, uint64_t n)
{
  FieldReader r(p, n, "Footer");
  Footer f;
  f.summary_start = r.number<uint64_t>();
  f.summary_offset_start = r.number<uint64_t>();
  f.summary_crc = r.number<uint32_t>();
  return f;
}

Schema parse_schema(const uint8_t * p, uint64_t n)
{
  FieldReader r(p, n, "Schema");
  Schema s;
  s.id = r.number<uint16_t>();
  s.name = r.string();
  s.encoding = r.string();
  auto [at, len] = r.bytes<uint32_t>();
  // Copies the bytes, so the schema stays usable after the payload buffer is gone, unlike the
  // views from parse_message and parse_chunk.
  s.data.assign(at, at + len);
  return s;
}

// The schema id is taken as read; whether such a schema exists is not checked here.
Channel parse_channel(const uint8_t * p, uint64_t n)
{
  FieldReader r(p, n, "Channel");
  Channel c;
  c.id = r.number<uint16_t>();
  c.schema_id = r.number<uint16_t>();
  c.topic = r.string();
  c.message_encoding = r.string();
  c.metadata = r.string_map();
  return c;
}

// The returned view points into p, so the payload must stay alive and unchanged while it is used.
// The fixed fields take 2 + 4 + 8 + 8 = 22 bytes; a payload of exactly that size is a message with
// empty data.
MessageView parse_message(const uint8_t * p, uint64_t n)
{
  FieldReader r(p, n, "Message");
  MessageView m;
  m.channel_id = r.number<uint16_t>();
  m.sequence = r.number<uint32_t>();
  m.log_time = r.number<uint64_t>();
  m.publish_time = r.number<uint64_t>();
  auto [at, len] = r.rest();
  m.data = at;
  m.data_size = len;
  return m;
}

// Returns a view of the records as stored, possibly compressed. Neither decompression nor a check
// of uncompressed_crc happens here, and the records pointer lives only as long as p.
ChunkView parse_chunk(const uint8_t * p, uint64_t n)
{
  FieldReader r(p, n, "Chunk");
  ChunkView c;
  c.message_start_time = r.number<uint64_t>();
  c.message_end_time = r.number<uint64_t>();
  c.uncompressed_size = r.number<uint64_t>();
  c.uncompressed_crc = r.number<uint32_t>();
  c.compression = r.string();
  auto [at, len] = r.bytes<uint64_t>();
  c.records = at;
  c.records_size = len;
  return c;
}

MessageIndex parse_message_index(const uint8_t * p, uint64_t n)
{
  FieldReader r(p, n, "MessageIndex");
  MessageIndex m;
  m.channel_id = r.number<uint16_t>();
  auto [at, len] = r.bytes<uint32_t>();
  FieldReader inner(at, len, "MessageIndex");
  // The length has already been checked against the payload, so a corrupt value cannot make this
  // reserve more than the record could hold. Each entry is two 8-byte numbers.
  m.records.reserve(len / 16);
  while (inner.remaining() > 0) {
    MessageIndexEntry e;
    e.log_time = inner.number<uint64_t>();
    e.offset = inner.number<uint64_t>();
    m.records.push_back(e);
  }
  return m;
}

ChunkIndex parse_chunk_index(const uint8_t * p, uint64_t n)
{
  FieldReader r(p, n, "ChunkIndex");
  ChunkIndex c;
  c.message_start_time = r.number<uint64_t>();
  c.message_end_time = r.number<uint64_t>();
  c.chunk_start_offset = r.number<uint64_t>();
  c.chunk_length = r.number<uint64_t>();
  c.message_index_offsets = r.number_map<uint16_t>();
  c.message_index_length = r.number<uint64_t>();
  c.compression = r.string();
  c.compressed_size = r.number<uint64_t>();
  c.uncompressed_size = r.number<uint64_t>();
  return c;
}

Attachment parse_attachment(const uint8_t * p, uint64_t n)
{
  FieldReader r(p, n, "Attachment");
  Attachment a;
  a.log_time = r.number<uint64_t>();
  a.create_time = r.number<uint64_t>();
  a.name = r.string();
  a.media_type = r.string();
  auto [at, len] = r.bytes<uint64_t>();
  a.data.assign(at, at + len);
  // Taken before the CRC field is read, so the checksum covers the payload from log_time to the
  // last data byte and not itself.
  const uint64_t covered = r.position();
  a.crc = r.number<uint32_t>();
  // A stored value of 0 means no checksum was recorded, so the comparison is skipped.
  if (a.crc != 0 && crc32(p, covered) != a.crc) {
    throw McapError("Attachment record '" + a.name + "': CRC mismatch");
  }
  return a;
}

AttachmentIndex parse_attachment_index(const uint8_t * p, uint64_t n)
{
  FieldReader r(p, n, "AttachmentIndex");
  AttachmentIndex a;
  a.offset = r.number<uint64_t>();
  a.length = r.number<uint64_t>();
  a.log_time = r.number<uint64_t>();
  a.create_time = r.number<uint64_t>();
  a.data_size = r.number<uint64_t>();
  a.name = r.string();
  a.media_type = r.string();
  return a;
}

Statistics parse_statistics(const uint8_t * p, uint64_t n)
{
  FieldReader r(p, n, "Statistics");
  Statistics s;
  s.message_count = r.number<uint64_t>();
  // The schema count is 16 bits wide while the counts after it are 32; reading it wider would
  // shift every later field.
  s.schema_count = r.number<uint16_t>();
  s.channel_count = r.number<uint32_t>();
  s.attachment_count = r.number<uint32_t>();
  s.metadata_count = r.number<uint32_t>();
  s.chunk_count = r.number<uint32_t>();
  s.message_start_time = r.number<uint64_t>();
  s.message_end_time = r.number<uint64_t>();
  s.channel_message_counts = r.number_map<uint16_t>();
  return s;
}

Metadata parse_metadata(const uint8_t * p, uint64_t n)
{
  FieldReader r(p, n, "Metadata");
  Metadata m;
  m.name = r.string();
  m.metadata = r.string_map();
  return m;
}

MetadataIndex parse_metadata_index(const uint8_t * p, uint64_t n)
{
  FieldReader r(p, n, "MetadataIndex");
  MetadataIndex m;
  m.offset = r.number<uint64_t>();
  m.length = r.number<uint64_t>();
  m.name = r.string();
  return m;
}

SummaryOffset parse_summary_offset(const uint8_t * p, uint64_t n)
{
  FieldReader r(p, n, "SummaryOffset");
  SummaryOffset s;
  // Kept as a raw byte, so a group with an opcode unknown to this code still parses.
  s.group_opcode = r.number<uint8_t>();
  s.group_start = r.number<uint64_t>();
  s.group_length = r.number<uint64_t>();
  return s;
}

DataEnd parse_data_end(const uint8_t * p, uint64_t n)
{
  FieldReader r(p, n, "DataEnd");
  DataEnd d;
  d.data_section_crc = r.number<uint32_t>();
  return d;
}

void append_header(std::vector<uint8_t> & out, const Header & h)
{
  FieldWriter w(out);
  w.begin(Opcode::Header);
  w.string(h.profile);
  w.string(h.library);
  w.end();
}

// The CRC has to stay the last field: Writer::close() hashes the serialized footer up to its final
// four bytes.
void append_footer(std::vector<uint8_t> & out, const Footer & f)
{
  FieldWriter w(out);
  w.begin(Opcode::Footer);
  w.number<uint64_t>(f.summary_start);
  w.number<uint64_t>(f.summary_offset_start);
  w.number<uint32_t>(f.summary_crc);
  w.end();
}

void append_schema(std::vector<uint8_t> & out, const Schema & s)
{
  FieldWriter w(out);
  w.begin(Opcode::Schema);
  w.number<uint16_t>(s.id);
  w.string(s.name);
  w.string(s.encoding);
  w.number<uint32_t>(static_cast<uint32_t>(s.data.size()));
  w.raw(s.data.data(), s.data.size());
  w.end();
}

void append_channel(std::vector<uint8_t> & out, const Channel & c)
{
  FieldWriter w(out);
  w.begin(Opcode::Channel);
  w.number<uint16_t>(c.id);
  w.number<uint16_t>(c.schema_id);
  w.string(c.topic);
  w.string(c.message_encoding);
  w.string_map(c.metadata);
  w.end();
}

void append_message(
  std::vector<uint8_t> & out, uint16_t channel_id, uint32_t sequence, uint64_t log_time,
  uint64_t publish_time, const uint8_t * data, size_t size)
{
  // The record size is known beforehand, so the buffer grows once and encode_message fills the new
  // space in place.
  const size_t at = out.size();
  out.resize(at + kMessageHeaderSize + size);
  encode_message(out.data() + at, channel_id, sequence, log_time, publish_time, data, size);
}

// Writes everything up to the records, and the caller must put exactly records_size bytes after
// it. The body may lie in another buffer, so begin() and end() cannot measure the record and the
// length is summed by hand.
void append_chunk_prefix(
  std::vector<uint8_t> & out, uint64_t start, uint64_t end, uint64_t uncompressed_size,
  uint32_t uncompressed_crc, const std::string & compression, uint64_t records_size)
{
  FieldWriter w(out);
  w.number<uint8_t>(static_cast<uint8_t>(Opcode::Chunk));
  // The second 4 is the length prefix of the compression string. For "zstd" and 1000 record bytes
  // this gives 44 + 1000 = 1044, while out grows by 9 + 44 = 53.
  const uint64_t len = 8 + 8 + 8 + 4 + 4 + compression.size() + 8 + records_size;
  w.number<uint64_t>(len);
  w.number<uint64_t>(start);
  w.number<uint64_t>(end);
  w.number<uint64_t>(uncompressed_size);
  w.number<uint32_t>(uncompressed_crc);
  w.string(compression);
  w.number<uint64_t>(records_size);
}

// Writer::flush_chunk() lays out this same record by hand from its own entries, so a change of
// layout must be made in both places.
void append_message_index(std::vector<uint8_t> & out, const MessageIndex & m)
{
  FieldWriter w(out);
  w.begin(Opcode::MessageIndex);
  w.number<uint16_t>(m.channel_id);
  w.number<uint32_t>(static_cast<uint32_t>(m.records.size() * 16));
  for (const auto & e : m.records) {
    w.number<uint64_t>(e.log_time);
    w.number<uint64_t>(e.offset);
  }
  w.end();
}

void append_chunk_index(std::vector<uint8_t> & out, const ChunkIndex & c)
{
  FieldWriter w(out);
  w.begin(Opcode::ChunkIndex);
  w.number<uint64_t>(c.message_start_time);
  w.number<uint64_t>(c.message_end_time);
  w.number<uint64_t>(c.chunk_start_offset);
  w.number<uint64_t>(c.chunk_length);
  w.number_map<uint16_t>(c.message_index_offsets);
  w.number<uint64_t>(c.message_index_length);
  w.string(c.compression);
  w.number<uint64_t>(c.compressed_size);
  w.number<uint64_t>(c.uncompressed_size);
  w.end();
}

void append_attachment(std::vector<uint8_t> & out, const Attachment & a)
{
  FieldWriter w(out);
  w.begin(Opcode::Attachment);
  // Marks the first byte after opcode and length, where the CRC's coverage begins, as
  // parse_attachment expects.
  const size_t fields = w.size();
  w.number<uint64_t>(a.log_time);
  w.number<uint64_t>(a.create_time);
  w.string(a.name);
  w.string(a.media_type);
  w.number<uint64_t>(a.data.size());
  w.raw(a.data.data(), a.data.size());
  // Computed from the bytes just written; the crc member of the argument is ignored. It must come
  // after the data and before end(), so that the record length includes it.
  w.number<uint32_t>(crc32(out.data() + fields, out.size() - fields));
  w.end();
}

void append_attachment_index(std::vector<uint8_t> & out, const AttachmentIndex & a)
{
  FieldWriter w(out);
  w.begin(Opcode::AttachmentIndex);
  w.number<uint64_t>(a.offset);
  w.number<uint64_t>(a.length);
  w.number<uint64_t>(a.log_time);
  w.number<uint64_t>(a.create_time);
  w.number<uint64_t>(a.data_size);
  w.string(a.name);
  w.string(a.media_type);
  w.end();
}

void append_statistics(std::vector<uint8_t> & out, const Statistics & s)
{
  FieldWriter w(out);
  w.begin(Opcode::Statistics);
  w.number<uint64_t>(s.message_count);
  w.number<uint16_t>(s.schema_count);
  w.number<uint32_t>(s.channel_count);
  w.number<uint32_t>(s.attachment_count);
  w.number<uint32_t>(s.metadata_count);
  w.number<uint32_t>(s.chunk_count);
  w.number<uint64_t>(s.message_start_time);
  w.number<uint64_t>(s.message_end_time);
  w.number_map<uint16_t>(s.channel_message_counts);
  w.end();
}

void append_metadata(std::vector<uint8_t> & out, const Metadata & m)
{
  FieldWriter w(out);
  w.begin(Opcode::Metadata);
  w.string(m.name);
  w.string_map(m.metadata);
  w.end();
}

void append_metadata_index(std::vector<uint8_t> & out, const MetadataIndex & m)
{
  FieldWriter w(out);
  w.begin(Opcode::MetadataIndex);
  w.number<uint64_t>(m.offset);
  w.number<uint64_t>(m.length);
  w.string(m.name);
  w.end();
}

void append_summary_offset(std::vector<uint8_t> & out, const SummaryOffset & s)
{
  FieldWriter w(out);
  w.begin(Opcode::SummaryOffset);
  w.number<uint8_t>(s.group_opcode);
  w.number<uint64_t>(s.group_start);
  w.number<uint64_t>(s.group_length);
  w.end();
}

void append_data_end(std::vector<uint8_t> & out, const DataEnd & d)
{
  FieldWriter w(out);
  w.begin(Opcode::DataEnd);
  w.number<uint32_t>(d.data_section_crc);
  w.end();
}

}  // namespace mcap_io
