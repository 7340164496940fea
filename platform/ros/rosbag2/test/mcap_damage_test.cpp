// Files cut off by a crash and damaged files: a cut-off file is reported as
// unfinished and gives back every complete chunk; a damaged finished file is
// a McapError. Neither crashes nor allocates beyond the file's size.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bag_test_support.hpp"
#include "mcap_io/reader.hpp"
#include "mcap_io/writer.hpp"
#include "rosbag2_cpp/reader.hpp"
#include "rosbag2_cpp/writer.hpp"
#include "rosbag2_storage/ros_helper.hpp"

namespace fs = std::filesystem;
using namespace mcap_io;
using bag_test::ScratchDir;

namespace
{

std::vector<uint8_t> load(const std::string & path)
{
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void store(const std::string & path, const std::vector<uint8_t> & bytes, size_t n)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(n));
}

// 200 messages on two channels in chunks of about 4 KiB.
void write_sample(const std::string & path, Compression compression, bool chunked)
{
  WriterOptions o;
  o.compression = compression;
  o.chunked = chunked;
  o.chunk_size = 4096;
  Writer w;
  w.open(path, o);
  const uint16_t s = w.add_schema("test_msgs/msg/Sample", "ros2msg", "string label\n");
  const uint16_t a = w.add_channel("/a", "cdr", s, {{"offered_qos_profiles", ""}});
  const uint16_t b = w.add_channel("/b", "cdr", s);
  std::vector<uint8_t> data(100);
  for (uint64_t i = 0; i < 200; ++i) {
    for (size_t k = 0; k < data.size(); ++k) { data[k] = static_cast<uint8_t>(i + k); }
    w.write(i % 2 ? a : b, i, i, data.data(), data.size());
  }
  w.close();
}

struct Layout
{
  std::vector<uint64_t> boundaries;  // end offsets of top-level records
  std::vector<uint64_t> chunk_starts;
  // messages that a file cut at `n` bytes still holds whole
  std::vector<std::pair<uint64_t, size_t>> message_ends;  // {end of its top-level record, count}
};

Layout layout_of(const std::string & path)
{
  Layout l;
  Reader r;
  r.open(path);
  Record rec;
  uint64_t top_end = 0;
  while (r.next_record(rec)) {
    if (!rec.in_chunk) {
      top_end = rec.offset + kRecordPrefixSize + rec.size;
      l.boundaries.push_back(top_end);
      if (rec.opcode == static_cast<uint8_t>(Opcode::Chunk)) {
        l.chunk_starts.push_back(rec.offset);
      }
    }
    if (rec.opcode == static_cast<uint8_t>(Opcode::Message)) {
      if (!l.message_ends.empty() && l.message_ends.back().first == top_end) {
        ++l.message_ends.back().second;
      } else {
        l.message_ends.push_back({top_end, 1});
      }
    }
  }
  return l;
}

size_t whole_messages_before(const Layout & l, uint64_t n)
{
  size_t count = 0;
  for (const auto & [end, k] : l.message_ends) {
    if (end <= n) { count += k; }
  }
  return count;
}

struct Variant
{
  const char * name;
  Compression compression;
  bool chunked;
};
const Variant kVariants[] = {
  {"uncompressed", Compression::None, true},
  {"lz4", Compression::Lz4, true},
  {"zstd", Compression::Zstd, true},
  {"unchunked", Compression::None, false}};

// Opens an uncompressed MCAP bag at `uri` with the string topic "/t".
void open_uncompressed(rosbag2_cpp::Writer & writer, const std::string & uri)
{
  rosbag2_storage::StorageOptions o;
  o.uri = uri;
  o.storage_id = "mcap";
  o.storage_preset_profile = "none";
  writer.open(o);
  writer.create_topic({"/t", "std_msgs/msg/String", "cdr", ""});
}

}  // namespace

