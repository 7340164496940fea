// Bags written through rosbag2_cpp and read back: serialized and typed
// messages with every compression, topic filters, metadata counts, file
// splitting, and the refusals rosbag2 makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bag_test_support.hpp"
#include "rosbag2_cpp/reader.hpp"
#include "rosbag2_cpp/readers/sequential_reader.hpp"
#include "rosbag2_cpp/writer.hpp"
#include "rosbag2_cpp/writers/sequential_writer.hpp"
#include "rosbag2_storage/metadata_io.hpp"
#include "rosbag2_storage/ros_helper.hpp"

namespace fs = std::filesystem;
using bag_test::Sample;
using bag_test::ScratchDir;

namespace
{

// Records a fixed traffic of 300 messages, reopens the bag and compares topic, stamp and payload
// with what went in. Small builders shape the library's inputs, and the traffic is computed
// without randomness, so the same run can also be pinned by digests of the files on disk. Each bag
// lives in a scratch folder of its own, and its writer is closed or destroyed before a reader
// opens it. Further tests cover splitting, filters, refusals, empty bags, metadata text and the
// overloads that accept look-alike client types.
rosbag2_storage::StorageOptions storage(const std::string & uri, const std::string & preset = "")
{
  rosbag2_storage::StorageOptions o;
  o.uri = uri;
  o.storage_id = "mcap";
  o.storage_preset_profile = preset;
  return o;
}

// Tests compare the reader's topics with this value by ==, so the fixed "cdr" and the empty last
// field are part of what they expect to get back.
rosbag2_storage::TopicMetadata topic(const std::string & name, const std::string & type)
{
  return rosbag2_storage::TopicMetadata{name, type, "cdr", ""};
}

// The size may be 0, as for the first message of the sample traffic, and bytes.data() may then be
// null.
std::shared_ptr<rosbag2_storage::SerializedBagMessage> bag_message(
  const std::string & topic_name, int64_t t, const std::vector<uint8_t> & bytes)
{
  auto m = std::make_shared<rosbag2_storage::SerializedBagMessage>();
  m->topic_name = topic_name;
  m->time_stamp = t;
  m->serialized_data = rosbag2_storage::make_serialized_message(bytes.data(), bytes.size());
  return m;
}

// Copies buffer_length bytes, not the capacity; a length of 0 gives an empty vector.
std::vector<uint8_t> bytes_of(const rosbag2_storage::SerializedBagMessage & m)
{
  return {m.serialized_data->buffer, m.serialized_data->buffer + m.serialized_data->buffer_length};
}

// What a test expects to read back, held in plain standard types. The position in the vector is
// the write order.
struct Written
{
  std::string topic;
  int64_t t;
  std::vector<uint8_t> bytes;
};

// Messages of three topics, sizes 0 to ~200 KiB, stamps not all increasing.
std::vector<Written> sample_traffic()
{
  std::vector<Written> out;
  for (int i = 0; i < 300; ++i) {
    // Topics rotate by i modulo 3, which gives each exactly 100 of the 300 messages; the count and
    // filter tests depend on that.
    const std::string t = i % 3 == 0 ? "/a" : i % 3 == 1 ? "/b" : "/c/deep";
    // Sizes stay below 1500 bytes except at i = 7, which gets 204800 bytes on "/b". Message 0 is
    // empty, and i = 41 gives 1517 % 1500 = 17.
    const size_t size = i == 7 ? 200 * 1024 : static_cast<size_t>((i * 37) % 1500);
    std::vector<uint8_t> bytes(size);
    for (size_t k = 0; k < size; ++k) { bytes[k] = static_cast<uint8_t>(k * 7 + i); }
    // Every fifth stamp is set back by 3000 ns. Message 5 gets 1000002000, which is earlier than
    // message 4 (1000004000) and equal to message 2, so the traffic holds both backward steps and
    // duplicate stamps.
    out.push_back({t, 1000000000LL + i * 1000 - (i % 5 == 0 ? 3000 : 0), bytes});
  }
  return out;
}

// Declares the topics before the first message, as this kind of write requires; their order is
// also the one the metadata test indexes. The payloads are patterns, not encodings of the declared
// types, so read them back as raw bytes only.
void write_traffic(
  const std::string & uri, const std::string & preset, const std::vector<Written> & traffic)
{
  rosbag2_cpp::Writer writer;
  writer.open(storage(uri, preset), rosbag2_cpp::ConverterOptions{"", ""});
  writer.create_topic(topic("/a", "std_msgs/msg/String"));
  writer.create_topic(topic("/b", "sensor_msgs/msg/JointState"));
  writer.create_topic(topic("/c/deep", "std_msgs/msg/String"));
  for (const auto & w : traffic) { writer.write(bag_message(w.topic, w.t, w.bytes)); }
  writer.close();
}

}  // namespace

