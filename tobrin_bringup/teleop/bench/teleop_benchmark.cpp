// teleop_benchmark: headset datagram to SDK command latency through the
// whole teleoperation road (headlink, armsteer, turnout, tarnwell, railyard,
// ironhull on the simulated controller), and each program's CPU share at the
// default rates, as one table.
//
// It starts the shipped system with `ros2 launch tobrin_bringup
// teleop.launch.yaml headset:=none` on a private loopback network, on the
// dual-arm robot or the full-body one that scripts/run starts, readies the
// robot as scripts/run does, and plays the headset itself (TCP session and hand datagrams at
// 500 Hz): the left hand grips at the end effector, then steps 3 mm forward
// and back every 250 ms. A step's latency runs from the datagram that
// carries it to the first left-arm position command the simulated SDK
// records that was computed from it (the SDK call log, each call stamped
// with the system clock). The arm still moves from the step before, and the
// QP controller's output smoothing makes the first such command move the arm
// by a few thousandths of a degree, so no change threshold can find it: the
// benchmark follows the step through every program instead. Each program's
// publications are stamped by their writer; the step is the first hand
// target that moved (headlink, armsteer), then the request sequence armsteer
// gave it (turnout, tarnwell's `input_sequence`, railyard), then the SDK
// command that carries the values of a railyard batch computed from it. On
// the full-body robot the QP controller's output carries no request
// sequence (only the dual-arm layout's does), so from tarnwell on the step
// counts at each program's first output after the previous program's: each
// of them computes from the latest input it holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <geometry_msgs/msg/pose_stamped.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/int32.hpp>
#include <std_msgs/msg/string.hpp>
#include <std_srvs/srv/trigger.hpp>
#include <tobrin_msgs/msg/ik_input_envelope.hpp>
#include <tobrin_msgs/msg/joint_command_envelope.hpp>
#include <tobrin_msgs/msg/jointcmd_arm.hpp>
#include <tobrin_msgs/srv/int.hpp>
#include <rclcpp/parameter_client.hpp>

#include "road_hops.hpp"
#include "sdk_commands.hpp"
#include "tobrin_test/child_process.hpp"
#include "tobrin_test/process_cpu.hpp"

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using control_road::first_carrying;
using control_road::first_moved;
using control_road::first_sdk_carrying;
using control_road::percentile;
using control_road::Seen;
using control_road::uniform_wait_floor;

struct Options
{
  std::string robot = "zun";
  // Enough steps for the p99 to be more than the largest sample.
  int samples = 300;
  double seconds = 0.0;  // a time bound instead, when given
  int net = 201;
};

// A hand step every 250 ms: long enough for the arm to settle from the last
// one at the robot node's speed ratio before the next is sent.
constexpr std::chrono::milliseconds kStepPeriod{250};

void usage(std::FILE * out)
{
  std::fprintf(
    out,
    "Usage: teleop_benchmark [--robot zun|pelk_v2] [--samples N | --seconds S] [--net N]\n"
    "Starts the teleoperation system (the dual-arm robot zun by default, or the full-body\n"
    "pelk_v2 that scripts/run starts, taken home first; simulated controller) on the\n"
    "loopback network 127.0.N.0/24 (default 201), plays the headset for N hand steps\n"
    "(default 300, one every 250 ms) or for S seconds of them, and prints the latency\n"
    "from a hand datagram to the first SDK command computed from it (p50, p99, max)\n"
    "beside the floor of the programs' periods, each program's share of it, and each\n"
    "program's CPU share.\n"
    "Run it in a private network namespace; it needs `source <prefix>/setup.bash`.\n");
}

std::string prefix()
{
  const char * p = std::getenv("AMENT_PREFIX_PATH");
  std::string s = p ? p : "";
  return s.substr(0, s.find(':'));
}

