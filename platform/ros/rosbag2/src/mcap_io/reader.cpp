/*
 * Walks an MCAP file front to back and hands out its records or messages, checking declared
 * lengths against the bytes that remain. open() comes first: it reads the header, then looks for a
 * footer and summary at the end of the file, which fix bound_, the end of the data section.
 * next_record() moves offset_ towards bound_ and, after handing out a chunk, goes through the
 * records inside it; next_message() builds on it and gathers schemas and channels on the way.
 * Damage met while walking goes to damaged(), which either throws or ends the reading with a
 * stored reason.
 */
#include "mcap_io/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "compression.hpp"
#include "mcap_io/crc32.hpp"

namespace mcap_io
{

namespace
{
// Both the read-ahead size and the largest request served from the window; view_at() reads
// anything larger into record_.
constexpr uint64_t kWindow = 1 << 20;

// Lengths sit at odd offsets behind a one-byte opcode, so the value is copied out rather than read
// through a cast pointer. MCAP integers are little endian, and so is the host.
uint64_t load_u64(const uint8_t * p)
{
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
}  // namespace

Reader::~Reader()
{
  close();
}

void Reader::close()
{
  // The -1 below makes a second close() do nothing and makes next_record() refuse to run.
  if (fd_ >= 0) { ::close(fd_); }
  fd_ = -1;
}

void Reader::open(const std::string & path)
{
  close();
  // A reader may be opened again: start from a clean state.
  header_ = Header();
  footer_.reset();
  summary_.reset();
  done_ = stopped_ = in_chunk_ = false;
  stop_reason_.clear();
  window_.clear();
  window_start_ = 0;
  schemas_.clear();
  channels_.clear();
  path_ = path;
  // Non-blocking, so that a FIFO in place of the file is refused below
  // instead of waiting for a writer; reads of a regular file never block.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) { throw McapError("cannot open MCAP file " + path + ": " + std::strerror(errno)); }
  struct stat st
  {};
  if (::fstat(fd_, &st) != 0) {
    throw McapError("cannot stat MCAP file " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) { throw McapError(path + " is not a regular file"); }
  file_size_ = static_cast<uint64_t>(st.st_size);

  // The smallest start worth reading is the magic plus one record prefix, an opcode byte and an
  // 8-byte length. This also keeps the subtraction in the header length check from wrapping.
  if (file_size_ < kMagicSize + kRecordPrefixSize) {
    throw McapError(
      path + ": not an MCAP file or cut off before its header (" + std::to_string(file_size_) +
      " bytes)");
  }
  uint8_t start[kMagicSize + kRecordPrefixSize];
  read_at(0, sizeof(start), start);
  if (std::memcmp(start, kMagic, kMagicSize) != 0) {
    throw McapError(path + ": not an MCAP file (bad magic)");
  }
  if (start[8] != static_cast<uint8_t>(Opcode::Header)) {
    throw McapError(path + ": first record is not a header");
  }
  const uint64_t header_len = load_u64(start + 9);
  // Tested before the vector is allocated, so a corrupt length cannot ask for more memory than the
  // file has bytes.
  if (header_len > file_size_ - sizeof(start)) {
    throw McapError(path + ": cut off inside its header record");
  }
  std::vector<uint8_t> header(header_len);
  read_at(sizeof(start), header_len, header.data());
  header_ = parse_header(header.data(), header.size());
  // The data section CRC runs from the first byte of the file, so the magic and the header record
  // go in here; next_record() adds the records after them.
  data_crc_ = crc32_update(crc32(start, sizeof(start)), header.data(), header.size());
  offset_ = sizeof(start) + header_len;
  // Holds for a file without a usable footer: its records are then read up to the last byte.
  // read_footer_and_summary() pulls the bound in when it finds a footer.
  bound_ = file_size_;

  read_footer_and_summary();
}

void Reader::read_at(uint64_t offset, uint64_t size, uint8_t * dst)
{
  // pread may deliver less than asked or be interrupted by a signal, so it is repeated until the
  // range is complete. It leaves the descriptor's own position alone.
  while (size > 0) {
    const ssize_t n = ::pread(fd_, dst, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) { continue; }
      throw McapError("reading " + path_ + " failed: " + std::strerror(errno));
    }
    if (n == 0) { throw McapError(path_ + ": file shrank while being read"); }
    dst += n;
    size -= static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

// Bytes [offset, offset+size) of the file, from the read-ahead window when
// they fit in it. Callers check lengths against the bytes that remain; this
// check only keeps a missed one from reading or allocating past the file.
const uint8_t * Reader::view_at(uint64_t offset, uint64_t size)
{
  // Written as a subtraction because offset + size could overflow with a corrupt size.
  if (offset > file_size_ || size > file_size_ - offset) {
    throw McapError(
      path_ + ": " + std::to_string(size) + " bytes at offset " + std::to_string(offset) +
      " lie past the end of the file");
  }
  if (size > kWindow) {
    record_.resize(size);
    read_at(offset, size, record_.data());
    return record_.data();
  }
  // The window is replaced as a whole when the range is not entirely inside it, even if the two
  // overlap. Pointers handed out earlier from the window are then no longer valid.
  if (offset < window_start_ || offset + size > window_start_ + window_.size()) {
    // n is never less than size, since size has already passed both the window limit and the
    // end-of-file check.
    const uint64_t n = std::min<uint64_t>(kWindow, file_size_ - offset);
    window_.resize(n);
    read_at(offset, n, window_.data());
    window_start_ = offset;
  }
  return window_.data() + (offset - window_start_);
}

void Reader::read_footer_and_summary()
{
  // Leading magic, a header record with at least its prefix, the footer and the closing magic. A
  // shorter file returns with footer_ unset, which open() does not treat as an error.
  const uint64_t min_size = kMagicSize + kRecordPrefixSize + kFooterRecordSize + kMagicSize;
  if (file_size_ < min_size) { return; }
  // The footer has a fixed length, so it is found by counting back from the end: with a 29-byte
  // footer record and 8 bytes of magic, a 1000-byte file has it at 963.
  const uint64_t footer_at = file_size_ - kMagicSize - kFooterRecordSize;
  uint8_t tail[kFooterRecordSize + kMagicSize];
  read_at(footer_at, sizeof(tail), tail);
  if (std::memcmp(tail + kFooterRecordSize, kMagic, kMagicSize) != 0) { return; }
  if (
    tail[0] != static_cast<uint8_t>(Opcode::Footer) ||
    load_u64(tail + 1) != kFooterRecordSize - kRecordPrefixSize) {
    return;  // magic at the end but no footer before it: treat as cut off
  }
  if (footer_at < offset_) {
    throw McapError(
      path_ + ": header record (" + std::to_string(offset_ - kMagicSize - kRecordPrefixSize) +
      " bytes) runs into the footer at offset " + std::to_string(footer_at));
  }
  const Footer footer =
    parse_footer(tail + kRecordPrefixSize, kFooterRecordSize - kRecordPrefixSize);
  // A start of 0 means there is no summary. Otherwise the order must be header end, summary,
  // summary offsets, footer; this keeps the size subtraction below from wrapping.
  if (
    footer.summary_start != 0 &&
    (footer.summary_start < offset_ || footer.summary_start > footer_at ||
     (footer.summary_offset_start != 0 && (footer.summary_offset_start < footer.summary_start ||
                                           footer.summary_offset_start > footer_at)))) {
    throw McapError(path_ + ": footer points outside the file");
  }
  // Without a summary this makes the range empty, and the CRC below then covers the footer bytes
  // alone.
  const uint64_t summary_start = footer.summary_start != 0 ? footer.summary_start : footer_at;
  std::vector<uint8_t> summary(footer_at - summary_start);
  read_at(summary_start, summary.size(), summary.data());
  if (options_.check_crcs && footer.summary_crc != 0) {
    // The CRC covers the summary and the footer up to its last four bytes, which hold the CRC
    // itself. A stored 0 means none was written.
    const uint32_t crc =
      crc32_update(crc32(summary.data(), summary.size()), tail, kFooterRecordSize - 4);
    if (crc != footer.summary_crc) {
      throw McapError(path_ + ": summary CRC mismatch (summary damaged)");
    }
  }
  footer_ = footer;
  // The data section ends where the summary starts, or at the footer when there is no summary, so
  // next_record() does not run into either.
  bound_ = summary_start == footer_at ? footer_at : footer.summary_start;
  if (footer.summary_start == 0) { return; }

  Summary s;
  uint64_t pos = 0;
  while (pos < summary.size()) {
    if (summary.size() - pos < kRecordPrefixSize) {
      throw McapError(path_ + ": summary ends inside a record");
    }
    const uint8_t op = summary[pos];
    const uint64_t len = load_u64(summary.data() + pos + 1);
    // The prefix is known to fit by now, so the subtraction cannot wrap. With 50 bytes left, a
    // 9-byte prefix allows a payload of at most 41.
    if (len > summary.size() - pos - kRecordPrefixSize) {
      throw McapError(path_ + ": summary record runs past the footer");
    }
    const uint8_t * p = summary.data() + pos + kRecordPrefixSize;
    switch (static_cast<Opcode>(op)) {
      case Opcode::Schema:
        s.schemas.push_back(parse_schema(p, len));
        break;
      case Opcode::Channel:
        s.channels.push_back(parse_channel(p, len));
        break;
      case Opcode::Statistics:
        s.statistics = parse_statistics(p, len);
        break;
      case Opcode::ChunkIndex:
        s.chunk_indexes.push_back(parse_chunk_index(p, len));
        break;
      case Opcode::AttachmentIndex:
        s.attachment_indexes.push_back(parse_attachment_index(p, len));
        break;
      case Opcode::MetadataIndex:
        s.metadata_indexes.push_back(parse_metadata_index(p, len));
        break;
      case Opcode::SummaryOffset:
        s.summary_offsets.push_back(parse_summary_offset(p, len));
        break;
      default:
        break;  // records this reader does not know are skipped
    }
    pos += kRecordPrefixSize + len;
  }
  // Set only once the whole summary has parsed; a throw on the way leaves summary_ empty rather
  // than half filled.
  summary_ = std::move(s);
}

// Returns false whenever it returns, so that callers can pass it straight on as "no more records".
// When finished() holds it throws instead and leaves the stop state untouched.
bool Reader::damaged(const std::string & what)
{
  if (finished()) { throw McapError(path_ + ": " + what); }
  stopped_ = true;
  done_ = true;
  stop_reason_ = what;
  return false;
}

bool Reader::enter_chunk(const uint8_t * payload, uint64_t size, uint64_t offset)
{
  ChunkView c;
  try {
    c = parse_chunk(payload, size);
    if (c.compression.empty()) {
      // chunk_size_ is taken from uncompressed_size, so a larger value here would let
      // next_record() read past the stored records.
      if (c.uncompressed_size != c.records_size) {
        throw McapError("uncompressed chunk whose sizes disagree");
      }
      // Borrowed, not copied. next_record() reads nothing more from the file until the chunk is
      // used up, so the buffer behind the payload stays as it is meanwhile.
      chunk_data_ = c.records;
    } else {
      decompress_chunk(c.compression, c.records, c.records_size, c.uncompressed_size, chunk_);
      chunk_data_ = chunk_.data();
    }
    // Computed over the inflated records, not the stored bytes; 0 means the chunk carries no CRC.
    if (
      options_.check_crcs && c.uncompressed_crc != 0 &&
      crc32(chunk_data_, c.uncompressed_size) != c.uncompressed_crc) {
      throw McapError("CRC mismatch");
    }
  } catch (const McapError & e) {
    return damaged("chunk at offset " + std::to_string(offset) + " is damaged: " + e.what());
  }
  // The chunk state changes only after every check has passed, so a damaged chunk is never
  // entered.
  chunk_size_ = c.uncompressed_size;
  chunk_pos_ = 0;
  chunk_offset_ = offset;
  in_chunk_ = true;
  return true;
}

bool Reader::next_record(Record & out)
{
  if (fd_ < 0) { throw McapError("MCAP reader is not open"); }
  // The open chunk is emptied before the file position is looked at again; offset_ already points
  // past the chunk.
  if (in_chunk_) {
    if (chunk_pos_ < chunk_size_) {
      // The first test protects the second, which reads the length and subtracts the prefix. With
      // 20 bytes left, a payload of 11 fits and one of 12 is refused.
      if (
        chunk_size_ - chunk_pos_ < kRecordPrefixSize ||
        load_u64(chunk_data_ + chunk_pos_ + 1) > chunk_size_ - chunk_pos_ - kRecordPrefixSize) {
        // Left before damaged() is called, because that may throw and the rest of this chunk
        // cannot be split into records any more.
        in_chunk_ = false;
        return damaged(
          "record inside the chunk at offset " + std::to_string(chunk_offset_) +
          " runs past the chunk end");
      }
      out.opcode = chunk_data_[chunk_pos_];
      out.size = load_u64(chunk_data_ + chunk_pos_ + 1);
      out.payload = chunk_data_ + chunk_pos_ + kRecordPrefixSize;
      // Records inside a chunk report the file offset of the chunk, not a position of their own.
      out.offset = chunk_offset_;
      out.in_chunk = true;
      chunk_pos_ += kRecordPrefixSize + out.size;
      return true;
    }
    in_chunk_ = false;
  }
  if (done_) { return false; }
  // The bound was reached without a data end record. That is a plain end when finished() holds,
  // and otherwise a stop with a reason.
  if (offset_ == bound_) {
    done_ = true;
    if (!finished()) {
      stopped_ = true;
      stop_reason_ = "file ends without data end, summary or footer";
    }
    return false;
  }
  if (bound_ - offset_ < kRecordPrefixSize) { return damaged("cut off inside a record header"); }
  const uint8_t * prefix = view_at(offset_, kRecordPrefixSize);
  const uint8_t op = prefix[0];
  const uint64_t len = load_u64(prefix + 1);
  // Without this, a stretch of zero bytes would pass as a run of empty records, nine bytes at a
  // time.
  if (op == 0) { return damaged("invalid record (opcode 0) at offset " + std::to_string(offset_)); }
  if (len > bound_ - offset_ - kRecordPrefixSize) {
    return damaged(
      std::string(opcode_name(op)) + " record at offset " + std::to_string(offset_) +
      " is cut off (" + std::to_string(len) + " bytes declared, " +
      std::to_string(bound_ - offset_ - kRecordPrefixSize) + " left)");
  }
  if (op == static_cast<uint8_t>(Opcode::DataEnd)) {
    const uint8_t * payload = view_at(offset_ + kRecordPrefixSize, len);
    DataEnd end;
    try {
      end = parse_data_end(payload, len);
    } catch (const McapError & e) {
      return damaged(e.what());
    }
    // Compared before this record is added to data_crc_, since the stored value covers only what
    // precedes the data end record.
    if (options_.check_crcs && end.data_section_crc != 0 && end.data_section_crc != data_crc_) {
      return damaged("data section CRC mismatch");
    }
    out = Record{op, payload, len, offset_, false};
    offset_ += kRecordPrefixSize + len;
    // The data end record itself is still handed out; the next call returns false.
    done_ = true;
    if (!finished()) {
      // Every record of the data section is here; what follows is unusable.
      stopped_ = true;
      stop_reason_ =
        offset_ == bound_
          ? "file ends after its data section, without summary and footer"
          : "file is cut off after its data section: summary incomplete, footer missing";
    }
    return true;
  }
  // When open() accepted a footer, bound_ lies before it, so a footer met here is out of place.
  if (op == static_cast<uint8_t>(Opcode::Footer)) {
    return damaged("footer record inside the data section at offset " + std::to_string(offset_));
  }
  // Copy the prefix first: the payload view may move the window.
  uint8_t prefix_copy[kRecordPrefixSize];
  std::memcpy(prefix_copy, prefix, kRecordPrefixSize);
  const uint8_t * payload = view_at(offset_ + kRecordPrefixSize, len);
  data_crc_ = crc32_update(crc32_update(data_crc_, prefix_copy, kRecordPrefixSize), payload, len);
  // A damaged chunk or attachment stays unread: offset_ moves on only after.
  const uint64_t at = offset_;
  if (op == static_cast<uint8_t>(Opcode::Chunk) && !enter_chunk(payload, len, at)) { return false; }
  // The parsed attachment is dropped; the call is made for the McapError it may throw.
  if (op == static_cast<uint8_t>(Opcode::Attachment) && options_.check_crcs) {
    try {
      parse_attachment(payload, len);
    } catch (const McapError & e) {
      return damaged("attachment at offset " + std::to_string(at) + " is damaged: " + e.what());
    }
  }
  offset_ += kRecordPrefixSize + len;
  // The payload points into one of the reader's buffers and holds only until a later call reads
  // from the file again.
  out = Record{op, payload, len, at, false};
  return true;
}

bool Reader::next_message(MessageView & out)
{
  Record r;
  // Chunk records fall through to the default case; the records inside them arrive from the
  // following next_record() calls.
  while (next_record(r)) {
    try {
      switch (static_cast<Opcode>(r.opcode)) {
        case Opcode::Schema: {
          Schema s = parse_schema(r.payload, r.size);
          // A later record with the same id replaces the earlier one.
          schemas_[s.id] = std::move(s);
          break;
        }
        case Opcode::Channel: {
          Channel c = parse_channel(r.payload, r.size);
          channels_[c.id] = std::move(c);
          break;
        }
        case Opcode::Message:
          out = parse_message(r.payload, r.size);
          // The channel record has to come before its messages. out has been overwritten by this
          // point, so its content means nothing when the call returns false.
          if (channels_.count(out.channel_id) == 0) {
            throw McapError(
              "message on channel " + std::to_string(out.channel_id) +
              " before that channel's record");
          }
          return true;
        default:
          break;
      }
    } catch (const McapError & e) {
      // May throw out of this handler when finished() holds; otherwise the reason is stored and
      // the caller sees an ordinary end.
      damaged(
        std::string(opcode_name(r.opcode)) + " record at offset " + std::to_string(r.offset) +
        ": " + e.what());
      return false;
    }
  }
  return false;
}

}  // namespace mcap_io