// Every preset stores exactly what was written, in write order.
TEST(BagRoundTrip, SerializedMessagesWithEachCompression)
{
  const auto traffic = sample_traffic();
  for (const std::string preset : {"", "none", "fastwrite", "lz4", "zstd_fast", "zstd_small"}) {
    SCOPED_TRACE("preset '" + preset + "'");
    ScratchDir dir;
    const std::string uri = dir / "bag";
    write_traffic(uri, preset, traffic);
    EXPECT_TRUE(fs::is_regular_file(fs::path(uri) / "metadata.yaml"));
    EXPECT_TRUE(fs::is_regular_file(fs::path(uri) / "bag_0.mcap"));

    rosbag2_cpp::Reader reader;
    reader.open(storage(uri), rosbag2_cpp::ConverterOptions{"cdr", "cdr"});
    size_t i = 0;
    while (reader.has_next()) {
      const auto m = reader.read_next();
      // Has to be an ASSERT: a surplus message must end the test before traffic[i] is read out of
      // range.
      ASSERT_LT(i, traffic.size());
      EXPECT_EQ(m->topic_name, traffic[i].topic);
      // Comparing by position also proves the order, since a reader that sorted by stamp would
      // swap messages 4 and 5.
      EXPECT_EQ(m->time_stamp, traffic[i].t);
      EXPECT_EQ(bytes_of(*m), traffic[i].bytes);
      ++i;
    }
    // Catches a reader that stops early, which the loop alone would accept.
    EXPECT_EQ(i, traffic.size());
  }
}

// metadata.yaml: totals, per-topic counts, times and files as rosbag2 lays them out.
TEST(BagRoundTrip, MetadataCountsAndLayout)
{
  ScratchDir dir;
  const std::string uri = dir / "bag";
  const auto traffic = sample_traffic();
  write_traffic(uri, "", traffic);

  rosbag2_cpp::readers::SequentialReader reader;
  reader.open(storage(uri), {"cdr", "cdr"});
  const auto & m = reader.get_metadata();
  EXPECT_EQ(m.storage_identifier, "mcap");
  EXPECT_EQ(m.message_count, traffic.size());
  ASSERT_EQ(m.topics_with_message_count.size(), 3u);
  std::map<std::string, size_t> counts;
  for (const auto & t : m.topics_with_message_count) {
    counts[t.topic_metadata.name] = t.message_count;
  }
  EXPECT_EQ(counts["/a"], 100u);
  EXPECT_EQ(counts["/b"], 100u);
  EXPECT_EQ(counts["/c/deep"], 100u);
  // The extremes are searched for because write order is not time order. Here lo is 999997000
  // (message 0, set back) and hi is 1000299000 (message 299), a duration of 302000 ns.
  int64_t lo = traffic[0].t, hi = traffic[0].t;
  for (const auto & w : traffic) {
    lo = std::min(lo, w.t);
    hi = std::max(hi, w.t);
  }
  EXPECT_EQ(
    std::chrono::duration_cast<std::chrono::nanoseconds>(m.starting_time.time_since_epoch())
      .count(),
    lo);
  EXPECT_EQ(m.duration.count(), hi - lo);
  EXPECT_EQ(m.relative_file_paths, std::vector<std::string>{"bag_0.mcap"});
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].message_count, traffic.size());

  const auto topics = reader.get_all_topics_and_types();
  ASSERT_EQ(topics.size(), 3u);
  // Index 1 is the second topic declared, so this checks the order of the topics as well as their
  // content.
  EXPECT_EQ(topics[1], topic("/b", "sensor_msgs/msg/JointState"));

  // The raw text is checked too, because a writer and reader that agreed on a wrong layout would
  // pass the checks above. Substring searches show that a key is present, not where it is nested.
  std::ifstream in(fs::path(uri) / "metadata.yaml");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char * key :
       {"rosbag2_bagfile_information:", "version: 5", "storage_identifier: mcap",
        "nanoseconds_since_epoch:", "topics_with_message_count:", "offered_qos_profiles: \"\"",
        "compression_format: \"\"", "compression_mode: \"\"",
        "relative_file_paths:", "- bag_0.mcap", "files:", "path: bag_0.mcap"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key << "\n" << text;
  }
}

