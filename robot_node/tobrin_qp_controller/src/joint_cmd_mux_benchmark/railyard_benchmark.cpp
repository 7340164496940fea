// railyard_benchmark: batch-in to batch-out latency through railyard and its
// CPU share. Starts railyard (arms-only layout) as a child process, fences an
// IK selection, selects source 0 and then, from this process, publishes robot
// feedback at 500 Hz and QP-controller batches at 250 Hz; every batch that
// comes back on control/joint_batch is matched to its send time by sequence.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/string.hpp>
#include <tobrin_msgs/msg/joint_command_envelope.hpp>
#include <tobrin_msgs/msg/jointfeedback.hpp>
#include <tobrin_msgs/srv/int.hpp>
#include <tobrin_msgs/srv/json_command.hpp>
#include <tobrin_test/process_cpu.hpp>

// The program measures one loop: a timer stamps and publishes a batch, the child process passes it
// on, and the output subscription looks up the stamp by sequence and stores the difference. Setup
// must run in order, because the batch timer stays silent until the child reports source 0 as
// selected, and that selection is requested after the fence is granted. Timers, subscriptions and
// the main flow share one thread through a single-threaded executor, so the captured locals need
// no lock, but callbacks run only while main spins. Once the child has started, setup failures
// break to the common shutdown at the end, which stops and reaps it.
extern char ** environ;

namespace
{

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

void usage(std::FILE * out)
{
  std::fprintf(
    out,
    "usage: railyard_benchmark [--seconds N] [--railyard PATH]\n"
    "  Runs railyard (arms-only layout) as a child process, sends robot feedback at 500 Hz\n"
    "  and source-0 batches at 250 Hz, and prints the batch-in to batch-out latency\n"
    "  (p50, p99, max, in microseconds) and railyard's CPU share over N seconds\n"
    "  (default 10). Default PATH: railyard beside this program. Run it alone on a\n"
    "  DDS domain (a private network namespace or its own ROS_DOMAIN_ID).\n");
}

using tobrin_test::cpu_ticks;

// Wall-clock nanoseconds, needed for the fence deadline because another process reads it.
// Latencies use Clock instead, which does not jump when the system time is set.
std::int64_t system_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::system_clock::now().time_since_epoch())
    .count();
}

