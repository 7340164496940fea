// Write throughput of a bag (rosbag2_cpp::Writer into MCAP) against a plain
// sequential write of the same payload bytes to the same folder, in one run.
// Prints one line per case: messages/s, payload MB/s and the ratio to plain.
// Each case runs plain and bag alternately three times and keeps the best of
// each, so that write-back of one run's dirty pages does not bias the other.
// Usage: bag_write_bench [folder] (default: the system temp folder)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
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

// The same bytes, written one message after the other through a 1 MiB buffer.
double plain_write(const fs::path & file, const std::vector<uint8_t> & payload, size_t count)
{
  const auto t0 = Clock::now();
  std::FILE * f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) { throw std::runtime_error("cannot create " + file.string()); }
  std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
  for (size_t i = 0; i < count; ++i) {
    if (std::fwrite(payload.data(), 1, payload.size(), f) != payload.size()) {
      throw std::runtime_error("plain write failed");
    }
  }
  if (std::fclose(f) != 0) { throw std::runtime_error("plain close failed"); }
  return seconds_since(t0);
}

double bag_write(
  const fs::path & uri, const std::string & preset, const std::vector<uint8_t> & payload,
  size_t count)
{
  const auto t0 = Clock::now();
  rosbag2_cpp::Writer writer;
  rosbag2_storage::StorageOptions options;
  options.uri = uri.string();
  options.storage_id = "mcap";
  options.storage_preset_profile = preset;
  writer.open(options, rosbag2_cpp::ConverterOptions{"", ""});
  writer.create_topic({"/bench", "std_msgs/msg/UInt8MultiArray", "cdr", ""});
  auto message = std::make_shared<rosbag2_storage::SerializedBagMessage>();
  message->topic_name = "/bench";
  message->serialized_data =
    rosbag2_storage::make_serialized_message(payload.data(), payload.size());
  for (size_t i = 0; i < count; ++i) {
    message->time_stamp = static_cast<int64_t>(1700000000000000000LL + i * 1000);
    writer.write(message);
  }
  writer.close();
  return seconds_since(t0);
}

constexpr const char * kUsage =
  "Usage: bag_write_bench [folder]\n"
  "Writes bags of small and large messages, uncompressed and zstd, into a scratch\n"
  "folder under `folder` (default: the system temp folder) and prints messages/s,\n"
  "MB/s and the ratio to a plain sequential write of the same bytes.\n";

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
  const fs::path root = fs::path(!arg.empty() ? arg : fs::temp_directory_path().string()) /
                        ("bag_write_bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  struct Case
  {
    size_t size;
    size_t count;
    const char * preset;
    const char * label;
  };
  const Case cases[] = {
    {100, 3000000, "none", "100 B, uncompressed"},
    {100, 3000000, "zstd_fast", "100 B, zstd"},
    {100 * 1024, 3000, "none", "100 KiB, uncompressed"},
    {100 * 1024, 3000, "zstd_fast", "100 KiB, zstd"},
  };
  std::printf(
    "%-22s %12s %10s %12s %10s %8s\n", "case", "bag msg/s", "bag MB/s", "plain msg/s", "plain MB/s",
    "ratio");
  int run = 0;
  for (const Case & c : cases) {
    std::vector<uint8_t> payload(c.size);
    // Varied bytes, so that compression has something to do but not everything.
    for (size_t i = 0; i < payload.size(); ++i) {
      payload[i] = static_cast<uint8_t>((i * 131) ^ (i >> 3));
    }
    double plain_s = 1e30;
    double bag_s = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
      const fs::path plain_file = root / ("plain-" + std::to_string(run) + ".bin");
      const fs::path bag = root / ("bag-" + std::to_string(run++));
      if (rep % 2 == 0) {
        plain_s = std::min(plain_s, plain_write(plain_file, payload, c.count));
        bag_s = std::min(bag_s, bag_write(bag, c.preset, payload, c.count));
      } else {
        bag_s = std::min(bag_s, bag_write(bag, c.preset, payload, c.count));
        plain_s = std::min(plain_s, plain_write(plain_file, payload, c.count));
      }
      fs::remove_all(bag);
      fs::remove(plain_file);
    }
    const double mb = static_cast<double>(c.size) * static_cast<double>(c.count) / 1e6;
    std::printf(
      "%-22s %12.0f %10.1f %12.0f %10.1f %7.0f%%\n", c.label, c.count / bag_s, mb / bag_s,
      c.count / plain_s, mb / plain_s, 100.0 * plain_s / bag_s);
    std::fflush(stdout);
  }
  fs::remove_all(root);
  return 0;
}
