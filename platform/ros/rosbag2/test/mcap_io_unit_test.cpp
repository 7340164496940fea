// The MCAP writer's file structure checked through its own offsets, the
// CRC against a bit-by-bit reference, and ros2msg definition lookup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bag_test_support.hpp"
#include "mcap_io/crc32.hpp"
#include "mcap_io/reader.hpp"
#include "mcap_io/writer.hpp"
#include "rosbag2_storage/message_definitions.hpp"

namespace fs = std::filesystem;
using namespace mcap_io;
using bag_test::ScratchDir;

namespace
{

uint32_t crc_reference(const uint8_t * p, size_t n)
{
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) { c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1))); }
  }
  return ~c;
}

std::vector<uint8_t> load(const std::string & path)
{
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Every length and alignment, split anywhere, gives the reference CRC; the
// lengths reach each of the byte, 16-byte, 64-byte and 256-byte paths and
// every remainder between them. Combining the CRCs of two parts gives the
// CRC of the whole.
TEST(Crc32, MatchesTheBitwiseReference)
{
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(8192 + 64);
  for (auto & b : buf) { b = static_cast<uint8_t>(rng()); }
  EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);  // the polynomial's check value
  for (size_t offset = 0; offset < 64; offset += offset < 16 ? 1 : 13) {
    for (size_t n : {0,   1,   7,   15,  16,  63,  64,  65,  127,  128,  200,  255,
                     256, 257, 271, 300, 320, 383, 511, 512, 560, 1000, 4096, 8191}) {
      const uint8_t * p = buf.data() + offset;
      const uint32_t want = crc_reference(p, n);
      ASSERT_EQ(crc32(p, n), want) << offset << " " << n;
      const size_t cut = n / 3;
      ASSERT_EQ(crc32_update(crc32(p, cut), p + cut, n - cut), want) << offset << " " << n;
      ASSERT_EQ(crc32_combine(crc32(p, cut), crc32(p + cut, n - cut), n - cut), want)
        << offset << " " << n;
    }
  }
  // A long second part: bits of the length far beyond the buffer's.
  std::vector<uint8_t> zeros(1 << 20, 0);
  const uint32_t a = crc32(buf.data(), 100);
  std::vector<uint8_t> whole(buf.begin(), buf.begin() + 100);
  whole.insert(whole.end(), zeros.begin(), zeros.end());
  EXPECT_EQ(crc32_combine(a, crc32(zeros.data(), zeros.size()), zeros.size()),
            crc_reference(whole.data(), whole.size()));
  EXPECT_EQ(crc32_combine(a, 0, 0), a);
}

