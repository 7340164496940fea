// Runs the QP controller node with the real QP core at its control rate
// against a fake robot node and multiplexers in the same process, with hand
// targets that sweep toward each other and back (so that the solver works
// and the collision rows between the arms come into play), and prints what
// was in force, the control step time, the timer period jitter, missed
// cycles and the envelope-to-envelope latency, beside the wake-up lateness
// of a plain thread that sleeps to the same grid.
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <ament_index_cpp/get_package_share_directory.hpp>
#include <rclcpp/rclcpp.hpp>

#include <geometry_msgs/msg/pose_array.hpp>
#include <qp_controller_peers/peers.hpp>

#include "qp_controller_ros2_wrapper.hpp"

namespace
{

// The sweep distances, its cycle time and the option defaults are written out again in main(), so
// a change there needs one here too.
constexpr const char * kUsage =
  "usage: qp_controller_node_benchmark [--layout full|zun] [--seconds S] [--request-hz R]\n"
  "  Runs the QP controller node (real QP core, the layout's shipped parameter file) for S\n"
  "  seconds (default 60) against a fake robot node at the control rate, a fake joint\n"
  "  command multiplexer that selects it and an IK request source at about R Hz (default\n"
  "  50, random phase). In the full layout the requests carry both hands, swept from where\n"
  "  the node first puts them up to 12 cm toward each other and 5 cm forward and back\n"
  "  every 4 s; in the zun layout (policy inputs need grants) they carry no target.\n"
  "  Prints what is in force first: collision pairs, velocity-limited joints, the targets.\n"
  "  Prints step time p50/p99/max (and the QP core's share), timer period jitter p50/p99\n"
  "  (|period - nominal|), how late each step started after its timer deadline\n"
  "  (p50/p99/max, steps over half a period late), missed cycles (deadlines of the\n"
  "  timer's fixed grid with no step: a wake-up more than a period late) out of all\n"
  "  deadlines and, for runs of two minutes or more, the most in one minute; cycles\n"
  "  without output (periods with no joint command arriving at the multiplexer), and\n"
  "  envelope-to-envelope latency p50/p99: from the publication of an IK input envelope\n"
  "  to the first joint command envelope the multiplexer receives that is stamped with\n"
  "  its sample time (or a later one).\n"
  "  The anchor, in the same process and run: a thread that only sleeps to its own grid of\n"
  "  the same period (clock_nanosleep to an absolute deadline, 1 ns timer slack); its\n"
  "  lateness and misses are what the machine's scheduler alone costs.\n"
  "  Misses are rare (a few in 10^5 cycles on a busy machine): a minute may show none,\n"
  "  so run --seconds 600 to see a long run's count.\n"
  "  Goal: no missed cycle, step p99 under 1 ms.\n";

// A thread that sleeps to a fixed grid and does nothing else: the wake-up
// lateness the machine gives any thread at normal priority.
class PlainSleeper
{
public:
  // The buffer is reserved before the thread starts, so that run() never reallocates between two
  // wake-ups. It holds 1048576 samples, about 87 minutes at 200 Hz.
  explicit PlainSleeper(std::int64_t period_ns) : period_ns_(period_ns)
  {
    late_ns_.reserve(1 << 20);
    thread_ = std::thread([this] { run(); });
  }
  ~PlainSleeper() { stop(); }
  // May be called twice, as the destructor does after an explicit stop: the second call finds
  // nothing to join. The thread sees the flag only after its current sleep, so this can take a
  // period.
  void stop()
  {
    running_ = false;
    if (thread_.joinable()) { thread_.join(); }
  }
  // Read after stop().
  const std::vector<std::int64_t> & late_ns() const { return late_ns_; }
  // A plain integer written by the sleeper's thread; the join in stop() is what makes reading it
  // valid.
  std::int64_t missed() const { return missed_; }

private:
  static std::int64_t now_ns()
  {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  void run()
  {
    // Timer slack belongs to the calling thread, so it has to be set here and not in the
    // constructor.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    std::int64_t deadline = now_ns() + period_ns_;
    while (running_) {
      const timespec ts{
        static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000)};
      // The deadline is absolute, so a sleep cut short by a signal resumes toward the same instant
      // and the grid does not drift.
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {}
      const std::int64_t now = now_ns();
      // Once the buffer is full, further lateness samples are dropped, but missed grid points are
      // still counted.
      if (late_ns_.size() < late_ns_.capacity()) { late_ns_.push_back(now - deadline); }
      deadline += period_ns_;
      // With a 5 ms period, a wake-up at 112 for deadline 100 moves the deadline to 105. Two
      // points, 105 and 110, have passed: (112 - 105) / 5 + 1 = 2, and the next deadline is 115.
      if (deadline <= now) {  // the grid points passed over: missed
        const std::int64_t passed = (now - deadline) / period_ns_ + 1;
        missed_ += passed;
        deadline += passed * period_ns_;
      }
    }
  }

