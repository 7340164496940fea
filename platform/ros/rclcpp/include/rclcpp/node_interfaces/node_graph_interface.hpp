// What a node can ask about the ROS graph.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/topic_endpoint_info.hpp"

namespace rclcpp::node_interfaces
{

class NodeGraphInterface
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(NodeGraphInterface)

  explicit NodeGraphInterface(NodeBaseInterface * node_base) : node_base_(node_base) {}

  std::map<std::string, std::vector<std::string>> get_topic_names_and_types() const;
  std::map<std::string, std::vector<std::string>> get_service_names_and_types() const;
  std::vector<std::string> get_node_names() const;
  std::vector<std::pair<std::string, std::string>> get_node_names_and_namespaces() const;
  // The topics one node publishes or subscribes to and the services it serves or
  // calls, by name; std::runtime_error when the graph has no such node.
  std::map<std::string, std::vector<std::string>> get_publisher_names_and_types_by_node(
    const std::string & node_name, const std::string & namespace_) const;
  std::map<std::string, std::vector<std::string>> get_subscriber_names_and_types_by_node(
    const std::string & node_name, const std::string & namespace_) const;
  std::map<std::string, std::vector<std::string>> get_service_names_and_types_by_node(
    const std::string & node_name, const std::string & namespace_) const;
  std::map<std::string, std::vector<std::string>> get_client_names_and_types_by_node(
    const std::string & node_name, const std::string & namespace_) const;
  size_t count_publishers(const std::string & topic_name) const;
  size_t count_subscribers(const std::string & topic_name) const;
  std::vector<TopicEndpointInfo> get_publishers_info_by_topic(
    const std::string & topic_name, bool no_mangle = false) const;
  std::vector<TopicEndpointInfo> get_subscriptions_info_by_topic(
    const std::string & topic_name, bool no_mangle = false) const;

  // Whether a server of the (resolved) service is in the graph.
  bool service_is_available(const std::string & resolved_service_name) const;

  // Blocks until the graph changes or the timeout passes.
  void wait_for_graph_change(std::chrono::nanoseconds timeout) const;

private:
  // Names and types of the node's endpoints on DDS topics named `prefix` + name +
  // `suffix`, of the readers or the writers.
  std::map<std::string, std::vector<std::string>> names_and_types_by_node(
    const std::string & node_name, const std::string & namespace_, const std::string & prefix,
    const std::string & suffix, bool writers) const;
  std::vector<TopicEndpointInfo> endpoints_of(
    const std::string & topic_name, bool no_mangle, bool writers) const;

  NodeBaseInterface * node_base_;
};

}  // namespace rclcpp::node_interfaces
