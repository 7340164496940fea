// ironhull's parameters: what its node declares and what --help prints.
#pragma once

#include "program_parameters/parameter_table.hpp"

namespace tobrin_robot_node
{

const program_parameters::ParameterTable & robot_node_parameters();

}  // namespace tobrin_robot_node
