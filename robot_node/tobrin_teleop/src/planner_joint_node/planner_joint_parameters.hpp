// waypace's parameters: what its node declares and what --help prints.
#pragma once

#include "program_parameters/parameter_table.hpp"

namespace waypace
{

const program_parameters::ParameterTable & planner_joint_parameters();

}  // namespace waypace
