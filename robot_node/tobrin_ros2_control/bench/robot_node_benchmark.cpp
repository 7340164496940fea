// Robot node benchmark: the node on the simulated controller, in this
// process so that its control ticks can be timed and their allocations
// counted, with a scripted producer sending a legacy arm command every 2 ms.
//
// Prints tick time p50/p99/max, tick period jitter p99, missed ticks,
// command-to-SDK latency p50/p99 (publish to the end of the tick that made the
// SDK call, so an upper bound), allocations per steady-state tick, and the
// executor stall of a blocking mode switch. The first half of the run times
// ticks and counts allocations with the simulator's call log off (its log
// lines are the simulator's allocations, not the node's); the second half
// finds the commands in that log to time them.
#include <DorvoSDK/dorvo_sim.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <std_srvs/srv/trigger.hpp>
#include <tobrin_msgs/msg/jointcmd_arm.hpp>
#include <tobrin_msgs/srv/int.hpp>

#include "tobrin_robot_node.hpp"

namespace
{

// Per thread, so that only allocations made by the ticking thread inside a tick count, not those
// of the producer or the middleware threads. It follows that both observer callbacks have to run
// on the thread that does the tick.
thread_local bool counting = false;
// One total for the whole process. Relaxed order is enough for a plain count, and Probe takes the
// difference across a tick.
std::atomic<uint64_t> allocations{0};

}  // namespace

// The counting allocator pairs malloc with free; GCC cannot see that the
// replaced operators are one pair and warns where it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void * operator new(std::size_t size)
{
  // Array new reaches this operator by default and is counted as well. Direct malloc calls are
  // not, nor are deallocations.
  if (counting) { allocations.fetch_add(1, std::memory_order_relaxed); }
  // malloc(0) may return null, which would look like exhausted memory here, so an empty request
  // asks for one byte.
  if (void * p = std::malloc(size ? size : 1)) { return p; }
  throw std::bad_alloc();
}
void operator delete(void * p) noexcept
{
  std::free(p);
}
// The sized form has to release with free as well, since both belong to the malloc above.
void operator delete(void * p, std::size_t) noexcept
{
  std::free(p);
}

namespace
{

using Clock = std::chrono::steady_clock;
// The value wraps after 1000 commands, which is 10 s at a 10 ms period. A command must reach the
// SDK before its slot is used again, or it would be matched with a newer publish time.
constexpr int kSequenceSpan = 1000;  // joint 0 carries (sequence % span) mrad
constexpr double kRadToDeg = 57.29577951308232;

// Publish times and tick ends both come from this clock, so they can be subtracted across threads,
// and changes to the wall clock do not matter.
int64_t steady_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
    .count();
}

double percentile(std::vector<double> values, double p)
{
  if (values.empty()) { return NAN; }
  std::sort(values.begin(), values.end());
  const std::size_t index =
    std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[index];
}

// Times every tick, counts its allocations, and finds the producer's
// commands in the SDK call log right after the tick that sent them.
class Probe : public tobrin_robot_node::TickObserver
{
public:
  // Keeps a reference to the producer's array, which has to outlive the probe.
  explicit Probe(std::array<std::atomic<int64_t>, kSequenceSpan> & published)
  : published_(published)
  {
    // Room for 65536 samples up front, so that growing a vector does not disturb the ticks. At 100
    // Hz the default 30 s half needs about 3000.
    ticks_ns.reserve(1 << 16);
    periods_ns.reserve(1 << 16);
    tick_allocations.reserve(1 << 16);
    latencies_ns.reserve(1 << 16);
    // Resized rather than reserved, because the simulator writes straight into these bytes.
    log_.resize(1 << 16);
  }

  void tick_started() override
  {
    allocations_at_start_ = allocations.load();
    start_ns_ = steady_ns();
    // Switched on last here and off first in tick_finished, so the probe's own work is not charged
    // to the tick.
    counting = true;
  }

