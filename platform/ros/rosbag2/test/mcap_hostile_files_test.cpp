// Hand-made files from an untrusted source: lengths that overrun what the
// file holds, chunks that lie about their size, times the bag layer cannot
// hold, a file cut inside its summary. The reader refuses each with its own
// error type and allocates nothing the file's bytes do not back.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bag_test_support.hpp"
#include "hostile_mcap_fixtures.hpp"
#include "mcap_io/reader.hpp"
#include "rosbag2_cpp/reader.hpp"

namespace fs = std::filesystem;
using namespace mcap_fixtures;
using bag_test::ScratchDir;

namespace
{

// A bag folder without metadata.yaml holding `bytes` as its MCAP file.
std::string bag_folder(const ScratchDir & dir, const Bytes & bytes)
{
  const fs::path folder = fs::path(dir / "bag");
  fs::create_directories(folder);
  write_file((folder / "bag_0.mcap").string(), bytes);
  return folder.string();
}

// Runs `body` in a child whose address space may grow by at most `headroom`
// bytes; true when the child returned true (a failed allocation, a crash or
// an escaping exception all count as false).
bool within_memory(size_t headroom, const std::function<bool()> & body)
{
  const pid_t pid = ::fork();
  if (pid == 0) {
    long pages = 0;
    if (FILE * f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) { pages = 0; }
      std::fclose(f);
    }
    const rlim_t limit =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + headroom;
    const rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_AS, &rl);
    bool ok = false;
    try {
      ok = body();
    } catch (...) {
      ok = false;
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// A header record whose length runs into the footer of a file without a
// summary: refused on open, by the MCAP reader and by the bag reader.
TEST(McapHostileFiles, HeaderRunningIntoTheFooterIsRefused)
{
  const struct
  {
    const char * name;
    HeaderOverrun kind;
  } cases[] = {
    {"to the end of the file", HeaderOverrun::to_the_end},
    {"three bytes before the end", HeaderOverrun::three_bytes_left},
    {"onto footer bytes that read as a 64 GiB record", HeaderOverrun::chosen_length},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const Bytes bytes = header_over_footer(c.kind);
    EXPECT_EQ(bytes.size(), 62u);
    write_file(dir / "f.mcap", bytes);
    mcap_io::Reader reader;
    EXPECT_THROW(reader.open(dir / "f.mcap"), mcap_io::McapError);
    const std::string folder = bag_folder(dir, bytes);
    rosbag2_cpp::Reader bag;
    EXPECT_THROW(bag.open(folder), std::runtime_error);
  }
}

// Only regular files are read: a FIFO is refused at once, not waited on.
TEST(McapHostileFiles, FifoIsRefusedWithoutWaiting)
{
  ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "f.mcap").c_str(), 0600), 0);
  mcap_io::Reader reader;
  EXPECT_THROW(reader.open(dir / "f.mcap"), mcap_io::McapError);
}

// Chunks whose declared size differs from what their data inflates to stop
// the scan of an unfinished file at that chunk; the exact size reads.
TEST(McapHostileFiles, ChunksThatInflateToAnotherSizeAreDamage)
{
  const Bytes records = one_message_records();
  const uint64_t n = records.size();
  const struct
  {
    const char * name;
    const char * compression;
    uint64_t declared;
    bool reads;
  } cases[] = {
    {"zstd, exact", "zstd", n, true},
    {"zstd, declares 1 GiB", "zstd", uint64_t(1) << 30, false},
    {"zstd, inflates short", "zstd", n + 1, false},
    {"zstd, inflates too far", "zstd", n - 1, false},
    {"lz4, exact", "lz4", n, true},
    {"lz4, inflates short, no CRC", "lz4", n + 1, false},
    {"lz4, inflates too far", "lz4", n - 1, false},
    {"uncompressed, sizes disagree", "", n + 1, false},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_file(dir / "f.mcap", chunk_file(c.compression, records, c.declared));
    mcap_io::Reader reader;
    reader.open(dir / "f.mcap");
    ASSERT_FALSE(reader.finished());
    mcap_io::MessageView m;
    EXPECT_EQ(reader.next_message(m), c.reads);
    if (!c.reads) {
      EXPECT_NE(reader.stop_reason().find("chunk at offset 25 is damaged"), std::string::npos)
        << reader.stop_reason();
    }
  }
}

// The bound on a zstd chunk's size against its data keeps the most
// compressible real chunks readable: 4 MiB of zeros at the strongest level.
TEST(McapHostileFiles, HighlyCompressibleZstdChunksStillRead)
{
  ScratchDir dir;
  mcap_io::WriterOptions o;
  o.compression = mcap_io::Compression::Zstd;
  o.compression_level = 19;
  o.chunk_size = 4 << 20;
  {
    mcap_io::Writer w;
    w.open(dir / "zeros.mcap", o);
    const uint16_t c = w.add_channel("/t", "cdr", 0);
    const std::vector<uint8_t> zeros(1 << 20, 0);
    for (uint64_t t = 0; t < 4; ++t) { w.write(c, t, t, zeros.data(), zeros.size()); }
    w.close();
  }
  EXPECT_LT(fs::file_size(dir / "zeros.mcap"), 2000u);
  mcap_io::Reader reader;
  reader.open(dir / "zeros.mcap");
  mcap_io::MessageView m;
  size_t n = 0;
  while (reader.next_message(m)) { ++n; }
  EXPECT_EQ(n, 4u);
}

