/*
 * Writes an MCAP file in order: magic and header on open, then schemas, channels and messages, and
 * on close the data end, summary, footer and closing magic. With chunking on, records collect in
 * chunk_ until flush_chunk() writes them with their message indexes; otherwise they go through
 * emit() into pending_. position_ counts bytes already handed to the kernel, so position_ +
 * pending_.size() is the file offset of the next record. data_crc_ follows the same bytes. A
 * channel must be added before its messages, and after a write error the writer accepts only
 * close().
 */
#include "mcap_io/writer.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <type_traits>

#include "compression.hpp"
#include "mcap_io/crc32.hpp"

namespace mcap_io
{

namespace
{
// The size up to which emit() collects small writes before they go to the kernel.
constexpr size_t kOutputBuffer = 1 << 20;

// Message index entries go to the file as they lie in memory.
static_assert(sizeof(MessageIndexEntry) == 16 && std::is_standard_layout_v<MessageIndexEntry>);
}

// The names are stored in chunk records and chunk indexes and are also handed to compress_chunk.
const char * compression_name(Compression c)
{
  switch (c) {
    case Compression::Lz4:
      return "lz4";
    case Compression::Zstd:
      return "zstd";
    case Compression::None:
      break;
  }
  return "";
}

// Letting a writer go out of scope still finishes the file through close(). Callers that need to
// know whether it succeeded must call close() themselves.
Writer::~Writer()
{
  if (fd_ >= 0) {
    try {
      close();
    } catch (...) {
      // the destructor cannot report; close() does
    }
  }
  if (fd_ >= 0) { ::close(fd_); }
}

void Writer::open(const std::string & path, const WriterOptions & options)
{
  if (fd_ >= 0) { throw McapError("MCAP writer is already open on " + path_); }
  // O_EXCL makes an existing file an error instead of overwriting it. Members are changed only
  // after this succeeds, so a failed open leaves the writer closed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) { throw McapError("cannot create MCAP file " + path + ": " + std::strerror(errno)); }
  // A writer may be opened again after close(): start from a clean state.
  failed_ = false;
  position_ = 0;
  data_crc_ = 0;
  pending_.clear();
  schemas_.clear();
  channels_.clear();
  // Slot 0 is a placeholder: channel ids start at 1 and index this vector directly.
  channel_states_.assign(1, {});
  chunk_.clear();
  chunk_has_messages_ = false;
  chunk_channels_.clear();
  stats_ = Statistics();
  chunk_indexes_.clear();
  fd_ = fd;
  path_ = path;
  options_ = options;
  // With a size of 1, every message closes its own chunk.
  if (options_.chunk_size == 0) { options_.chunk_size = 1; }
  pending_.reserve(kOutputBuffer);
  // A chunk is closed once it reaches chunk_size: with room for one more
  // message header it grows only for a message larger than that.
  if (options_.chunked) { chunk_.reserve(options_.chunk_size + kMessageHeaderSize + 64); }
  // Magic and header pass through emit(), so the data section CRC covers them too.
  emit(kMagic, kMagicSize);
  scratch_.clear();
  append_header(scratch_, Header{options_.profile, options_.library});
  emit(scratch_.data(), scratch_.size());
}

void Writer::check_usable() const
{
  if (fd_ < 0) { throw McapError("MCAP writer is not open"); }
  if (failed_) { throw McapError("MCAP writer stopped after an earlier write error on " + path_); }
}

// Ids are handed out from 1 upwards; add_channel() accepts 0 for a channel without a schema. Equal
// schemas are not merged, so each call yields a new id and a new record.
uint16_t Writer::add_schema(
  const std::string & name, const std::string & encoding, const std::string & data)
{
  check_usable();
  // Stops at 65535 entries, so the highest id is 65535 and size + 1 never wraps to 0 in 16 bits.
  if (schemas_.size() >= std::numeric_limits<uint16_t>::max()) {
    throw McapError("MCAP file holds the maximum number of schemas");
  }
  Schema s;
  s.id = static_cast<uint16_t>(schemas_.size() + 1);
  s.name = name;
  s.encoding = encoding;
  s.data.assign(data.begin(), data.end());
  // In the chunk, so that a reader without the summary meets it before the
  // messages that use it.
  scratch_.clear();
  append_schema(scratch_, s);
  if (options_.chunked) {
    chunk_.append(scratch_.data(), scratch_.size());
  } else {
    emit(scratch_.data(), scratch_.size());
  }
  // Kept because close() writes each schema a second time, into the summary.
  schemas_.push_back(std::move(s));
  stats_.schema_count = static_cast<uint16_t>(schemas_.size());
  return schemas_.back().id;
}

uint16_t Writer::add_channel(
  const std::string & topic, const std::string & message_encoding, uint16_t schema_id,
  const KeyValueMap & metadata)
{
  check_usable();
  // Schema ids run from 1 to schemas_.size() without gaps, so one comparison finds an unknown id,
  // and 0 passes.
  if (schema_id > schemas_.size()) {
    throw McapError(
      "channel '" + topic + "' refers to unknown schema " + std::to_string(schema_id));
  }
  if (channels_.size() >= std::numeric_limits<uint16_t>::max()) {
    throw McapError("MCAP file holds the maximum number of channels");
  }
  Channel c;
  c.id = static_cast<uint16_t>(channels_.size() + 1);
  c.schema_id = schema_id;
  c.topic = topic;
  c.message_encoding = message_encoding;
  c.metadata = metadata;
  scratch_.clear();
  append_channel(scratch_, c);
  if (options_.chunked) {
    chunk_.append(scratch_.data(), scratch_.size());
  } else {
    emit(scratch_.data(), scratch_.size());
  }
  channels_.push_back(std::move(c));
  // One slot more than there are channels, because of the unused slot 0: two channels need three.
  // Resizing may move the states, so no reference to one may be held across this call.
  channel_states_.resize(channels_.size() + 1);
  stats_.channel_count = static_cast<uint32_t>(channels_.size());
  return channels_.back().id;
}

void Writer::refuse_channel(uint16_t channel_id)
{
  throw McapError("message on unknown channel " + std::to_string(channel_id));
}

// Leaves no index entries behind: without chunks there is no chunk offset for them to refer to.
void Writer::write_unchunked(
  uint16_t channel_id, uint32_t sequence, uint64_t log_time, uint64_t publish_time,
  const uint8_t * data, size_t size)
{
  scratch_.clear();
  append_message(scratch_, channel_id, sequence, log_time, publish_time, data, size);
  emit(scratch_.data(), scratch_.size());
}

// Updates the file-wide and per-channel counts first, then stores the message either directly or
// in the current chunk along with an index entry. Log times may arrive in any order, since only
// their minimum and maximum are tracked.
void Writer::write(
  uint16_t channel_id, uint64_t log_time, uint64_t publish_time, const uint8_t * data, size_t size)
{
  // A cheap test for the common path; when it is true, check_usable() throws with the fitting
  // message.
  if (fd_ < 0 || failed_) { check_usable(); }
  if (channel_id == 0 || channel_id >= channel_states_.size()) { refuse_channel(channel_id); }
  ChannelState & channel = channel_states_[channel_id];
  // Numbered per channel, not per file; the message takes the value from before the increment.
  const uint32_t sequence = channel.sequence++;
  // The first message sets both ends. Taking the minimum with an initial 0 would leave the start
  // at 0. The test must come before the count is raised.
  if (stats_.message_count == 0) {
    stats_.message_start_time = log_time;
    stats_.message_end_time = log_time;
  } else {
    stats_.message_start_time = std::min(stats_.message_start_time, log_time);
    stats_.message_end_time = std::max(stats_.message_end_time, log_time);
  }
  ++stats_.message_count;
  ++channel.count;

  if (!options_.chunked) {
    write_unchunked(channel_id, sequence, log_time, publish_time, data, size);
    return;
  }
  auto & entries = channel.chunk_entries;
  // An empty entry list means this is the channel's first message in the chunk, so each id is
  // listed once. flush_chunk() empties the lists again.
  if (entries.empty()) { chunk_channels_.push_back(channel_id); }
  // Fields stored in place: a temporary entry copied in as one 16-byte load
  // would wait for its two 8-byte stores (no store forwarding).
  MessageIndexEntry & entry = entries.emplace_back();
  entry.log_time = log_time;
  // Offset within the uncompressed chunk, taken before grow() so that it points at the start of
  // this message's record.
  entry.offset = chunk_.size();
  // A separate flag is needed because chunk_ may already hold schema or channel records while no
  // time has been set.
  if (!chunk_has_messages_) {
    chunk_start_time_ = log_time;
    chunk_end_time_ = log_time;
    chunk_has_messages_ = true;
  } else {
    chunk_start_time_ = std::min(chunk_start_time_, log_time);
    chunk_end_time_ = std::max(chunk_end_time_, log_time);
  }
  encode_message(
    chunk_.grow(kMessageHeaderSize + size), channel_id, sequence, log_time, publish_time, data,
    size);
  // Tested after the append, so a message is never split and a chunk may exceed chunk_size by part
  // of its last message.
  if (chunk_.size() >= options_.chunk_size) { flush_chunk(); }
}

// Turns chunk_ into a chunk record followed by one message index per channel, writes them and
// resets the per-chunk state. Offsets, lengths and CRC are worked out before the write, as
// write_all() moves position_.
void Writer::flush_chunk()
{
  // Also the path for an unchunked file, where chunk_ stays empty and close() still calls this.
  if (chunk_.empty()) { return; }
  // Taken over the uncompressed records, whatever the compression, since that is what the chunk's
  // CRC field describes.
  const uint32_t records_crc = crc32(chunk_.data(), chunk_.size());
  const std::string compression = compression_name(options_.compression);
  const uint8_t * body = chunk_.data();
  size_t body_size = chunk_.size();
  if (options_.compression != Compression::None) {
    compress_chunk(
      compression, options_.compression_level, chunk_.data(), chunk_.size(), compressed_);
    body = compressed_.data();
    body_size = compressed_.size();
  }
  ChunkIndex index;
  index.message_start_time = chunk_has_messages_ ? chunk_start_time_ : 0;
  index.message_end_time = chunk_has_messages_ ? chunk_end_time_ : 0;
  // Buffered bytes will reach the file ahead of the chunk: with 5000 written and 200 pending it
  // starts at 5200.
  index.chunk_start_offset = position_ + pending_.size();
  index.compression = compression;
  index.compressed_size = body_size;
  index.uncompressed_size = chunk_.size();

  scratch_.clear();
  append_chunk_prefix(
    scratch_, index.message_start_time, index.message_end_time, chunk_.size(), records_crc,
    compression, body_size);
  index.chunk_length = scratch_.size() + body_size;

  // Message indexes follow their chunk, in channel id order, each entry
  // copied as it lies in memory.
  std::sort(chunk_channels_.begin(), chunk_channels_.end());
  const uint64_t indexes_start = index.chunk_start_offset + index.chunk_length;
  message_indexes_.clear();
  for (uint16_t id : chunk_channels_) {
    auto & entries = channel_states_[id].chunk_entries;
    // Read before grow(), while message_indexes_.size() is still where this channel's record will
    // begin.
    index.message_index_offsets[id] = indexes_start + message_indexes_.size();
    const uint32_t entry_bytes = static_cast<uint32_t>(entries.size() * sizeof(MessageIndexEntry));
    // Channel id, array length and entries. Three entries take 48 bytes, so the record length is
    // 54; the entries begin at byte 15, after opcode, length, id and array length.
    const uint64_t record_length = 2 + 4 + uint64_t(entry_bytes);
    uint8_t * p = message_indexes_.grow(kRecordPrefixSize + record_length);
    p[0] = static_cast<uint8_t>(Opcode::MessageIndex);
    std::memcpy(p + 1, &record_length, 8);
    std::memcpy(p + 9, &id, 2);
    std::memcpy(p + 11, &entry_bytes, 4);
    std::memcpy(p + 15, entries.data(), entry_bytes);
    entries.clear();  // keeps the capacity for the next chunk
  }
  index.message_index_length = message_indexes_.size();
  chunk_channels_.clear();

  // The data section's CRC runs over prefix, body and indexes; an
  // uncompressed body's CRC is already known and is carried over rather
  // than computed a second time.
  data_crc_ = crc32_update(data_crc_, scratch_.data(), scratch_.size());
  data_crc_ = options_.compression == Compression::None
                ? crc32_combine(data_crc_, records_crc, body_size)
                : crc32_update(data_crc_, body, body_size);
  data_crc_ = crc32_update(data_crc_, message_indexes_.data(), message_indexes_.size());
  // A finished chunk goes to the kernel at once, with what was waiting
  // before it, in one call: a crash of the process then loses only the
  // chunk being filled, and a full disk shows at this write.
  ::iovec parts[4] = {
    {pending_.data(), pending_.size()},
    {scratch_.data(), scratch_.size()},
    {const_cast<uint8_t *>(body), body_size},
    {message_indexes_.data(), message_indexes_.size()}};
  write_all(parts, 4);
  // These bytes went out as the first part. Leaving them here would write them twice and push
  // later offsets too far.
  pending_.clear();

  // Added only once the write has succeeded, so the summary lists no chunk that failed to reach
  // the file.
  chunk_indexes_.push_back(std::move(index));
  ++stats_.chunk_count;
  chunk_.clear();
  chunk_has_messages_ = false;
}

// Hashes the bytes and buffers them, writing only when the buffer would overflow. With 600000
// bytes pending, 500000 more cause a flush and are then buffered, while 600000 more, at least half
// of the 1048576-byte buffer, are written directly after the flush.
void Writer::emit(const uint8_t * data, size_t size)
{
  data_crc_ = crc32_update(data_crc_, data, size);
  if (pending_.size() + size > kOutputBuffer) {
    flush_output();
    if (size >= kOutputBuffer / 2) {
      write_all(data, size);
      return;
    }
  }
  pending_.insert(pending_.end(), data, data + size);
}

void Writer::flush_output()
{
  if (pending_.empty()) { return; }
  write_all(pending_.data(), pending_.size());
  pending_.clear();
}

// Loops because write() may take only part of the data. An interrupted call is repeated unchanged,
// and position_ advances by what was really written.
void Writer::write_all(const uint8_t * data, size_t size)
{
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) { continue; }
      fail(std::string("write failed: ") + std::strerror(errno));
    }
    if (n == 0) { fail("write made no progress"); }
    data += n;
    size -= static_cast<size_t>(n);
    position_ += static_cast<uint64_t>(n);
  }
}

