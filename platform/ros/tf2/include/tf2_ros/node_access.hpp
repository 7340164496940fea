// The node behind whatever the transform classes are handed: a node, a
// pointer to one or a shared pointer, as rclcpp's create functions accept.
#pragma once

#include <memory>

#include "rclcpp/node.hpp"

namespace tf2_ros
{
namespace detail
{

inline rclcpp::Node & as_node(rclcpp::Node & node)
{
  return node;
}
inline rclcpp::Node & as_node(rclcpp::Node * node)
{
  return *node;
}
template <class NodeT>
rclcpp::Node & as_node(const std::shared_ptr<NodeT> & node)
{
  return *node;
}

}  // namespace detail
}  // namespace tf2_ros
