// Where a node's timers join their callback group.
#pragma once

#include <memory>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/timer.hpp"

namespace rclcpp::node_interfaces
{

class NodeTimersInterface
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(NodeTimersInterface)

  explicit NodeTimersInterface(NodeBaseInterface * node_base) : node_base_(node_base) {}

  // A null group means the node's default group.
  void add_timer(TimerBase::SharedPtr timer, CallbackGroup::SharedPtr callback_group);

private:
  NodeBaseInterface * node_base_;
};

}  // namespace rclcpp::node_interfaces