// Changes the array it is given while working through partial writes, so the parts cannot be
// reused afterwards.
void Writer::write_all(::iovec * parts, int count)
{
  while (count > 0) {
    const ssize_t n = ::writev(fd_, parts, count);
    if (n < 0) {
      if (errno == EINTR) { continue; }
      fail(std::string("write failed: ") + std::strerror(errno));
    }
    if (n == 0) { fail("write made no progress"); }
    position_ += static_cast<uint64_t>(n);
    // Step past what went out (and past empty parts), into a part that went
    // only in part.
    auto left = static_cast<size_t>(n);
    // With parts of 100, 0 and 50 bytes and 120 written, the first two are passed, 20 is left
    // over, and the third resumes at byte 20 with 30 to go.
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<uint8_t *>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
}

// Always throws. The write loops depend on that, since going on would add a negative count to
// their sizes.
void Writer::fail(const std::string & what)
{
  failed_ = true;
  throw McapError("MCAP file " + path_ + ": " + what);
}

// Does nothing on a closed writer, so repeated calls are harmless. On each path the descriptor is
// released and fd_ reset, so the same writer can be opened again even after a failure.
void Writer::close()
{
  if (fd_ < 0) { return; }
  if (failed_) {
    ::close(fd_);
    fd_ = -1;
    throw McapError("MCAP file " + path_ + " left unfinished after a write error");
  }
  try {
    // Must come first: the last chunk adds to the chunk indexes, the statistics and the data CRC
    // used below.
    flush_chunk();
    stats_.channel_message_counts.clear();
    // Skips the placeholder slot 0 and leaves out channels that received no messages.
    for (size_t id = 1; id < channel_states_.size(); ++id) {
      if (channel_states_[id].count > 0) {
        stats_.channel_message_counts[static_cast<uint16_t>(id)] = channel_states_[id].count;
      }
    }
    scratch_.clear();
    // The CRC is copied into the record before emit() hashes that record, so it covers everything
    // ahead of DataEnd but not DataEnd itself.
    append_data_end(scratch_, DataEnd{data_crc_});
    emit(scratch_.data(), scratch_.size());

    // From here `data_crc_` runs over the summary and the footer's first fields.
    Footer footer;
    std::vector<SummaryOffset> offsets;
    data_crc_ = 0;
    // Writes one run of records with the same opcode and notes where it lies. The start is taken
    // before emit() adds the bytes, and a group without records gets no summary offset.
    auto group = [&](Opcode op, auto && append_all) {
      const uint64_t start = position_ + pending_.size();
      scratch_.clear();
      append_all(scratch_);
      if (scratch_.empty()) { return; }
      emit(scratch_.data(), scratch_.size());
      offsets.push_back(SummaryOffset{static_cast<uint8_t>(op), start, scratch_.size()});
    };
    if (options_.summary) {
      footer.summary_start = position_ + pending_.size();
      group(Opcode::Schema, [&](std::vector<uint8_t> & out) {
        for (const auto & s : schemas_) { append_schema(out, s); }
      });
      group(Opcode::Channel, [&](std::vector<uint8_t> & out) {
        for (const auto & c : channels_) { append_channel(out, c); }
      });
      group(
        Opcode::Statistics, [&](std::vector<uint8_t> & out) { append_statistics(out, stats_); });
      group(Opcode::ChunkIndex, [&](std::vector<uint8_t> & out) {
        for (const auto & c : chunk_indexes_) { append_chunk_index(out, c); }
      });
      footer.summary_offset_start = position_ + pending_.size();
      scratch_.clear();
      for (const auto & o : offsets) { append_summary_offset(scratch_, o); }
      emit(scratch_.data(), scratch_.size());
    }
    scratch_.clear();
    append_footer(scratch_, footer);
    // The footer is serialized twice: first to hash all of it except its four CRC bytes, then
    // again with the result filled in. Of its 29 bytes, 25 are hashed.
    data_crc_ = crc32_update(data_crc_, scratch_.data(), scratch_.size() - 4);
    footer.summary_crc = data_crc_;
    scratch_.clear();
    append_footer(scratch_, footer);
    emit(scratch_.data(), scratch_.size());
    emit(kMagic, kMagicSize);
    flush_output();
  } catch (...) {
    failed_ = true;
    ::close(fd_);
    fd_ = -1;
    throw;
  }
  const int rc = ::close(fd_);
  // Reset before the result is checked, so that the destructor does not close the same descriptor
  // again after a throw.
  fd_ = -1;
  if (rc != 0) {
    throw McapError("closing MCAP file " + path_ + " failed: " + std::strerror(errno));
  }
}

}  // namespace mcap_io
