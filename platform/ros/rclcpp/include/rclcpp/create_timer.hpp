// Free functions that make timers from node interfaces.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_interfaces/node_timers_interface.hpp"
#include "rclcpp/timer.hpp"

namespace rclcpp
{

// Builds a wall timer in the node's context and registers it with the node's timers under the
// given group. The group is handed to add_timer as it is, null included.
template <typename DurationRepT, typename DurationT, typename CallbackT>
typename WallTimer<CallbackT>::SharedPtr create_wall_timer(
  std::chrono::duration<DurationRepT, DurationT> period, CallbackT callback,
  CallbackGroup::SharedPtr group, node_interfaces::NodeBaseInterface * node_base,
  node_interfaces::NodeTimersInterface * node_timers)
{
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(period);
  // Checked after the cast, which truncates toward zero: 0.25 s becomes 250,000,000 ns, while -0.4
  // ns becomes 0 and passes. Zero is accepted.
  if (ns < std::chrono::nanoseconds(0)) {
    throw std::invalid_argument("timer period cannot be negative");
  }
  auto timer =
    std::make_shared<WallTimer<CallbackT>>(ns, std::move(callback), node_base->get_context());
  node_timers->add_timer(timer, group);
  return timer;
}

template <typename DurationRepT, typename DurationT, typename CallbackT>
typename WallTimer<CallbackT>::SharedPtr create_wall_timer(
  std::chrono::duration<DurationRepT, DurationT> period, CallbackT callback,
  CallbackGroup::SharedPtr group, const node_interfaces::NodeBaseInterface::SharedPtr & node_base,
  const node_interfaces::NodeTimersInterface::SharedPtr & node_timers)
{
  // Lends raw pointers to the overload above; the caller's shared pointers keep both interfaces
  // alive during the call.
  return create_wall_timer(
    period, std::move(callback), std::move(group), node_base.get(), node_timers.get());
}

// A timer on `clock` (a ROS clock follows "/clock" under use_sim_time).
template <typename CallbackT>
typename GenericTimer<CallbackT>::SharedPtr create_timer(
  node_interfaces::NodeBaseInterface * node_base,
  node_interfaces::NodeTimersInterface * node_timers, Clock::SharedPtr clock, Duration period,
  CallbackT && callback, CallbackGroup::SharedPtr group = nullptr)
{
  // Throws before the timer exists, so a rejected period leaves nothing registered with the node.
  // Zero is allowed.
  if (period < Duration(0, 0)) { throw std::invalid_argument("timer period cannot be negative"); }
  auto timer = std::make_shared<GenericTimer<CallbackT>>(
    std::move(clock), std::chrono::nanoseconds(period.nanoseconds()),
    std::forward<CallbackT>(callback), node_base->get_context());
  node_timers->add_timer(timer, group);
  return timer;
}

// Convenience form for anything that is used like a pointer to a node and offers both interface
// getters.
template <typename NodeT, typename CallbackT>
typename GenericTimer<CallbackT>::SharedPtr create_timer(
  NodeT node, Clock::SharedPtr clock, Duration period, CallbackT && callback,
  CallbackGroup::SharedPtr group = nullptr)
{
  // Any temporary shared pointers returned by the getters live until the end of this full
  // expression, so the raw pointers stay valid throughout the call. Passing six arguments selects
  // the overload above, since this one takes at most five.
  return create_timer(
    node->get_node_base_interface().get(), node->get_node_timers_interface().get(),
    std::move(clock), period, std::forward<CallbackT>(callback), std::move(group));
}

}  // namespace rclcpp