  const std::int64_t period_ns_;
  std::atomic<bool> running_{true};
  std::vector<std::int64_t> late_ns_;
  std::int64_t missed_ = 0;
  std::thread thread_;
};

// Takes a copy because it sorts. An empty input gives NaN, which is printed as such and does not
// stop the report.
double percentile_us(std::vector<std::int64_t> v, double p)
{
  if (v.empty()) { return std::nan(""); }
  std::sort(v.begin(), v.end());
  // Picks the nearest rank without interpolating: for 100 values p = 0.99 gives index floor(98.01
  // + 0.5) = 98, and p = 1 gives the last index, the maximum.
  const auto i =
    static_cast<std::size_t>(std::min<double>(v.size() - 1, std::floor(p * (v.size() - 1) + 0.5)));
  return static_cast<double>(v[i]) / 1e3;
}

// Records the arrival of each left arm command; the peers' own recorder
// keeps only counts for the group topics.
class CommandClock : public rclcpp::Node
{
public:
  CommandClock() : rclcpp::Node("benchmark_command_clock")
  {
    arrivals_.reserve(1 << 20);
    sub_ = create_subscription<tobrin_msgs::msg::JointcmdArm>(
      "control/qp_controller/joint_cmd_A", rclcpp::QoS(1).best_effort(),
      [this](const tobrin_msgs::msg::JointcmdArm::SharedPtr) {
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_.push_back(get_clock()->now().nanoseconds());
      });
  }
  // Returns a copy under the lock, since the subscription callback may append while the caller
  // reads.
  std::vector<std::int64_t> arrivals()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }

private:
  std::mutex mutex_;
  std::vector<std::int64_t> arrivals_;
  rclcpp::Subscription<tobrin_msgs::msg::JointcmdArm>::SharedPtr sub_;
};

}  // namespace