// Cut at every record boundary, one byte past it and in the middle of every
// chunk: the file is unfinished and yields exactly the messages of the
// complete records before the cut.
TEST(McapDamage, TruncatedFilesRecoverEveryCompleteChunk)
{
  for (const auto & v : kVariants) {
    SCOPED_TRACE(v.name);
    ScratchDir dir;
    const std::string path = dir / "full.mcap";
    write_sample(path, v.compression, v.chunked);
    const auto bytes = load(path);
    const Layout l = layout_of(path);
    ASSERT_GT(l.boundaries.size(), 5u);

    std::vector<uint64_t> cuts;
    for (uint64_t b : l.boundaries) {
      cuts.push_back(b);
      cuts.push_back(b + 1);
    }
    for (uint64_t c : l.chunk_starts) {
      cuts.push_back(c + 20);
      cuts.push_back(c + 2000);
    }
    cuts.push_back(bytes.size() - 1);
    cuts.push_back(bytes.size() - 8);  // footer there, closing magic gone
    for (uint64_t cut : cuts) {
      if (cut >= bytes.size()) { continue; }
      SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(bytes.size()));
      const std::string cut_path = dir / "cut.mcap";
      store(cut_path, bytes, cut);
      Reader r;
      r.open(cut_path);
      EXPECT_FALSE(r.finished());
      MessageView m;
      size_t n = 0;
      uint64_t last = 0;
      while (r.next_message(m)) {
        EXPECT_TRUE(n == 0 || m.log_time == last + 1);
        last = m.log_time;
        ++n;
      }
      // Past the data-end record only the summary is cut, and nothing is lost.
      EXPECT_TRUE(!r.stop_reason().empty() || n == 200);
      EXPECT_EQ(n, whole_messages_before(l, cut));
    }
  }
}

// Shorter than magic and header: a clear error, no recovery attempt.
TEST(McapDamage, CutBeforeTheHeaderIsAnError)
{
  ScratchDir dir;
  const std::string path = dir / "full.mcap";
  write_sample(path, Compression::Zstd, true);
  const auto bytes = load(path);
  for (size_t cut : {0, 1, 8, 12, 20}) {
    store(dir / "cut.mcap", bytes, cut);
    Reader r;
    EXPECT_THROW(r.open(dir / "cut.mcap"), McapError) << cut;
  }
  std::ofstream(dir / "text.mcap") << "this is not an MCAP file at all, but long enough";
  Reader r;
  EXPECT_THROW(r.open(dir / "text.mcap"), McapError);
}

// A flipped byte anywhere in a finished file is caught by a CRC or a bounds
// check: reading throws, or the file no longer counts as finished.
TEST(McapDamage, FlippedBytesAreDetected)
{
  for (const auto & v : kVariants) {
    SCOPED_TRACE(v.name);
    ScratchDir dir;
    const std::string path = dir / "full.mcap";
    write_sample(path, v.compression, v.chunked);
    const auto bytes = load(path);
    for (size_t at = 0; at < bytes.size(); at += (at < 64 || at + 200 > bytes.size()) ? 1 : 53) {
      auto damaged = bytes;
      damaged[at] ^= 0x5A;
      store(dir / "bad.mcap", damaged, damaged.size());
      bool detected = false;
      try {
        Reader r;
        r.open(dir / "bad.mcap");
        MessageView m;
        while (r.next_message(m)) {}
        detected = !r.finished();
      } catch (const McapError &) {
        detected = true;
      }
      EXPECT_TRUE(detected) << "flip at " << at << " of " << bytes.size() << " went unnoticed";
    }
  }
}

// Huge declared lengths are refused before anything is allocated for them.
TEST(McapDamage, AbsurdLengthsAreRefused)
{
  ScratchDir dir;
  const std::string path = dir / "full.mcap";
  write_sample(path, Compression::Zstd, true);
  auto bytes = load(path);
  const Layout l = layout_of(path);
  // The first chunk's record length, then its uncompressed size.
  for (size_t field : {size_t(1), size_t(9 + 16)}) {
    auto damaged = bytes;
    const uint64_t huge = uint64_t(1) << 62;
    std::memcpy(damaged.data() + l.chunk_starts[0] + field, &huge, 8);
    store(dir / "bad.mcap", damaged, damaged.size());
    Reader r;
    r.open(dir / "bad.mcap");
    MessageView m;
    EXPECT_THROW(
      {
        while (r.next_message(m)) {}
      },
      McapError);
  }
}

