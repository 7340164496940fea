/*
 * Builds the parameter table once, on first use, taking defaults from a default-constructed
 * RecorderParams so that the two cannot drift apart.
 */
#include "all_topic_log_recorder_parameters.hpp"

namespace log_recorder
{

const program_parameters::ParameterTable & all_topic_log_recorder_parameters()
{
  static const program_parameters::ParameterTable table = [] {
    program_parameters::ParameterTable t;
    // Described in words because the default depends on the environment.
    t.add_computed(
      "ros_namespace", rclcpp::PARAMETER_STRING,
      "$HESK_ROS_NAMESPACE, or \"yx\" when it is not set");
    const RecorderParams defaults;
    for_each_recorder_parameter([&](const char * name, auto member, const char * description) {
      t.add(name, rclcpp::ParameterValue(defaults.*member), description);
    });
    return t;
  }();
  return table;
}

}  // namespace log_recorder