// Builds the node, runs it among the peers for the measured window, then evaluates the recorded
// times once the node's thread and the request thread have been joined. Returns 2 for bad
// arguments, 1 when the node cannot be built and otherwise 0, whatever the measured figures are.
int main(int argc, char ** argv)
{
  std::string layout = "full";
  double seconds = 60.0;
  double request_hz = 50.0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i past the value, so the loop does not take it for an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n%s", a.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--layout") {
      layout = value();
    } else if (a == "--seconds") {
      seconds = std::atof(value().c_str());
    } else if (a == "--request-hz") {
      request_hz = std::atof(value().c_str());
    } else {
      std::fprintf(stderr, "unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  // atof gives 0 for text that is no number, which is refused here; writing the tests as negated
  // comparisons refuses NaN as well.
  if ((layout != "full" && layout != "zun") || !(seconds > 0.0) || !(request_hz > 0.0)) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // Without rclcpp's signal handlers an interrupt ends the process at once, with no report of a
  // partial run.
  rclcpp::init(argc, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
  std::shared_ptr<tobrin_qp_controller::QPControllerNode> node;
  try {
    const std::string config =
      ament_index_cpp::get_package_share_directory("tobrin_qp_controller") + "/config/" +
      (layout == "full" ? "pelk_v2" : "zun") + "/robot_param.yaml";
    rclcpp::NodeOptions options;
    // The output frame has to be the one the requests name below: the hand poses are read from the
    // node's result and sent back as targets in base_link.
    options.arguments(
      {"--ros-args", "--params-file", config, "-p", "require_go_home_on_startup:=false", "-p",
       "ik_request_timeout:=0.0", "-p", "visual_output_frame:=base_link"});
    node = std::make_shared<tobrin_qp_controller::QPControllerNode>(options);
  } catch (const std::exception & e) {
    std::fprintf(stderr, "qp_controller_node_benchmark: node construction failed: %s\n", e.what());
    rclcpp::shutdown();
    return 1;
  }
  // Read back from the node, so that the fake robot, the plain sleeper and the nominal period all
  // follow the parameter file.
  const double rate = node->get_parameter("control_frequency_hz").as_double();
  // Enabled before the executor spins, because the evaluation counts its warm-up from the first
  // recorded step.
  node->step_timing().enable(static_cast<std::size_t>((seconds + 10.0) * rate));

  auto robot = std::make_shared<qp_controller_peers::FakeRobotNode>(rate);
  robot->set_state(
    layout == "full" ? std::vector<std::int16_t>{2, 2, 0, 1} : std::vector<std::int16_t>{1, 1});
  robot->set_positions({}, {0.1, 0.0, 0.2, 0.0, 0.0, 0.0}, {});
  auto joint_mux = std::make_shared<qp_controller_peers::FakeJointMux>();
  auto ik_mux = std::make_shared<qp_controller_peers::FakeIkMux>();
  auto clock = std::make_shared<CommandClock>();
  auto operator_peer = std::make_shared<qp_controller_peers::FakeOperator>();
  std::vector<std::int64_t> request_ns;
  request_ns.reserve(static_cast<std::size_t>((seconds + 10.0) * request_hz));
  std::mutex request_mutex;
  std::atomic<bool> measuring{false};
  // Requests at random phases of the control period (fixed seed), as an
  // outside stream has them; a timer would lock onto one phase.
  std::atomic<bool> requesting{true};
  // The hands where the node first puts them (its upper-body result), the
  // start of the sweep; none in the zun layout.
  std::mutex hands_mutex;
  // Written once by the main thread while the request thread is already running, hence the mutex.
  // Until it is set, the requests carry no target.
  std::optional<geometry_msgs::msg::PoseArray> start_hands;
  const bool sweep = layout == "full";
  // The thread captures main's locals by reference and must be joined before they go out of scope.
  std::thread request_thread([&]() {
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> spread(0.5, 1.5);
    const auto t0 = std::chrono::steady_clock::now();
    while (requesting) {
      // At 50 Hz each pause is between 10 and 30 ms, 20 ms on average; the time to build and
      // publish a request comes on top.
      std::this_thread::sleep_for(std::chrono::duration<double>(spread(random) / request_hz));
      // Envelopes of a policy source: the node solves every cycle and stamps
      // its output with the newest input's time.
      tobrin_msgs::msg::IKRequest request;
      std::optional<geometry_msgs::msg::PoseArray> hands;
      {
        std::lock_guard<std::mutex> lock(hands_mutex);
        // Copied so that the lock is not held while the request is built and published.
        hands = start_hands;
      }
      // The node leaves out tasks it cannot place, which shifts the ones behind them. Positions 5
      // and 6 are taken as the hands only when all seven poses are there.
      if (sweep && hands && hands->poses.size() == 7) {
        const double t =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // At t = 0 s is 0, at 1 s it is 0.5, at 2 s it is 1 and at 4 s it is 0 again. The cosine
        // starts and ends each stroke at zero speed.
        const double s = 0.5 * (1.0 - std::cos(2.0 * M_PI * t / 4.0));  // 0 .. 1 .. 0 in 4 s
        request.header.frame_id = "base_link";
        request.left_hand_pose = hands->poses[5];
        request.right_hand_pose = hands->poses[6];
        // Opposite signs bring the hands together when the left one lies at the larger y. At s =
        // 0.5 each has moved 6 cm inward, so the gap is 12 cm smaller.
        request.left_hand_pose.position.y -= 0.12 * s;
        request.right_hand_pose.position.y += 0.12 * s;
        request.left_hand_pose.position.x += 0.05 * s;
        request.right_hand_pose.position.x += 0.05 * s;
        // These poses are not offered as targets, but still hold a unit quaternion; available
        // marks only the two hands.
        for (auto * p :
             {&request.left_elbow_pose, &request.right_elbow_pose, &request.torso_pose,
              &request.head_pose, &request.pelvis_pose, &request.left_foot_pose,
              &request.right_foot_pose, &request.left_knee_pose, &request.right_knee_pose}) {
          p->orientation.w = 1.0;
        }
        request.available[0] = request.available[1] = true;
      }
      // The returned stamp is the time the latency is counted from. The source name and numbers
      // are the ones selected on the multiplexers below.
      const std::int64_t stamp = ik_mux->publish_envelope(request, "ik-1", 1, 2);
      // Requests outside the measured window still drive the node, but give no latency sample.
      if (measuring) {
        std::lock_guard<std::mutex> lock(request_mutex);
        request_ns.push_back(stamp);
      }
    }
  });

  std::vector<std::int64_t> anchor_late;
  std::int64_t anchor_missed = 0;
  {
    qp_controller_peers::PeerSpinner peers({robot, joint_mux, ik_mux, clock, operator_peer});
    rclcpp::executors::SingleThreadedExecutor executor;  // the node's one thread, as in tarnwell
    executor.add_node(node);
    std::thread node_thread([&executor]() { executor.spin(); });

    ik_mux->publish_selection("ik-1", 1, 2, true);
    joint_mux->publish_selection("jm-1", 1, 0, "ik-1", 1);  // selects the node
    std::this_thread::sleep_for(std::chrono::seconds(2));   // discovery and seeding
    if (sweep) {
      operator_peer->watch_upper_body_result(true);
      // The wait is bounded: when no result comes within 10 s, the run goes on with requests that
      // carry no target and says so.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!operator_peer->last_upper_body_result() &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::lock_guard<std::mutex> lock(hands_mutex);
      start_hands = operator_peer->last_upper_body_result();
      // The node builds this result only while someone subscribes, so watching on would add its
      // cost to the measured steps.
      operator_peer->watch_upper_body_result(false);
      if (!start_hands) {
        std::fprintf(stderr, "qp_controller_node_benchmark: no upper-body result, no sweep\n");
      }
    }
    // The count before the window shows afterwards whether any command arrived within it.
    const std::size_t commands_before = clock->arrivals().size();
    measuring = true;
    // Runs beside the node for the same time and at the same period, so that both meet the same
    // load; 200 Hz gives 5000000 ns.
    PlainSleeper sleeper(static_cast<std::int64_t>(std::llround(1e9 / rate)));
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    sleeper.stop();
    anchor_late = sleeper.late_ns();
    anchor_missed = sleeper.missed();
    measuring = false;
    // The request thread ends first, while the peers it publishes through still exist. Then the
    // executor is cancelled and its thread joined, after which the request stamps and the node's
    // timings can be read without a lock.
    requesting = false;
    request_thread.join();
    executor.cancel();
    node_thread.join();
    if (clock->arrivals().size() == commands_before) {
      std::fprintf(stderr, "qp_controller_node_benchmark: the node published no command\n");
    }
  }

  // The first two seconds (discovery, seeding) are left out.
  const auto & timing = node->step_timing();
  // Clamped to what was recorded, so a short run gives empty ranges instead of reading past the
  // end. At 200 Hz the first 400 steps are left out.
  const auto warmup =
    static_cast<std::ptrdiff_t>(std::min<double>(2.0 * rate, timing.step_ns.size()));
  const std::vector<std::int64_t> steps(timing.step_ns.begin() + warmup, timing.step_ns.end());
  // The offset is clamped again because this list may be shorter than that of the steps.
  const std::vector<std::int64_t> periods(
    timing.period_ns.begin() + std::min<std::ptrdiff_t>(warmup, timing.period_ns.size()),
    timing.period_ns.end());
  const double nominal_ns = 1e9 / rate;
  std::vector<std::int64_t> jitter;
  for (const auto p : periods) {
    jitter.push_back(std::llabs(p - static_cast<std::int64_t>(nominal_ns)));
  }
  // Against the timer's own grid: a step serves the deadline that was the
  // timer's next one when the step before it started; a jump of the next
  // deadline by more than one period passed over grid points (missed cycles).
  std::vector<std::int64_t> late;
  std::int64_t missed = 0;
  // Starts one past the warm-up because each step is compared with the one before it.
  for (std::size_t i = static_cast<std::size_t>(warmup) + 1; i < timing.start_ns.size(); ++i) {
    late.push_back(timing.start_ns[i] - timing.next_deadline_ns[i - 1]);
    const double periods_moved =
      static_cast<double>(timing.next_deadline_ns[i] - timing.next_deadline_ns[i - 1]) / nominal_ns;
    // With a 5 ms period, a deadline moving from 100 to 105 is one period and no miss; from 100 to
    // 115 is three periods, so two were missed. Rounding absorbs small deviations from the nominal
    // period.
    missed += std::max<std::int64_t>(0, std::llround(periods_moved) - 1);
  }
  // The same per minute of the run, so that a long run shows whether its
  // misses come together or spread.
  std::int64_t most_in_a_minute = 0;
  {
    std::int64_t in_minute = 0;
    std::int64_t minute_end = 0;
    for (std::size_t i = static_cast<std::size_t>(warmup) + 1; i < timing.start_ns.size(); ++i) {
      // The minutes follow one another and do not slide: a new one opens at the first step at or
      // after the end of the last. A burst across the border is therefore split between two
      // counts.
      if (minute_end == 0 || timing.start_ns[i] >= minute_end) {
        in_minute = 0;
        minute_end = timing.start_ns[i] + 60'000'000'000LL;
      }
      const double periods_moved =
        static_cast<double>(timing.next_deadline_ns[i] - timing.next_deadline_ns[i - 1]) /
        nominal_ns;
      in_minute += std::max<std::int64_t>(0, std::llround(periods_moved) - 1);
      most_in_a_minute = std::max(most_in_a_minute, in_minute);
    }
  }
  const auto over_half = [&](const std::vector<std::int64_t> & v) {
    return std::count_if(v.begin(), v.end(), [&](std::int64_t l) { return l > nominal_ns / 2; });
  };
  const auto received = joint_mux->envelopes();
  // What the multiplexer saw of it: arrivals more than 1.5 periods apart
  // leave periods without a command (the warm-up left out, as above).
  std::int64_t without_output = 0;
  for (std::size_t i = static_cast<std::size_t>(warmup) + 1; i < received.size(); ++i) {
    const double gap =
      static_cast<double>(received[i].received_ros_ns - received[i - 1].received_ros_ns) /
      nominal_ns;
    // At a 5 ms period a gap of 7 ms is 1.4 periods and passes as jitter, while 15 ms is 3 periods
    // and counts as 2 without output.
    if (gap > 1.5) { without_output += std::llround(gap) - 1; }
  }
  std::vector<std::int64_t> latency;
  std::size_t next = 0;
  for (const auto sent : request_ns) {
    // Both lists are walked once in time order, so next never goes back and several requests may
    // share one envelope. For a request sent at 100, an envelope stamped 95 is passed over; one
    // stamped 102 and received at 104 gives a latency of 4.
    while (next < received.size() &&
           rclcpp::Time(received[next].envelope.header.stamp).nanoseconds() < sent) {
      ++next;
    }
    if (next < received.size()) { latency.push_back(received[next].received_ros_ns - sent); }
  }
  const auto & core = node->core();
  std::size_t limited = 0;
  // A limit of zero or less counts as not limited.
  for (const double v : core.joint_velocity_limits()) { limited += v > 0.0 ? 1 : 0; }
  std::printf(
    "in force: collision_pairs=%zu velocity_limited_joints=%zu/%zu targets=%s\n",
    core.collision_pair_count(), limited, core.joint_velocity_limits().size(),
    !sweep
      ? "none"
      : (start_hands ? "swept (12 cm inward, 5 cm forward, 4 s cycle)" : "none (no start pose)"));
  // How far the commanded left arm travelled: the sweep reached the output.
  double travel = 0.0;
  // Takes the widest range of any one of the seven joints over all received envelopes, those
  // before the measured window included. It stays 0 when none arrived.
  for (std::size_t k = 0; k < 7 && !received.empty(); ++k) {
    double lo = received.front().envelope.left_positions[k], hi = lo;
    for (const auto & r : received) {
      lo = std::min(lo, r.envelope.left_positions[k]);
      hi = std::max(hi, r.envelope.left_positions[k]);
    }
    travel = std::max(travel, hi - lo);
  }
  std::printf("left_arm_command_range_rad=%.3f\n", travel);
  std::printf(
    "layout=%s seconds=%.1f rate_hz=%.1f steps=%zu requests=%zu envelopes=%zu\n", layout.c_str(),
    seconds, rate, steps.size(), request_ns.size(), received.size());
  std::printf(
    "step_us p50=%.1f p99=%.1f max=%.1f\n", percentile_us(steps, 0.5), percentile_us(steps, 0.99),
    percentile_us(steps, 1.0));
  const std::vector<std::int64_t> solves(
    timing.solve_ns.begin() + std::min<std::ptrdiff_t>(warmup, timing.solve_ns.size()),
    timing.solve_ns.end());
  std::printf(
    "core_solve_us p50=%.1f p99=%.1f max=%.1f\n", percentile_us(solves, 0.5),
    percentile_us(solves, 0.99), percentile_us(solves, 1.0));
  std::printf(
    "period_jitter_us p50=%.1f p99=%.1f\n", percentile_us(jitter, 0.5),
    percentile_us(jitter, 0.99));
  std::printf(
    "start_late_us p50=%.1f p99=%.1f max=%.1f over_half_period=%lld\n", percentile_us(late, 0.5),
    percentile_us(late, 0.99), percentile_us(late, 1.0), static_cast<long long>(over_half(late)));
  // Each entry in late is a deadline that was served, so served plus missed gives all of them:
  // 11998 served and 2 missed are 12000, or 16.67 per 100k.
  const auto deadlines = static_cast<long long>(late.size()) + static_cast<long long>(missed);
  std::printf(
    "missed_cycles=%lld of %lld deadlines (%.2f per 100k)\n", static_cast<long long>(missed),
    deadlines, deadlines > 0 ? 1e5 * static_cast<double>(missed) / static_cast<double>(deadlines) : 0.0);
  // In a shorter run this figure would say little beyond the total.
  if (seconds >= 120.0) {
    std::printf("missed_cycles_most_in_one_minute=%lld\n", static_cast<long long>(most_in_a_minute));
  }
  std::printf(
    "cycles_without_output=%lld (no command at the multiplexer for a period)\n",
    static_cast<long long>(without_output));
  // No warm-up is cut here, because the sleeper was started only after the settling time.
  std::printf(
    "anchor plain_sleeper wake_late_us p50=%.1f p99=%.1f max=%.1f over_half_period=%lld "
    "missed=%lld\n",
    percentile_us(anchor_late, 0.5), percentile_us(anchor_late, 0.99),
    percentile_us(anchor_late, 1.0), static_cast<long long>(over_half(anchor_late)),
    static_cast<long long>(anchor_missed));
  std::printf(
    "envelope_to_envelope_latency_us p50=%.1f p99=%.1f\n", percentile_us(latency, 0.5),
    percentile_us(latency, 0.99));
  // The node goes before the context shuts down, and only after the last use of timing and core,
  // which come from it.
  node.reset();
  rclcpp::shutdown();
  return 0;
}
