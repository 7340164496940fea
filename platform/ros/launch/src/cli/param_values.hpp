// Parameter values as `ros2 param` reads and writes them: typed from the
// text of the command line, printed the way Python prints them, and dumped as
// the YAML that `--params-file` and `ros2 param load` read back.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rclcpp/parameter.hpp"

namespace ros2cli
{

// "integer", "double array", ... ("not set" for 0).
std::string type_label(uint8_t type);

// The type YAML 1.1 gives the text: bool, integer, double, an array of one
// of them or of strings, else the text itself as a string.
rclcpp::ParameterValue value_from_text(const std::string & text);

// "Integer value is: 5", or the value alone with `hide_type`.
std::string get_line(const rclcpp::ParameterValue & value, bool hide_type);

// The descriptor as `ros2 param describe` shows it, one line per fact.
std::string describe_text(const rcl_interfaces::msg::ParameterDescriptor & descriptor);

// "<node>:\n  ros__parameters:\n ..." with dotted names nested; a name
// without value is written as null.
std::string dump_yaml(
  const std::string & node,
  const std::vector<std::pair<std::string, std::optional<rclcpp::ParameterValue>>> & entries);

// The parameters a parameter file gives `node` (and "/**" first with
// `use_wildcard`), in file order, with dotted names for nested keys, read as
// a node reads the file at start. Throws std::runtime_error for an
// unreadable file or one without parameters for the node.
std::vector<rclcpp::Parameter> parameters_from_file(
  const std::string & path, const std::string & node, bool use_wildcard);

}  // namespace ros2cli
