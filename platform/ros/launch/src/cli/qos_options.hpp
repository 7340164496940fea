// The --qos-* options of the topic tools.
#pragma once

#include <optional>
#include <string>

#include "cli/options.hpp"
#include "rclcpp/qos.hpp"

namespace ros2cli
{

inline const char * const kQosOptions[] = {
  "--qos-reliability", "--qos-durability", "--qos-depth", "--qos-profile", "--qos-history"};

// `base` with what the options set; throws UsageError for unknown values.
rclcpp::QoS apply_qos_options(const Options & o, rclcpp::QoS base);

// Whether the options fix the reliability or the durability.
bool qos_options_given(const Options & o);

}  // namespace ros2cli
