// The latency of the whole control road, from an IK request on the teleop
// source to the position command that reaches the robot controller, and the
// CPU share of each program, on the simulated dual-arm robot at the default
// rates (requests every 2 ms, QP step 4 ms, robot tick 2 ms). The road is
// started with `ros2 launch` from the shipped configuration; the simulated
// controller stamps every SDK call with the system clock, which the request
// stamps also read.
//
// One sample: the left hand target steps by a few millimetres; the latency
// runs from the first request with the new target to the first position
// command to the left arm that was computed from it. The step is followed
// through the road by its request sequence (turnout's envelope, tarnwell's
// and railyard's `input_sequence`) to the SDK command that carries the
// values of a railyard batch made from it, so the figure does not depend on
// how far the first command moves the arm (the QP controller smooths its
// output, so that command moves it only a little).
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

#include <tobrin_msgs/msg/ik_input_envelope.hpp>
#include <tobrin_msgs/msg/joint_command_envelope.hpp>

#include "control_road_launch.hpp"
#include "road_hops.hpp"
#include "tobrin_test/process_cpu.hpp"
#include "sdk_commands.hpp"
#include "teleop_driver.hpp"

namespace
{

using namespace std::chrono_literals;

struct Options
{
  // Enough steps for the p99 to be more than the largest sample.
  int samples = 300;
  double step_m = 0.004;
};

// The README's goal for the road's p99.
constexpr double kGoalP99Ms = 8.0;

void usage(std::FILE * out)
{
  std::fprintf(
    out,
    "usage: control_road_benchmark [--samples N] [--step-m M]\n"
    "  Starts the control road (ros2 launch tobrin_bringup control_road.launch.yaml\n"
    "  robot:=zun) on the simulated controller and prints one table: the latency from\n"
    "  an IK request on control/ik_request/vr to the first SDK position command\n"
    "  computed from it (p50, p99, max; goal p99 < 8 ms) beside the floor of the\n"
    "  programs' periods, each program's share of it, and each program's CPU share.\n"
    "  --samples N  target steps to time (default 300)\n"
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

constexpr int kLeftArm = 0;
constexpr double kRestDegrees = 1e-3;  // commands this close count as the same

using control_road::first_carrying;
using control_road::first_sdk_carrying;
using control_road::largest_difference;
using control_road::percentile;
using control_road::Seen;
using control_road::uniform_wait_floor;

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

    // Every program's output along the road, with its writer's stamp.
    enum Hop
    {
      kTurnout,
      kTarnwell,
      kRailyard,
      kHops
    };
    std::vector<control_road::SeenLog> hops(kHops);
    const auto writer_ns = [](const rclcpp::MessageInfo & info) {
      return static_cast<long long>(info.get_rmw_message_info().source_timestamp);
    };
    auto probe = std::make_shared<rclcpp::Node>("control_road_benchmark");
    const auto probe_qos = rclcpp::QoS(256).best_effort();
    std::vector<rclcpp::SubscriptionBase::SharedPtr> probes;
    probes.push_back(probe->create_subscription<tobrin_msgs::msg::IKInputEnvelope>(
      "control/ik_request/envelope", probe_qos,
      [&](const tobrin_msgs::msg::IKInputEnvelope & m, const rclcpp::MessageInfo & info) {
        hops[kTurnout].add({writer_ns(info), m.sequence, {}});
      }));
    for (const Hop hop : {kTarnwell, kRailyard}) {
      probes.push_back(probe->create_subscription<tobrin_msgs::msg::JointCommandEnvelope>(
        hop == kTarnwell ? "control/qp_controller/joint_batch" : "control/joint_batch", probe_qos,
        [&, hop](const tobrin_msgs::msg::JointCommandEnvelope & m, const rclcpp::MessageInfo & info) {
          hops[hop].add(
            {writer_ns(info), m.input_sequence, {m.left_positions.begin(), m.left_positions.end()}});
        }));
    }
    std::vector<std::shared_ptr<rclcpp::AsyncParametersClient>> parameter_clients;
    rclcpp::executors::SingleThreadedExecutor executor;
    executor.add_node(probe);
    std::thread spinner([&] { executor.spin(); });
    // The periods in force: turnout and railyard forward what arrives, the
    // QP step and the robot tick wait for their own periods.
    const double qp_hz =
      control_road::parameter_number(probe, "qp_controller", "control_frequency_hz", parameter_clients);
    const double tick_hz =
      control_road::parameter_number(probe, "tobrin_robot_node", "control_rate", parameter_clients);
    const std::vector<double> periods_ms = {1000.0 / qp_hz, 1000.0 / tick_hz};

    const std::vector<std::string> programs = {"turnout", "tarnwell", "railyard", "ironhull"};
    std::map<std::string, long long> ticks_before;
    for (const auto & p : programs) { ticks_before[p] = cpu_ticks(road.pid_of(p)); }
    const auto started = std::chrono::steady_clock::now();

    struct Step
    {
      long long sent_ns;
      std::uint64_t sequence;
    };
    std::vector<Step> steps;
    int skipped = 0;
    double offset = 0.0;
    for (int i = 0; i < options.samples; ++i) {
      // The arm at rest first, so that every step starts from the same state.
      if (left_at_rest(sdk, 150ms, 5s).empty()) {
        ++skipped;
        continue;
      }
      offset = offset > 0.0 ? 0.0 : options.step_m;  // back and forth
      driver.stream_left(offset);
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      while (driver.first_sequence() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      if (driver.first_sequence() == 0) {
        ++skipped;
        continue;
      }
      steps.push_back({driver.first_stamp_ns(), driver.first_sequence()});
    }
    const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::this_thread::sleep_for(200ms);  // the last step's commands reach the log
    std::map<std::string, long long> ticks_after;
    for (const auto & p : programs) { ticks_after[p] = cpu_ticks(road.pid_of(p)); }
    executor.cancel();
    spinner.join();

    std::vector<std::vector<Seen>> seen;
    for (const auto & h : hops) { seen.push_back(h.all()); }
    sdk.update();
    std::vector<Seen> sdk_left;
    for (const auto & c : sdk.all()) {
      if (c.object == kLeftArm) { sdk_left.push_back({c.stamp_ns, 0, c.values}); }
    }
    // Per step, when each program first published something of it: [0]
    // turnout .. [2] railyard, [3] the SDK command.
    std::vector<std::vector<double>> at_ms(kHops + 1);
    int lost = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const long long sent = steps[i].sent_ns;
      const long long until = i + 1 < steps.size() ? steps[i + 1].sent_ns : sent + 1'000'000'000;
      std::vector<const Seen *> found(kHops + 1, nullptr);
      long long from = sent;
      for (const Hop hop : {kTurnout, kTarnwell, kRailyard}) {
        found[hop] = first_carrying(seen[hop], from, steps[i].sequence);
        if (!found[hop]) { break; }
        from = found[hop]->stamp_ns;
      }
      if (found[kRailyard]) {
        found[kHops] = first_sdk_carrying(sdk_left, seen[kRailyard], from, steps[i].sequence);
      }
      if (!found[kHops] || found[kHops]->stamp_ns >= until) {
        ++lost;
        continue;
      }
      for (std::size_t k = 0; k <= kHops; ++k) {
        at_ms[k].push_back(static_cast<double>(found[k]->stamp_ns - sent) / 1e6);
      }
    }
    const std::vector<double> & latencies_ms = at_ms[kHops];

    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::printf(
      "control road (zun): IK request -> first SDK position command computed from it; QP step "
      "%.2f ms, robot tick %.2f ms, a %.0f mm left hand step from rest\n",
      periods_ms[0], periods_ms[1], options.step_m * 1000.0);
    std::printf("%-40s %10s %10s\n", "measure", "value", "goal");
    std::printf("%-40s %10zu %10s\n", "samples", latencies_ms.size(), "");
    std::printf("%-40s %10d %10s\n", "samples_skipped", skipped + lost, "");
    std::printf("%-40s %10.3f %10s\n", "ik_request_to_sdk_p50_ms", percentile(latencies_ms, 0.5), "");
    char goal[16];
    std::snprintf(goal, sizeof goal, "< %.3f", kGoalP99Ms);
    std::printf("%-40s %10.3f %10s\n", "ik_request_to_sdk_p99_ms", percentile(latencies_ms, 0.99), goal);
    std::printf("%-40s %10.3f %10s\n", "ik_request_to_sdk_max_ms", percentile(latencies_ms, 1.0), "");
    std::printf(
      "%-40s %10.3f %10s\n", "anchor: period floor p50 (ms)", uniform_wait_floor(periods_ms, 0.50), "");
    std::printf(
      "%-40s %10.3f %10s\n", "anchor: period floor p99 (ms)", uniform_wait_floor(periods_ms, 0.99), "");
    // Each program's share: from the previous program's publication (the
    // request for turnout) to its own first publication of the step, beside
    // the wait its design gives it.
    const std::vector<const char *> kHopNames = {
      "turnout (-> ik_request/envelope)", "tarnwell (-> qp_controller/joint_batch)",
      "railyard (-> joint_batch)", "ironhull (-> SDK command)"};
    const std::vector<double> designed_ms = {0.0, periods_ms[0], 0.0, periods_ms[1]};
    control_road::print_hop_shares(40, kHopNames, designed_ms, at_ms);
    for (const auto & p : programs) {
      const double share = ticks_before[p] < 0 || ticks_after[p] < 0
                             ? -1.0
                             : 100.0 * static_cast<double>(ticks_after[p] - ticks_before[p]) / hz / seconds;
      std::printf("%-40s %10.1f %10s\n", ("cpu_percent_" + p).c_str(), share, "");
    }
    if (latencies_ms.empty()) { status = 1; }
    road.stop();
  }
  rclcpp::shutdown();
  return status;
}