std::string read_text(const std::string & path)
{
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

sockaddr_in endpoint(const std::string & ip, int port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Headset-to-robot frame: 3F, command, length (u32 LE), body, A5.
std::vector<uint8_t> frame(uint8_t command, const std::string & body)
{
  std::vector<uint8_t> f = {0x3F, command};
  for (int i = 0; i < 4; ++i) { f.push_back(static_cast<uint8_t>(body.size() >> (8 * i))); }
  f.insert(f.end(), body.begin(), body.end());
  f.push_back(0xA5);
  return f;
}

double cpu_seconds(pid_t pid)
{
  return static_cast<double>(tobrin_test::cpu_ticks(pid)) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// "[<exec>-<n>]: process started with pid [<pid>]" lines of the launcher.
std::map<std::string, pid_t> program_pids(const std::string & output)
{
  std::map<std::string, pid_t> out;
  const std::string marker = "]: process started with pid [";
  for (auto at = output.find(marker); at != std::string::npos; at = output.find(marker, at + 1)) {
    const auto open = output.rfind('[', at);
    const auto dash = output.rfind('-', at);
    if (open == std::string::npos || dash == std::string::npos || dash < open) { continue; }
    out[output.substr(open + 1, dash - open - 1)] =
      static_cast<pid_t>(std::atol(output.c_str() + at + marker.size()));
  }
  return out;
}

// The client joins `keep`: an entity is not destroyed while another thread
// spins its node.
template <class Srv>
bool call(
  const rclcpp::Node::SharedPtr & node, const std::string & name,
  std::shared_ptr<typename Srv::Request> request, std::vector<rclcpp::ClientBase::SharedPtr> & keep)
{
  auto client = node->create_client<Srv>(name);
  keep.push_back(client);
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    if (!client->wait_for_service(1s)) { continue; }
    auto future = client->async_send_request(request);
    if (future.wait_for(10s) == std::future_status::ready && future.get()->success) { return true; }
    std::this_thread::sleep_for(500ms);
  }
  std::fprintf(stderr, "teleop_benchmark: %s failed\n", name.c_str());
  return false;
}

int run(const Options & o)
{
  char pattern[] = "/tmp/teleop_bench_XXXXXX";
  if (!::mkdtemp(pattern)) { throw std::runtime_error("mkdtemp failed"); }
  const std::string dir = pattern;
  const std::string log_path = dir + "/sdk_calls.log";
  std::ofstream(dir + "/sim.conf")
    << read_text(prefix() + "/share/tobrin_bringup/config/" + o.robot + "_sim.conf")
    << "\ncall_log_file = " << log_path << "\ncall_log_stamps = 1\n";
  const std::string robot_ip = "127.0." + std::to_string(o.net) + ".1";
  const std::string headset_ip = "127.0." + std::to_string(o.net) + ".2";
  ::setenv("ROS_LOG_DIR", (dir + "/log").c_str(), 1);
  tobrin_test::ChildProcess launch(
    {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", prefix() + "/bin/ros2", "launch", "tobrin_bringup",
     "teleop.launch.yaml", "robot:=" + o.robot, "headset:=none", "robot_ip:=127.0.0.1",
     "sim_config:=" + dir + "/sim.conf", "link_ip:=" + robot_ip, "link_listen:=" + robot_ip});
  std::atomic<bool> pumping{true};
  std::mutex launch_mutex;
  std::thread pump([&] {
    while (pumping) {
      {
        std::lock_guard<std::mutex> lock(launch_mutex);
        launch.wait_for_output("\x01", 20ms);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto launch_output = [&] {
    std::lock_guard<std::mutex> lock(launch_mutex);
    return launch.output();
  };

  auto node = std::make_shared<rclcpp::Node>("teleop_benchmark");
  std::atomic<bool> at_home{false};
  auto home_sub = node->create_subscription<std_msgs::msg::String>(
    "info/go_home_status", rclcpp::QoS(1).reliable().transient_local(),
    [&](const std_msgs::msg::String & m) {
      at_home = m.data.find("\"state\": \"completed\"") != std::string::npos ||
                m.data.find("\"state\":\"completed\"") != std::string::npos;
    });
  std::mutex eef_mutex;
  std::optional<geometry_msgs::msg::Pose> eef;
  auto eef_sub = node->create_subscription<geometry_msgs::msg::PoseStamped>(
    "info/eef_left", rclcpp::QoS(1).best_effort(), [&](const geometry_msgs::msg::PoseStamped & m) {
      std::lock_guard<std::mutex> lock(eef_mutex);
      eef = m.pose;
    });
  // Every program's output along the road, with its writer's stamp.
  enum Hop
  {
    kHeadlink,
    kArmsteer,
    kTurnout,
    kTarnwell,
    kRailyard,
    kHops
  };
  std::vector<control_road::SeenLog> hops(kHops);
  const auto probe_qos = rclcpp::QoS(256).best_effort();
  // Writer stamp to arrival in this process, over every probe: what one
  // hop's transport costs on this machine during the run.
  std::mutex transport_mutex;
  std::vector<double> transport_ms;
  const auto writer_ns = [&](const rclcpp::MessageInfo & info) {
    const auto & i = info.get_rmw_message_info();
    {
      std::lock_guard<std::mutex> lock(transport_mutex);
      transport_ms.push_back(static_cast<double>(i.received_timestamp - i.source_timestamp) / 1e6);
    }
    return static_cast<long long>(i.source_timestamp);
  };
  std::vector<rclcpp::SubscriptionBase::SharedPtr> probes;
  probes.push_back(node->create_subscription<geometry_msgs::msg::PoseStamped>(
    "control/target_poseL", probe_qos,
    [&](const geometry_msgs::msg::PoseStamped & m, const rclcpp::MessageInfo & info) {
      hops[kHeadlink].add({writer_ns(info), 0, {m.pose.position.x}});
    }));
  for (const Hop hop : {kArmsteer, kTurnout}) {
    probes.push_back(node->create_subscription<tobrin_msgs::msg::IKInputEnvelope>(
      hop == kArmsteer ? "control/ik_request/vr/envelope" : "control/ik_request/envelope",
      probe_qos,
      [&, hop](const tobrin_msgs::msg::IKInputEnvelope & m, const rclcpp::MessageInfo & info) {
        hops[hop].add({writer_ns(info), m.sequence, {m.request.left_hand_pose.position.x}});
      }));
  }
  const bool full_body = o.robot == "pelk_v2";
  for (const Hop hop : {kTarnwell, kRailyard}) {
    if (full_body && hop == kRailyard) {
      // The full-body multiplexer forwards the group topics, not batches.
      probes.push_back(node->create_subscription<tobrin_msgs::msg::JointcmdArm>(
        "control/joint_cmd_A", probe_qos,
        [&](const tobrin_msgs::msg::JointcmdArm & m, const rclcpp::MessageInfo & info) {
          hops[kRailyard].add({writer_ns(info), 0, {m.positions.begin(), m.positions.end()}});
        }));
      continue;
    }
    probes.push_back(node->create_subscription<tobrin_msgs::msg::JointCommandEnvelope>(
      hop == kTarnwell ? "control/qp_controller/joint_batch" : "control/joint_batch", probe_qos,
      [&, hop](const tobrin_msgs::msg::JointCommandEnvelope & m, const rclcpp::MessageInfo & info) {
        hops[hop].add(
          {writer_ns(info), m.input_sequence, {m.left_positions.begin(), m.left_positions.end()}});
      }));
  }
  // Clients live as long as the spinning executor.
  std::vector<rclcpp::ClientBase::SharedPtr> clients;
  std::vector<std::shared_ptr<rclcpp::AsyncParametersClient>> parameter_clients;
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  std::thread spinner([&] { executor.spin(); });
  int status = 1;
  try {
    auto trigger = std::make_shared<std_srvs::srv::Trigger::Request>();
    // As scripts/run readies them: the dual-arm robot in position mode (1);
    // the full-body one with every component in position mode (3), taken
    // home (its QP controller starts only then) and ready again.
    auto mode = std::make_shared<tobrin_msgs::srv::Int::Request>();
    mode->data = full_body ? 3 : 1;
    auto select = std::make_shared<tobrin_msgs::srv::Int::Request>();
    select->data = 0;
    if (
      !call<std_srvs::srv::Trigger>(node, "control/set_ready", trigger, clients) ||
      !call<tobrin_msgs::srv::Int>(node, "control/set_mode", mode, clients)) {
      throw std::runtime_error("the robot did not get ready");
    }
    if (full_body) {
      if (!call<std_srvs::srv::Trigger>(node, "control/go_home", trigger, clients)) {
        throw std::runtime_error("the robot did not start going home");
      }
      const auto deadline = Clock::now() + 90s;
      while (!at_home && Clock::now() < deadline) { std::this_thread::sleep_for(100ms); }
      if (!at_home) { throw std::runtime_error("going home did not complete"); }
      if (!call<std_srvs::srv::Trigger>(node, "control/set_ready", trigger, clients)) {
        throw std::runtime_error("the robot did not get ready after going home");
      }
    }
    if (!call<tobrin_msgs::srv::Int>(node, "control/joint_cmd_mux/select", select, clients)) {
      throw std::runtime_error("the QP controller was not selected");
    }
    std::this_thread::sleep_for(1s);

    // The headset: TCP session, then hand datagrams.
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in local = endpoint(headset_ip, 0), robot = endpoint(robot_ip, 9010);
    ::bind(tcp, reinterpret_cast<const sockaddr *>(&local), sizeof local);
    bool connected = false;
    for (int i = 0; i < 100 && !connected; ++i) {
      connected = ::connect(tcp, reinterpret_cast<const sockaddr *>(&robot), sizeof robot) == 0;
      if (!connected) { std::this_thread::sleep_for(100ms); }
    }
    if (!connected) { throw std::runtime_error("no TCP session with headlink"); }
    const auto send_frame = [&](const std::vector<uint8_t> & f) {
      ::send(tcp, f.data(), f.size(), MSG_NOSIGNAL);
    };
    send_frame(frame(0x19, "teleop_benchmark"));
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::bind(udp, reinterpret_cast<const sockaddr *>(&local), sizeof local);
    const sockaddr_in left = endpoint(robot_ip, 9000);

    std::optional<geometry_msgs::msg::Pose> anchor;
    for (int i = 0; i < 200 && !anchor; ++i) {
      {
        std::lock_guard<std::mutex> lock(eef_mutex);
        anchor = eef;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (!anchor) { throw std::runtime_error("no end effector from armsteer"); }
    // headlink scales the hands by 1.1 (its position_scale); the shipped
    // transform puts the tracking frame on the base.
    const double scale = 1.1;
    const auto & p = anchor->position;
    const auto & q = anchor->orientation;
    const auto datagram = [&](double dx, bool grip) {
      char text[320];
      std::snprintf(
        text, sizeof text,
        "{\"px\":%.6f,\"py\":%.6f,\"pz\":%.6f,\"qx\":%.6f,\"qy\":%.6f,\"qz\":%.6f,\"qw\":%.6f,"
        "\"grip\":%s,\"triggerValue\":0}",
        p.x / scale + dx, p.y / scale, p.z / scale, q.x, q.y, q.z, q.w, grip ? "true" : "false");
      ::sendto(
        udp, text, std::strlen(text), 0, reinterpret_cast<const sockaddr *>(&left), sizeof left);
    };
    control_road::SdkCommands sdk(log_path);
    const auto system_ns = [] {
      return static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    };
    const auto stream = [&](double dx, bool grip, std::chrono::milliseconds duration) {
      const auto end = Clock::now() + duration;
      auto next_beat = Clock::now();
      long long first = 0;
      while (Clock::now() < end) {
        const auto now = Clock::now();
        if (first == 0) { first = system_ns(); }
        datagram(dx, grip);
        if (now >= next_beat) {
          send_frame(frame(0x23, ""));
          next_beat = now + 1s;
        }
        std::this_thread::sleep_for(2ms);
      }
      return first;
    };
    stream(0.0, false, 1000ms);
    stream(0.0, true, 4000ms);

    // The periods in force: headlink polls every 1 ms and armsteer ticks
    // every 2 ms (fixed in the programs), the QP step and the robot tick as
    // their parameters say.
    const auto parameter = [&](const std::string & remote, const std::string & name) {
      return control_road::parameter_number(node, remote, name, parameter_clients);
    };
    const double qp_hz = parameter("qp_controller", "control_frequency_hz");
    // The dual-arm family ticks at control_rate, the others every PD command cycle.
    const double tick_hz = full_body
                             ? 1000.0 / parameter("tobrin_robot_node", "pd_cmd_cycle_time_ms")
                             : parameter("tobrin_robot_node", "control_rate");
    if (!(qp_hz > 0.0) || !(tick_hz > 0.0)) {
      throw std::runtime_error(
        "no control_frequency_hz from qp_controller or robot tick from tobrin_robot_node");
    }
    const std::vector<double> periods_ms = {1.0, 2.0, 1000.0 / qp_hz, 1000.0 / tick_hz};

    std::map<std::string, double> cpu_before;
    const auto pids = program_pids(launch_output());
    for (const auto & [exec, pid] : pids) { cpu_before[exec] = cpu_seconds(pid); }
    const auto measured_from = Clock::now();
    std::vector<long long> steps;
    double dx = 0.0;
    const auto more = [&] {
      if (o.seconds > 0.0) {
        return Clock::now() - measured_from < std::chrono::duration<double>(o.seconds);
      }
      return static_cast<int>(steps.size()) < o.samples;
    };
    while (more()) {
      dx = dx == 0.0 ? 0.003 : 0.0;
      steps.push_back(stream(dx, true, kStepPeriod));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - measured_from).count();
    stream(dx, true, 100ms);  // the last step's commands reach the log
    ::close(udp);
    ::close(tcp);

    std::vector<std::vector<Seen>> seen;
    for (const auto & h : hops) { seen.push_back(h.all()); }
    sdk.update();
    std::vector<Seen> sdk_left;
    for (const auto & c : sdk.all()) {
      if (c.object == 0) { sdk_left.push_back({c.stamp_ns, 0, c.values}); }
    }
    // Per step, when each program first published something of it: [0]
    // headlink .. [4] railyard, [5] the SDK command.
    std::vector<std::vector<double>> at_ms(kHops + 1);
    int lost = 0;
    std::vector<int> reached(kHops + 1, 0);  // steps followed as far as each hop
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const long long sent = steps[i];
      const long long until = i + 1 < steps.size() ? steps[i + 1] : sent + 1'000'000'000;
      std::vector<const Seen *> found(kHops + 1, nullptr);
      found[kHeadlink] = first_moved(seen[kHeadlink], sent, 1e-4);
      if (found[kHeadlink]) {
        found[kArmsteer] = first_moved(seen[kArmsteer], found[kHeadlink]->stamp_ns, 1e-4);
      }
      if (found[kArmsteer]) {
        const std::uint64_t q = found[kArmsteer]->sequence;
        const std::uint64_t after_turnout = full_body ? 0 : q;
        for (const Hop hop : {kTurnout, kTarnwell, kRailyard}) {
          found[hop] =
            first_carrying(seen[hop], found[hop - 1]->stamp_ns, hop == kTurnout ? q : after_turnout);
          if (!found[hop]) { break; }
        }
        if (found[kRailyard]) {
          found[kHops] = first_sdk_carrying(
            sdk_left, seen[kRailyard], found[kRailyard]->stamp_ns, after_turnout);
        }
      }
      for (std::size_t k = 0; k <= kHops; ++k) { reached[k] += found[k] != nullptr; }
      if (!found[kHops] || found[kHops]->stamp_ns >= until) {
        ++lost;
        continue;
      }
      for (std::size_t k = 0; k <= kHops; ++k) {
        at_ms[k].push_back(static_cast<double>(found[k]->stamp_ns - sent) / 1e6);
      }
    }
    const std::vector<double> & latencies_ms = at_ms[kHops];
    if (lost > 0) {
      std::fprintf(
        stderr,
        "teleop_benchmark: of %zu steps, followed to headlink %d, armsteer %d, turnout %d, "
        "tarnwell %d, railyard %d, an SDK command %d (publications seen: %zu, %zu, %zu, %zu, "
        "%zu, %zu)\n",
        steps.size(), reached[0], reached[1], reached[2], reached[3], reached[4], reached[5],
        seen[0].size(), seen[1].size(), seen[2].size(), seen[3].size(), seen[4].size(),
        sdk_left.size());
    }

    std::printf(
      "teleop road latency (headset datagram -> first SDK position command computed from it), "
      "%s\n",
      o.robot == "pelk_v2" ? "full-body robot pelk_v2" : "dual-arm robot zun");
    std::printf(
      "in force: headlink poll 1 ms, armsteer tick 2 ms, QP step %.2f ms (%.0f Hz), robot tick "
      "%.2f ms "
      "(%.0f Hz); a 3 mm left hand step every %lld ms\n",
      periods_ms[2], qp_hz, periods_ms[3], tick_hz, static_cast<long long>(kStepPeriod.count()));
    std::printf("%-44s %10s\n", "measure", "value");
    std::printf("%-44s %10zu\n", "steps measured", latencies_ms.size());
    std::printf("%-44s %10d\n", "steps not followed to an SDK command", lost);
    std::printf("%-44s %10.2f\n", "latency p50 (ms)", percentile(latencies_ms, 0.50));
    std::printf("%-44s %10.2f\n", "latency p99 (ms)", percentile(latencies_ms, 0.99));
    std::printf("%-44s %10.2f\n", "latency max (ms)", percentile(latencies_ms, 1.0));
    std::printf("%-44s %10s\n", "goal p99 (ms)", "< 12");
    std::printf(
      "%-44s %10.2f\n", "anchor: period floor p50 (ms)", uniform_wait_floor(periods_ms, 0.50));
    std::printf(
      "%-44s %10.2f\n", "anchor: period floor p99 (ms)", uniform_wait_floor(periods_ms, 0.99));
    // Each program's share: from the previous program's publication (the
    // datagram for headlink) to its own first publication of the step,
    // beside the wait its design gives it (a period, or none for a program
    // that forwards on arrival).
    const std::vector<const char *> kHopNames = {
      "headlink (datagram -> target_poseL)",
      "armsteer (-> ik_request/vr)",
      "turnout (-> ik_request)",
      "tarnwell (-> qp_controller/joint_batch)",
      full_body ? "railyard (-> joint_cmd_A)" : "railyard (-> joint_batch)",
      "ironhull (-> SDK command)"};
    const std::vector<double> designed_ms = {1.0, 2.0, 0.0, periods_ms[2], 0.0, periods_ms[3]};
    control_road::print_hop_shares(44, kHopNames, designed_ms, at_ms);
    {
      std::lock_guard<std::mutex> lock(transport_mutex);
      std::printf(
        "%-44s %10.2f %10.2f\n", "transport (writer -> a reader here)",
        percentile(transport_ms, 0.50), percentile(transport_ms, 0.99));
    }
    for (const auto & [exec, pid] : pids) {
      const double share = 100.0 * (cpu_seconds(pid) - cpu_before[exec]) / wall;
      std::printf("%-44s %10.1f\n", ("cpu % of one core: " + exec).c_str(), share);
    }
    status = latencies_ms.empty() ? 1 : 0;
  } catch (const std::exception & e) {
    std::fprintf(stderr, "teleop_benchmark failed: %s\n", e.what());
  }
  executor.cancel();
  spinner.join();
  pumping = false;
  pump.join();
  launch.signal(SIGINT);
  if (launch.wait_exit(40s) == -1) { launch.stop(); }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return status;
}

}  // namespace

int main(int argc, char ** argv)
{
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if (i + 1 < argc && a == "--robot") {
      o.robot = argv[++i];
    } else if (i + 1 < argc && a == "--samples") {
      o.samples = std::atoi(argv[++i]);
    } else if (i + 1 < argc && a == "--seconds") {
      o.seconds = std::atof(argv[++i]);
    } else if (i + 1 < argc && a == "--net") {
      o.net = std::atoi(argv[++i]);
    } else {
      usage(stderr);
      return 2;
    }
  }
  if (
    !(o.seconds >= 0.0) || o.samples < 1 || o.net < 1 || o.net > 254 ||
    (o.robot != "zun" && o.robot != "pelk_v2")) {
    usage(stderr);
    return 2;
  }
  rclcpp::init(0, nullptr);
  const int status = run(o);
  rclcpp::shutdown();
  return status;
}
