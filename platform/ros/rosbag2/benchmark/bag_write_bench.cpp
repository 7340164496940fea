// Write throughput of a bag (rosbag2_cpp::Writer into MCAP, fed one message
// at a time as the recorders feed it) against plain writes to the same
// folder, in one run. The headline anchor writes exactly
// as many bytes as the bag folder ends up holding (framing, indexes and
// summary included), in one memcpy per message into a 1 MiB buffer and one
// write(2) per full buffer, as a careful logger does: `bag/buf` is then the
// writer's own cost per byte, not the format's size. Beside it: the same
// buffered write of the payload bytes alone (the format's size counted
// against the bag), and the bag's bytes in 1 MiB blocks straight from memory
// (the file system's ceiling). Every message carries its own bytes, half
// random and half a slowly changing pattern, read from a pool larger than the
// caches, as a recorder's messages are: neither the compressor nor the
// copies see the same bytes twice in a row. Each size is written
// uncompressed and with the recorders' own setting (zstd, the storage's
// default). Runs in the given folder and, where it exists,
// on tmpfs (/dev/shm), where only the writers' CPU shows. Each case runs the
// writers in turn three times and keeps the best of each, so that write-back
// of one run's dirty pages does not bias another.
// Usage: bag_write_bench [folder] (default: the system temp folder)
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rosbag2_cpp/writer.hpp"
#include "rosbag2_storage/ros_helper.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{

double seconds_since(Clock::time_point t0)
{
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

constexpr size_t kBlock = 1 << 20;

void write_all(int fd, const uint8_t * data, size_t size)
{
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) { throw std::runtime_error(std::string("plain write failed: ") + std::strerror(errno)); }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

int create_file(const fs::path & file)
{
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) { throw std::runtime_error("cannot create " + file.string()); }
  return fd;
}

// Message payloads: message i's bytes are half random (a seeded generator,
// so every run writes the same bytes) and half a pattern that changes every
// 16 bytes and with i, so that zstd has about half of them to pack. The
// random half comes from a pool larger than the caches, walked message by
// message.
class Payloads
{
public:
  static constexpr size_t kPoolBytes = 64 << 20;

  // `largest`: the most bytes one call to bytes() reads.
  explicit Payloads(size_t largest) : pool_(kPoolBytes + largest)
  {
    std::mt19937_64 random(0x5eed);
    for (size_t i = 0; i + 8 <= pool_.size(); i += 8) {
      const uint64_t v = random();
      std::memcpy(pool_.data() + i, &v, 8);
    }
  }

  // `size` bytes that no nearby record shares, for record i of that size.
  const uint8_t * bytes(size_t i, size_t size) const
  {
    return pool_.data() + (i * size) % kPoolBytes;
  }

  // Message i of `size` bytes into `out`.
  void fill(size_t i, size_t size, uint8_t * out) const
  {
    const size_t half = size / 2;
    std::memcpy(out, bytes(i, size), half);
    for (size_t j = half; j < size; ++j) { out[j] = static_cast<uint8_t>(i + (j - half) / 16); }
  }

private:
  std::vector<uint8_t> pool_;
};

// `count` records of `record_size` bytes (`extra` more at the end), each its
// own bytes from the pool, copied into a 1 MiB buffer written when full.
double buffered_write(
  const fs::path & file, const Payloads & payloads, size_t record_size, size_t count, size_t extra)
{
  const auto t0 = Clock::now();
  const int fd = create_file(file);
  std::vector<uint8_t> buffer(kBlock);
  size_t used = 0;
  auto copy = [&](const uint8_t * data, size_t left) {
    while (left > 0) {
      const size_t n = std::min(left, kBlock - used);
      std::memcpy(buffer.data() + used, data, n);
      used += n;
      data += n;
      left -= n;
      if (used == kBlock) {
        write_all(fd, buffer.data(), used);
        used = 0;
      }
    }
  };
  for (size_t i = 0; i < count; ++i) { copy(payloads.bytes(i, record_size), record_size); }
  copy(payloads.bytes(count, extra), extra);
  write_all(fd, buffer.data(), used);
  if (::close(fd) != 0) { throw std::runtime_error("plain close failed"); }
  return seconds_since(t0);
}

