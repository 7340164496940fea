// ROS name rules: validation, expansion and remapping of node, namespace,
// topic and service names.
#pragma once

#include <string>
#include <vector>

#include "arguments.hpp"

namespace rclcpp::detail
{

// Throw the matching rclcpp::exceptions::Invalid*Error.
void validate_node_name(const std::string & name);
void validate_namespace(const std::string & ns);
void validate_full_topic_name(const std::string & name, bool is_service);

// "" -> "/", "ns" -> "/ns"; trailing '/' removed.
std::string normalize_namespace(const std::string & ns);

// "~/x", "x", "/x" and "{node}" forms, to a full name.
std::string expand_topic_name(
  const std::string & name, const std::string & node_name, const std::string & ns, bool is_service);

// First matching rule wins; `rule_sets` are searched in order.
std::string remap_name(
  const std::string & full_name, const std::string & node_name, const std::string & ns,
  const std::vector<const RosArguments *> & rule_sets, bool is_service);

}  // namespace rclcpp::detail
