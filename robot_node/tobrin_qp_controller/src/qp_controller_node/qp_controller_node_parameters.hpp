// tarnwell's parameters: what its node declares and what --help prints.
#pragma once

#include "node_parameters.hpp"
#include "program_parameters/parameter_table.hpp"

namespace tobrin_qp_controller
{

// Built from QpNodeParams' defaults, plus the names the shipped parameter
// files set that nothing reads.
const program_parameters::ParameterTable & qp_controller_node_parameters();

// Declares every parameter through the table and returns the values as given
// (rclcpp refuses an override of another type, which ends construction).
QpNodeParams declare_qp_node_parameters(rclcpp::Node & node);

}  // namespace tobrin_qp_controller
