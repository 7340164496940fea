// counter_publisher <topic> <type> <rate_hz> <count> [options]: publishes
// messages numbered 0 .. count-1 at a fixed rate, so that a reader of the
// recording can tell exactly which ones are missing.
//   type: "string" (std_msgs/String; data = the number, then spaces to
//         --bytes) or "ik_request" (tobrin_msgs/IKRequest; header.frame_id =
//         the number, left hand x = the number / 1000).
//   --bytes N            payload size of a string message (default 16)
//   --best-effort        best effort instead of reliable
//   --depth N            history depth (default 100)
//   --latched            reliable, transient local, depth 1: one message, at once
//   --wait-subscribers N publish only once N subscriptions have matched
//   --linger-ms N        keep running this long after the last message (default 1000)
// Prints "matched" when it starts publishing and "published <count>" at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/string.hpp"
#include "tobrin_msgs/msg/ik_request.hpp"

namespace
{

void say(const std::string & line)
{
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

struct Options
{
  std::string topic;
  std::string type;
  double rate_hz = 0.0;
  long count = 0;
  size_t bytes = 16;
  bool best_effort = false;
  size_t depth = 100;
  bool latched = false;
  size_t wait_subscribers = 1;
  long linger_ms = 1000;
};

bool parse(const std::vector<std::string> & args, Options & o)
{
  if (args.size() < 5) { return false; }
  o.topic = args[1];
  o.type = args[2];
  o.rate_hz = std::atof(args[3].c_str());
  o.count = std::atol(args[4].c_str());
  for (size_t i = 5; i < args.size(); ++i) {
    const std::string & a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--best-effort") {
      o.best_effort = true;
    } else if (a == "--latched") {
      o.latched = true;
    } else if (a == "--bytes" && has_value) {
      o.bytes = std::strtoul(args[++i].c_str(), nullptr, 10);
    } else if (a == "--depth" && has_value) {
      o.depth = std::strtoul(args[++i].c_str(), nullptr, 10);
    } else if (a == "--wait-subscribers" && has_value) {
      o.wait_subscribers = std::strtoul(args[++i].c_str(), nullptr, 10);
    } else if (a == "--linger-ms" && has_value) {
      o.linger_ms = std::atol(args[++i].c_str());
    } else {
      return false;
    }
  }
  return (o.type == "string" || o.type == "ik_request") && o.rate_hz > 0.0 && o.count >= 0;
}

template <typename MessageT, typename MakeT>
int run(const rclcpp::Node::SharedPtr & node, const Options & o, MakeT make)
{
  rclcpp::QoS qos(rclcpp::KeepLast(o.latched ? 1 : o.depth));
  if (o.latched) {
    qos.reliable().transient_local();
  } else if (o.best_effort) {
    qos.best_effort();
  } else {
    qos.reliable();
  }
  auto publisher = node->create_publisher<MessageT>(o.topic, qos);
  if (!o.latched) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rclcpp::ok() && publisher->get_subscription_count() < o.wait_subscribers) {
      if (std::chrono::steady_clock::now() > give_up) {
        say("no subscriber");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Matching is not symmetric: give the readers time to learn of us too.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  say("matched");
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
    std::chrono::duration<double>(1.0 / o.rate_hz));
  auto next = std::chrono::steady_clock::now();
  for (long i = 0; i < o.count && rclcpp::ok(); ++i) {
    publisher->publish(make(i));
    next += period;
    std::this_thread::sleep_until(next);  // a fixed schedule: no drift under load
  }
  say("published " + std::to_string(o.count));
  std::this_thread::sleep_for(std::chrono::milliseconds(o.linger_ms));
  return 0;
}

}  // namespace

int main(int argc, char ** argv)
{
  rclcpp::init(argc, argv);
  const auto args = rclcpp::remove_ros_arguments(argc, argv);
  Options o;
  if (!parse(args, o)) {
    std::fprintf(stderr, "usage: counter_publisher <topic> string|ik_request <rate_hz> <count> "
                         "[--bytes N] [--best-effort] [--depth N] [--latched] "
                         "[--wait-subscribers N] [--linger-ms N]\n");
    rclcpp::shutdown();
    return 2;
  }
  auto node = std::make_shared<rclcpp::Node>("counter_publisher");
  int code = 0;
  if (o.type == "string") {
    code = run<std_msgs::msg::String>(node, o, [&](long i) {
      std_msgs::msg::String m;
      m.data = std::to_string(i);
      if (m.data.size() < o.bytes) { m.data.resize(o.bytes, ' '); }
      return m;
    });
  } else {
    code = run<tobrin_msgs::msg::IKRequest>(node, o, [&](long i) {
      tobrin_msgs::msg::IKRequest m;
      m.header.stamp = node->now();
      m.header.frame_id = std::to_string(i);
      m.left_hand_pose.position.x = static_cast<double>(i) / 1000.0;
      m.left_hand_pose.orientation.w = 1.0;
      m.right_hand_pose.orientation.w = 1.0;
      m.available[0] = true;
      m.available[1] = true;
      return m;
    });
  }
  rclcpp::shutdown();
  return code;
}
