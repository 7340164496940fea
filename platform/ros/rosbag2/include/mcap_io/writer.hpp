// Writes one MCAP file: magic, header, schemas, channels and messages in
// (optionally compressed) chunks each followed by its message indexes, then
// the data-end record, the summary (schemas, channels, statistics, chunk
// indexes), the summary offsets, the footer and the closing magic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mcap_io/byte_buffer.hpp"
#include "mcap_io/records.hpp"

struct iovec;  // <sys/uio.h>

namespace mcap_io
{

enum class Compression
{
  None,
  Lz4,
  Zstd
};

const char * compression_name(Compression c);  // "", "lz4", "zstd"

struct WriterOptions
{
  std::string profile = "ros2";
  std::string library = "tobrin_rosbag2";
  // false: messages go straight into the data section, without chunks or
  // message indexes, through a 1 MiB output buffer (what a crash may lose).
  bool chunked = true;
  // Uncompressed bytes after which a chunk is closed (ignored if !chunked).
  // A crash loses at most the chunk being filled.
  uint64_t chunk_size = 768 * 1024;
  Compression compression = Compression::Zstd;  // ignored if !chunked
  // zstd: 1 (fast) .. 19 (small); lz4: 0 (fast) .. 12 (high compression).
  int compression_level = 1;
  bool summary = true;  // schemas, channels, statistics, chunk indexes, offsets
};

class Writer
{
public:
  Writer() = default;
  Writer(const Writer &) = delete;  // owns a file descriptor
  Writer & operator=(const Writer &) = delete;
  // Finishes the file when still open; errors are lost, call close() to see them.
  ~Writer();

  // Creates `path` (never overwrites) and writes magic and header.
  void open(const std::string & path, const WriterOptions & options = {});

  // Ids count up from 1. Schema id 0 means "no schema".
  uint16_t add_schema(
    const std::string & name, const std::string & encoding, const std::string & data);
  uint16_t add_channel(
    const std::string & topic, const std::string & message_encoding, uint16_t schema_id,
    const KeyValueMap & metadata = {});

  // The sequence number counts up per channel from 0.
  void write(
    uint16_t channel_id, uint64_t log_time, uint64_t publish_time, const uint8_t * data,
    size_t size);

  // Writes the open chunk, the summary and the footer, and closes the file.
  void close();

  bool is_open() const { return fd_ >= 0; }
  // File bytes so far plus the open chunk's uncompressed bytes.
  uint64_t size_estimate() const { return position_ + pending_.size() + chunk_.size(); }
  // Counts and times so far; channel_message_counts is filled by close().
  const Statistics & statistics() const { return stats_; }

private:
  void check_usable() const;
  // Out of line: the rare paths of write().
  [[noreturn, gnu::noinline, gnu::cold]] static void refuse_channel(uint16_t channel_id);
  [[gnu::noinline]] void write_unchunked(
    uint16_t channel_id, uint32_t sequence, uint64_t log_time, uint64_t publish_time,
    const uint8_t * data, size_t size);
  void flush_chunk();
  void emit(const uint8_t * data, size_t size);  // through the output buffer
  void flush_output();
  void write_all(const uint8_t * data, size_t size);
  void write_all(::iovec * parts, int count);  // one writev per call, if it can
  void fail(const std::string & what);

  int fd_ = -1;
  bool failed_ = false;
  std::string path_;
  WriterOptions options_;
  uint64_t position_ = 0;         // bytes handed to the kernel
  uint32_t data_crc_ = 0;         // running CRC of the data section
  std::vector<uint8_t> pending_;  // output buffer, not yet written

  std::vector<Schema> schemas_;
  std::vector<Channel> channels_;
  // What a message changes of its channel, in one place.
  struct ChannelState
  {
    uint32_t sequence = 0;
    uint64_t count = 0;
    std::vector<MessageIndexEntry> chunk_entries;  // in the open chunk
  };
  std::vector<ChannelState> channel_states_;  // by channel id (0 unused)

  // open chunk
  ByteBuffer chunk_;  // the chunk's uncompressed records
  std::vector<uint8_t> compressed_;
  ByteBuffer message_indexes_;  // of the chunk being written out
  uint64_t chunk_start_time_ = 0;
  uint64_t chunk_end_time_ = 0;
  bool chunk_has_messages_ = false;
  std::vector<uint16_t> chunk_channels_;  // channels with entries in the open chunk

  Statistics stats_;
  std::vector<ChunkIndex> chunk_indexes_;
  std::vector<uint8_t> scratch_;
};

}  // namespace mcap_io
