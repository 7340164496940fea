/*
 * Chooses the QoS for a recorded topic: reliable and transient local if every publisher offers
 * both, otherwise best effort and volatile.
 */
#include "recording_playback/recording_qos.hpp"

namespace recording_playback
{

rclcpp::QoS recording_qos(const std::vector<rclcpp::TopicEndpointInfo> & publishers, size_t depth)
{
  // Without publishers this starts false, giving the weaker profile.
  bool all_latched = !publishers.empty();
  for (const auto & p : publishers) {
    const auto & qos = p.qos_profile();
    all_latched = all_latched && qos.durability() == rclcpp::DurabilityPolicy::TransientLocal &&
                  qos.reliability() == rclcpp::ReliabilityPolicy::Reliable;
  }
  rclcpp::QoS qos(depth);
  if (all_latched) {
    qos.reliable().transient_local();
  } else {
    qos.best_effort().durability_volatile();
  }
  return qos;
}

}  // namespace recording_playback