// Chunk indexes, message indexes and summary offsets point at the records
// they describe, and the statistics count what was written.
TEST(McapWriter, IndexesPointAtTheirRecords)
{
  for (Compression c : {Compression::None, Compression::Lz4, Compression::Zstd}) {
    ScratchDir dir;
    const std::string path = dir / "f.mcap";
    WriterOptions o;
    o.compression = c;
    o.chunk_size = 2000;
    Writer w;
    w.open(path, o);
    const uint16_t s = w.add_schema("a/msg/B", "ros2msg", "int32 x\n");
    const uint16_t ch[3] = {
      w.add_channel("/x", "cdr", s), w.add_channel("/y", "cdr", s), w.add_channel("/z", "cdr", 0)};
    std::vector<uint8_t> data(90, 1);
    for (uint64_t i = 0; i < 500; ++i) {
      w.write(ch[i % 3 == 2 ? 2 : i % 2], 10 * i, i, data.data(), data.size());
    }
    w.close();
    EXPECT_THROW(w.write(ch[0], 0, 0, data.data(), data.size()), McapError);

    const auto bytes = load(path);
    Reader r;
    r.open(path);
    ASSERT_TRUE(r.finished());
    ASSERT_TRUE(r.summary().has_value());
    const Summary & sum = *r.summary();
    ASSERT_TRUE(sum.statistics.has_value());
    EXPECT_EQ(sum.statistics->message_count, 500u);
    EXPECT_EQ(sum.statistics->channel_count, 3u);
    EXPECT_EQ(sum.statistics->message_start_time, 0u);
    EXPECT_EQ(sum.statistics->message_end_time, 4990u);
    EXPECT_EQ(sum.statistics->chunk_count, sum.chunk_indexes.size());
    EXPECT_GT(sum.chunk_indexes.size(), 10u);
    uint64_t indexed = 0;
    for (const auto & ci : sum.chunk_indexes) {
      ASSERT_LT(ci.chunk_start_offset + ci.chunk_length, bytes.size());
      EXPECT_EQ(bytes[ci.chunk_start_offset], static_cast<uint8_t>(Opcode::Chunk));
      EXPECT_EQ(ci.compression, compression_name(c));
      for (const auto & [id, at] : ci.message_index_offsets) {
        ASSERT_EQ(bytes[at], static_cast<uint8_t>(Opcode::MessageIndex));
        uint64_t len;
        std::memcpy(&len, bytes.data() + at + 1, 8);
        const MessageIndex mi = parse_message_index(bytes.data() + at + 9, len);
        EXPECT_EQ(mi.channel_id, id);
        indexed += mi.records.size();
      }
    }
    EXPECT_EQ(indexed, 500u);
    ASSERT_EQ(sum.summary_offsets.size(), 4u);
    for (const auto & so : sum.summary_offsets) {
      EXPECT_EQ(bytes[so.group_start], so.group_opcode);
    }
    EXPECT_EQ(sum.schemas.size(), 1u);
    EXPECT_EQ(sum.channels.size(), 3u);
    EXPECT_EQ(r.header().profile, "ros2");
  }
}

// The checksums the writer stores are those of the bytes on disk: each
// chunk's over its records, the data section's over everything before the
// data-end record, the summary's over the summary and the footer's first
// fields. Messages larger than a chunk, and of every small size, are in it.
TEST(McapWriter, StoredChecksumsMatchTheBytes)
{
  for (Compression c : {Compression::None, Compression::Zstd}) {
    ScratchDir dir;
    const std::string path = dir / "f.mcap";
    WriterOptions o;
    o.compression = c;
    o.chunk_size = 4096;
    Writer w;
    w.open(path, o);
    const uint16_t ch = w.add_channel("/x", "cdr", w.add_schema("a/msg/B", "ros2msg", "x\n"));
    std::mt19937 rng(3);
    std::vector<uint8_t> data(20000);
    for (auto & b : data) { b = static_cast<uint8_t>(rng()); }
    for (uint64_t i = 0; i < 400; ++i) {
      const size_t size = i % 50 == 7 ? 10000 + i : i % 300;
      w.write(ch, i, i, data.data() + i, size);
    }
    w.close();

    const auto bytes = load(path);
    Reader r({false});  // the checks below are the test, not the reader's
    r.open(path);
    ASSERT_TRUE(r.summary().has_value());
    const Summary & sum = *r.summary();
    ASSERT_GT(sum.chunk_indexes.size(), 5u);
    for (const auto & ci : sum.chunk_indexes) {
      const ChunkView chunk =
        parse_chunk(bytes.data() + ci.chunk_start_offset + kRecordPrefixSize, ci.chunk_length);
      if (c == Compression::None) {
        EXPECT_EQ(chunk.uncompressed_crc, crc32(chunk.records, chunk.records_size));
      }
      EXPECT_NE(chunk.uncompressed_crc, 0u);
    }
    uint64_t summary_start = 0;
    std::memcpy(&summary_start, bytes.data() + bytes.size() - kMagicSize - kFooterRecordSize + 9, 8);
    const size_t data_end_at = summary_start - (kRecordPrefixSize + 4);
    ASSERT_EQ(bytes[data_end_at], static_cast<uint8_t>(Opcode::DataEnd));
    uint32_t data_crc = 0;
    std::memcpy(&data_crc, bytes.data() + data_end_at + kRecordPrefixSize, 4);
    EXPECT_EQ(data_crc, crc_reference(bytes.data(), data_end_at));
    uint32_t summary_crc = 0;
    const size_t crc_at = bytes.size() - kMagicSize - 4;
    std::memcpy(&summary_crc, bytes.data() + crc_at, 4);
    EXPECT_EQ(summary_crc, crc_reference(bytes.data() + summary_start, crc_at - summary_start));
  }
}

