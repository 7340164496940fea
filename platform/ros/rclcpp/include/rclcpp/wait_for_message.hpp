// Waits for one message on a topic without spinning the node, as
// rclcpp::wait_for_message.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "rclcpp/executors.hpp"
#include "rclcpp/node.hpp"

namespace rclcpp
{

// Subscribes to `topic` (depth 1) for the wait only and copies the first
// message into `out`. False when time_to_wait (negative: no limit) passes
// or the node's context shuts down first. The subscription lives in a
// callback group of its own that no other executor runs, so an executor
// spinning the node meanwhile does not take the message.
template <class MsgT, class Rep = int64_t, class Period = std::milli>
bool wait_for_message(
  MsgT & out, rclcpp::Node::SharedPtr node, const std::string & topic,
  std::chrono::duration<Rep, Period> time_to_wait = std::chrono::duration<Rep, Period>(-1))
{
  auto base = node->get_node_base_interface();
  auto group = node->create_callback_group(CallbackGroupType::MutuallyExclusive, false);
  struct DropGroup
  {
    node_interfaces::NodeBaseInterface::SharedPtr base;
    CallbackGroup::SharedPtr group;
    ~DropGroup() { base->remove_callback_group(group); }
  } drop_group{base, group};
  auto received = std::make_shared<std::promise<MsgT>>();
  auto future = received->get_future().share();
  SubscriptionOptions options;
  options.callback_group = group;
  auto subscription = node->create_subscription<MsgT>(
    topic, QoS(1),
    [received, done = false](const MsgT & msg) mutable {
      if (!done) {
        done = true;
        received->set_value(msg);
      }
    },
    options);
  ExecutorOptions executor_options;
  executor_options.context = base->get_context();
  executors::SingleThreadedExecutor executor(executor_options);
  executor.add_callback_group(group, base);
  if (executor.spin_until_future_complete(future, time_to_wait) != FutureReturnCode::SUCCESS) {
    return false;
  }
  out = future.get();
  return true;
}

}  // namespace rclcpp
