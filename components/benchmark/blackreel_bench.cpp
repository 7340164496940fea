// blackreel under the system's default topic set at its real rates, and the
// cost of closing a segment. Two parts in one run:
//  1. a blackreel child records what this process publishes for --seconds;
//     printed: published and recorded messages (read back from the segments),
//     the recorder's own drop count, message and byte rates, the child's CPU
//     share and its peak and final resident memory;
//  2. in-process, segments of 1, 16 and 64 MiB are written with the bag
//     writer and closed; printed: the time of the writer's close and of the
//     syncs and markers that make the segment durable (best of 3).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_recorder/blackbox_store.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rosbag2_cpp/reader.hpp"
#include "rosbag2_cpp/writer.hpp"
#include "rosbag2_storage/ros_helper.hpp"
#include "std_msgs/msg/string.hpp"

extern char ** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace
{

// Rates the system fixes (control step 250 Hz, IK requests every 2 ms,
// joint_states 100 Hz, QP status every 20 ms) and, for the rest, those of
// the publishing programs' defaults; payloads sized like their message types.
struct TopicLoad
{
  const char * name;
  double rate_hz;
  size_t payload;
};
const std::vector<TopicLoad> kDefaultLoad{
  {"/joint_states", 100, 1100},
  {"/info/joint_feedback", 100, 1500},
  {"/info/eef_left", 100, 120},
  {"/info/eef_right", 100, 120},
  {"/info/robot_state", 10, 300},
  {"/info/vla_qp_status", 50, 200},
  {"/info/base_local_state", 50, 200},
  {"/info/vr_connected", 1, 8},
  {"/info/ik_request_mux/active_source", 1, 100},
  {"/info/joint_cmd_mux/active_source", 1, 100},
  {"/control/qp_controller/joint_cmd_A", 250, 300},
  {"/control/qp_controller/joint_cmd_B", 250, 300},
  {"/control/qp_controller/joint_batch", 250, 800},
  {"/control/joint_batch", 250, 800},
  {"/control/joint_cmd_A", 250, 300},
  {"/control/joint_cmd_B", 250, 300},
  {"/control/ik_request/envelope", 500, 600},
  {"/control/ik_request", 500, 500},
  {"/control/ik_result", 250, 400},
  {"/control/target_poseL", 90, 100},
  {"/control/target_poseR", 90, 100},
  {"/control/vr_body", 90, 400},
  {"/control/vr_joy_L", 90, 80},
  {"/control/vr_joy_R", 90, 80},
  {"/control/gripperValueL", 90, 16},
  {"/control/gripperValueR", 90, 16},
  {"/info/gripper_feedback_L", 100, 32},
  {"/info/gripper_feedback_R", 100, 32},
  {"/hand_left/joint_states", 100, 400},
  {"/hand_right/joint_states", 100, 400},
  {"/hand_left/joint_commands", 90, 300},
  {"/hand_right/joint_commands", 90, 300},
};

void usage(std::FILE * out)
{
  std::fprintf(
    out,
    "usage: blackreel_bench [--seconds S] [--scale K] [--folder DIR]\n"
    "  Records the system's default topic set (%zu topics at their real rates, times K)\n"
    "  with a blackreel child for S seconds (default 10) and reports rates, losses, CPU\n"
    "  and memory; then times closing 1, 16 and 64 MiB segments with their fsyncs.\n"
    "  DIR (default: the system temp folder) must be on the disk to be measured.\n"
    "  Run it in a network namespace of its own: it talks DDS.\n",
    kDefaultLoad.size());
}

double seconds_since(Clock::time_point t0)
{
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) { return 0.0; }
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) { utime = std::stoul(f); }
    if (i == 15) { stime = std::stoul(f); }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Vm...:" figure of /proc/<pid>/status in KiB.
unsigned long status_kib(pid_t pid, const std::string & key)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) { return std::stoul(line.substr(key.size() + 1)); }
  }
  return 0;
}

