// Fills a transform buffer from "/tf" and "/tf_static".  By default it runs
// its own node and its own executor thread, so that the buffer fills while
// the owner's callbacks run or block.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/executors/single_threaded_executor.hpp"
#include "rclcpp/node.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/subscription_options.hpp"
#include "tf2/buffer_core.h"
#include "tf2_msgs/msg/tf_message.hpp"
#include "tf2_ros/node_access.hpp"
#include "tf2_ros/qos.hpp"

namespace tf2_ros
{

class Buffer;

class TransformListener
{
public:
  // Creates its own node "transform_listener_impl_<address>" on the global
  // context (no parameter services).
  explicit TransformListener(tf2::BufferCore & buffer, bool spin_thread = true);

  // Subscribes through `node`; with spin_thread the subscriptions sit in a
  // callback group of their own, spun by the listener's thread, otherwise
  // in the node's default group for the node's executor.
  template <class NodeT>
  TransformListener(
    tf2::BufferCore & buffer, NodeT && node, bool spin_thread = true,
    const rclcpp::QoS & qos = DynamicListenerQoS(),
    const rclcpp::QoS & static_qos = StaticListenerQoS(),
    const rclcpp::SubscriptionOptions & options = rclcpp::SubscriptionOptions(),
    const rclcpp::SubscriptionOptions & static_options = rclcpp::SubscriptionOptions())
  : buffer_(buffer)
  {
    init(detail::as_node(node), spin_thread, qos, static_qos, options, static_options);
  }

  virtual ~TransformListener();
  TransformListener(const TransformListener &) = delete;
  TransformListener & operator=(const TransformListener &) = delete;

private:
  void init(
    rclcpp::Node & node, bool spin_thread, const rclcpp::QoS & qos, const rclcpp::QoS & static_qos,
    rclcpp::SubscriptionOptions options, rclcpp::SubscriptionOptions static_options);
  void subscription_callback(const tf2_msgs::msg::TFMessage & msg, bool is_static);

  tf2::BufferCore & buffer_;
  Buffer * ros_buffer_ = nullptr;  // set when buffer_ is a tf2_ros::Buffer
  rclcpp::Node::SharedPtr optional_default_node_;
  rclcpp::Logger logger_ = rclcpp::get_logger("tf2_listener");
  rclcpp::CallbackGroup::SharedPtr callback_group_;
  rclcpp::Subscription<tf2_msgs::msg::TFMessage>::SharedPtr message_subscription_tf_;
  rclcpp::Subscription<tf2_msgs::msg::TFMessage>::SharedPtr message_subscription_tf_static_;
  std::unique_ptr<rclcpp::executors::SingleThreadedExecutor> executor_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<std::thread> dedicated_listener_thread_;
};

}  // namespace tf2_ros
