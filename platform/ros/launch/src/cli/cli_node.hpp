// The hidden node through which a tool sees and uses the ROS graph.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "rclcpp/rclcpp.hpp"

namespace ros2cli
{

// Initialises the client layer (Ctrl-C ends rclcpp::ok()) and makes a node
// whose name starts with "_", so that `ros2 node list` leaves it out.
std::shared_ptr<rclcpp::Node> make_cli_node();

// Lets discovery run for `spin_time` so that graph queries see the peers.
void wait_for_discovery(
  const std::shared_ptr<rclcpp::Node> & node, std::chrono::duration<double> spin_time);

// Full name of a topic or service name as given on the command line.
std::string resolve(
  const std::shared_ptr<rclcpp::Node> & node, const std::string & name, bool is_service);

}  // namespace ros2cli
