// The latency of the whole control road, from an IK request on the teleop
// source to the position command that reaches the robot controller, and the
// CPU share of each program, on the simulated dual-arm robot at the default
// rates (requests every 2 ms, QP step 4 ms, robot tick 2 ms). The road is
// started with `ros2 launch` from the shipped configuration; the simulated
// controller stamps every SDK call with the system clock, which the request
// stamps also read.
//
// One sample: with the commanded arm at rest, the left hand target steps by
// a few millimetres; the latency is the time from the first request with the
// new target to the first command to the left arm that differs from the
// resting one.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control_road_launch.hpp"
#include "tobrin_test/process_cpu.hpp"
#include "sdk_commands.hpp"
#include "teleop_driver.hpp"

namespace
{

using namespace std::chrono_literals;

struct Options
{
  int samples = 100;
  double step_m = 0.004;
};

void usage(std::FILE * out)
{
  std::fprintf(
    out,
    "usage: control_road_benchmark [--samples N] [--step-m M]\n"
    "  Starts the control road (ros2 launch tobrin_bringup control_road.launch.yaml\n"
    "  robot:=zun) on the simulated controller and prints one table: the latency from\n"
    "  an IK request on control/ik_request/vr to the SDK position command (p50, p99,\n"
    "  max, against the goal of 8 ms: QP step 4 ms + robot tick 2 ms + 2 ms) and the\n"
    "  CPU share of each program while it streams.\n"
    "  --samples N  target steps to time (default 100)\n"
    "  --step-m M   size of each step of the left hand target in metres (default 0.004)\n");
}

bool parse(int argc, char ** argv, Options & o, bool & help)
{
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      help = true;
      return true;
    }
    if (i + 1 >= argc) { return false; }
    const std::string v = argv[++i];
    if (a == "--samples") {
      o.samples = std::atoi(v.c_str());
      if (o.samples < 1) { return false; }
    } else if (a == "--step-m") {
      o.step_m = std::atof(v.c_str());
      if (!(o.step_m > 0.0 && o.step_m < 0.05)) { return false; }
    } else {
      return false;
    }
  }
  return true;
}

using tobrin_test::cpu_ticks;

double largest_difference(const std::vector<double> & a, const std::vector<double> & b)
{
  double d = a.size() == b.size() ? 0.0 : 1e9;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) { d = std::max(d, std::abs(a[i] - b[i])); }
  return d;
}

double percentile(std::vector<double> v, double p)
{
  if (v.empty()) { return 0.0; }
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

constexpr int kLeftArm = 0;
constexpr double kRestDegrees = 1e-3;  // commands this close count as the same

// Reads new commands until the left arm's have not moved for `rest`; the
// resting command, or empty at the deadline.
std::vector<double> left_at_rest(
  control_road::SdkCommands & sdk, std::chrono::milliseconds rest, std::chrono::seconds timeout)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<double> last;
  auto since = std::chrono::steady_clock::now();
  std::size_t seen = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    sdk.update();
    const auto & all = sdk.all();
    for (; seen < all.size(); ++seen) {
      if (all[seen].object != kLeftArm) { continue; }
      if (last.empty() || largest_difference(all[seen].values, last) > kRestDegrees) {
        last = all[seen].values;
        since = std::chrono::steady_clock::now();
      }
    }
    if (!last.empty() && std::chrono::steady_clock::now() - since >= rest) { return last; }
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

}  // namespace

int main(int argc, char ** argv)
{
  Options options;
  bool help = false;
  if (!parse(argc, argv, options, help)) {
    usage(stderr);
    return 2;
  }
  if (help) {
    usage(stdout);
    return 0;
  }
  // Run from an installed prefix: find it from this program's own place.
  if (!std::getenv("TOBRIN_BUILD_PREFIX")) {
    char self[4096] = {0};
    if (::readlink("/proc/self/exe", self, sizeof(self) - 1) > 0) {
      const std::string prefix = std::filesystem::path(self).parent_path().parent_path().parent_path();
      ::setenv("TOBRIN_BUILD_PREFIX", prefix.c_str(), 1);
      if (!std::getenv("AMENT_PREFIX_PATH")) { ::setenv("AMENT_PREFIX_PATH", prefix.c_str(), 1); }
    }
  }
  rclcpp::init(argc, argv);
  int status = 0;
  {
    control_road::ControlRoadLaunch road("zun", "", "call_log_stamps = 1\n");
    control_road::SdkCommands sdk(road.call_log_path());
    control_road::TeleopDriver driver(2ms);
    const std::string failed = driver.bring_up();
    if (!failed.empty()) {
      std::fprintf(stderr, "control_road_benchmark: %s\n%s", failed.c_str(), road.output().c_str());
      road.stop();
      rclcpp::shutdown();
      return 1;
    }

    const std::vector<std::string> programs = {"turnout", "tarnwell", "railyard", "ironhull"};
    std::map<std::string, long long> ticks_before;
    for (const auto & p : programs) { ticks_before[p] = cpu_ticks(road.pid_of(p)); }
    const auto started = std::chrono::steady_clock::now();

    std::vector<double> latencies_ms;
    int skipped = 0;
    double offset = 0.0;
    for (int i = 0; i < options.samples; ++i) {
      const auto rest = left_at_rest(sdk, 150ms, 5s);
      if (rest.empty()) {
        ++skipped;
        continue;
      }
      offset = offset > 0.0 ? 0.0 : options.step_m;  // back and forth
      const std::size_t from = sdk.update();
      driver.stream_left(offset);
      std::int64_t sent_ns = 0;
      long long reached_ns = 0;
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      std::size_t seen = from;
      while (reached_ns == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        if (sent_ns == 0) { sent_ns = driver.first_stamp_ns(); }
        sdk.update();
        const auto & all = sdk.all();
        for (; seen < all.size() && sent_ns != 0; ++seen) {
          const auto & c = all[seen];
          if (c.object == kLeftArm && c.stamp_ns > sent_ns &&
              largest_difference(c.values, rest) > kRestDegrees) {
            reached_ns = c.stamp_ns;
            break;
          }
        }
      }
      if (reached_ns == 0) {
        ++skipped;
        continue;
      }
      latencies_ms.push_back(static_cast<double>(reached_ns - sent_ns) / 1e6);
    }

    const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double p99 = percentile(latencies_ms, 0.99);
    std::printf("%-34s %10s %10s\n", "control road (zun)", "value", "goal");
    std::printf("%-34s %10zu %10s\n", "samples", latencies_ms.size(), "");
    std::printf("%-34s %10d %10s\n", "samples_skipped", skipped, "");
    std::printf("%-34s %10.3f %10s\n", "ik_request_to_sdk_p50_ms", percentile(latencies_ms, 0.5), "");
    std::printf("%-34s %10.3f %10s\n", "ik_request_to_sdk_p99_ms", p99, "< 8.000");
    std::printf("%-34s %10.3f %10s\n", "ik_request_to_sdk_max_ms", percentile(latencies_ms, 1.0), "");
    for (const auto & p : programs) {
      const long long after = cpu_ticks(road.pid_of(p));
      const double share = ticks_before[p] < 0 || after < 0
                             ? -1.0
                             : 100.0 * static_cast<double>(after - ticks_before[p]) / hz / seconds;
      std::printf("%-34s %10.1f %10s\n", ("cpu_percent_" + p).c_str(), share, "");
    }
    if (latencies_ms.empty()) { status = 1; }
    road.stop();
  }
  rclcpp::shutdown();
  return status;
}
