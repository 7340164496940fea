/*
 * Feeds links received on "/tf" and "/tf_static" into a tf2 buffer. The constructor makes a node
 * of its own, and init subscribes both topics to one callback that differs only in its is_static
 * flag. With spin_thread set, a dedicated thread runs an executor that serves just these
 * subscriptions, until the destructor stops and joins it.
 */
#include "tf2_ros/transform_listener.h"

#include <cstdio>

#include "rclcpp/logging.hpp"
#include "rclcpp/utilities.hpp"
#include "tf2/exceptions.h"
#include "tf2_ros/buffer.h"

namespace tf2_ros
{

TransformListener::TransformListener(tf2::BufferCore & buffer, bool spin_thread) : buffer_(buffer)
{
  // A unique node name, given as an argument so that a "__node:=" of the
  // command line does not rename it.
  char node_name[64];
  std::snprintf(
    node_name, sizeof(node_name), "transform_listener_impl_%zx", reinterpret_cast<size_t>(this));
  rclcpp::NodeOptions options;
  options.arguments({"--ros-args", "-r", std::string("__node:=") + node_name});
  options.start_parameter_event_publisher(false);
  options.start_parameter_services(false);
  optional_default_node_ = rclcpp::Node::make_shared("_", options);
  init(
    *optional_default_node_, spin_thread, DynamicListenerQoS(), StaticListenerQoS(),
    rclcpp::SubscriptionOptions(), rclcpp::SubscriptionOptions());
}

void TransformListener::init(
  rclcpp::Node & node, bool spin_thread, const rclcpp::QoS & qos, const rclcpp::QoS & static_qos,
  rclcpp::SubscriptionOptions options, rclcpp::SubscriptionOptions static_options)
{
  logger_ = node.get_logger();
  // Null when buffer_ is not a Buffer; the callback then skips the time jump check.
  ros_buffer_ = dynamic_cast<Buffer *>(&buffer_);
  buffer_.setUsingDedicatedThread(true);
  if (spin_thread) {
    // The false keeps the group from being picked up by an executor that spins the node, so
    // executor_ alone serves it.
    callback_group_ =
      node.create_callback_group(rclcpp::CallbackGroupType::MutuallyExclusive, false);
    options.callback_group = callback_group_;
    static_options.callback_group = callback_group_;
  }
  message_subscription_tf_ = node.create_subscription<tf2_msgs::msg::TFMessage>(
    "/tf", qos, [this](const tf2_msgs::msg::TFMessage & msg) { subscription_callback(msg, false); },
    options);
  message_subscription_tf_static_ = node.create_subscription<tf2_msgs::msg::TFMessage>(
    "/tf_static", static_qos,
    [this](const tf2_msgs::msg::TFMessage & msg) { subscription_callback(msg, true); },
    static_options);
  if (spin_thread) {
    executor_ = std::make_unique<rclcpp::executors::SingleThreadedExecutor>();
    executor_->add_callback_group(callback_group_, node.get_node_base_interface());
    rclcpp::Context::SharedPtr context = node.get_node_base_interface()->get_context();
    // spin_once in a loop rather than spin(): a cancel that comes before the
    // thread starts spinning would otherwise be lost.
    dedicated_listener_thread_ = std::make_unique<std::thread>([this, context] {
      // Waits at most 100 ms for work before looking at stop_ and the context again, so the loop
      // ends even when no message arrives.
      while (!stop_.load() && rclcpp::ok(context)) {
        executor_->spin_once(std::chrono::milliseconds(100));
      }
    });
  }
}

TransformListener::~TransformListener()
{
  if (dedicated_listener_thread_) {
    // stop_ is set before the cancel, so the woken thread sees it and leaves its loop. The join
    // must finish before the members the thread uses are destroyed.
    stop_.store(true);
    executor_->cancel();
    dedicated_listener_thread_->join();
  }
}

void TransformListener::subscription_callback(const tf2_msgs::msg::TFMessage & msg, bool is_static)
{
  if (ros_buffer_) { ros_buffer_->checkTimeJump(); }
  const std::string authority = "Authority undetectable";
  for (const auto & transform : msg.transforms) {
    // The try sits inside the loop, so a link that throws is logged and the rest of the message is
    // still handled.
    try {
      buffer_.setTransform(transform, authority, is_static);
    } catch (const tf2::TransformException & ex) {
      RCLCPP_ERROR(
        logger_, "Failure to set received transform from %s to %s with error: %s\n",
        transform.child_frame_id.c_str(), transform.header.frame_id.c_str(), ex.what());
    }
  }
}

}  // namespace tf2_ros
