// Timing of the bag playback: the playback node runs in this process on its
// own two-thread executor against the playback neighbours; a bag of gripper
// commands is played at several rates and every emission is timed on arrival
// against its recorded offset (jitter and drift), the node's 1 ms tick is
// checked for overruns, and a larger bag gives the load time and the memory
// held per MB of bag.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "rclcpp/rclcpp.hpp"
#include "recording_playback/bag_playback_node.hpp"
#include "rosbag2_cpp/writer.hpp"
#include "sensor_msgs/msg/joint_state.hpp"
#include "spoolback_peers/playback_neighbours.hpp"
#include "std_msgs/msg/float32.hpp"
#include "tobrin_msgs/srv/json_command.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace
{

// Writes two bags into a temporary folder, starts the playback node and a client side in one
// process, and measures through the service and topics a real user would use. The playback node
// and the peers each have their own executor and thread, while the main thread sends commands and
// waits; both must be spinning before the first command, since a command blocks until its reply is
// delivered. In the timing bag each gripper value is its own index, so an arrival can be matched
// with its planned time even if others are missing. Arrivals and status reach the main thread
// through a mutex-guarded Operator.
constexpr const char * kUsage =
  "usage: spoolback_benchmark [--rates 0.1,1,5] [--bag-seconds S (1.0)] [--period-ms P (5)]\n"
  "                           [--load-mb M (32)]\n"
  "Plays a bag of gripper commands recorded every P ms over S seconds at each rate and\n"
  "prints, per rate, the emission error against the recorded offset divided by the rate\n"
  "(mean, jitter as standard deviation, p99, drift from the first to the last message)\n"
  "and the 1 ms tick's overruns (intervals above 2 ms) and longest interval; then loads\n"
  "a bag of about M MB and prints the load time and the resident memory per MB of bag.\n";

// An item that is not a number makes std::stod throw, which the argument loop in main turns into
// the usage text and exit code 2.
std::vector<double> double_list(const std::string & text)
{
  std::vector<double> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) { out.push_back(std::stod(item)); }
  return out;
}

// A monotonic clock, so a change of the system time cannot distort an interval; only differences
// between two values mean anything.
std::int64_t steady_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

// The current resident size, unlike a peak, so it can also fall between two calls. The file gives
// kB; 0 is returned when the line is not found.
double rss_mb()
{
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) { return std::stod(line.substr(6)) / 1024.0; }
  }
  return 0.0;
}

// The client side of the benchmark. Its callbacks run on the peer executor's thread while the main
// thread calls the methods, so the stored status and arrivals are touched only under the mutex.
class Operator
{
public:
  // The control and status names are relative and so resolve inside the node's namespace, while
  // the gripper topic begins with a slash and is the same in any namespace.
  explicit Operator(const rclcpp::Node::SharedPtr & node) : node_(node)
  {
    client_ = node->create_client<tobrin_msgs::srv::JsonCommand>("playback/control");
    status_sub_ = node->create_subscription<std_msgs::msg::String>(
      "playback_status", 10, [this](std::shared_ptr<const std_msgs::msg::String> m) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = m->data;
      });
    // Reliable with room for 1000 messages: at rate 5 and a 5 ms period they come 1 ms apart, so
    // about a second of delay in this callback can be absorbed.
    gripper_sub_ = node->create_subscription<std_msgs::msg::Float32>(
      "/yx/control/gripperValueL", rclcpp::QoS(rclcpp::KeepLast(1000)).reliable(),
      [this](std::shared_ptr<const std_msgs::msg::Float32> m) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stamped on arrival in the callback, so transport and the executor's own delay are part
        // of every time measured.
        arrivals_.emplace_back(m->data, steady_ns());
      });
  }

  // Blocks the calling thread until the peer executor has received the reply, so calling it from a
  // callback on that executor would wait out the timeout.
  json command(const json & c, std::chrono::seconds timeout = 60s)
  {
    auto request = std::make_shared<tobrin_msgs::srv::JsonCommand::Request>();
    request->command_json = c.dump();
    auto future = client_->async_send_request(request).share();
    if (future.wait_for(timeout) != std::future_status::ready) {
      throw std::runtime_error("no reply to " + c.dump());
    }
    return json::parse(future.get()->result_json);
  }

  json status()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty object before the first status lets callers use value() with a default instead of
    // handling a missing status.
    return status_.empty() ? json::object() : json::parse(status_);
  }

  // Polls every 5 ms and checks once more at the deadline, so a condition met during the last
  // sleep still counts. The mutex is not held here, which is why conditions may call status() and
  // arrival_count().
  bool wait(const std::function<bool()> & condition, std::chrono::seconds timeout)
  {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) { return true; }
      std::this_thread::sleep_for(5ms);
    }
    return condition();
  }

  std::vector<std::pair<float, std::int64_t>> take_arrivals()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto out = std::move(arrivals_);
    // A vector that has been moved from is valid but has unspecified contents, so it is cleared
    // before the callback adds to it again.
    arrivals_.clear();
    return out;
  }

  std::size_t arrival_count()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_.size();
  }

  rclcpp::Client<tobrin_msgs::srv::JsonCommand>::SharedPtr client() const { return client_; }

