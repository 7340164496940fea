// The ROS part of a command line: remappings, parameters, parameter files
// and log levels, between "--ros-args" and "--" (or the end).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rclcpp/detail/parameter_file.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/parameter_value.hpp"

namespace rclcpp::detail
{

struct RemapRule
{
  enum class Kind
  {
    Name,
    NodeName,
    Namespace
  };
  Kind kind = Kind::Name;
  std::string node;  // only for this node name; empty: every node
  std::string from;
  std::string to;
};

struct RosArguments
{
  std::vector<RemapRule> remaps;
  std::vector<ParameterEntry> parameters;  // in the order they apply; later wins
  std::optional<Logger::Level> default_log_level;
  std::vector<std::pair<std::string, Logger::Level>> logger_levels;
  std::vector<std::string> non_ros;
};

// Throws rclcpp::exceptions::UnknownROSArgsError on an unknown flag, and
// std::runtime_error for an unreadable or malformed parameter file.
RosArguments parse_ros_arguments(const std::vector<std::string> & args);

// Value written on the command line ("true", "3", "2.5", "[1, 2]", "text").
ParameterValue parse_parameter_value(const std::string & text);

}  // namespace rclcpp::detail