// An existing file is never overwritten.
TEST(McapWriter, RefusesToOverwrite)
{
  ScratchDir dir;
  std::ofstream(dir / "f.mcap") << "keep";
  Writer w;
  EXPECT_THROW(w.open(dir / "f.mcap"), McapError);
  EXPECT_EQ(load(dir / "f.mcap").size(), 4u);
}

// Definitions of generic topics come from the installed .msg files, with the
// types they use appended the way ros2msg schemas carry them.
TEST(MessageDefinitions, InstalledMsgFilesWithDependencies)
{
  ScratchDir prefix;
  auto put = [&](const std::string & pkg, const std::string & name, const std::string & text) {
    fs::create_directories(prefix.path() / "share" / pkg / "msg");
    std::ofstream(prefix.path() / "share" / pkg / "msg" / (name + ".msg")) << text;
  };
  put("std_msgs", "Header", "builtin_interfaces/Time stamp\nstring frame_id\n");
  put("builtin_interfaces", "Time", "int32 sec\nuint32 nanosec\n");
  put("demo_msgs", "Pose", "float64 x\n");
  put(
    "demo_msgs", "Path",
    "# a path\nHeader header\nPose[] poses  # relative\nPose[<=3] last\nint32 N=3\n");
  ::setenv("AMENT_PREFIX_PATH", ("/nonexistent:" + prefix.path().string()).c_str(), 1);
  const std::string sep = "\n" + std::string(80, '=') + "\n";
  EXPECT_EQ(
    rosbag2_storage::find_message_definition("demo_msgs/msg/Path"),
    "# a path\nHeader header\nPose[] poses  # relative\nPose[<=3] last\nint32 N=3\n" + sep +
      "MSG: demo_msgs/Pose\nfloat64 x\n" + sep +
      "MSG: std_msgs/Header\nbuiltin_interfaces/Time stamp\nstring frame_id\n" + sep +
      "MSG: builtin_interfaces/Time\nint32 sec\nuint32 nanosec\n");
  EXPECT_EQ(rosbag2_storage::find_message_definition("demo_msgs/msg/Missing"), "");
  put("demo_msgs", "Broken", "demo_msgs/Missing m\n");
  EXPECT_EQ(rosbag2_storage::find_message_definition("demo_msgs/msg/Broken"), "")
    << "incomplete texts mislead decoders";
  rosbag2_storage::register_message_definition("demo_msgs/msg/Pose", "float64 registered\n");
  EXPECT_EQ(rosbag2_storage::find_message_definition("demo_msgs/msg/Pose"), "float64 registered\n");
}

// A program started without a sourced setup.bash finds the definitions
// installed in the prefix its libraries come from.
TEST(MessageDefinitions, FoundInTheLibrarysOwnPrefixWithoutAmentPrefixPath)
{
  const char * saved = std::getenv("AMENT_PREFIX_PATH");
  const std::string restore = saved ? saved : "";
  ::unsetenv("AMENT_PREFIX_PATH");
  const std::string text = rosbag2_storage::find_message_definition("std_msgs/msg/UInt8MultiArray");
  if (saved) { ::setenv("AMENT_PREFIX_PATH", restore.c_str(), 1); }
  EXPECT_NE(text.find("uint8[] data"), std::string::npos) << text;
  EXPECT_NE(text.find("MSG: std_msgs/MultiArrayDimension"), std::string::npos) << text;
}
