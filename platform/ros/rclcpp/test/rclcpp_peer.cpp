// The other process of the cross-process tests: one role per run, chosen by
// the first argument; prints what it sees on stdout, one line per event.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "rclcpp/rclcpp.hpp"
#include "rosgraph_msgs/msg/clock.hpp"
#include "std_msgs/msg/string.hpp"
#include "std_srvs/srv/set_bool.hpp"

using namespace std::chrono_literals;

namespace
{

rclcpp::QoS qos_from(const std::string & spec)
{
  // "reliable|best_effort" + optional ",transient_local" + ",depth=N" + ",lifespan_ms=N"
  rclcpp::QoS qos(rclcpp::KeepLast(10));
  size_t i = 0;
  while (i <= spec.size()) {
    const size_t j = spec.find(',', i);
    const std::string t = spec.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (t == "best_effort") { qos.best_effort(); }
    if (t == "reliable") { qos.reliable(); }
    if (t == "transient_local") { qos.transient_local(); }
    if (t.rfind("depth=", 0) == 0) { qos.keep_last(std::stoul(t.substr(6))); }
    if (t.rfind("lifespan_ms=", 0) == 0) {
      qos.lifespan(rclcpp::Duration(std::chrono::milliseconds(std::stol(t.substr(12)))));
    }
    if (j == std::string::npos) { break; }
    i = j + 1;
  }
  return qos;
}

void say(const std::string & line)
{
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// talker <topic> <qos> <count> <period_ms> <linger_ms> [alternating]: waits
// for a subscriber unless the QoS is transient local, publishes "msg <i>"
// (alternating: 200 '}' and then "abcdefghij", turn about), lingers, exits.
int talker(int argc, char ** argv)
{
  if (argc < 7) { return 2; }
  auto node = std::make_shared<rclcpp::Node>("peer_talker");
  const auto qos = qos_from(argv[3]);
  auto pub = node->create_publisher<std_msgs::msg::String>(argv[2], qos);
  const int count = std::atoi(argv[4]);
  const auto period = std::chrono::milliseconds(std::atoi(argv[5]));
  const bool alternating = argc > 7 && std::string(argv[7]) == "alternating";
  if (qos.durability() != rclcpp::DurabilityPolicy::TransientLocal) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (pub->get_subscription_count() == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    // Discovery is not symmetric: give the reader time to learn of this writer too.
    std::this_thread::sleep_for(300ms);
  }
  for (int i = 0; i < count && rclcpp::ok(); i++) {
    std_msgs::msg::String m;
    m.data = "msg " + std::to_string(i);
    if (alternating) { m.data = i % 2 == 0 ? std::string(200, '}') : "abcdefghij"; }
    pub->publish(m);
    std::this_thread::sleep_for(period);
  }
  say("published");
  rclcpp::sleep_for(std::chrono::milliseconds(std::atoi(argv[6])));
  return 0;
}

// listener <topic> <qos> <count> <timeout_ms>: prints "got <data>" per message.
int listener(int argc, char ** argv)
{
  if (argc < 6) { return 2; }
  auto node = std::make_shared<rclcpp::Node>("peer_listener");
  const int count = std::atoi(argv[4]);
  int got = 0;
  auto sub = node->create_subscription<std_msgs::msg::String>(
    argv[2], qos_from(argv[3]), [&](const std_msgs::msg::String & m) {
      say("got " + m.data);
      if (++got >= count) { rclcpp::shutdown(); }
    });
  say("ready");
  auto timeout = node->create_wall_timer(
    std::chrono::milliseconds(std::atoi(argv[5])), [] { rclcpp::shutdown(); });
  // "matched" once this reader knows a writer, so a test can publish safely.
  rclcpp::TimerBase::SharedPtr matched;
  matched = node->create_wall_timer(10ms, [&] {
    if (sub->get_publisher_count() > 0) {
      say("matched");
      matched->cancel();
    }
  });
  rclcpp::spin(node);
  return got >= count ? 0 : 1;
}

// server <service> <mode>: SetBool server answering "echo:<data>"; mode
// "deferred" answers from another thread 200 ms later.
int server(int argc, char ** argv)
{
  if (argc < 4) { return 2; }
  auto node = std::make_shared<rclcpp::Node>("peer_server");
  const bool deferred = std::string(argv[3]) == "deferred";
  rclcpp::Service<std_srvs::srv::SetBool>::SharedPtr service;
  std::vector<std::thread> answers;
  std::mutex answers_mutex;
  if (deferred) {
    service = node->create_service<std_srvs::srv::SetBool>(
      argv[2], [&](
                 std::shared_ptr<rmw_request_id_t> header,
                 std::shared_ptr<std_srvs::srv::SetBool::Request> request) {
        std::lock_guard<std::mutex> lock(answers_mutex);
        answers.emplace_back([&service, header, request] {
          std::this_thread::sleep_for(200ms);
          std_srvs::srv::SetBool::Response response;
          response.success = request->data;
          response.message = "deferred:" + std::to_string(header->sequence_number);
          service->send_response(*header, response);
        });
      });
  } else {
    service = node->create_service<std_srvs::srv::SetBool>(
      argv[2], [](
                 const std::shared_ptr<std_srvs::srv::SetBool::Request> request,
                 std::shared_ptr<std_srvs::srv::SetBool::Response> response) {
        response->success = request->data;
        response->message = request->data ? "echo:true" : "echo:false";
      });
  }
  say("ready");
  rclcpp::spin(node);
  for (auto & t : answers) { t.join(); }
  return 0;
}

// spin: spins until a signal ends it; prints "ready" first and "stopped" after.
int spin_role()
{
  auto node = std::make_shared<rclcpp::Node>("peer_spinner");
  auto timer = node->create_wall_timer(50ms, [] {});
  say("ready");
  rclcpp::spin(node);
  say("stopped");
  rclcpp::shutdown();
  return 0;
}

// params: declares a fixed set and prints "name=value" lines.
int params()
{
  auto node = std::make_shared<rclcpp::Node>("peer_params");
  say("count=" + std::to_string(node->declare_parameter("count", 1)));
  say("ratio=" + std::to_string(node->declare_parameter("ratio", 0.5)));
  say("label=" + node->declare_parameter("label", std::string("none")));
  say("name=" + std::string(node->get_fully_qualified_name()));
  return 0;
}

volatile std::sig_atomic_t g_next_value = 0;

// clock <sec>...: publishes each value on "/clock" every 10 ms until SIGUSR1
// says to go on (at most 20 s per value); prints "sent <sec>" after each.
int clock_role(int argc, char ** argv)
{
  std::signal(SIGUSR1, [](int) { g_next_value = 1; });
  auto node = std::make_shared<rclcpp::Node>("peer_clock");
  auto pub = node->create_publisher<rosgraph_msgs::msg::Clock>("/clock", rclcpp::ClockQoS());
  for (int i = 2; i < argc && rclcpp::ok(); i++) {
    rosgraph_msgs::msg::Clock c;
    c.clock.sec = std::atoi(argv[i]);
    g_next_value = 0;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!g_next_value && rclcpp::ok() && std::chrono::steady_clock::now() < end) {
      pub->publish(c);
      std::this_thread::sleep_for(10ms);
    }
    if (!g_next_value) { return 1; }
    say("sent " + std::string(argv[i]));
  }
  return 0;
}

}  // namespace

int main(int argc, char ** argv)
{
  rclcpp::init(argc, argv);
  const auto args = rclcpp::remove_ros_arguments(argc, argv);
  std::vector<char *> plain;
  for (const auto & a : args) { plain.push_back(const_cast<char *>(a.c_str())); }
  const std::string role = plain.size() > 1 ? plain[1] : "";
  int rc = 2;
  try {
    if (role == "talker") {
      rc = talker(static_cast<int>(plain.size()), plain.data());
    } else if (role == "listener") {
      rc = listener(static_cast<int>(plain.size()), plain.data());
    } else if (role == "server") {
      rc = server(static_cast<int>(plain.size()), plain.data());
    } else if (role == "spin") {
      rc = spin_role();
    } else if (role == "params") {
      rc = params();
    } else if (role == "clock") {
      rc = clock_role(static_cast<int>(plain.size()), plain.data());
    }
  } catch (const std::exception & e) {
    std::fprintf(stderr, "peer failed: %s\n", e.what());
    rc = 3;
  }
  rclcpp::shutdown();
  return rc;
}