private:
  rclcpp::Node::SharedPtr node_;
  rclcpp::Client<tobrin_msgs::srv::JsonCommand>::SharedPtr client_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr status_sub_;
  rclcpp::Subscription<std_msgs::msg::Float32>::SharedPtr gripper_sub_;
  // Guards the two members below it.
  std::mutex mutex_;
  std::string status_;
  // The gripper value, which is the message's index in the bag, and its arrival in steady-clock
  // nanoseconds.
  std::vector<std::pair<float, std::int64_t>> arrivals_;
};

sensor_msgs::msg::JointState playback_fixture_pose()
{
  sensor_msgs::msg::JointState state;
  state.position.assign(14, 0.0);
  return state;
}

}  // namespace

int main(int argc, char ** argv)
{
  std::vector<double> rates{0.1, 1.0, 5.0};
  double bag_seconds = 1.0;
  int period_ms = 5;
  double load_mb = 32.0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances the loop's own index, so the value is not parsed as an option next time round; an
    // option at the end of the line throws and leads to exit code 2.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) { throw std::invalid_argument(arg + " needs a value"); }
      return argv[++i];
    };
    try {
      if (arg == "--help" || arg == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      } else if (arg == "--rates") {
        rates = double_list(value());
      } else if (arg == "--bag-seconds") {
        bag_seconds = std::stod(value());
      } else if (arg == "--period-ms") {
        // At least 1, because the number of messages is found by dividing by the period.
        period_ms = std::max(1, std::stoi(value()));
      } else if (arg == "--load-mb") {
        load_mb = std::stod(value());
      } else {
        std::fprintf(stderr, "unknown argument %s\n%s", arg.c_str(), kUsage);
        return 2;
      }
    } catch (const std::exception & e) {
      std::fprintf(stderr, "%s\n%s", e.what(), kUsage);
      return 2;
    }
  }

  char pattern[] = "/tmp/spoolback_benchXXXXXX";
  const fs::path top = mkdtemp(pattern);
  const fs::path root = top / "bags";
  fs::create_directories(root);
  // The process id keeps the control service and status topic of two runs apart.
  const std::string ns = "/spoolback_bench_" + std::to_string(getpid());
  // The node gets arguments made here, not the command line's. The bag limit leaves 64 MB above
  // the requested load, so 32 becomes 96 MB, or 100663296 bytes, and the larger bag has room for
  // storage overhead.
  std::vector<std::string> args{
    "spoolback_benchmark", "--ros-args", "-p", "record_bags_storage_dir:=" + root.string(),
    "-p", "release_manifest_path:=" + (top / "none.json").string(), "-p",
    "max_bag_bytes:=" + std::to_string(static_cast<std::int64_t>((load_mb + 64) * 1024 * 1024)), "-r",
    "__ns:=" + ns};
  // These pointers refer to the strings in `args`, which therefore must stay unchanged until init
  // has read them.
  std::vector<char *> cargs;
  for (auto & a : args) { cargs.push_back(a.data()); }
  rclcpp::init(static_cast<int>(cargs.size()), cargs.data());

  int code = 0;
  try {
    const auto period_ns = static_cast<std::int64_t>(period_ms) * 1'000'000;
    // Both ends are included: 1.0 s at 5 ms gives 200 intervals and 201 messages.
    const int count = static_cast<int>(bag_seconds * 1e9 / static_cast<double>(period_ns)) + 1;
    {
      rosbag2_cpp::Writer writer;
      writer.open((root / "timing").string());
      // One pose at the robot's (the neighbours') pose, so that no pre-move runs.
      writer.write(
        playback_fixture_pose(), "/joint_states", static_cast<std::int64_t>(1'000'000'000));
      for (int k = 0; k < count; ++k) {
        std_msgs::msg::Float32 value;
        // The index is the payload; a float holds whole numbers exactly up to 16777216, so it
        // comes back unchanged for bags of ordinary length.
        value.data = static_cast<float>(k);
        // Index 0 lies at 1.0 s, the same time as the pose, and index 200 with a 5 ms period at
        // 2.0 s.
        writer.write(value, "/control/gripperValueL", 1'000'000'000 + k * period_ns);
      }
      writer.close();
    }
    const auto payload = 8 * 1024;  // doubles per hand command
    // Each message carries 8192 doubles, 64 KiB, so 32 MB needs 512 of them; even a tiny request
    // gives one.
    const int big_count = std::max(1, static_cast<int>(load_mb * 1024 * 1024 / (payload * 8.0)));
    {
      rosbag2_cpp::Writer writer;
      writer.open((root / "large").string());
      // Noise, so that the bag's compression does not shrink it.
      std::mt19937_64 random(7);
      std::uniform_real_distribution<double> noise(-1.0, 1.0);
      sensor_msgs::msg::JointState state;
      state.position.resize(payload);
      for (int k = 0; k < big_count; ++k) {
        for (auto & p : state.position) { p = noise(random); }
        // One message per millisecond; the `ll` suffix makes the product 64-bit, which an int
        // would overflow after about 2.1 s of bag time.
        writer.write(state, "/hand_left/joint_commands", 1'000'000'000 + k * 1'000'000ll);
      }
      writer.close();
    }
    const double big_mb = static_cast<double>(hesk::bag_folder_bytes((root / "large").string())) /
                          (1024.0 * 1024.0);
    const double payload_mb = static_cast<double>(big_count) * payload * 8.0 / (1024.0 * 1024.0);

    auto playback = std::make_shared<recording_playback::BagPlaybackNode>();
    rclcpp::executors::MultiThreadedExecutor playback_executor(rclcpp::ExecutorOptions(), 2);
    playback_executor.add_node(playback);
    // Spins on its own thread, so the main thread can block on a reply while the node works on it.
    std::thread playback_thread([&] { playback_executor.spin(); });

    spoolback_peers::PlaybackNeighbours peers(ns, {});
    auto operator_node = std::make_shared<rclcpp::Node>("spoolback_bench_operator", ns);
    Operator op(operator_node);
    // One thread serves both the neighbours and the operator, so a gripper arrival is stamped only
    // after any neighbour callback already running has returned.
    rclcpp::executors::SingleThreadedExecutor peer_executor;
    peer_executor.add_node(peers.node());
    peer_executor.add_node(operator_node);
    std::thread peer_thread([&] { peer_executor.spin(); });

    // The service alone is not enough: playback starts only once the status also reports the
    // sources as observed. A status without that key counts as not yet.
    if (!op.client()->wait_for_service(20s) ||
        !op.wait([&] { return op.status().value("sources_observed", false); }, 20s)) {
      throw std::runtime_error("playback node not reachable");
    }
    std::printf("spoolback_benchmark: bag of %d gripper commands every %d ms\n", count, period_ms);
    std::printf("%6s %9s %10s %10s %10s %10s %9s %12s\n", "rate", "received", "mean_us", "jitter_us",
                "p99_us", "drift_us", "overruns", "max_tick_us");
    for (const double rate : rates) {
      const json loaded = op.command({{"type", "load"}, {"path", "timing"}});
      if (loaded.value("status", "") != "loaded") { throw std::runtime_error(loaded.dump()); }
      op.command({{"type", "set_rate"}, {"rate", rate}});
      // Discards what arrived earlier, so that the count and the first arrival belong to this run.
      op.take_arrivals();
      // Taken right before "play", so that ticks overrun while loading are not charged to this
      // rate.
      const auto before = playback->tick_statistics();
      op.command({{"type", "play"}});
      const auto expected_s = bag_seconds / rate;
      // At rate 0.1 a 1 s bag takes 10 s, so up to 40 s are allowed. Running out of time is no
      // error here; the table then shows fewer received than recorded.
      op.wait(
        [&] { return op.arrival_count() >= static_cast<std::size_t>(count); },
        std::chrono::seconds(static_cast<int>(expected_s) + 30));
      op.wait(
        [&] {
          // The next load has to wait until the run has fully ended. Each default is true, so a
          // missing field counts as not finished.
          const json s = op.status();
          return !s.value("is_playing", true) && !s.value("is_paused", true) &&
                 !s.value("source_transition_pending", true);
        },
        10s);
      const auto after = playback->tick_statistics();
      const auto arrivals = op.take_arrivals();
      std::vector<double> errors;
      if (!arrivals.empty()) {
        const double first_index = arrivals.front().first;
        const std::int64_t first_arrival = arrivals.front().second;
        for (const auto & [index, at] : arrivals) {
          // Both times are relative to the first arrival, which cancels constant latency and makes
          // the first error 0. At rate 5, index 10 is due after 10 * 5 ms / 5 = 10 ms, so arriving
          // after 10.2 ms gives +200 us. Using the received index keeps a lost message from
          // shifting those after it.
          const double planned = (index - first_index) * static_cast<double>(period_ns) / rate;
          errors.push_back((static_cast<double>(at - first_arrival) - planned) / 1e3);
        }
      }
      double mean = 0.0, var = 0.0, p99 = 0.0, drift = 0.0;
      if (!errors.empty()) {
        for (const double e : errors) { mean += e; }
        mean /= static_cast<double>(errors.size());
        for (const double e : errors) { var += (e - mean) * (e - mean); }
        // Divides by the full count, so a single message gives a jitter of 0 and not a division by
        // zero.
        var /= static_cast<double>(errors.size());
        std::vector<double> sorted = errors;
        std::sort(sorted.begin(), sorted.end());
        // The errors keep their sign, so this describes the late end, not the largest deviation
        // either way. For 201 errors the index is 198; the minimum keeps it inside the vector.
        p99 = sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(0.99 * sorted.size()))];
        // The first error is 0 by construction, so the last one is the whole drift.
        drift = errors.back();
      }
      // Overruns are the difference over this run, whereas the longest tick is printed as the
      // later snapshot holds it.
      std::printf("%6.2f %5zu/%-3d %10.1f %10.1f %10.1f %10.1f %9llu %12.1f\n", rate, arrivals.size(),
                  count, mean, std::sqrt(var), p99, drift,
                  static_cast<unsigned long long>(after.overruns - before.overruns),
                  static_cast<double>(after.max_interval_ns) / 1e3);
    }

    // Memory of the whole process, peers included, so only the change across the load says
    // something about the bag.
    const double rss_before = rss_mb();
    const auto load_start = steady_ns();
    // The time covers the whole service call, from sending the command to its reply; a big bag
    // gets 300 s instead of the usual 60.
    const json loaded = op.command({{"type", "load"}, {"path", "large"}}, 300s);
    const double load_s = static_cast<double>(steady_ns() - load_start) / 1e9;
    if (loaded.value("status", "") != "loaded") { throw std::runtime_error(loaded.dump()); }
    const double rss_after = rss_mb();
    const auto ticks = playback->tick_statistics();
    // The tick figures here are the node's running totals, not those of the load alone. The small
    // minimums keep the divisions defined.
    std::printf(
      "load: %.1f MB bag (%.1f MB of messages) in %.3f s (%.1f MB/s); resident memory +%.1f MB "
      "(%.2f MB per MB of bag); tick overruns so far %llu of %llu ticks\n",
      big_mb, payload_mb, load_s, big_mb / std::max(load_s, 1e-9), rss_after - rss_before,
      (rss_after - rss_before) / std::max(big_mb, 1e-9), static_cast<unsigned long long>(ticks.overruns),
      static_cast<unsigned long long>(ticks.ticks));

    // spin() returns only after a cancel, so both cancels come before the joins, and the node is
    // stopped once no thread runs its callbacks any more.
    peer_executor.cancel();
    playback_executor.cancel();
    peer_thread.join();
    playback_thread.join();
    playback->stop();
  } catch (const std::exception & e) {
    std::fprintf(stderr, "spoolback_benchmark failed: %s\n", e.what());
    code = 1;
  }
  fs::remove_all(top);
  // An interrupt may already have shut the context down, in which case there is nothing left to
  // do.
  if (rclcpp::ok()) { rclcpp::shutdown(); }
  return code;
}
