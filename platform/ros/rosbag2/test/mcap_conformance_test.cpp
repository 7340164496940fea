// Our reader against the format's public conformance files: every record that
// a file's .json lists (data section and summary) must be found with the same
// fields, for every variant (chunked, indexed, padded, with or without summary).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mcap_io/reader.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace mcap_io;

namespace
{

// Records in the .json's shape: {"type", "fields": [[name, value], ...]} with
// the fields in name order, numbers as decimal strings and bytes as lists.
class Fields
{
public:
  // Numbers are stored as decimal text, as the .json has them, so 64-bit values compare exactly.
  Fields & num(const std::string & k, uint64_t v)
  {
    f_[k] = std::to_string(v);
    return *this;
  }
  Fields & str(const std::string & k, const std::string & v)
  {
    f_[k] = v;
    return *this;
  }
  Fields & bytes(const std::string & k, const uint8_t * p, size_t n)
  {
    json a = json::array();
    // Each byte becomes its own decimal string: {0, 255} gives ["0", "255"].
    for (size_t i = 0; i < n; ++i) { a.push_back(std::to_string(p[i])); }
    f_[k] = a;
    return *this;
  }
  Fields & map(const std::string & k, const KeyValueMap & m)
  {
    // Starts as an explicit object, so an empty map compares equal to {} and not to null.
    json o = json::object();
    for (const auto & [a, b] : m) { o[a] = b; }
    f_[k] = o;
    return *this;
  }
  Fields & counts(const std::string & k, const std::map<uint16_t, uint64_t> & m)
  {
    json o = json::object();
    // The ids become object keys and therefore strings. Objects compare by key, so it does not
    // matter that "10" sorts before "2".
    for (const auto & [a, b] : m) { o[std::to_string(a)] = std::to_string(b); }
    f_[k] = o;
    return *this;
  }
  // Wraps the collected fields in the expected shape. One num("id", 1) followed by
  // record("Schema") gives {"type": "Schema", "fields": [["id", "1"]]}.
  json record(const std::string & type) const
  {
    json fields = json::array();
    // The outer json::array call keeps each pair a list; a bare brace list starting with a string
    // could be taken for an object.
    for (const auto & [k, v] : f_) { fields.push_back(json::array({k, v})); }
    return json{{"type", type}, {"fields", fields}};
  }

private:
  // An ordered map, so the fields come out in name order whatever order the calls were made in.
  std::map<std::string, json> f_;
};

// The to_json overloads share one name so that append_all can convert any record type. A field
// left out of an overload makes the comparison with the .json fail.
json to_json(const Header & h)
{
  return Fields().str("library", h.library).str("profile", h.profile).record("Header");
}
json to_json(const Footer & f)
{
  return Fields()
    .num("summary_crc", f.summary_crc)
    .num("summary_offset_start", f.summary_offset_start)
    .num("summary_start", f.summary_start)
    .record("Footer");
}
json to_json(const Schema & s)
{
  // Schema data is compared byte by byte and not as text, since its encoding need not be readable
  // text.
  return Fields()
    .bytes("data", s.data.data(), s.data.size())
    .str("encoding", s.encoding)
    .num("id", s.id)
    .str("name", s.name)
    .record("Schema");
}
json to_json(const Channel & c)
{
  return Fields()
    .num("id", c.id)
    .str("message_encoding", c.message_encoding)
    .map("metadata", c.metadata)
    .num("schema_id", c.schema_id)
    .str("topic", c.topic)
    .record("Channel");
}
// Copies the payload into the JSON value, so the result no longer depends on the memory the view
// points to.
json to_json(const MessageView & m)
{
  return Fields()
    .num("channel_id", m.channel_id)
    .bytes("data", m.data, m.data_size)
    .num("log_time", m.log_time)
    .num("publish_time", m.publish_time)
    .num("sequence", m.sequence)
    .record("Message");
}
json to_json(const Attachment & a)
{
  return Fields()
    .num("create_time", a.create_time)
    .bytes("data", a.data.data(), a.data.size())
    .num("log_time", a.log_time)
    .str("media_type", a.media_type)
    .str("name", a.name)
    .record("Attachment");
}
json to_json(const Metadata & m)
{
  return Fields().map("metadata", m.metadata).str("name", m.name).record("Metadata");
}
json to_json(const DataEnd & d)
{
  return Fields().num("data_section_crc", d.data_section_crc).record("DataEnd");
}
json to_json(const Statistics & s)
{
  return Fields()
    .num("attachment_count", s.attachment_count)
    .num("channel_count", s.channel_count)
    .counts("channel_message_counts", s.channel_message_counts)
    .num("chunk_count", s.chunk_count)
    .num("message_count", s.message_count)
    .num("message_end_time", s.message_end_time)
    .num("message_start_time", s.message_start_time)
    .num("metadata_count", s.metadata_count)
    .num("schema_count", s.schema_count)
    .record("Statistics");
}
json to_json(const ChunkIndex & c)
{
  return Fields()
    .num("chunk_length", c.chunk_length)
    .num("chunk_start_offset", c.chunk_start_offset)
    .num("compressed_size", c.compressed_size)
    .str("compression", c.compression)
    .num("message_end_time", c.message_end_time)
    .num("message_index_length", c.message_index_length)
    .counts("message_index_offsets", c.message_index_offsets)
    .num("message_start_time", c.message_start_time)
    .num("uncompressed_size", c.uncompressed_size)
    .record("ChunkIndex");
}
json to_json(const AttachmentIndex & a)
{
  return Fields()
    .num("create_time", a.create_time)
    .num("data_size", a.data_size)
    .num("length", a.length)
    .num("log_time", a.log_time)
    .str("media_type", a.media_type)
    .str("name", a.name)
    .num("offset", a.offset)
    .record("AttachmentIndex");
}
json to_json(const MetadataIndex & m)
{
  return Fields()
    .num("length", m.length)
    .str("name", m.name)
    .num("offset", m.offset)
    .record("MetadataIndex");
}
json to_json(const SummaryOffset & s)
{
  return Fields()
    .num("group_length", s.group_length)
    .num("group_opcode", s.group_opcode)
    .num("group_start", s.group_start)
    .record("SummaryOffset");
}

// The data section as the .json lists it: chunks and message indexes are the
// file's structure, not content, and are left out there.
json data_section(Reader & reader)
{
  json out = json::array();
  // Taken from the reader directly; the loop has no case for a header record, so it is listed
  // exactly once.
  out.push_back(to_json(reader.header()));
  Record r;
  // There is no case for chunks below, so for chunked files to match, next_record itself has to
  // deliver the records inside them.
  while (reader.next_record(r)) {
    switch (static_cast<Opcode>(r.opcode)) {
      case Opcode::Schema:
        out.push_back(to_json(parse_schema(r.payload, r.size)));
        break;
      case Opcode::Channel:
        out.push_back(to_json(parse_channel(r.payload, r.size)));
        break;
      case Opcode::Message:
        out.push_back(to_json(parse_message(r.payload, r.size)));
        break;
      case Opcode::Attachment:
        out.push_back(to_json(parse_attachment(r.payload, r.size)));
        break;
      case Opcode::Metadata:
        out.push_back(to_json(parse_metadata(r.payload, r.size)));
        break;
      case Opcode::DataEnd:
        // Listed like any other record; the loop ends only when next_record returns false.
        out.push_back(to_json(parse_data_end(r.payload, r.size)));
        break;
      default:
        // Structural and unknown records are passed over without ending the scan.
        break;
    }
  }
  return out;
}

template <typename T>
void append_all(json & out, const std::vector<T> & v)
{
  // Keeps the order of the vector, which matters because JSON arrays compare element by element.
  for (const auto & x : v) { out.push_back(to_json(x)); }
}

std::vector<fs::path> conformance_files()
{
  std::vector<fs::path> files;
  const char * dir = std::getenv("MCAP_CONFORMANCE_DIR");
  // Without a usable folder the list is empty, and the caller decides whether that is an error.
  if (dir == nullptr || !fs::is_directory(dir)) { return files; }
  for (const auto & e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".mcap") { files.push_back(e.path()); }
  }
  // Directory iteration has no defined order; sorting makes runs repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

TEST(McapConformance, EveryFileReadsAsItsJsonLists)
{
  const auto files = conformance_files();
  // Without this check an empty or partial data folder would let the loop pass with little or
  // nothing compared.
  ASSERT_GT(files.size(), 100u) << "conformance data not found; set MCAP_CONFORMANCE_DIR";
  size_t messages = 0;
  for (const auto & path : files) {
    SCOPED_TRACE(path.filename().string());
    // replace_extension changes the path it is called on, hence the copy.
    std::ifstream in(fs::path(path).replace_extension(".json"));
    ASSERT_TRUE(in.good());
    const json expected = json::parse(in)["records"];

    json want_data = json::array();
    json want_summary = json::array();
    json want_footer;
    // Splits the expected list at its DataEnd record. For Header, Message, DataEnd, Statistics,
    // Footer, the first three are data, Statistics is summary and the footer is kept apart.
    bool after_data_end = false;
    for (const auto & r : expected) {
      if (r["type"] == "Footer") {
        want_footer = r;
      } else if (after_data_end) {
        want_summary.push_back(r);
      } else {
        want_data.push_back(r);
        // Set after the push, so DataEnd itself still counts as part of the data section.
        after_data_end = r["type"] == "DataEnd";
      }
    }

    Reader reader;
    ASSERT_NO_THROW(reader.open(path.string()));
    // Fatal, because the next line dereferences the footer.
    ASSERT_TRUE(reader.finished());
    EXPECT_EQ(to_json(*reader.footer()), want_footer);
    json got_data;
    ASSERT_NO_THROW(got_data = data_section(reader));
    EXPECT_EQ(got_data, want_data);
    // Asked only after the scan has run to its end: matching records are not enough if the reader
    // also reports a reason for stopping.
    EXPECT_TRUE(reader.stop_reason().empty());
    // The comparison yields a bool, which adds 0 or 1.
    for (const auto & r : want_data) { messages += r["type"] == "Message"; }

    // Summary groups may come in any order in the file; compare type by type.
    json got_summary = json::array();
    // Without a summary the list stays empty, and the comparisons below then demand that the .json
    // lists no summary records either.
    if (reader.summary()) {
      const Summary & s = *reader.summary();
      append_all(got_summary, s.schemas);
      append_all(got_summary, s.channels);
      // Statistics is optional even within a summary, so it is added only when present.
      if (s.statistics) { got_summary.push_back(to_json(*s.statistics)); }
      append_all(got_summary, s.chunk_indexes);
      append_all(got_summary, s.attachment_indexes);
      append_all(got_summary, s.metadata_indexes);
      append_all(got_summary, s.summary_offsets);
    }
    // Filtering both sides by type removes the order between groups, but the order within a group
    // still has to match. A type absent on both sides compares as two empty lists.
    for (const char * type :
         {"Schema", "Channel", "Statistics", "ChunkIndex", "AttachmentIndex", "MetadataIndex",
          "SummaryOffset"}) {
      json want = json::array();
      json got = json::array();
      for (const auto & r : want_summary) {
        if (r["type"] == type) { want.push_back(r); }
      }
      for (const auto & r : got_summary) {
        if (r["type"] == type) { got.push_back(r); }
      }
      EXPECT_EQ(got, want) << type;
    }
  }
  // Makes sure that the files really contained messages, so the equality checks were not all on
  // empty content.
  EXPECT_GT(messages, 100u);
}

// The message-level scan finds the same messages with their channels and schemas.
TEST(McapConformance, MessagesComeWithTheirChannelsAndSchemas)
{
  for (const auto & path : conformance_files()) {
    SCOPED_TRACE(path.filename().string());
    std::ifstream in(fs::path(path).replace_extension(".json"));
    const json expected = json::parse(in)["records"];
    size_t want = 0;
    // Only the number of messages is compared here; the previous test covers their fields.
    for (const auto & r : expected) { want += r["type"] == "Message"; }
    Reader reader;
    reader.open(path.string());
    MessageView m;
    size_t got = 0;
    while (reader.next_message(m)) {
      ++got;
      // at() throws for an unknown channel, so a message delivered before its channel is known
      // fails the test.
      const Channel & c = reader.channels().at(m.channel_id);
      // In MCAP a schema id of 0 means that the channel has no schema, so there is nothing to look
      // up.
      if (c.schema_id != 0) { EXPECT_EQ(reader.schemas().count(c.schema_id), 1u); }
    }
    // Catches messages that were dropped as well as ones delivered twice.
    EXPECT_EQ(got, want);
  }
}
