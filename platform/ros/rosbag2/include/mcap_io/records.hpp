// MCAP records: opcodes, field layouts and their little-endian byte form.
// Every record on disk is opcode (1 byte), payload length (uint64) and
// payload; parsers take the payload and ignore bytes after the known fields,
// which later versions of the format may append.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace mcap_io
{

// Malformed, damaged or cut-off data; the text says what and where.
class McapError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

// 0x89 "MCAP0" CR LF: at the very start and the very end of every file.
constexpr uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
constexpr size_t kMagicSize = 8;
// opcode + length prefix of every record.
constexpr size_t kRecordPrefixSize = 9;
// Message record: prefix + channel_id, sequence, log_time, publish_time; the data follows.
constexpr size_t kMessageHeaderSize = kRecordPrefixSize + 2 + 4 + 8 + 8;
// Footer record: prefix + summary_start + summary_offset_start + summary_crc.
constexpr size_t kFooterRecordSize = kRecordPrefixSize + 8 + 8 + 4;

enum class Opcode : uint8_t
{
  Header = 0x01,
  Footer = 0x02,
  Schema = 0x03,
  Channel = 0x04,
  Message = 0x05,
  Chunk = 0x06,
  MessageIndex = 0x07,
  ChunkIndex = 0x08,
  Attachment = 0x09,
  AttachmentIndex = 0x0A,
  Statistics = 0x0B,
  Metadata = 0x0C,
  MetadataIndex = 0x0D,
  SummaryOffset = 0x0E,
  DataEnd = 0x0F,
};

const char * opcode_name(uint8_t opcode);

using KeyValueMap = std::map<std::string, std::string>;

struct Header
{
  std::string profile;
  std::string library;
};

struct Footer
{
  uint64_t summary_start = 0;         // 0: no summary section
  uint64_t summary_offset_start = 0;  // 0: no summary offset records
  uint32_t summary_crc = 0;           // 0: not computed
};

struct Schema
{
  uint16_t id = 0;  // 0 is reserved for "no schema"
  std::string name;
  std::string encoding;
  std::vector<uint8_t> data;
};

struct Channel
{
  uint16_t id = 0;
  uint16_t schema_id = 0;
  std::string topic;
  std::string message_encoding;
  KeyValueMap metadata;
};

// A message record; `data` points into the buffer it was parsed from.
struct MessageView
{
  uint16_t channel_id = 0;
  uint32_t sequence = 0;
  uint64_t log_time = 0;
  uint64_t publish_time = 0;
  const uint8_t * data = nullptr;
  size_t data_size = 0;
};

// A chunk record; `records` points into the buffer it was parsed from.
struct ChunkView
{
  uint64_t message_start_time = 0;
  uint64_t message_end_time = 0;
  uint64_t uncompressed_size = 0;
  uint32_t uncompressed_crc = 0;  // 0: not computed
  std::string compression;        // "", "lz4" or "zstd"
  const uint8_t * records = nullptr;
  uint64_t records_size = 0;
};

struct MessageIndexEntry
{
  uint64_t log_time = 0;
  uint64_t offset = 0;  // into the chunk's uncompressed records
};

struct MessageIndex
{
  uint16_t channel_id = 0;
  std::vector<MessageIndexEntry> records;
};

struct ChunkIndex
{
  uint64_t message_start_time = 0;
  uint64_t message_end_time = 0;
  uint64_t chunk_start_offset = 0;
  uint64_t chunk_length = 0;
  std::map<uint16_t, uint64_t> message_index_offsets;
  uint64_t message_index_length = 0;
  std::string compression;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
};

struct Attachment
{
  uint64_t log_time = 0;
  uint64_t create_time = 0;
  std::string name;
  std::string media_type;
  std::vector<uint8_t> data;
  uint32_t crc = 0;  // of the record's preceding fields; 0: not computed
};

struct AttachmentIndex
{
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t log_time = 0;
  uint64_t create_time = 0;
  uint64_t data_size = 0;
  std::string name;
  std::string media_type;
};

struct Statistics
{
  uint64_t message_count = 0;
  uint16_t schema_count = 0;
  uint32_t channel_count = 0;
  uint32_t attachment_count = 0;
  uint32_t metadata_count = 0;
  uint32_t chunk_count = 0;
  uint64_t message_start_time = 0;
  uint64_t message_end_time = 0;
  std::map<uint16_t, uint64_t> channel_message_counts;
};

struct Metadata
{
  std::string name;
  KeyValueMap metadata;
};

struct MetadataIndex
{
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string name;
};

struct SummaryOffset
{
  uint8_t group_opcode = 0;
  uint64_t group_start = 0;
  uint64_t group_length = 0;
};

struct DataEnd
{
  uint32_t data_section_crc = 0;  // 0: not computed
};

// Parsers of a record payload (without opcode and length). They throw
// McapError when a field runs past the payload.
Header parse_header(const uint8_t * p, uint64_t n);
Footer parse_footer(const uint8_t * p, uint64_t n);
Schema parse_schema(const uint8_t * p, uint64_t n);
Channel parse_channel(const uint8_t * p, uint64_t n);
MessageView parse_message(const uint8_t * p, uint64_t n);
ChunkView parse_chunk(const uint8_t * p, uint64_t n);
MessageIndex parse_message_index(const uint8_t * p, uint64_t n);
ChunkIndex parse_chunk_index(const uint8_t * p, uint64_t n);
Attachment parse_attachment(const uint8_t * p, uint64_t n);
AttachmentIndex parse_attachment_index(const uint8_t * p, uint64_t n);
Statistics parse_statistics(const uint8_t * p, uint64_t n);
Metadata parse_metadata(const uint8_t * p, uint64_t n);
MetadataIndex parse_metadata_index(const uint8_t * p, uint64_t n);
SummaryOffset parse_summary_offset(const uint8_t * p, uint64_t n);
DataEnd parse_data_end(const uint8_t * p, uint64_t n);

// Serializers append a whole record (opcode, length, payload) to `out`.
void append_header(std::vector<uint8_t> & out, const Header & r);
void append_footer(std::vector<uint8_t> & out, const Footer & r);
void append_schema(std::vector<uint8_t> & out, const Schema & r);
void append_channel(std::vector<uint8_t> & out, const Channel & r);
void append_message(
  std::vector<uint8_t> & out, uint16_t channel_id, uint32_t sequence, uint64_t log_time,
  uint64_t publish_time, const uint8_t * data, size_t size);
// The same record written at `p`, which has room for kMessageHeaderSize + size
// bytes. Inline, with fixed stores: this runs once per recorded message.
inline void encode_message(
  uint8_t * p, uint16_t channel_id, uint32_t sequence, uint64_t log_time, uint64_t publish_time,
  const uint8_t * data, size_t size)
{
  const uint64_t len = kMessageHeaderSize - kRecordPrefixSize + size;
  p[0] = static_cast<uint8_t>(Opcode::Message);
  std::memcpy(p + 1, &len, 8);
  std::memcpy(p + 9, &channel_id, 2);
  std::memcpy(p + 11, &sequence, 4);
  std::memcpy(p + 15, &log_time, 8);
  std::memcpy(p + 23, &publish_time, 8);
  if (size > 0) { std::memcpy(p + kMessageHeaderSize, data, size); }
}
// Chunk prefix up to and including the records length; the records follow.
void append_chunk_prefix(
  std::vector<uint8_t> & out, uint64_t start, uint64_t end, uint64_t uncompressed_size,
  uint32_t uncompressed_crc, const std::string & compression, uint64_t records_size);
void append_message_index(std::vector<uint8_t> & out, const MessageIndex & r);
void append_chunk_index(std::vector<uint8_t> & out, const ChunkIndex & r);
void append_attachment(std::vector<uint8_t> & out, const Attachment & r);
void append_attachment_index(std::vector<uint8_t> & out, const AttachmentIndex & r);
void append_statistics(std::vector<uint8_t> & out, const Statistics & r);
void append_metadata(std::vector<uint8_t> & out, const Metadata & r);
void append_metadata_index(std::vector<uint8_t> & out, const MetadataIndex & r);
void append_summary_offset(std::vector<uint8_t> & out, const SummaryOffset & r);
void append_data_end(std::vector<uint8_t> & out, const DataEnd & r);

}  // namespace mcap_io