  void tick_finished() override
  {
    counting = false;
    const int64_t end = steady_ns();
    if (timing) {
      ticks_ns.push_back(static_cast<double>(end - start_ns_));
      tick_allocations.push_back(static_cast<double>(allocations.load() - allocations_at_start_));
      // Zero means that no timed tick came before, so the first one yields no period. The reset
      // below keeps a gap between timed stretches from being taken for one long period.
      if (last_start_ns_ > 0) {
        periods_ns.push_back(static_cast<double>(start_ns_ - last_start_ns_));
      }
      last_start_ns_ = start_ns_;
    } else {
      last_start_ns_ = 0;
    }
    // Runs after the end time was taken, so the log search adds nothing to the latency it reports
    // for this tick.
    if (latency) { find_submissions(end); }
  }

  // Both flags are set by the main thread and read on the ticking thread.
  std::atomic<bool> timing{false};   // call log off
  std::atomic<bool> latency{false};  // call log on
  // Filled on the ticking thread. main reads them once both flags are off and 50 ms have passed.
  std::vector<double> ticks_ns, periods_ns, tick_allocations, latencies_ns;

private:
  void find_submissions(int64_t end)
  {
    const std::size_t length = dorvo_sim_call_log(log_.data(), log_.size());
    // Emptied after each read, so the next tick finds only its own calls.
    dorvo_sim_clear_call_log();
    const char * needle = "QZ_L1_Runtime_SetJointPosCmd(1,0,[";
    for (const char * at = std::strstr(log_.data(), needle); at && length;
         at = std::strstr(at + 1, needle)) {
      const double degrees = std::strtod(at + std::strlen(needle), nullptr);
      // Turns the logged degrees back into the slot number. Slot 50 is 0.050 rad, logged as about
      // 2.8648 degrees, which comes back as 50; lround absorbs the digits lost in printing.
      const int k = static_cast<int>(std::lround(degrees / kRadToDeg * 1000.0));
      if (k >= 0 && k < kSequenceSpan) {
        // Taking the stamp leaves 0 behind, so a position that is sent again in a later tick is
        // not counted twice.
        const int64_t sent = published_[k].exchange(0);
        if (sent > 0) { latencies_ns.push_back(static_cast<double>(end - sent)); }
      }
    }
  }

  std::array<std::atomic<int64_t>, kSequenceSpan> & published_;
  std::vector<char> log_;
  uint64_t allocations_at_start_ = 0;
  int64_t start_ns_ = 0;
  int64_t last_start_ns_ = 0;
};

void usage()
{
  std::printf(
    "usage: robot_node_benchmark [--seconds N] [--rate-hz R]\n"
    "  Runs the robot node (full-body family, legacy arm commands) on the\n"
    "  simulated controller for N seconds (default 60) with its control tick at\n"
    "  the shipped cadence (pd_cmd_cycle_time_ms of pelk_robot_node.yaml, 10 ms) or\n"
    "  at R Hz, and a producer sending one arm command per tick period.\n"
    "  Needs AMENT_PREFIX_PATH to hold the description and this package.\n");
}

// Blocks the calling thread, so another thread must be spinning the node or the reply cannot
// arrive. Returns null after 10 s without the service or 30 s without an answer.
template <typename ServiceT>
std::shared_ptr<typename ServiceT::Response> call(
  rclcpp::Node::SharedPtr node, const std::string & name,
  std::shared_ptr<typename ServiceT::Request> request)
{
  auto client = node->create_client<ServiceT>(name);
  if (!client->wait_for_service(std::chrono::seconds(10))) { return nullptr; }
  auto future = client->async_send_request(request);
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) { return nullptr; }
  return future.get();
}

}  // namespace