// A filter returns only the listed topics, in order, across reset.
TEST(BagRoundTrip, TopicFilters)
{
  ScratchDir dir;
  const std::string uri = dir / "bag";
  const auto traffic = sample_traffic();
  write_traffic(uri, "lz4", traffic);

  struct Case
  {
    std::vector<std::string> topics;
    size_t expected;
  };
  // An unknown topic yields nothing rather than an error, while an empty list means no filtering
  // and yields all 300.
  for (const Case & c :
       {Case{{"/b"}, 100}, Case{{"/a", "/c/deep"}, 200}, Case{{"/missing"}, 0}, Case{{}, 300}}) {
    rosbag2_cpp::Reader reader;
    reader.open(uri);
    reader.set_filter(rosbag2_storage::StorageFilter{c.topics});
    size_t n = 0;
    while (reader.has_next()) {
      const auto m = reader.read_next();
      if (!c.topics.empty()) {
        EXPECT_NE(std::find(c.topics.begin(), c.topics.end(), m->topic_name), c.topics.end());
      }
      ++n;
    }
    EXPECT_EQ(n, c.expected);
  }
  rosbag2_cpp::Reader reader;
  reader.open(uri);
  reader.set_filter({{"/a"}});
  ASSERT_TRUE(reader.has_next());
  EXPECT_EQ(reader.read_next()->topic_name, "/a");
  // Lifting the filter keeps the position. The one message read was the first of the file, so 299
  // remain; a rewind would give 300.
  reader.reset_filter();
  size_t rest = 0;
  while (reader.has_next()) {
    reader.read_next();
    ++rest;
  }
  EXPECT_EQ(rest, 299u);
}

// Typed writes store the CDR and the type's definition text; typed reads decode it.
TEST(BagRoundTrip, TypedMessages)
{
  ScratchDir dir;
  const std::string uri = dir / "typed";
  std::vector<Sample> samples;
  for (int i = 0; i < 50; ++i) {
    // Sample i holds i copies of i, so sample 0 has an empty sequence and sample 3 has {3, 3, 3}.
    samples.push_back(Sample{"s" + std::to_string(i), i * 0.5, std::vector<int32_t>(i, i)});
  }
  {
    rosbag2_cpp::Writer writer;
    writer.open(uri);
    for (size_t i = 0; i < samples.size(); ++i) {
      // No create_topic() comes first: a typed write declares the topic itself, with the type name
      // checked below.
      writer.write(samples[i], "/samples", 100 + static_cast<int64_t>(i));
    }
  }  // the destructor closes
  rosbag2_cpp::Reader reader;
  reader.open(uri);
  ASSERT_EQ(reader.get_all_topics_and_types().size(), 1u);
  EXPECT_EQ(reader.get_all_topics_and_types()[0], topic("/samples", "test_msgs/msg/Sample"));
  for (const auto & s : samples) {
    ASSERT_TRUE(reader.has_next());
    EXPECT_EQ(reader.read_next<Sample>(), s);
  }
  EXPECT_FALSE(reader.has_next());
  // Reading past the end throws instead of returning null.
  EXPECT_THROW(reader.read_next(), std::runtime_error);
}