// The same number of bytes in 1 MiB blocks straight from memory: no per-message work.
double block_write(const fs::path & file, size_t total)
{
  std::vector<uint8_t> block(kBlock);
  for (size_t i = 0; i < block.size(); ++i) { block[i] = static_cast<uint8_t>(i * 131); }
  const auto t0 = Clock::now();
  const int fd = create_file(file);
  for (size_t done = 0; done < total; done += kBlock) {
    write_all(fd, block.data(), std::min(kBlock, total - done));
  }
  if (::close(fd) != 0) { throw std::runtime_error("plain close failed"); }
  return seconds_since(t0);
}

std::string file_system(const fs::path & folder)
{
  struct statfs info{};
  if (::statfs(folder.c_str(), &info) != 0) { return "?"; }
  return info.f_type == 0x01021994 ? "tmpfs" : "disk";
}

struct BagRun
{
  double seconds = 0;
  uint64_t bytes = 0;  // every file of the bag folder
};

// As a recorder writes: every message is its own SerializedBagMessage with
// its own topic name and bytes, made by the subscription and handed to
// Writer::write one at a time, in batches of up to 256 (the recorder's write
// batch) and 256 KiB, so that the messages' bytes are as warm as the plain
// writes' single record. Making and releasing the messages is the
// subscription's work, not the writer's: only open, the write calls and
// close are timed.
BagRun bag_write(
  const fs::path & uri, const std::string & preset, const Payloads & payloads, size_t size,
  size_t count)
{
  const size_t batch_size = std::clamp<size_t>((256 << 10) / std::max<size_t>(size, 1), 1, 256);
  std::vector<uint8_t> payload(size);
  const std::string topic = "/bench";
  std::vector<std::shared_ptr<rosbag2_storage::SerializedBagMessage>> batch;
  batch.reserve(batch_size);
  auto t0 = Clock::now();
  rosbag2_cpp::Writer writer;
  rosbag2_storage::StorageOptions options;
  options.uri = uri.string();
  options.storage_id = "mcap";
  options.storage_preset_profile = preset;
  writer.open(options, rosbag2_cpp::ConverterOptions{"", ""});
  writer.create_topic({topic, "std_msgs/msg/UInt8MultiArray", "cdr", ""});
  double seconds = seconds_since(t0);
  for (size_t i = 0; i < count;) {
    batch.clear();
    for (; batch.size() < batch_size && i < count; ++i) {
      auto message = std::make_shared<rosbag2_storage::SerializedBagMessage>();
      message->time_stamp = static_cast<int64_t>(1700000000000000000LL + i * 1000);
      message->topic_name = topic;
      payloads.fill(i, size, payload.data());
      message->serialized_data =
        rosbag2_storage::make_serialized_message(payload.data(), payload.size());
      batch.push_back(std::move(message));
    }
    t0 = Clock::now();
    for (const auto & message : batch) { writer.write(message); }
    seconds += seconds_since(t0);
  }
  batch.clear();
  t0 = Clock::now();
  writer.close();
  BagRun run{seconds + seconds_since(t0), 0};
  for (const auto & entry : fs::directory_iterator(uri)) {
    if (entry.is_regular_file()) { run.bytes += entry.file_size(); }
  }
  return run;
}

constexpr const char * kUsage =
  "Usage: bag_write_bench [folder]\n"
  "Writes bags of small and large messages, each its own half-random bytes,\n"
  "uncompressed and with the recorders' own setting (zstd), into a scratch\n"
  "folder under `folder` (default: the system temp folder) and, where it exists, under\n"
  "/dev/shm (tmpfs), and prints for each the payload and bag sizes and the bag's MB/s\n"
  "(bag bytes) beside plain writes: buffered (one memcpy per message into a 1 MiB\n"
  "buffer, one write per full buffer) of as many bytes as the bag holds and of the\n"
  "payload alone, and the bag's bytes in 1 MiB blocks straight from memory.\n"
  "bag/buf: the bag's share of the buffered rate of the same bytes (the writer's\n"
  "own cost); bag/payload: its share of the payload-only write (the format's size\n"
  "counted too).\n";

}  // namespace

