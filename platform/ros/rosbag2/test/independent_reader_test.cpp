// Our bags opened by the format's reference readers (Node.js packages): both
// readers validate chunk and summary CRCs, list the channels and schemas and
// read every message back, and the CDR of the first messages decodes with the
// schema text stored in the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "bag_test_support.hpp"
#include "validator_runner.hpp"
#include "mcap_io/writer.hpp"
#include "rosbag2_cpp/writer.hpp"
#include "rosbag2_storage/message_definitions.hpp"

namespace fs = std::filesystem;
using bag_test::Sample;
using bag_test::ScratchDir;
using nlohmann::json;

namespace
{

// std_msgs/msg/String has a single string field, so one encoded string is the entire message body.
std::vector<uint8_t> cdr_string(const std::string & s)
{
  std::vector<uint8_t> out;
  rosidl_runtime_cpp::CdrWriter w(out);
  w.write(s);
  return out;
}

}  // namespace

// Writes one bag per storage preset and compares the validator's report with what was written,
// down to decoded field values.
TEST(IndependentReader, ReferenceReadersAcceptOurBags)
{
  const char * node_path = std::getenv("NODE_PATH");
  // The null check comes first because a path cannot be built from a null pointer. Missing
  // validators fail the test instead of skipping it.
  ASSERT_TRUE(node_path != nullptr && fs::is_directory(fs::path(node_path) / "@mcap" / "core"))
    << "the Node.js validators are missing; scripts/test installs them into <build>/node";
  // find_message_definition looks at registered texts before any folder, so this type resolves
  // without an installed std_msgs.
  rosbag2_storage::register_message_definition("std_msgs/msg/String", "string data\n");
  const std::string qos = "- history: 3\n  depth: 0\n  reliability: 1\n  durability: 2\n";

  for (const std::string preset : {"", "none", "fastwrite", "lz4", "zstd_small"}) {
    SCOPED_TRACE("preset '" + preset + "'");
    ScratchDir dir;
    const std::string uri = dir / "bag";
    {
      // The inner scope closes and destroys the writer before the validator opens the file.
      rosbag2_cpp::Writer writer;
      rosbag2_storage::StorageOptions o;
      o.uri = uri;
      o.storage_id = "mcap";
      o.storage_preset_profile = preset;
      writer.open(o);
      // Only /raw is created explicitly, with a QoS text; /samples first appears in a write call,
      // which is why its profiles are expected to be empty below.
      writer.create_topic({"/raw", "std_msgs/msg/String", "cdr", qos});
      for (int i = 0; i < 2000; ++i) {
        // The values derive from i so that each message can be recognized: i = 2 gives "s2", 0.5
        // and {2, -2}.
        writer.write(Sample{"s" + std::to_string(i), i * 0.25, {i, -i}}, "/samples", 1000 + i);
        const auto bytes = cdr_string("hello " + std::to_string(i));
        // The array only borrows the vector's memory, so bytes must stay alive until the write
        // returns. The const_cast is there because the struct's pointer is not const.
        rcutils_uint8_array_t array{
          const_cast<uint8_t *>(bytes.data()), bytes.size(), bytes.size(), {nullptr}};
        writer.write(array, "/raw", "std_msgs/msg/String", 1000 + i);
      }
      writer.close();
    }
    json report;
    std::string errors;
    ASSERT_TRUE(bag_test::run_validator(
      (fs::path(uri) / "bag_0.mcap").string(), dir / "err.txt", report, errors))
      << errors;
    EXPECT_EQ(report["profile"], "ros2");
    // 2000 messages on each of the two topics.
    EXPECT_EQ(report["streamMessages"], 4000);
    // For fastwrite the indexed pass is expected to find nothing, while the streamed pass above
    // still has to find all 4000. The other presets must deliver the full count both ways.
    EXPECT_EQ(report["indexedMessages"], preset == "fastwrite" ? 0 : 4000);
    // The report holds this count as a string, unlike the plain numbers around it.
    EXPECT_EQ(report["statistics"]["messageCount"], "4000");
    EXPECT_EQ(report["perTopic"]["/samples"], 2000);
    EXPECT_EQ(report["perTopic"]["/raw"], 2000);
    if (preset != "fastwrite") { EXPECT_GT(report["chunkIndexes"].get<int>(), 0); }

    // Fatal on a mismatch; the loop alone would also pass with a channel missing.
    ASSERT_EQ(report["channels"].size(), 2u);
    for (const auto & c : report["channels"]) {
      EXPECT_EQ(c["messageEncoding"], "cdr");
      EXPECT_EQ(c["schemaEncoding"], "ros2msg");
      if (c["topic"] == "/raw") {
        EXPECT_EQ(c["schemaName"], "std_msgs/msg/String");
        // Has to come back unchanged, line breaks included.
        EXPECT_EQ(c["metadata"]["offered_qos_profiles"], qos);
      } else {
        EXPECT_EQ(c["schemaName"], "test_msgs/msg/Sample");
        EXPECT_EQ(c["metadata"]["offered_qos_profiles"], "");
      }
    }
    // The report carries three decoded messages for this topic, so index 2 is the last one, and
    // the size must hold before it is used.
    ASSERT_EQ(report["decoded"]["/samples"].size(), 3u);
    EXPECT_EQ(report["decoded"]["/samples"][2]["label"], "s2");
    EXPECT_EQ(report["decoded"]["/samples"][2]["value"], 0.5);
    EXPECT_EQ(report["decoded"]["/samples"][2]["counts"], json::array({2, -2}));
    EXPECT_EQ(report["decoded"]["/raw"][1]["data"], "hello 1");
  }
}

// A writer reopened on a second file starts its data CRC afresh: the
// reference readers, which check it, accept both files.
TEST(IndependentReader, ReopenedWriterFilesPassTheReferenceReaders)
{
  const char * node_path = std::getenv("NODE_PATH");
  ASSERT_TRUE(node_path != nullptr && fs::is_directory(fs::path(node_path) / "@mcap" / "core"))
    << "the Node.js validators are missing; scripts/test installs them into <build>/node";
  ScratchDir dir;
  // One writer object serves both files, so state left from the first would show up in the second.
  mcap_io::Writer writer;
  mcap_io::WriterOptions o;
  o.compression = mcap_io::Compression::None;
  const auto bytes = cdr_string("hello");
  for (const char * name : {"first.mcap", "second.mcap"}) {
    writer.open(dir / name, o);
    // Schema and channel are added again after each open, because every file must describe its own
    // channels.
    const uint16_t s = writer.add_schema("std_msgs/msg/String", "ros2msg", "string data\n");
    const uint16_t c = writer.add_channel("/t", "cdr", s);
    for (uint64_t t = 1; t <= 3; ++t) { writer.write(c, t, t, bytes.data(), bytes.size()); }
    writer.close();
  }
  // Validated only after both are written, so the check also covers the first file as it stands
  // once the writer has moved on.
  for (const char * name : {"first.mcap", "second.mcap"}) {
    SCOPED_TRACE(name);
    json report;
    std::string errors;
    ASSERT_TRUE(bag_test::run_validator(dir / name, dir / "err.txt", report, errors)) << errors;
    EXPECT_EQ(report["streamMessages"], 3);
  }
}
