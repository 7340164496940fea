// basewheel's parameters: what its node declares and what --help prints. Each
// one is read into a member of BaseTeleopParameters, whose defaults the table
// takes, so a name and its default are written once.
#pragma once

#include <string>
#include <vector>

#include "fenwo_base_control/base_teleop.hpp"
#include "program_parameters/parameter_table.hpp"

namespace fenwo_base_control
{

using BaseTeleopParameterField = program_parameters::SettingField<BaseTeleopParameters>;

// In the order the node declares them.
const std::vector<BaseTeleopParameterField> & base_teleop_parameter_fields();

const program_parameters::ParameterTable & base_teleop_parameters();

}  // namespace fenwo_base_control