pid_t spawn_recorder(const fs::path & program, const fs::path & log_dir, const fs::path & log_file)
{
  std::vector<std::string> argv{
    program.string(),
    "--ros-args",
    "-p",
    "log_storage_dir:=" + log_dir.string(),
    "-p",
    "scan_interval_sec:=0.2",
    "-p",
    "segment_duration_sec:=5",
    "-p",
    "min_free_disk_bytes:=0"};
  std::vector<char *> args;
  for (auto & a : argv) { args.push_back(a.data()); }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(
    &actions, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) { pid = -1; }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int sustained_rate(const fs::path & work, double seconds, double scale)
{
  const fs::path program = fs::canonical("/proc/self/exe").parent_path() / "blackreel";
  const fs::path log_dir = work / "log";
  const fs::path log_file = work / "blackreel.log";
  auto node = std::make_shared<rclcpp::Node>("blackreel_bench");
  std::vector<rclcpp::Publisher<std_msgs::msg::String>::SharedPtr> pubs;
  for (const auto & t : kDefaultLoad) {
    pubs.push_back(node->create_publisher<std_msgs::msg::String>(t.name, rclcpp::QoS(100)));
  }
  const pid_t pid = spawn_recorder(program, log_dir, log_file);
  if (pid <= 0) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    return 1;
  }
  const auto discovery_end = Clock::now() + 20s;
  for (const auto & pub : pubs) {
    while (pub->get_subscription_count() == 0 && Clock::now() < discovery_end) {
      std::this_thread::sleep_for(20ms);
    }
  }
  std::this_thread::sleep_for(500ms);

  // One publishing thread on a 1 ms tick; each topic fires when due.
  std::vector<std_msgs::msg::String> messages(kDefaultLoad.size());
  std::mt19937 rng(1);
  for (size_t i = 0; i < kDefaultLoad.size(); ++i) {
    messages[i].data.resize(kDefaultLoad[i].payload);
    for (auto & c : messages[i].data) { c = static_cast<char>('!' + rng() % 90); }
  }
  std::vector<uint64_t> published(kDefaultLoad.size(), 0);
  const double cpu0 = cpu_seconds(pid);
  const auto t0 = Clock::now();
  for (auto next = t0; seconds_since(t0) < seconds; next += 1ms) {
    const double elapsed = seconds_since(t0);
    for (size_t i = 0; i < kDefaultLoad.size(); ++i) {
      const auto due = static_cast<uint64_t>(elapsed * kDefaultLoad[i].rate_hz * scale) + 1;
      while (published[i] < due) {
        pubs[i]->publish(messages[i]);
        ++published[i];
      }
    }
    std::this_thread::sleep_until(next);
  }
  const double wall = seconds_since(t0);
  const double cpu = cpu_seconds(pid) - cpu0;
  std::this_thread::sleep_for(500ms);
  const unsigned long rss_peak = status_kib(pid, "VmHWM");
  const unsigned long rss = status_kib(pid, "VmRSS");
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);

  uint64_t recorded = 0, bytes = 0;
  int segments = 0;
  for (const auto & e : fs::directory_iterator(log_dir / log_recorder::kRootName)) {
    if (e.path().filename().string().rfind("segment-", 0) != 0) { continue; }
    ++segments;
    rosbag2_cpp::Reader reader;
    reader.open(e.path().string());
    while (reader.has_next()) {
      bytes += reader.read_next()->serialized_data->buffer_length;
      ++recorded;
    }
  }
  uint64_t sent = 0;
  for (const auto n : published) { sent += n; }
  std::ifstream log(log_file);
  std::string line, dropped = "?";
  while (std::getline(log, line)) {
    const auto at = line.find("dropped=");
    if (at != std::string::npos) { dropped = line.substr(at + 8); }
  }
  std::printf(
    "sustained: topics=%zu seconds=%.1f published=%lu recorded=%lu lost=%ld "
    "recorder_dropped=%s msg_rate=%.0f/s byte_rate=%.2fMB/s cpu=%.1f%% rss_peak=%luKiB "
    "rss=%luKiB segments=%d exit=%d\n",
    kDefaultLoad.size(), wall, static_cast<unsigned long>(sent),
    static_cast<unsigned long>(recorded), static_cast<long>(sent) - static_cast<long>(recorded),
    dropped.c_str(), static_cast<double>(recorded) / wall, static_cast<double>(bytes) / wall / 1e6,
    100.0 * cpu / wall, rss_peak, rss, segments,
    WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}

