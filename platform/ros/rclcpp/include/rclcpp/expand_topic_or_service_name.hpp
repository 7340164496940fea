// Expansion of a topic or service name for a node, as rclcpp's.
#pragma once

#include <string>

namespace rclcpp
{

// "~/x", "x", "/x" and "{node}"/"{ns}" forms to a full name, without
// remapping. Throws exceptions::InvalidNodeNameError,
// InvalidNamespaceError (the namespace must be absolute), and
// InvalidTopicNameError or InvalidServiceNameError for the name.
std::string expand_topic_or_service_name(
  const std::string & name, const std::string & node_name, const std::string & namespace_,
  bool is_service = false);

}  // namespace rclcpp