// Splitting by size starts new files named <folder>_<n>.mcap; all read back in order.
TEST(BagRoundTrip, SplitBySize)
{
  ScratchDir dir;
  const std::string uri = dir / "split";
  // Uncompressed storage matters here: each payload is one repeated byte, which a compressor would
  // shrink so far that the size limit might never be reached.
  auto options = storage(uri, "none");
  options.max_bagfile_size = 300 * 1024;
  {
    rosbag2_cpp::Writer writer;
    writer.open(options);
    writer.create_topic(topic("/big", "std_msgs/msg/String"));
    for (int i = 0; i < 40; ++i) {
      // The stamp and the fill byte are both the message index, so the stamp alone shows the order
      // when reading.
      writer.write(bag_message("/big", i, std::vector<uint8_t>(50 * 1024, uint8_t(i))));
    }
    writer.close();
  }
  rosbag2_cpp::Reader reader;
  reader.open(uri);
  const auto & m = reader.get_metadata();
  // 40 messages of 50 KiB are 2000 KiB, about 6.7 times the 300 KiB limit. The bound of 5 leaves
  // room for files that run somewhat over the limit before the next one starts.
  EXPECT_GE(m.relative_file_paths.size(), 5u);
  EXPECT_EQ(m.relative_file_paths[1], "split_1.mcap");
  EXPECT_EQ(m.message_count, 40u);
  // The per-file counts must add up to the total, so no message is missed or counted twice at a
  // split.
  size_t per_file = 0;
  for (const auto & f : m.files) { per_file += f.message_count; }
  EXPECT_EQ(per_file, 40u);
  int64_t expect = 0;
  // One counter runs across all files, so a file read out of turn fails at its first message.
  while (reader.has_next()) { EXPECT_EQ(reader.read_next()->time_stamp, expect++); }
  EXPECT_EQ(expect, 40);
}

namespace
{
uint64_t fnv1a(const fs::path & file)
{
  std::ifstream in(file, std::ios::binary);
  uint64_t h = 1469598103934665603ULL;
  // The cast keeps bytes of 128 and above from being sign-extended into the upper bits. XOR before
  // the multiplication makes the result depend on byte order, and the product wraps modulo 2^64.
  // The stored digests hold only for exactly this arithmetic.
  for (char c; in.get(c);) { h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ULL; }
  return h;
}

// Digests of every file of the folder, by name.
std::map<std::string, uint64_t> folder_digests(const fs::path & folder)
{
  std::map<std::string, uint64_t> out;
  // Directory order is unspecified; the map sorts by name, so two folders compare equal whatever
  // order they are listed in. An extra file changes the map and fails the comparison.
  for (const auto & e : fs::directory_iterator(folder)) {
    out[e.path().filename().string()] = fnv1a(e.path());
  }
  return out;
}

std::string describe(const std::map<std::string, uint64_t> & digests)
{
  std::string out;
  for (const auto & [name, h] : digests) {
    // Prints in the initializer syntax of the digest tables below, so the output of a failed run
    // can be compared with them entry by entry.
    out += "{\"" + name + "\", " + std::to_string(h) + "ULL}, ";
  }
  return out;
}
}  // namespace

