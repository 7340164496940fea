/*
 * Publishes fixed links as one growing message: a send merges its links by child frame into
 * net_message_, then publishes the whole set rather than just the new links.
 */
#include "tf2_ros/static_transform_broadcaster.h"

namespace tf2_ros
{

void StaticTransformBroadcaster::sendTransform(
  const geometry_msgs::msg::TransformStamped & transform)
{
  sendTransform(std::vector<geometry_msgs::msg::TransformStamped>{transform});
}

void StaticTransformBroadcaster::sendTransform(
  const std::vector<geometry_msgs::msg::TransformStamped> & transforms)
{
  for (const auto & input : transforms) {
    bool match_found = false;
    for (auto & existing : net_message_.transforms) {
      if (input.child_frame_id == existing.child_frame_id) {
        // A resent child replaces its whole entry, parent included, so a child appears once.
        existing = input;
        match_found = true;
        break;
      }
    }
    if (!match_found) { net_message_.transforms.push_back(input); }
  }
  publisher_->publish(net_message_);
}

}  // namespace tf2_ros