int main(int argc, char ** argv)
{
  const std::string arg = argc > 1 ? argv[1] : "";
  if (arg == "--help" || arg == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 2 || (!arg.empty() && arg[0] == '-')) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<fs::path> folders{fs::path(!arg.empty() ? arg : fs::temp_directory_path().string())};
  if (fs::is_directory("/dev/shm") && file_system("/dev/shm") == "tmpfs" &&
      file_system(folders.front()) != "tmpfs") {
    folders.emplace_back("/dev/shm");
  }
  struct Case
  {
    size_t size;
    size_t count;
    const char * preset;
    const char * label;
  };
  // "": the storage's default, zstd, which the recorders write with.
  const Case cases[] = {
    {100, 3000000, "none", "100 B, uncompressed"},
    {100, 3000000, "", "100 B, zstd (recorders)"},
    {4 * 1024, 75000, "none", "4 KiB, uncompressed"},
    {4 * 1024, 75000, "", "4 KiB, zstd (recorders)"},
    {100 * 1024, 3000, "none", "100 KiB, uncompressed"},
    {100 * 1024, 3000, "", "100 KiB, zstd (recorders)"},
  };
  // The largest read: a record of the largest bag (100 KiB and its framing),
  // or the odd bytes at the end of a plain write (fewer than the count).
  const Payloads payloads(4 << 20);
  std::printf(
    "%-26s %-6s %10s %10s %10s %9s %9s %9s %9s %8s %8s\n", "case", "fs", "payload MB", "bag MB",
    "bag msg/s", "bag MB/s", "buf MB/s", "pay MB/s", "blk MB/s", "bag/buf", "bag/pay");
  int run = 0;
  for (const fs::path & folder : folders) {
    const fs::path root = folder / ("bag_write_bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    const std::string kind = file_system(root);
    for (const Case & c : cases) {
      // The bag's size is the same every time: learn it once, untimed.
      const fs::path probe = root / ("bag-" + std::to_string(run++));
      const uint64_t bag_bytes = bag_write(probe, c.preset, payloads, c.size, c.count).bytes;
      fs::remove_all(probe);
      const size_t record_size = bag_bytes / c.count;
      const size_t extra = bag_bytes % c.count;

      double same_s = 1e30;
      double payload_s = 1e30;
      double block_s = 1e30;
      double bag_s = 1e30;
      for (int rep = 0; rep < 3; ++rep) {
        const fs::path plain_file = root / ("plain-" + std::to_string(run) + ".bin");
        const fs::path bag = root / ("bag-" + std::to_string(run++));
        // Rotate the order so that no writer always follows another's dirty pages.
        for (int k = 0; k < 4; ++k) {
          switch ((rep + k) % 4) {
            case 0:
              same_s = std::min(
                same_s, buffered_write(plain_file, payloads, record_size, c.count, extra));
              break;
            case 1:
              payload_s =
                std::min(payload_s, buffered_write(plain_file, payloads, c.size, c.count, 0));
              break;
            case 2: block_s = std::min(block_s, block_write(plain_file, bag_bytes)); break;
            default:
              bag_s = std::min(bag_s, bag_write(bag, c.preset, payloads, c.size, c.count).seconds);
              break;
          }
          // Every writer's output goes at once, so none leaves its dirty pages to the next.
          fs::remove(plain_file);
          fs::remove_all(bag);
        }
      }
      const double payload_mb = static_cast<double>(c.size) * static_cast<double>(c.count) / 1e6;
      const double bag_mb = static_cast<double>(bag_bytes) / 1e6;
      std::printf(
        "%-26s %-6s %10.1f %10.1f %10.0f %9.0f %9.0f %9.0f %9.0f %7.0f%% %7.0f%%\n", c.label,
        kind.c_str(), payload_mb, bag_mb, c.count / bag_s, bag_mb / bag_s, bag_mb / same_s,
        payload_mb / payload_s, bag_mb / block_s, 100.0 * same_s / bag_s, 100.0 * payload_s / bag_s);
      std::fflush(stdout);
    }
    fs::remove_all(root);
  }
  return 0;
}