// The same messages give the same bytes, file for file, whichever write
// call the recorder uses: digests of bags written by an earlier writer, over
// uncompressed presets (a compressor's output may change with its version).
TEST(BagRoundTrip, WrittenBytesStayAsTheyWere)
{
  // The schema text goes into the bag and so into its digest. Registering it here, before any
  // writer opens, fixes that text for this test.
  rosbag2_storage::register_message_definition("test_msgs/msg/Text", "string data\n");
  rosbag2_storage::register_message_definition("test_msgs/msg/Pair", "int32 a\nfloat64 b\n");
  struct Case
  {
    const char * label;
    const char * preset;
    const char * config;  // storage config file text, "" for none
    // 0 means no splitting: the cases that use it expect a single bag file.
    uint64_t max_bytes;
    std::map<std::string, uint64_t> digests;
  };
  // The first two cases share one metadata.yaml digest, since chunking changes the bag file but
  // not its description. In the split case the 200 KiB message alone is larger than the 96 KiB
  // limit, so a file can exceed it.
  const Case cases[] = {
    {"small chunks", "none", "chunkSize: 4096\n", 0,
     {{"bag_0.mcap", 1063563482215260563ULL}, {"metadata.yaml", 4156733078013827537ULL}}},
    {"unchunked", "fastwrite", "", 0,
     {{"bag_0.mcap", 16588355599980002038ULL}, {"metadata.yaml", 4156733078013827537ULL}}},
    {"split by size", "none", "", 96 * 1024,
     {{"bag_0.mcap", 4964447643702385469ULL},
      {"bag_1.mcap", 3995828305042049ULL},
      {"bag_2.mcap", 9461415182282693322ULL},
      {"bag_3.mcap", 3936057736621331400ULL},
      {"metadata.yaml", 16488591742975878156ULL}}},
  };
  const auto traffic = sample_traffic();
  using Message = rosbag2_storage::SerializedBagMessage;
  // Either writer, opened with the traffic's three topics declared.
  const auto open_with_topics = [](auto & w, const rosbag2_storage::StorageOptions & o) {
    w.open(o, {"", ""});
    for (const char * t : {"/a", "/b", "/c/deep"}) {
      // The second character tells "/b" from "/a" and "/c/deep". The write by topic below repeats
      // this choice and must keep to it, so that each message names the type its topic was
      // declared with.
      w.create_topic(topic(t, t[1] == 'b' ? "test_msgs/msg/Pair" : "test_msgs/msg/Text"));
    }
  };
  // The calls the recorders make, each writing the whole traffic.
  using Write = std::function<void(const rosbag2_storage::StorageOptions &)>;
  // Every entry opens and closes its own writer, because each runs once per case and the digests
  // are taken as soon as it returns.
  const std::vector<std::pair<const char *, Write>> calls = {
    {"Writer, shared message",
     [&](const rosbag2_storage::StorageOptions & o) {
       rosbag2_cpp::Writer w;
       open_with_topics(w, o);
       for (const auto & m : traffic) { w.write(bag_message(m.topic, m.t, m.bytes)); }
       w.close();
     }},
    {"Writer, const message",
     [&](const rosbag2_storage::StorageOptions & o) {
       rosbag2_cpp::Writer w;
       open_with_topics(w, o);
       for (const auto & m : traffic) {
         // The named const pointer selects the overload for const messages; passing bag_message()
         // directly would select the non-const one, as in the first entry.
         const std::shared_ptr<const Message> c = bag_message(m.topic, m.t, m.bytes);
         w.write(c);
       }
       w.close();
     }},
    {"SequentialWriter",
     [&](const rosbag2_storage::StorageOptions & o) {
       rosbag2_cpp::writers::SequentialWriter w;
       open_with_topics(w, o);
       for (const auto & m : traffic) { w.write(bag_message(m.topic, m.t, m.bytes)); }
       w.close();
     }},
    {"Writer, serialized bytes by topic",
     [&](const rosbag2_storage::StorageOptions & o) {
       rosbag2_cpp::Writer w;
       open_with_topics(w, o);
       for (const auto & m : traffic) {
         // A copy is needed because the array struct wants a mutable pointer and the traffic is
         // const.
         std::vector<uint8_t> bytes = m.bytes;
         const rcutils_uint8_array_t array{bytes.data(), bytes.size(), bytes.size(), {nullptr}};
         w.write(array, m.topic, m.topic[1] == 'b' ? "test_msgs/msg/Pair" : "test_msgs/msg/Text",
           m.t);
       }
       w.close();
     }},
  };
  for (const Case & c : cases) {
    for (const auto & [call, write] : calls) {
      SCOPED_TRACE(std::string(c.label) + ", " + call);
      // Made anew in each round, since a writer refuses a folder that already exists.
      ScratchDir dir;
      auto options = storage(dir / "bag", c.preset);
      options.max_bagfile_size = c.max_bytes;
      if (*c.config != '\0') {
        // The config file lies beside the bag folder: inside, it would make the folder exist
        // before open() and would be digested with the bag.
        options.storage_config_uri = dir / "config.yaml";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the writer looks for it.
        std::ofstream(options.storage_config_uri) << c.config;
      }
      write(options);
      const auto digests = folder_digests(options.uri);
      EXPECT_EQ(digests, c.digests) << describe(digests);
    }
  }
}

