// The subscription QoS under which the recorders take a topic.
#pragma once

#include <cstddef>
#include <vector>

#include "rclcpp/qos.hpp"
#include "rclcpp/topic_endpoint_info.hpp"

namespace recording_playback
{

// Latched state (selections, profile, go-home status) is only delivered to a
// late reader that asks for it: reliable and transient local when every
// publisher offers both, else best effort and volatile, which every
// publisher matches. History KeepLast(depth).
rclcpp::QoS recording_qos(const std::vector<rclcpp::TopicEndpointInfo> & publishers, size_t depth);

}  // namespace recording_playback