// A bag whose writer died before close: no metadata.yaml, a cut MCAP file.
// The reader recovers the complete chunks and the counts say what it found.
TEST(McapDamage, BagCutOffByACrashIsRecovered)
{
  ScratchDir dir;
  const std::string uri = dir / "bag";
  {
    rosbag2_cpp::Writer writer;
    open_uncompressed(writer, uri);
    std::vector<uint8_t> payload(10000, 7);
    for (int i = 0; i < 300; ++i) {
      auto m = std::make_shared<rosbag2_storage::SerializedBagMessage>();
      m->topic_name = "/t";
      m->time_stamp = i;
      m->serialized_data = rosbag2_storage::make_serialized_message(payload.data(), payload.size());
      writer.write(m);
    }
  }
  const std::string file = (fs::path(uri) / "bag_0.mcap").string();
  const auto bytes = load(file);
  fs::remove(fs::path(uri) / "metadata.yaml");
  store(file, bytes, bytes.size() * 2 / 3);

  rosbag2_cpp::Reader reader;
  reader.open(uri);
  const size_t recovered = reader.get_metadata().message_count;
  EXPECT_GT(recovered, 100u);
  EXPECT_LT(recovered, 200u);
  size_t n = 0;
  while (reader.has_next()) {
    EXPECT_EQ(reader.read_next()->time_stamp, static_cast<int64_t>(n++));
  }
  EXPECT_EQ(n, recovered);
  // At most one chunk (768 KiB, about 77 messages here) is lost.
  EXPECT_GE(n + 80, 200u);
}

// A disk that fills up mid-recording (file size limit in a child process):
// the failing write throws, every later write and close throw too, and the part
// already on disk reads back as an unfinished bag.
TEST(McapDamage, WriteErrorsAreReportedAndTheRestIsReadable)
{
  ScratchDir dir;
  const std::string uri = dir / "bag";
  // room for two 768 KiB chunks
  const int code = bag_test::exit_code_with_file_size_limit(2 << 20, [&] {
    rosbag2_cpp::Writer writer;
    open_uncompressed(writer, uri);
    std::vector<uint8_t> payload(50000, 3);
    int failures = 0;
    int first_failure = -1;
    for (int i = 0; i < 60; ++i) {
      auto m = std::make_shared<rosbag2_storage::SerializedBagMessage>();
      m->topic_name = "/t";
      m->time_stamp = i;
      m->serialized_data = rosbag2_storage::make_serialized_message(payload.data(), payload.size());
      try {
        writer.write(m);
      } catch (const std::runtime_error &) {
        if (first_failure < 0) { first_failure = i; }
        ++failures;
      }
    }
    // the full disk went unnoticed, or a later message was taken in silently
    if (first_failure < 0 || failures != 60 - first_failure) { return 2; }
    try {
      writer.close();
      return 3;  // close reported success
    } catch (const std::runtime_error &) {}
    return 0;
  });
  EXPECT_EQ(code, 0);

  mcap_io::Reader r;
  r.open((fs::path(uri) / "bag_0.mcap").string());
  EXPECT_FALSE(r.finished());
  MessageView m;
  size_t n = 0;
  while (r.next_message(m)) { EXPECT_EQ(m.log_time, n++); }
  EXPECT_EQ(n, 32u);  // the two chunks of 16 messages that fitted
}

