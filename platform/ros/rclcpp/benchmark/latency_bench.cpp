// Round-trip latency between two processes through this layer and through
// plain Cyclone DDS calls, for a small and a 64 KiB message, and the jitter
// of a 1 kHz wall timer. Prints figures; not a test.
//   rclcpp_latency_bench [iterations]
#include <dds/dds.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dds_string.h"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/string.hpp"

extern char ** environ;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{

const char * kLoopback =
  "<CycloneDDS><Domain Id=\"any\">"
  "<General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
  "<AllowMulticast>false</AllowMulticast></General>"
  "<Discovery><ParticipantIndex>auto</ParticipantIndex>"
  "<MaxAutoParticipantIndex>120</MaxAutoParticipantIndex>"
  "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery>"
  "</Domain></CycloneDDS>";

struct Stats
{
  double p50_us;
  double p99_us;
};

Stats stats_of(std::vector<double> v)
{
  if (v.empty()) { return {NAN, NAN}; }
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

dds_domainid_t domain_id()
{
  const char * env = std::getenv("ROS_DOMAIN_ID");
  return env ? static_cast<dds_domainid_t>(std::atoi(env)) : 0;
}

// ---- through the layer --------------------------------------------------------

int echo_layer()
{
  auto node = std::make_shared<rclcpp::Node>("bench_echo");
  auto pub = node->create_publisher<std_msgs::msg::String>("bench_pong", rclcpp::QoS(10));
  auto sub = node->create_subscription<std_msgs::msg::String>(
    "bench_ping", rclcpp::QoS(10), [&](const std_msgs::msg::String & m) { pub->publish(m); });
  rclcpp::spin(node);
  return 0;
}

std::vector<double> rtt_layer(size_t payload, int iterations)
{
  auto node = std::make_shared<rclcpp::Node>("bench_pinger");
  auto pub = node->create_publisher<std_msgs::msg::String>("bench_ping", rclcpp::QoS(10));
  std::atomic<int> pongs{0};
  auto sub = node->create_subscription<std_msgs::msg::String>(
    "bench_pong", rclcpp::QoS(10), [&](std_msgs::msg::String::ConstSharedPtr) { pongs++; });
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  const auto end = Clock::now() + 20s;
  while ((pub->get_subscription_count() == 0 || sub->get_publisher_count() == 0) &&
         Clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  std_msgs::msg::String m;
  m.data.assign(payload, 'x');
  std::vector<double> out;
  for (int i = 0; i < iterations + 50; i++) {
    const int want = pongs + 1;
    const auto t0 = Clock::now();
    pub->publish(m);
    // A ping sent before the echo saw our reader gets no pong: send again.
    while (pongs < want && Clock::now() - t0 < 1s) { exec.spin_once(100ms); }
    if (pongs < want) {
      i--;
      continue;
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (i >= 50) { out.push_back(us); }  // the first round trips warm up the path
  }
  return out;
}

// ---- plain Cyclone DDS ------------------------------------------------------------

struct Plain
{
  dds_entity_t participant, ping_writer, pong_writer, ping_reader, pong_reader;
  explicit Plain(bool echo)
  {
    dds_create_domain(domain_id(), kLoopback);
    participant = dds_create_participant(domain_id(), nullptr, nullptr);
    dds_qos_t * q = dds_create_qos();
    dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
    dds_qset_history(q, DDS_HISTORY_KEEP_LAST, 10);
    const dds_entity_t ping = dds_create_topic(
      participant, &std_msgs_msg_dds__String__desc, "rt/plain_ping", nullptr, nullptr);
    const dds_entity_t pong = dds_create_topic(
      participant, &std_msgs_msg_dds__String__desc, "rt/plain_pong", nullptr, nullptr);
    ping_writer = echo ? 0 : dds_create_writer(participant, ping, q, nullptr);
    pong_reader = echo ? 0 : dds_create_reader(participant, pong, q, nullptr);
    pong_writer = echo ? dds_create_writer(participant, pong, q, nullptr) : 0;
    ping_reader = echo ? dds_create_reader(participant, ping, q, nullptr) : 0;
    dds_delete_qos(q);
  }
  ~Plain() { dds_delete(participant); }

  // Waits for one sample on `reader` and returns it (loaned; caller returns it).
  static bool take_one(
    dds_entity_t waitset, dds_entity_t reader, void ** sample, dds_sample_info_t * info)
  {
    while (true) {
      sample[0] = nullptr;
      if (dds_take(reader, sample, info, 1, 1) > 0) {
        if (info->valid_data) { return true; }
        dds_return_loan(reader, sample, 1);
        continue;
      }
      if (dds_waitset_wait(waitset, nullptr, 0, DDS_SECS(1)) <= 0) { return false; }
    }
  }
};

int echo_plain()
{
  Plain p(true);
  const dds_entity_t ws = dds_create_waitset(p.participant);
  const dds_entity_t rc = dds_create_readcondition(p.ping_reader, DDS_ANY_STATE);
  dds_waitset_attach(ws, rc, 0);
  const auto end = Clock::now() + 60s;
  while (Clock::now() < end) {
    void * sample[1];
    dds_sample_info_t info;
    if (!Plain::take_one(ws, p.ping_reader, sample, &info)) { continue; }
    dds_write(p.pong_writer, sample[0]);
    dds_return_loan(p.ping_reader, sample, 1);
  }
  return 0;
}

std::vector<double> rtt_plain(size_t payload, int iterations)
{
  Plain p(false);
  const dds_entity_t ws = dds_create_waitset(p.participant);
  const dds_entity_t rc = dds_create_readcondition(p.pong_reader, DDS_ANY_STATE);
  dds_waitset_attach(ws, rc, 0);
  const auto end = Clock::now() + 20s;
  dds_publication_matched_status_t pm{};
  dds_subscription_matched_status_t sm{};
  while (Clock::now() < end) {
    dds_get_publication_matched_status(p.ping_writer, &pm);
    dds_get_subscription_matched_status(p.pong_reader, &sm);
    if (pm.current_count > 0 && sm.current_count > 0) { break; }
    std::this_thread::sleep_for(10ms);
  }
  std::string data(payload, 'x');
  std_msgs_msg_dds__String_ m;
  m.data = &data[0];
  std::vector<double> out;
  for (int i = 0; i < iterations + 50; i++) {
    const auto t0 = Clock::now();
    dds_write(p.ping_writer, &m);
    void * sample[1];
    dds_sample_info_t info;
    if (!Plain::take_one(ws, p.pong_reader, sample, &info)) {
      i--;
      continue;
    }
    dds_return_loan(p.pong_reader, sample, 1);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (i >= 50) { out.push_back(us); }
  }
  return out;
}

// ---- timers ---------------------------------------------------------------------

Stats timer_jitter(int ticks, int & skipped)
{
  auto node = std::make_shared<rclcpp::Node>("bench_timer");
  std::vector<int64_t> stamps;
  stamps.reserve(ticks);
  rclcpp::executors::SingleThreadedExecutor exec;
  auto timer = node->create_wall_timer(1ms, [&] {
    stamps.push_back(Clock::now().time_since_epoch().count());
    if (static_cast<int>(stamps.size()) >= ticks) { exec.cancel(); }
  });
  exec.add_node(node);
  exec.spin();
  // Deviation of each interval from 1 ms; an interval of about k periods
  // means the timer skipped k - 1 periods it missed entirely.
  std::vector<double> late;
  skipped = 0;
  for (size_t i = 1; i < stamps.size(); i++) {
    const int64_t dt = stamps[i] - stamps[i - 1];
    const int64_t k = std::max<int64_t>(1, (dt + 500000) / 1000000);
    skipped += static_cast<int>(k - 1);
    late.push_back(std::abs(static_cast<double>(dt - k * 1000000)) / 1e3);
  }
  return stats_of(late);
}

// The same figures for a bare sleep_until loop: what the machine allows.
Stats sleep_jitter(int ticks, int & skipped)
{
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  std::vector<int64_t> stamps;
  auto next = Clock::now();
  for (int i = 0; i < ticks; i++) {
    next += 1ms;
    std::this_thread::sleep_until(next);
    stamps.push_back(Clock::now().time_since_epoch().count());
  }
  std::vector<double> late;
  skipped = 0;
  for (size_t i = 1; i < stamps.size(); i++) {
    const int64_t dt = stamps[i] - stamps[i - 1];
    const int64_t k = std::max<int64_t>(1, (dt + 500000) / 1000000);
    skipped += static_cast<int>(k - 1);
    late.push_back(std::abs(static_cast<double>(dt - k * 1000000)) / 1e3);
  }
  return stats_of(late);
}

pid_t spawn_self(const char * self, const char * role)
{
  pid_t pid = -1;
  char * args[] = {const_cast<char *>(self), const_cast<char *>(role), nullptr};
  posix_spawn(&pid, self, nullptr, nullptr, args, environ);
  return pid;
}

void stop(pid_t pid)
{
  if (pid <= 0) { return; }
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char ** argv)
{
  const std::string role = argc > 1 ? argv[1] : "";
  if (role == "echo-layer") {
    rclcpp::init(argc, argv);
    const int rc = echo_layer();
    rclcpp::shutdown();
    return rc;
  }
  if (role == "echo-plain") { return echo_plain(); }
  const char * usage =
    "usage: rclcpp_latency_bench [iterations (2000, at least 100)]\n"
    "Round trips of 16 B and 64 KiB messages between two processes through rclcpp and\n"
    "through plain Cyclone DDS calls, then 1 kHz wall-timer jitter against a bare\n"
    "sleep_until loop. BENCH_ONLY=layer|plain runs one side, BENCH_LARGE_ONLY=1 the 64 KiB case.\n";
  if (role == "--help" || role == "-h") {
    std::printf("%s", usage);
    return 0;
  }
  char * end = nullptr;
  const long asked = argc > 1 ? std::strtol(argv[1], &end, 10) : 2000;
  if (argc > 2 || (argc > 1 && (end == argv[1] || *end != '\0' || asked < 1))) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int iterations = static_cast<int>(std::min(100000000L, std::max(100L, asked)));
  rclcpp::init(argc, argv);
  std::printf("round trip between two processes, %d iterations (microseconds)\n", iterations);
  std::printf(
    "%-10s %12s %12s %12s %12s %8s %8s\n", "payload", "layer p50", "layer p99", "plain p50",
    "plain p99", "p50 x", "p99 x");
  for (size_t payload : {size_t{16}, size_t{65536}}) {
    if (std::getenv("BENCH_LARGE_ONLY") && payload < 1024) { continue; }
    const int n = payload > 1024 ? iterations / 4 : iterations;
    // BENCH_ONLY=layer or plain runs one side (for profiling).
    const char * only = std::getenv("BENCH_ONLY");
    Stats layer{NAN, NAN}, plain{NAN, NAN};
    if (!only || std::string(only) == "layer") {
      const pid_t layer_echo = spawn_self(argv[0], "echo-layer");
      layer = stats_of(rtt_layer(payload, n));
      stop(layer_echo);
    }
    if (!only || std::string(only) == "plain") {
      const pid_t plain_echo = spawn_self(argv[0], "echo-plain");
      plain = stats_of(rtt_plain(payload, n));
      stop(plain_echo);
    }
    std::printf(
      "%-10zu %12.1f %12.1f %12.1f %12.1f %8.2f %8.2f\n", payload, layer.p50_us, layer.p99_us,
      plain.p50_us, plain.p99_us, layer.p50_us / plain.p50_us, layer.p99_us / plain.p99_us);
  }
  int skipped = 0;
  const Stats jitter = timer_jitter(5000, skipped);
  std::printf(
    "1 kHz wall timer, 5000 calls: interval jitter p50 %.1f us, p99 %.1f us, %d periods skipped\n",
    jitter.p50_us, jitter.p99_us, skipped);
  const Stats bare = sleep_jitter(5000, skipped);
  std::printf(
    "bare sleep_until loop, 5000 periods: interval jitter p50 %.1f us, p99 %.1f us, %d periods "
    "skipped\n",
    bare.p50_us, bare.p99_us, skipped);
  rclcpp::shutdown();
  return 0;
}