// A split whose next file cannot be made is an error for that write and for
// every later one (never a crash), and close() still describes what was stored.
TEST(BagRoundTrip, SplitThatCannotStartItsFileIsReported)
{
  ScratchDir dir;
  const std::string uri = dir / "bag";
  auto options = storage(uri, "none");
  options.max_bagfile_size = 1;  // every message after the first starts a file
  rosbag2_cpp::Writer writer;
  writer.open(options);
  writer.create_topic(topic("/t", "std_msgs/msg/String"));
  // This has to follow open(), which creates the bag folder and would refuse one already there. A
  // directory of that name keeps a file from being created.
  fs::create_directory(fs::path(uri) / "bag_1.mcap");  // in the way of the next file
  writer.write(bag_message("/t", 1, {1, 2, 3}));
  EXPECT_THROW(writer.write(bag_message("/t", 2, {4})), std::runtime_error);
  // The second refusal shows that the failed split is not forgotten: the writer does not fall back
  // to the first file.
  EXPECT_THROW(writer.write(bag_message("/t", 3, {5})), std::runtime_error);
  writer.close();

  rosbag2_cpp::Reader reader;
  reader.open(uri);
  // Only the first message counts, and the file that was never made is not listed.
  EXPECT_EQ(reader.get_metadata().message_count, 1u);
  EXPECT_EQ(reader.get_metadata().relative_file_paths, std::vector<std::string>{"bag_0.mcap"});
  ASSERT_TRUE(reader.has_next());
  EXPECT_EQ(bytes_of(*reader.read_next()), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(reader.has_next());
}

// rosbag2's refusals: an existing folder, an undeclared topic, another storage id.
TEST(BagRoundTrip, Refusals)
{
  ScratchDir dir;
  fs::create_directory(dir / "exists");
  rosbag2_cpp::writers::SequentialWriter w1;
  // Even an empty folder is refused.
  EXPECT_THROW(w1.open(storage(dir / "exists"), {}), std::runtime_error);
  std::ofstream(dir / "file") << "x";
  // The same writer is used again, so a failed open() must leave it able to try another path.
  EXPECT_THROW(w1.open(storage(dir / "file"), {}), std::runtime_error);

  rosbag2_cpp::writers::SequentialWriter w2;
  auto no_id = storage(dir / "other");
  no_id.storage_id = "";
  EXPECT_NO_THROW(w2.open(no_id, {})) << "an empty storage id means mcap";
  auto sqlite = storage(dir / "sqlite");
  sqlite.storage_id = "sqlite3";
  rosbag2_cpp::writers::SequentialWriter w3;
  EXPECT_THROW(w3.open(sqlite, {}), std::runtime_error);

  rosbag2_cpp::writers::SequentialWriter w4;
  w4.open(storage(dir / "bag"), {});
  w4.create_topic(topic("/yes", "std_msgs/msg/String"));
  // A plain try block, because the exact message is checked; FAIL() returns from the test if
  // nothing is thrown.
  try {
    w4.write(bag_message("/nope", 1, {1, 2}));
    FAIL() << "write to an undeclared topic succeeded";
  } catch (const std::runtime_error & e) {
    EXPECT_STREQ(
      e.what(), "Failed to write on topic '/nope'. Call create_topic() before first write.");
  }
  w4.close();

  rosbag2_cpp::Reader reader;
  EXPECT_THROW(reader.open(dir / "missing"), std::runtime_error);
  // The bag was written and closed above, so what is refused here is the output format "json", not
  // a missing bag.
  EXPECT_THROW(reader.open(storage(dir / "bag"), {"cdr", "json"}), std::runtime_error);
}

// A bag of no messages is complete and says so.
TEST(BagRoundTrip, EmptyBag)
{
  ScratchDir dir;
  {
    rosbag2_cpp::Writer writer;
    writer.open(dir / "empty");
    writer.create_topic(topic("/a", "std_msgs/msg/String"));
    writer.close();
    writer.close();  // twice is harmless
  }
  rosbag2_cpp::Reader reader;
  reader.open(dir / "empty");
  EXPECT_EQ(reader.get_metadata().message_count, 0u);
  // A topic is listed from its declaration alone, without any message.
  EXPECT_EQ(reader.get_all_topics_and_types().size(), 1u);
  EXPECT_FALSE(reader.has_next());
}

// The metadata text reads back to what was written.
TEST(BagRoundTrip, MetadataYamlRoundTrip)
{
  rosbag2_storage::BagMetadata m;
  m.storage_identifier = "mcap";
  m.message_count = 3;
  m.duration = std::chrono::nanoseconds(42);
  m.topics_with_message_count.push_back({topic("/x", "a/msg/B"), 3});
  // The value holds a newline, a leading dash and colons, which would be read as YAML structure if
  // written unquoted. It must come back as one string.
  m.topics_with_message_count[0].topic_metadata.offered_qos_profiles = "- history: 3\n  depth: 0\n";
  m.relative_file_paths = {"b_0.mcap"};
  const auto back = rosbag2_storage::MetadataIo::deserialize_metadata(
    rosbag2_storage::MetadataIo::serialize_metadata(m));
  EXPECT_EQ(back.message_count, 3u);
  EXPECT_EQ(back.duration.count(), 42);
  EXPECT_EQ(
    back.topics_with_message_count[0].topic_metadata,
    m.topics_with_message_count[0].topic_metadata);
  // Broken YAML here, and below well-formed YAML without the required fields: both must surface as
  // the same exception type.
  EXPECT_THROW(rosbag2_storage::MetadataIo::deserialize_metadata("foo: [1"), std::runtime_error);
  EXPECT_THROW(
    rosbag2_storage::MetadataIo::deserialize_metadata("rosbag2_bagfile_information: {}"),
    std::runtime_error);
}

namespace
{
// Shaped like rclcpp::SerializedMessage and rclcpp::Time.
struct FakeSerializedMessage
{
  // A plain view that frees nothing; by default it has a null buffer and length 0.
  rcutils_uint8_array_t array{};
  // This accessor is how the overload reaches the bytes, so its name has to match the client
  // type's.
  const rcutils_uint8_array_t & get_rcl_serialized_message() const { return array; }
};
// An aggregate, so FakeTime{7} sets the stamp to 7 ns directly.
struct FakeTime
{
  int64_t ns;
  int64_t nanoseconds() const { return ns; }
};
}  // namespace

// The client-layer overloads take anything shaped like the client types.
TEST(BagRoundTrip, ClientLayerShapedOverloads)
{
  ScratchDir dir;
  std::vector<uint8_t> bytes = {0, 1, 0, 0, 9, 9};
  auto message = std::make_shared<FakeSerializedMessage>();
  // The array borrows the vector's storage, so bytes must not be resized or destroyed while
  // message is in use.
  message->array = rcutils_uint8_array_t{bytes.data(), bytes.size(), bytes.size(), {nullptr}};
  {
    rosbag2_cpp::Writer writer;
    writer.open(dir / "bag");
    // "/g" was never declared: these overloads create the topic from the type name passed in,
    // unlike a write of a ready bag message, which is refused on an undeclared topic.
    writer.write(message, "/g", "pkg/msg/T", FakeTime{7});
    writer.write(
      std::shared_ptr<const FakeSerializedMessage>(message), "/g", "pkg/msg/T", FakeTime{8});
    writer.write(*message, "/g", "pkg/msg/T", FakeTime{9});
    writer.write(Sample{"a", 1.0, {}}, "/s", FakeTime{10});
    // The null pointer carries its full type because a bare nullptr would give a template nothing
    // to deduce the message type from.
    EXPECT_THROW(
      writer.write(std::shared_ptr<FakeSerializedMessage>(), "/g", "pkg/msg/T", FakeTime{1}),
      std::invalid_argument);
  }
  rosbag2_cpp::Reader reader;
  reader.open(dir / "bag");
  // The three stamps stand for the three ways of passing the message: mutable pointer, const
  // pointer and reference. Each must store the same bytes.
  for (int64_t t : {7, 8, 9}) {
    const auto m = reader.read_next();
    EXPECT_EQ(m->time_stamp, t);
    EXPECT_EQ(bytes_of(*m), bytes);
  }
  EXPECT_EQ(reader.read_next<Sample>().label, "a");
}
