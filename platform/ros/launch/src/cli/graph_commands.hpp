// Graph listings shared by the node, topic and service subcommands.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "rclcpp/rclcpp.hpp"

namespace ros2cli
{

int topic_list(const std::vector<std::string> & args);
int service_list(const std::vector<std::string> & args);
int topic_info(const std::vector<std::string> & args);
int names_type(const std::vector<std::string> & args, bool is_service);

// Types the graph gives `resolved` (a topic or a service), waiting up to
// `wait` for it to appear; empty when it does not.
std::vector<std::string> graph_types_of(
  const std::shared_ptr<rclcpp::Node> & node, const std::string & resolved, bool is_service,
  std::chrono::duration<double> wait);

}  // namespace ros2cli