int main(int argc, char ** argv)
{
  double seconds = 60.0;
  int rate_hz = 0;  // 0: the shipped cadence
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--rate-hz" && i + 1 < argc) {
      rate_hz = std::atoi(argv[++i]);
    } else {
      usage();
      return 2;
    }
  }
  // Written as a negation so that NaN is refused too. The rate stops at 1000 because the tick
  // period is a whole number of milliseconds.
  if (!(seconds > 0.0) || rate_hz < 0 || rate_hz > 1000) {
    usage();
    return 2;
  }
  const char * prefix_env = std::getenv("AMENT_PREFIX_PATH");
  std::string prefix = prefix_env ? prefix_env : "";
  // Only the first entry of the colon-separated list is used, so the configuration of both
  // packages has to lie under it.
  prefix = prefix.substr(0, prefix.find(':'));
  const std::string sim = prefix + "/share/DorvoSDK/config/pelk_full_body.conf";
  ::setenv("DORVO_SIM_CONFIG", sim.c_str(), 1);
  const std::string params = prefix + "/share/tobrin_ros2_control/config/pelk_robot_node.yaml";
  std::vector<std::string> args{
    argv[0],
    "--ros-args",
    "--params-file",
    params,
    "-p",
    "robot_ip:=127.0.0.1",
    "-p",
    "mode3_targets:=[1,1,1,1]",
    "-p",
    "arm_supported_control_modes:=[1,2,3]"};
  const bool shipped_cadence = rate_hz == 0;
  if (!shipped_cadence) {
    args.push_back("-p");
    // Whole milliseconds: 300 Hz becomes 3 ms, and the rate read back from the node below is then
    // 333.
    args.push_back("pd_cmd_cycle_time_ms:=" + std::to_string(std::max(1, 1000 / rate_hz)));
  }
  // These pointers lead into the strings of args, which must not change or go away before init has
  // read them.
  std::vector<char *> rargv;
  for (auto & a : args) { rargv.push_back(a.data()); }
  rclcpp::init(static_cast<int>(rargv.size()), rargv.data());

  std::array<std::atomic<int64_t>, kSequenceSpan> published{};
  std::shared_ptr<TobrinRobotNode> robot;
  try {
    robot = std::make_shared<TobrinRobotNode>();
  } catch (const std::exception & e) {
    std::fprintf(stderr, "robot_node_benchmark: the node did not start: %s\n", e.what());
    rclcpp::shutdown();
    return 1;
  }
  // The cadence the node really runs, shipped or overridden.
  rate_hz = static_cast<int>(1000 / std::max<int64_t>(1, robot->get_parameter("pd_cmd_cycle_time_ms").as_int()));
  Probe probe(published);
  // Attached before the executor starts, so no tick can run while the pointer is being set.
  robot->set_tick_observer(&probe);
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(robot);
  std::thread spinner([&] { executor.spin(); });

  auto producer = std::make_shared<rclcpp::Node>("benchmark_producer");
  rclcpp::executors::SingleThreadedExecutor producer_executor;
  producer_executor.add_node(producer);
  // The producer spins on a thread of its own because main blocks in call() while waiting for the
  // replies.
  std::thread producer_spinner([&] { producer_executor.spin(); });
  int status = 0;
  auto ready = call<std_srvs::srv::Trigger>(
    producer, "control/set_ready", std::make_shared<std_srvs::srv::Trigger::Request>());
  auto mode_request = std::make_shared<tobrin_msgs::srv::Int::Request>();
  mode_request->data = 3;
  const int64_t stall_start = steady_ns();
  const int64_t missed_before = robot->missed_tick_count();
  // The mode is requested only after set_ready succeeded; otherwise the reply stays null and the
  // run ends with status 1.
  auto mode = ready && ready->success
                ? call<tobrin_msgs::srv::Int>(producer, "control/set_mode", mode_request)
                : nullptr;
  // Spans the whole service call, including the search for the service and the way back, not just
  // the switch inside the node.
  const double stall_ms = static_cast<double>(steady_ns() - stall_start) / 1e6;
  // Lets ticks held up by the switch run, so that they are in the missed count read next.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t stall_missed = robot->missed_tick_count() - missed_before;
  if (!mode || !mode->success) {
    std::fprintf(
      stderr, "robot_node_benchmark: the robot did not become commandable: %s\n",
      mode ? mode->message.c_str() : (ready ? ready->message.c_str() : "no reply"));
    status = 1;
  } else {
    auto publisher = producer->create_publisher<tobrin_msgs::msg::JointcmdArm>(
      "control/joint_cmd_A", rclcpp::QoS(1).best_effort());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // discovery
    dorvo_sim_set("call_log", "0");
    // Commands already flow during this second, but nothing is recorded. With --seconds 60, timing
    // covers the first 30 s after it and latency the next 30 s.
    const auto warmup_end = Clock::now() + std::chrono::seconds(1);
    const auto half = warmup_end + std::chrono::microseconds(static_cast<int64_t>(seconds * 0.5e6));
    const auto end = warmup_end + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
    // -1 marks that timing has not begun, which makes the block in the loop run once.
    int64_t missed_at_start = -1;
    int64_t missed = 0;
    const auto period = std::chrono::microseconds(1000000 / rate_hz);
    auto next = Clock::now();
    for (uint64_t sequence = 1; Clock::now() < end; ++sequence) {
      if (missed_at_start < 0 && Clock::now() >= warmup_end) {
        missed_at_start = robot->missed_tick_count();
        probe.timing = true;
      }
      if (probe.timing && Clock::now() >= half) {
        probe.timing = false;
        missed = robot->missed_tick_count() - missed_at_start;
        // The log is emptied and enabled before the probe begins to search it, so old entries
        // cannot be matched.
        dorvo_sim_clear_call_log();
        dorvo_sim_set("call_log", "1");
        probe.latency = true;
      }
      tobrin_msgs::msg::JointcmdArm command;
      command.header.stamp = producer->now();
      command.positions.fill(0.05);
      const int k = static_cast<int>(sequence % kSequenceSpan);
      command.positions[0] = k * 0.001;
      // Stored before publishing, because the tick may send the command before publish returns and
      // would then find an old stamp or none.
      published[k] = steady_ns();
      publisher->publish(command);
      // Advances on a fixed grid, so a late wake-up shortens the next sleep and does not shift the
      // later commands.
      next += period;
      std::this_thread::sleep_until(next);
    }
    probe.latency = false;
    // Gives a tick that is still under way time to finish before its samples are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::vector<double> jitter;
    const double nominal = 1e9 / rate_hz;
    // Distance from the nominal period in either direction: at 100 Hz a gap of 10.2 ms counts as
    // 0.2 ms.
    for (const double p : probe.periods_ns) { jitter.push_back(std::fabs(p - nominal)); }
    const double alloc_mean =
      probe.tick_allocations.empty()
        ? NAN
        : std::accumulate(probe.tick_allocations.begin(), probe.tick_allocations.end(), 0.0) /
            probe.tick_allocations.size();
    std::printf(
      "robot_node_benchmark: %.0f s at %d Hz (%s), full-body family, legacy arm commands\n",
      seconds, rate_hz, shipped_cadence ? "the shipped cadence" : "--rate-hz");
    std::printf("timed ticks             %zu (first half)\n", probe.ticks_ns.size());
    std::printf(
      "tick time us            p50 %.1f  p99 %.1f  max %.1f\n",
      percentile(probe.ticks_ns, 0.5) / 1e3, percentile(probe.ticks_ns, 0.99) / 1e3,
      probe.ticks_ns.empty()
        ? NAN
        : *std::max_element(probe.ticks_ns.begin(), probe.ticks_ns.end()) / 1e3);
    std::printf("tick period jitter us   p99 %.1f\n", percentile(jitter, 0.99) / 1e3);
    std::printf("missed ticks            %lld\n", static_cast<long long>(missed));
    std::printf(
      "command to SDK ms       p50 %.3f  p99 %.3f  (%zu commands matched, second half)\n",
      percentile(probe.latencies_ns, 0.5) / 1e6, percentile(probe.latencies_ns, 0.99) / 1e6,
      probe.latencies_ns.size());
    std::printf(
      "allocations per tick    mean %.2f  max %.0f\n", alloc_mean,
      probe.tick_allocations.empty()
        ? NAN
        : *std::max_element(probe.tick_allocations.begin(), probe.tick_allocations.end()));
    std::printf(
      "set_mode(3) stall       %.1f ms, %lld ticks missed\n", stall_ms,
      static_cast<long long>(stall_missed));
  }
  // Reached after a failed mode switch as well: both threads must be joined, since destroying a
  // running std::thread ends the process.
  producer_executor.cancel();
  producer_spinner.join();
  executor.cancel();
  spinner.join();
  // The probe is destroyed before the robot pointer, which was declared earlier, so the node must
  // drop it first. By now the spinner has been joined and its executor runs no more ticks.
  robot->set_tick_observer(nullptr);
  rclcpp::shutdown();
  robot.reset();
  return status;
}
