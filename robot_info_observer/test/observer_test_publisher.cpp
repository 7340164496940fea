// Publishes the robot-info and robot-profile topics the way the robot node
// does (RobotInfo every period, the profile latched), in the arrangements the
// observer tests need:
//   pair         one node "robot_node" in /robot publishes both
//   two_nodes    two nodes publish one topic each
//   wrong_type   the info topic carries std_msgs/String
//   flood        like pair, RobotInfo every 5 ms
//   big          like pair, the latched profile 65536 bytes, after 1.5 s 65537
// Topics: /robot/info/robot_info and /robot/info/robot_profile. Runs until
// SIGINT/SIGTERM or 30 s.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "program_parameters/parameter_table.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_msgs/msg/string.hpp"
#include "tobrin_msgs/msg/robot_info.hpp"

using namespace std::chrono_literals;

constexpr char kUsage[] =
  "Usage: observer_test_publisher [pair|two_nodes|wrong_type|flood|big] [--ros-args ...]\n"
  "\n"
  "Publishes /robot/info/robot_info (every 100 ms) and the latched\n"
  "/robot/info/robot_profile as the robot node does, for the observer tests; runs\n"
  "until SIGINT or SIGTERM, at most 30 s.\n"
  "\n"
  "Modes:\n"
  "  pair        one node \"robot_node\" in /robot publishes both (the default)\n"
  "  two_nodes   two nodes publish one topic each\n"
  "  wrong_type  the info topic carries std_msgs/String\n"
  "  flood       like pair, RobotInfo every 5 ms\n"
  "  big         like pair, the latched profile 65536 bytes, after 1.5 s 65537\n"
  "\n"
  "Parameters: none\n";

int main(int argc, char ** argv)
{
  if (program_parameters::help_requested(argc, argv)) {
    std::cout << kUsage;
    return 0;
  }
  const std::string mode = argc > 1 ? argv[1] : "pair";
  rclcpp::init(argc, argv);
  const auto latched = rclcpp::QoS(1).reliable().transient_local();
  auto node = std::make_shared<rclcpp::Node>("robot_node", "/robot");
  auto profile_node =
    mode == "two_nodes" ? std::make_shared<rclcpp::Node>("profile_node", "/robot") : node;

  rclcpp::Publisher<tobrin_msgs::msg::RobotInfo>::SharedPtr info;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr wrong_info;
  if (mode == "wrong_type") {
    wrong_info = node->create_publisher<std_msgs::msg::String>("info/robot_info", latched);
  } else {
    info = node->create_publisher<tobrin_msgs::msg::RobotInfo>("info/robot_info", latched);
  }
  auto profile =
    profile_node->create_publisher<std_msgs::msg::String>("info/robot_profile", latched);

  std_msgs::msg::String first;
  first.data = mode == "big" ? std::string(65536, 'p') : std::string("profile-1");
  profile->publish(first);

  int count = 0;
  auto publish_info = [&] {
    ++count;
    if (info) {
      tobrin_msgs::msg::RobotInfo message;
      message.robot_type = "zun";
      message.controller_version = count;
      message.controller_version_text = "v" + std::to_string(count);
      info->publish(message);
    } else {
      std_msgs::msg::String message;
      message.data = "not robot info";
      wrong_info->publish(message);
    }
  };
  auto timer = node->create_wall_timer(mode == "flood" ? 5ms : 100ms, publish_info);
  rclcpp::TimerBase::SharedPtr oversize;
  if (mode == "big") {
    oversize = node->create_wall_timer(1500ms, [&] {
      std_msgs::msg::String message;
      message.data = std::string(65537, 'q');
      profile->publish(message);
      oversize->cancel();
    });
  }
  auto deadline = node->create_wall_timer(30s, [] { rclcpp::shutdown(); });

  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  if (profile_node != node) { executor.add_node(profile_node); }
  executor.spin();
  rclcpp::shutdown();
  return 0;
}
