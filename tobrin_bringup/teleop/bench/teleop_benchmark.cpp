// teleop_benchmark: headset datagram to SDK command latency through the
// whole teleoperation road (headlink, armsteer, turnout, tarnwell, railyard,
// ironhull on the simulated controller), and each program's CPU share at the
// default rates, as one table.
//
// It starts the shipped system with `ros2 launch tobrin_bringup
// teleop.launch.yaml headset:=none` on a private loopback network, readies
// the robot, and plays the headset itself (TCP session and hand datagrams at
// 500 Hz): the left hand grips at the end effector, then steps 3 mm forward
// and back every 500 ms. A step's latency runs from the datagram that
// carries it to the first left-arm position command the simulated SDK
// records that differs from the held one (the SDK call log, each call
// stamped with the system clock).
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
#include <std_srvs/srv/trigger.hpp>
#include <tobrin_msgs/srv/int.hpp>

#include "sdk_commands.hpp"
#include "tobrin_test/child_process.hpp"
#include "tobrin_test/process_cpu.hpp"

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options
{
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
    "Usage: teleop_benchmark [--samples N | --seconds S] [--net N]\n"
    "Starts the teleoperation system (dual-arm robot, simulated controller) on the\n"
    "loopback network 127.0.N.0/24 (default 201), plays the headset for N hand steps\n"
    "(default 300, one every 250 ms) or for S seconds of them, and prints headset\n"
    "datagram to SDK command latency (p50, p99, max) and each program's CPU share.\n"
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

// First left-arm command stamped at or after `sent_ns` (system clock) that
// differs from the left-arm command before it by more than `threshold`
// degrees; its stamp, or 0.
long long first_change(
  const std::vector<control_road::SdkCommand> & all, long long sent_ns, double threshold)
{
  const std::vector<double> * before = nullptr;
  for (const auto & c : all) {
    if (c.object != 0) { continue; }
    if (before && c.stamp_ns >= sent_ns) {
      double d = 0.0;
      for (std::size_t j = 0; j < c.values.size() && j < before->size(); ++j) {
        d = std::max(d, std::fabs(c.values[j] - (*before)[j]));
      }
      if (d > threshold) { return c.stamp_ns; }
    }
    before = &c.values;
  }
  return 0;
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

template <class Srv>
bool call(
  const rclcpp::Node::SharedPtr & node, const std::string & name,
  std::shared_ptr<typename Srv::Request> request)
{
  auto client = node->create_client<Srv>(name);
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

double percentile(std::vector<double> v, double p)
{
  if (v.empty()) { return NAN; }
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

int run(const Options & o)
{
  char pattern[] = "/tmp/teleop_bench_XXXXXX";
  if (!::mkdtemp(pattern)) { throw std::runtime_error("mkdtemp failed"); }
  const std::string dir = pattern;
  const std::string log_path = dir + "/sdk_calls.log";
  std::ofstream(dir + "/sim.conf") << read_text(prefix() + "/share/tobrin_bringup/config/zun_sim.conf")
                                   << "\ncall_log_file = " << log_path << "\ncall_log_stamps = 1\n";
  const std::string robot_ip = "127.0." + std::to_string(o.net) + ".1";
  const std::string headset_ip = "127.0." + std::to_string(o.net) + ".2";
  ::setenv("ROS_LOG_DIR", (dir + "/log").c_str(), 1);
  tobrin_test::ChildProcess launch(
    {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", prefix() + "/bin/ros2", "launch",
     "tobrin_bringup", "teleop.launch.yaml", "robot:=zun", "headset:=none", "robot_ip:=127.0.0.1",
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
  std::mutex eef_mutex;
  std::optional<geometry_msgs::msg::Pose> eef;
  auto eef_sub = node->create_subscription<geometry_msgs::msg::PoseStamped>(
    "info/eef_left", rclcpp::QoS(1).best_effort(), [&](const geometry_msgs::msg::PoseStamped & m) {
      std::lock_guard<std::mutex> lock(eef_mutex);
      eef = m.pose;
    });
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  std::thread spinner([&] { executor.spin(); });
  int status = 1;
  try {
    auto trigger = std::make_shared<std_srvs::srv::Trigger::Request>();
    auto mode = std::make_shared<tobrin_msgs::srv::Int::Request>();
    mode->data = 1;
    auto select = std::make_shared<tobrin_msgs::srv::Int::Request>();
    select->data = 0;
    if (
      !call<std_srvs::srv::Trigger>(node, "control/set_ready", trigger) ||
      !call<tobrin_msgs::srv::Int>(node, "control/set_mode", mode) ||
      !call<tobrin_msgs::srv::Int>(node, "control/joint_cmd_mux/select", select)) {
      throw std::runtime_error("the robot did not get ready");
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
    // headlink scales the dual-arm robot's hands by 1.1; the shipped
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
      ::sendto(udp, text, std::strlen(text), 0, reinterpret_cast<const sockaddr *>(&left), sizeof left);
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

    std::map<std::string, double> cpu_before;
    const auto pids = program_pids(launch_output());
    for (const auto & [exec, pid] : pids) { cpu_before[exec] = cpu_seconds(pid); }
    const auto measured_from = Clock::now();
    std::vector<double> latencies_ms;
    int missed = 0;
    double dx = 0.0;
    const auto more = [&] {
      if (o.seconds > 0.0) {
        return Clock::now() - measured_from < std::chrono::duration<double>(o.seconds);
      }
      return static_cast<int>(latencies_ms.size()) + missed < o.samples;
    };
    while (more()) {
      dx = dx == 0.0 ? 0.003 : 0.0;
      const long long sent = stream(dx, true, kStepPeriod);
      sdk.update();
      if (const long long changed = first_change(sdk.all(), sent, 0.01)) {
        latencies_ms.push_back(static_cast<double>(changed - sent) / 1e6);
      } else {
        ++missed;
      }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - measured_from).count();
    ::close(udp);
    ::close(tcp);

    std::printf("teleop road latency (headset datagram -> SDK position command), dual-arm robot\n");
    std::printf("%-44s %10s\n", "measure", "value");
    std::printf("%-44s %10zu\n", "steps measured", latencies_ms.size());
    std::printf("%-44s %10d\n", "steps without a command change", missed);
    std::printf("%-44s %10.2f\n", "latency p50 (ms)", percentile(latencies_ms, 0.50));
    std::printf("%-44s %10.2f\n", "latency p99 (ms)", percentile(latencies_ms, 0.99));
    std::printf("%-44s %10.2f\n", "latency max (ms)", percentile(latencies_ms, 1.0));
    std::printf("%-44s %10s\n", "goal p99 (ms)", "< 12");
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
    if (i + 1 < argc && a == "--samples") {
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
  if (!(o.seconds >= 0.0) || o.samples < 1 || o.net < 1 || o.net > 254) {
    usage(stderr);
    return 2;
  }
  rclcpp::init(0, nullptr);
  const int status = run(o);
  rclcpp::shutdown();
  return status;
}
