// Publishes dynamic transforms on "/tf".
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

// The publisher is its whole state: unlike StaticTransformBroadcaster it keeps no message of links
// sent earlier.
class TransformBroadcaster
{
public:
  // The node may come as a reference, a raw pointer or a shared pointer; as_node dereferences
  // pointers without a check, so they must not be null.
  template <class NodeT>
  explicit TransformBroadcaster(
    NodeT && node, const rclcpp::QoS & qos = DynamicBroadcasterQoS(),
    const rclcpp::PublisherOptions & options = rclcpp::PublisherOptions())
  : publisher_(detail::as_node(node).template create_publisher<tf2_msgs::msg::TFMessage>(
      "/tf", qos, options))
  {}

  void sendTransform(const geometry_msgs::msg::TransformStamped & transform);
  void sendTransform(const std::vector<geometry_msgs::msg::TransformStamped> & transforms);

private:
  rclcpp::Publisher<tf2_msgs::msg::TFMessage>::SharedPtr publisher_;
};

}  // namespace tf2_ros