void segment_close_cost(const fs::path & work)
{
  const fs::path root = work / "close" / log_recorder::kRootName;
  const int lock = log_recorder::prepare_root(root);
  std::mt19937 rng(2);
  std::vector<uint8_t> payload(1024);
  for (auto & b : payload) { b = static_cast<uint8_t>(rng()); }
  for (const uint64_t size : {1ull << 20, 16ull << 20, 64ull << 20}) {
    double best_close = 1e9, best_seal = 1e9;
    for (int run = 0; run < 3; ++run) {
      const fs::path seg = root / log_recorder::timestamped_name(log_recorder::kSegmentPrefix);
      rosbag2_cpp::Writer writer;
      rosbag2_storage::StorageOptions options;
      options.uri = seg.string();
      options.storage_id = "mcap";
      writer.open(options, rosbag2_cpp::ConverterOptions());
      log_recorder::marker(seg / log_recorder::kSegmentMarker);
      writer.create_topic({"/joint_states", "std_msgs/msg/String", "cdr", ""});
      const auto serialized =
        rosbag2_storage::make_serialized_message(payload.data(), payload.size());
      for (uint64_t written = 65536; written + payload.size() + 141 <= size;
           written += payload.size() + 141) {
        auto m = std::make_shared<rosbag2_storage::SerializedBagMessage>();
        m->serialized_data = serialized;
        m->topic_name = "/joint_states";
        m->time_stamp = static_cast<int64_t>(written);
        writer.write(m);
      }
      const auto t0 = Clock::now();
      writer.close();
      const double close_s = seconds_since(t0);
      const auto t1 = Clock::now();
      log_recorder::seal_segment(seg, root);
      const double seal_s = seconds_since(t1);
      best_close = std::min(best_close, close_s);
      best_seal = std::min(best_seal, seal_s);
      fs::remove_all(seg);
    }
    std::printf(
      "segment_close: segment=%luMiB writer_close=%.2fms fsync_and_markers=%.2fms "
      "total=%.2fms (best of 3)\n",
      static_cast<unsigned long>(size >> 20), best_close * 1e3, best_seal * 1e3,
      (best_close + best_seal) * 1e3);
  }
  close(lock);
}

}  // namespace

int main(int argc, char ** argv)
{
  double seconds = 10.0;
  double scale = 1.0;
  fs::path folder = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (i + 1 < argc && arg == "--seconds") {
      seconds = std::atof(argv[++i]);
    } else if (i + 1 < argc && arg == "--scale") {
      scale = std::atof(argv[++i]);
    } else if (i + 1 < argc && arg == "--folder") {
      folder = argv[++i];
    } else {
      usage(stderr);
      return 2;
    }
  }
  if (!(seconds > 0.0) || !(scale > 0.0)) {
    usage(stderr);
    return 2;
  }
  std::string pattern = (folder / "blackreel_benchXXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(
      stderr, "cannot create a folder in %s: %s\n", folder.c_str(), std::strerror(errno));
    return 1;
  }
  const fs::path work = pattern;
  int code = 0;
  try {
    rclcpp::init(argc, argv);
    code = sustained_rate(work, seconds, scale);
    rclcpp::shutdown();
    segment_close_cost(work);
  } catch (const std::exception & e) {
    std::fprintf(stderr, "blackreel_bench failed: %s\n", e.what());
    code = 1;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return code;
}
