// railyard's parameters: what its node declares and what --help prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "program_parameters/parameter_table.hpp"
#include "source_table.hpp"

namespace tobrin_qp_controller
{

// Built from MuxSettings' defaults, plus the computed source modes.
const program_parameters::ParameterTable & joint_cmd_mux_parameters();

// Declares the parameter that fills `setting` and returns its value as given
// (counts as the full 64-bit value, for the range checks).
bool declare_setting(rclcpp::Node & node, bool joint_mux::MuxSettings::*setting);
std::int64_t declare_setting(rclcpp::Node & node, int joint_mux::MuxSettings::*setting);
std::int64_t declare_setting(rclcpp::Node & node, std::int64_t joint_mux::MuxSettings::*setting);
double declare_setting(rclcpp::Node & node, double joint_mux::MuxSettings::*setting);
std::string declare_setting(rclcpp::Node & node, std::string joint_mux::MuxSettings::*setting);
std::vector<std::int64_t> declare_setting(
  rclcpp::Node & node, std::vector<std::int64_t> joint_mux::MuxSettings::*setting);
std::vector<std::string> declare_setting(
  rclcpp::Node & node, std::vector<std::string> joint_mux::MuxSettings::*setting);

}  // namespace tobrin_qp_controller
