// Publishes static transforms on "/tf_static", latched: every send
// republishes all links sent so far (one per child frame, the newest
// winning), so that a late listener gets the whole set from one message.
#pragma once

#include <vector>

#include "geometry_msgs/msg/transform_stamped.hpp"
#include "rclcpp/node.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/publisher_options.hpp"
#include "rclcpp/qos.hpp"
#include "tf2_msgs/msg/tf_message.hpp"
#include "tf2_ros/node_access.hpp"
#include "tf2_ros/qos.hpp"

namespace tf2_ros
{

class StaticTransformBroadcaster
{
public:
  template <class NodeT>
  explicit StaticTransformBroadcaster(
    NodeT && node, const rclcpp::QoS & qos = StaticBroadcasterQoS(),
    const rclcpp::PublisherOptions & options = rclcpp::PublisherOptions())
  : publisher_(detail::as_node(node).template create_publisher<tf2_msgs::msg::TFMessage>(
      "/tf_static", qos, options))
  {}

  void sendTransform(const geometry_msgs::msg::TransformStamped & transform);
  void sendTransform(const std::vector<geometry_msgs::msg::TransformStamped> & transforms);

private:
  rclcpp::Publisher<tf2_msgs::msg::TFMessage>::SharedPtr publisher_;
  tf2_msgs::msg::TFMessage net_message_;
};

}  // namespace tf2_ros