// The 99-byte zstd chunk that declares 1 GiB is refused in a process that
// cannot allocate that much.
TEST(McapHostileFiles, OversizedChunkIsRefusedBeforeAllocating)
{
  ScratchDir dir;
  const Bytes bytes = chunk_file("zstd", one_message_records(), uint64_t(1) << 30);
  EXPECT_LT(bytes.size(), 200u);
  write_file(dir / "f.mcap", bytes);
  EXPECT_TRUE(within_memory(256u << 20, [&] {
    mcap_io::Reader reader;
    reader.open(dir / "f.mcap");
    mcap_io::MessageView m;
    return !reader.next_message(m) && !reader.stop_reason().empty();
  }));
}

// A chunk that declares one byte more than the reader's cap is refused by
// the cap before anything is allocated, even when its compressed size would
// make the declared size plausible (4 MiB of lz4 data may inflate to 1 GiB).
TEST(McapHostileFiles, ChunkAboveTheSizeCapIsRefusedBeforeAllocating)
{
  ScratchDir dir;
  Bytes noise(4u << 20);
  uint32_t x = 12345;
  for (auto & b : noise) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  write_file(dir / "f.mcap", chunk_file("lz4", noise, (uint64_t(1) << 30) + 1));
  EXPECT_TRUE(within_memory(256u << 20, [&] {
    mcap_io::Reader reader;
    reader.open(dir / "f.mcap");
    mcap_io::MessageView m;
    return !reader.next_message(m) &&
           reader.stop_reason().find("more than the reader accepts") != std::string::npos;
  }));
}

// Bag times are signed nanoseconds: a log time past 2^63 - 1 is refused with
// a message that names it (it used to overflow start + duration), the
// largest one is read.
TEST(McapHostileFiles, LogTimesPastTheBagTimeRangeAreRefused)
{
  const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const struct
  {
    const char * name;
    std::vector<uint64_t> times;
    bool chunked;
    bool reads;
  } cases[] = {
    {"up to the latest bag time", {uint64_t(1) << 62, max}, true, true},
    {"one past it", {uint64_t(1) << 62, max + 1}, true, false},
    {"the largest log time, unchunked", {max + 2, uint64_t(1) << 62}, false, false},
    {"the largest log time alone", {std::numeric_limits<uint64_t>::max()}, true, false},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool cut : {false, true}) {
      SCOPED_TRACE(cut ? "cut after its data (scanned)" : "finished (from its summary)");
      ScratchDir dir;
      Bytes bytes = messages_at(c.times, c.chunked);
      if (cut) {
        mcap_io::Reader r;
        write_file(dir / "full.mcap", bytes);
        r.open(dir / "full.mcap");
        bytes.resize(r.footer()->summary_start);
      }
      const std::string folder = bag_folder(dir, bytes);
      rosbag2_cpp::Reader bag;
      if (c.reads) {
        ASSERT_NO_THROW(bag.open(folder));
        EXPECT_EQ(
          bag.get_metadata().duration.count(), static_cast<int64_t>(max - (uint64_t(1) << 62)));
        size_t n = 0;
        while (bag.has_next()) {
          bag.read_next();
          ++n;
        }
        EXPECT_EQ(n, c.times.size());
      } else {
        try {
          bag.open(folder);
          ADD_FAILURE() << "opened";
        } catch (const std::runtime_error & e) {
          EXPECT_NE(std::string(e.what()).find("past the latest bag time"), std::string::npos)
            << e.what();
        }
      }
    }
  }
}

// A file cut inside its summary keeps every message and says that the
// summary and footer are missing, and how many bytes it could not use.
TEST(McapHostileFiles, FileCutInsideItsSummarySaysWhatIsMissing)
{
  ScratchDir dir;
  const Bytes full = messages_at({1, 2, 3});
  write_file(dir / "full.mcap", full);
  mcap_io::Reader whole;
  whole.open(dir / "full.mcap");
  const uint64_t summary_start = whole.footer()->summary_start;
  for (const uint64_t extra : {uint64_t(0), uint64_t(5)}) {
    SCOPED_TRACE(extra);
    Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(summary_start + extra));
    write_file(dir / "cut.mcap", cut);
    mcap_io::Reader reader;
    reader.open(dir / "cut.mcap");
    EXPECT_FALSE(reader.finished());
    mcap_io::MessageView m;
    size_t n = 0;
    while (reader.next_message(m)) { ++n; }
    EXPECT_EQ(n, 3u);
    EXPECT_NE(reader.stop_reason().find("summary"), std::string::npos) << reader.stop_reason();
    EXPECT_NE(reader.stop_reason().find("footer"), std::string::npos) << reader.stop_reason();
    EXPECT_EQ(reader.unread_bytes(), extra);
  }
}
