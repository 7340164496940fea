// Reads one MCAP file. The data section is scanned front to back, chunks
// inflated and checked against their CRC, so a file reads the same with or
// without its summary. A file without a valid footer and closing magic is
// unfinished (cut off by a crash): its scan stops at the first record that
// is incomplete or damaged and keeps everything before, so at most the last
// chunk is lost. In a finished file any inconsistency is a McapError.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mcap_io/records.hpp"

namespace mcap_io
{

struct ReaderOptions
{
  bool check_crcs = true;  // chunk, data section, summary and attachment CRCs
};

// One record of the data section; payload and size exclude opcode and length.
// `payload` stays valid until the next call of the reader.
struct Record
{
  uint8_t opcode = 0;
  const uint8_t * payload = nullptr;
  uint64_t size = 0;
  uint64_t offset = 0;  // file offset of the record, or of its chunk
  bool in_chunk = false;
};

// The summary section of a finished file (CRC-checked when it has a CRC).
struct Summary
{
  std::vector<Schema> schemas;
  std::vector<Channel> channels;
  std::optional<Statistics> statistics;
  std::vector<ChunkIndex> chunk_indexes;
  std::vector<AttachmentIndex> attachment_indexes;
  std::vector<MetadataIndex> metadata_indexes;
  std::vector<SummaryOffset> summary_offsets;
};

class Reader
{
public:
  explicit Reader(ReaderOptions options = {}) : options_(options) {}
  Reader(const Reader &) = delete;  // owns a file descriptor
  Reader & operator=(const Reader &) = delete;
  ~Reader();

  // Reads magic, header, footer and summary; throws McapError for a file that
  // is not MCAP, shorter than magic and header, or has a damaged summary.
  void open(const std::string & path);
  void close();

  const std::string & path() const { return path_; }
  uint64_t file_size() const { return file_size_; }
  const Header & header() const { return header_; }
  // A valid footer followed by the closing magic.
  bool finished() const { return footer_.has_value(); }
  const std::optional<Footer> & footer() const { return footer_; }
  const std::optional<Summary> & summary() const { return summary_; }

  // Next record of the data section in file order: a chunk record comes first,
  // then the records inside it. False at the end of the data section.
  bool next_record(Record & out);

  // Next message in file order; schemas and channels met on the way are kept.
  bool next_message(MessageView & out);
  const std::map<uint16_t, Schema> & schemas() const { return schemas_; }
  const std::map<uint16_t, Channel> & channels() const { return channels_; }

  // Unfinished files only: why the scan stopped, empty while it has not.
  const std::string & stop_reason() const { return stop_reason_; }
  // Bytes of an unfinished file that the scan could not use.
  uint64_t unread_bytes() const { return stopped_ ? bound_ - offset_ : 0; }

private:
  void read_at(uint64_t offset, uint64_t size, uint8_t * dst);
  const uint8_t * view_at(uint64_t offset, uint64_t size);
  void read_footer_and_summary();
  // Unfinished: stop the scan and keep the reason; finished: throw.
  bool damaged(const std::string & what);
  bool enter_chunk(const uint8_t * payload, uint64_t size, uint64_t offset);

  ReaderOptions options_;
  int fd_ = -1;
  std::string path_;
  uint64_t file_size_ = 0;
  Header header_;
  std::optional<Footer> footer_;
  std::optional<Summary> summary_;

  uint64_t offset_ = 0;  // next top-level record
  uint64_t bound_ = 0;   // end of the data section
  bool done_ = false;
  bool stopped_ = false;
  std::string stop_reason_;
  uint32_t data_crc_ = 0;

  std::vector<uint8_t> window_;  // read-ahead
  uint64_t window_start_ = 0;
  std::vector<uint8_t> record_;  // payload of a top-level record too big for the window

  std::vector<uint8_t> chunk_;  // inflated chunk records
  const uint8_t * chunk_data_ = nullptr;
  uint64_t chunk_size_ = 0;
  uint64_t chunk_pos_ = 0;
  uint64_t chunk_offset_ = 0;
  bool in_chunk_ = false;

  std::map<uint16_t, Schema> schemas_;
  std::map<uint16_t, Channel> channels_;
};

}  // namespace mcap_io