// A recorder killed mid-recording (SIGKILL, nothing flushed by us): every
// finished chunk is on disk, so at most the chunk being filled is lost.
TEST(McapDamage, KilledWriterLosesAtMostTheOpenChunk)
{
  ScratchDir dir;
  const std::string uri = dir / "bag";
  constexpr int kWritten = 200;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rosbag2_cpp::Writer writer;
    rosbag2_storage::StorageOptions o;
    o.uri = uri;
    o.storage_id = "mcap";
    writer.open(o);  // default preset: zstd chunks of 768 KiB
    writer.create_topic({"/t", "std_msgs/msg/String", "cdr", ""});
    std::vector<uint8_t> payload(10000);
    for (int i = 0; i < kWritten; ++i) {
      for (size_t k = 0; k < payload.size(); ++k) { payload[k] = static_cast<uint8_t>(k * i); }
      auto m = std::make_shared<rosbag2_storage::SerializedBagMessage>();
      m->topic_name = "/t";
      m->time_stamp = i;
      m->serialized_data = rosbag2_storage::make_serialized_message(payload.data(), payload.size());
      writer.write(m);
    }
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  rosbag2_cpp::Reader reader;
  reader.open(uri);  // no metadata.yaml: read from the MCAP file
  int n = 0;
  while (reader.has_next()) { EXPECT_EQ(reader.read_next()->time_stamp, n++); }
  EXPECT_EQ(static_cast<size_t>(n), reader.get_metadata().message_count);
  EXPECT_GE(n, kWritten - 79);  // 79 messages of 10 kB fill one chunk
  EXPECT_LT(n, kWritten);
}

// What a player needs to refuse a partial bag: the reader says how much of
// the bag came back, whether the cut left the metadata in place or not.
TEST(McapDamage, ReadReportTellsAWholeBagFromAPartialOne)
{
  ScratchDir dir;
  const std::string uri = dir / "bag";
  {
    rosbag2_cpp::Writer writer;
    open_uncompressed(writer, uri);
    writer.create_topic({"/u", "std_msgs/msg/String", "cdr", ""});
    std::vector<uint8_t> payload(10000, 7);
    for (int i = 0; i < 300; ++i) {
      auto m = std::make_shared<rosbag2_storage::SerializedBagMessage>();
      m->topic_name = i % 3 ? "/t" : "/u";
      m->time_stamp = i;
      m->serialized_data = rosbag2_storage::make_serialized_message(payload.data(), payload.size());
      writer.write(m);
    }
  }
  const auto read_all = [&](const std::vector<std::string> & topics) {
    rosbag2_cpp::Reader reader;
    reader.open(uri);
    if (!topics.empty()) { reader.set_filter({topics}); }
    while (reader.has_next()) { reader.read_next(); }
    return reader.read_report();
  };

  auto report = read_all({});
  EXPECT_TRUE(report.complete());
  EXPECT_EQ(report.messages_read, 300u);
  EXPECT_EQ(report.messages_expected, 300u);
  report = read_all({"/u"});
  EXPECT_TRUE(report.complete());
  EXPECT_EQ(report.messages_expected, 100u);

  const std::string file = (fs::path(uri) / "bag_0.mcap").string();
  const auto bytes = load(file);
  const auto kept = fs::path(dir / "metadata.yaml");
  fs::copy_file(fs::path(uri) / "metadata.yaml", kept);
  // Cut inside a later chunk: the metadata still counts 300 messages.
  store(file, bytes, bytes.size() * 2 / 3);
  report = read_all({});
  EXPECT_FALSE(report.complete());
  EXPECT_EQ(report.messages_expected, 300u);
  EXPECT_GT(report.messages_read, 0u);
  EXPECT_LT(report.messages_read, 300u);
  ASSERT_EQ(report.unfinished_files.size(), 1u);
  EXPECT_EQ(report.unfinished_files[0].rfind("bag_0.mcap: ", 0), 0u);
  EXPECT_EQ(
    report.describe().rfind(std::to_string(report.messages_read) + " of 300 messages readable; bag_0.mcap: ", 0),
    0u)
    << report.describe();

  // Without the metadata the count comes from the file itself: the
  // unfinished file alone tells the cut.
  fs::remove(fs::path(uri) / "metadata.yaml");
  report = read_all({});
  EXPECT_FALSE(report.complete());
  EXPECT_EQ(report.messages_read, report.messages_expected);
  EXPECT_EQ(report.unfinished_files.size(), 1u);

  // Restored, the bag reads whole again.
  store(file, bytes, bytes.size());
  fs::copy_file(kept, fs::path(uri) / "metadata.yaml");
  report = read_all({});
  EXPECT_TRUE(report.complete());
}