double percentile(std::vector<double> values, double p)
{
  if (values.empty()) { return 0.0; }
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace

// Exits with 0 when at least one latency was measured, 1 when the start or setup failed or nothing
// came back, and 2 on bad arguments. Arguments are read before the child is started, so those
// exits leave no process behind.
int main(int argc, char ** argv)
{
  double seconds = 10.0;
  std::string railyard_path;
  {
    const std::string self = argv[0];
    const auto slash = self.rfind('/');
    // Started as build/railyard_benchmark this gives build/railyard; a bare program name without a
    // slash gives ./railyard in the current directory.
    railyard_path =
      (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/railyard";
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::stod(argv[++i]);
    } else if (a == "--railyard" && i + 1 < argc) {
      railyard_path = argv[++i];
    } else {
      usage(stderr);
      return 2;
    }
  }

  // The first source prefix is bench/qp, so index 0, the source selected later, is the one this
  // program publishes on.
  std::vector<std::string> child_args{
    railyard_path, "--ros-args",
    "-p",          "body_joint_count:=0",
    "-p",          "head_joint_count:=0",
    "-p",          "source_prefixes:=[bench/qp, control/plan, control/user, control/replay]",
    "-p",          "smooth_initial_output:=false",
    "-p",          "smooth_on_switch:=false",
    "--log-level", "warn"};
  std::vector<char *> cargs;
  // The pointers refer into child_args, which must stay unchanged until posix_spawn has returned.
  for (auto & a : child_args) { cargs.push_back(a.data()); }
  cargs.push_back(nullptr);
  pid_t child = -1;
  // posix_spawn does no PATH search. Passing environ gives the child the same ROS settings, such
  // as ROS_DOMAIN_ID, without which the two would not find each other.
  if (posix_spawn(&child, cargs[0], nullptr, nullptr, cargs.data(), environ) != 0) {
    std::fprintf(stderr, "railyard_benchmark: cannot start %s\n", railyard_path.c_str());
    return 1;
  }

  // With no rclcpp signal handlers installed, SIGINT and SIGTERM keep their default action in this
  // process.
  rclcpp::init(argc, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
  auto node = std::make_shared<rclcpp::Node>("railyard_benchmark");
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  const auto command = rclcpp::QoS(rclcpp::KeepLast(1)).best_effort();
  auto feedback_pub =
    node->create_publisher<tobrin_msgs::msg::Jointfeedback>("info/joint_feedback", command);
  auto batch_pub =
    node->create_publisher<tobrin_msgs::msg::JointCommandEnvelope>("bench/qp/joint_batch", command);
  json selection;
  // Transient local delivers the last selection even if the child published it before this
  // subscription existed. Text that does not parse becomes a discarded value, which fails the
  // is_object checks and so counts as no selection.
  auto selection_sub = node->create_subscription<std_msgs::msg::String>(
    "info/joint_cmd_mux/selection", rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local(),
    [&](const std_msgs::msg::String & m) { selection = json::parse(m.data, nullptr, false); });
  std::map<std::uint64_t, Clock::time_point> sent;
  std::vector<double> latencies_us;
  bool measuring = false;
  auto out_sub = node->create_subscription<tobrin_msgs::msg::JointCommandEnvelope>(
    "control/joint_batch", rclcpp::QoS(rclcpp::KeepLast(64)).best_effort(),
    [&](const tobrin_msgs::msg::JointCommandEnvelope & m) {
      // An unknown sequence is a repeat, or a batch older than one already matched, and is
      // ignored.
      const auto it = sent.find(m.sequence);
      if (it == sent.end()) { return; }
      if (measuring) {
        latencies_us.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - it->second).count());
      }
      // Removes the match and all older entries: when 7 returns, 5 and 6 are treated as lost and
      // would no longer count if they came later.
      sent.erase(sent.begin(), std::next(it));
    });
  auto feedback_timer = node->create_wall_timer(2ms, [&] {
    tobrin_msgs::msg::Jointfeedback fb;
    fb.header.stamp = node->now();
    fb.arm_positions.fill(0.1);
    feedback_pub->publish(fb);
  });
  std::uint64_t sequence = 0;
  auto batch_timer = node->create_wall_timer(4ms, [&] {
    // Sequence numbers start only once source 0 is selected, so batches sent during setup do not
    // count towards the warm-up.
    if (!selection.is_object() || selection.value("source", -1) != 0) { return; }
    tobrin_msgs::msg::JointCommandEnvelope b;
    b.header.stamp = node->now();
    b.source = 1;
    b.owner_epoch = selection.value("epoch", "");
    b.selection_revision = selection.value("revision", 0ULL);
    b.sequence = ++sequence;
    b.upstream_ik_epoch = selection.value("upstream_ik_epoch", "");
    b.upstream_ik_revision = selection.value("upstream_ik_revision", 0ULL);
    b.upstream_verified = true;
    b.valid_groups = 3;
    // Moves the left target a little with each batch: sequence 1250 gives 0.1 + 250e-6 = 0.10025.
    // The offset stays below 0.001 because the remainder wraps at 1000.
    b.left_positions.fill(0.1 + 1e-6 * static_cast<double>(sequence % 1000));
    b.right_positions.fill(0.1);
    b.input_sequence = sequence;
    // Stamped before publishing, so the latency includes the publish call and the entry exists
    // before a reply can be handled.
    sent[b.sequence] = Clock::now();
    // Bounds the map when nothing returns; 1000 entries are about 4 s of batches at 250 Hz.
    if (sent.size() > 1000) { sent.erase(sent.begin()); }
    batch_pub->publish(b);
  });

  int status = 1;
  const auto fail = [&](const char * what) {
    std::fprintf(stderr, "railyard_benchmark: %s\n", what);
  };
  // Spins until done holds or the time is up, and evaluates done once more for the result. A
  // predicate that sends requests must therefore expect a further call after it has succeeded.
  const auto spin_until = [&](const std::function<bool()> & done, std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!done() && Clock::now() < end) { executor.spin_some(10ms); }
    return done();
  };
  // Runs once; the loop form lets each failed step break to the child's shutdown below with status
  // still 1.
  do {
    if (!spin_until([&] { return selection.is_object(); }, 20s)) {
      fail("no selection from railyard");
      break;
    }
    auto fence = node->create_client<tobrin_msgs::srv::JsonCommand>("control/joint_mux/fence_ik");
    auto select = node->create_client<tobrin_msgs::srv::Int>("control/joint_cmd_mux/select");
    if (!fence->wait_for_service(10s) || !select->wait_for_service(10s)) {
      fail("no services");
      break;
    }
    // As the IK multiplexer does: announce the IK selection, then fence it
    // until railyard has heard the announcement.
    auto ik_selection_pub = node->create_publisher<std_msgs::msg::String>(
      "info/ik_request_mux/selection",
      rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local());
    std_msgs::msg::String announced;
    announced.data =
      json{{"epoch", "bench-ik"}, {"ready", true}, {"revision", 1}, {"source", 1}}.dump();
    ik_selection_pub->publish(announced);
    int attempt = 0;
    bool fenced_ok = false;
    spin_until(
      [&] {
        // Stops the closing evaluation in spin_until from sending a second fence after a
        // successful one.
        if (fenced_ok) { return true; }
        auto fence_request = std::make_shared<tobrin_msgs::srv::JsonCommand::Request>();
        // Each attempt gets a fresh operation id and a deadline 0.5 s ahead, and reads the joint
        // epoch again, so a retry does not repeat an expired request.
        fence_request->command_json = json{
          {"version", 1},
          {"operation_id", "bench-" + std::to_string(++attempt)},
          {"joint_epoch", selection.at("epoch")},
          {"deadline_ns", system_ns() + 500000000},
          {"source", 1},
          {"new_ik_epoch", "bench-ik"},
          {"new_ik_revision", 1},
          {"expected_previous_ik_epoch", ""},
          {"expected_previous_ik_revision",
           0}}.dump();
        auto fenced = fence->async_send_request(fence_request);
        fenced_ok =
          executor.spin_until_future_complete(fenced, 5s) == rclcpp::FutureReturnCode::SUCCESS &&
          fenced.get()->success;
        if (!fenced_ok) { executor.spin_some(20ms); }
        return fenced_ok;
      },
      20s);
    if (!fenced_ok) {
      fail("fence refused");
      break;
    }
    bool selected = false;
    spin_until(
      [&] {
        auto rq = std::make_shared<tobrin_msgs::srv::Int::Request>();
        rq->data = 0;
        auto f = select->async_send_request(rq);
        selected =
          executor.spin_until_future_complete(f, 5s) == rclcpp::FutureReturnCode::SUCCESS &&
          f.get()->success;
        if (!selected) { executor.spin_some(100ms); }
        return selected;
      },
      20s);
    if (!selected) {
      fail("railyard did not select source 0");
      break;
    }
    // Warm up until batches come back, then measure.
    spin_until([&] { return sequence > 250; }, 20s);
    measuring = true;
    const long long ticks_before = cpu_ticks(child);
    const auto start = Clock::now();
    spin_until([] { return false; }, std::chrono::seconds(static_cast<long>(seconds)));
    // The elapsed time is measured, since the last spin can run past the requested end, and the
    // CPU share is divided by this value.
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const long long ticks_after = cpu_ticks(child);
    measuring = false;
    // A negative tick reading makes the share -1. Otherwise 150 ticks at 100 ticks per second over
    // 10 s are 1.5 CPU seconds, or 15 % of one core.
    const double cpu_share = ticks_before < 0 || ticks_after < 0
                               ? -1.0
                               : 100.0 * static_cast<double>(ticks_after - ticks_before) /
                                   static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
    std::printf(
      "railyard batch latency over %.1f s: %zu batches out, p50 %.1f us, p99 %.1f us, max %.1f "
      "us\n",
      wall, latencies_us.size(), percentile(latencies_us, 0.5), percentile(latencies_us, 0.99),
      percentile(latencies_us, 1.0));
    std::printf(
      "railyard CPU share: %.1f %% of one core (feedback 500 Hz, batches 250 Hz)\n", cpu_share);
    status = latencies_us.empty() ? 1 : 0;
  } while (false);

  kill(child, SIGINT);
  int child_status = 0;
  // Gives the child up to 50 x 100 ms = 5 s to leave after SIGINT; waitpid returns 0 while it
  // still runs and reaps it once it has ended.
  for (int i = 0; i < 50 && waitpid(child, &child_status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  // If the loop already reaped the child, waitpid returns -1 here, so SIGKILL is not sent to an id
  // that may belong to another process by now.
  if (waitpid(child, &child_status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &child_status, 0);
  }
  rclcpp::shutdown();
  return status;
}
