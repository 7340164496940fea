// headlink's parameters: what its node declares and what --help prints.
#pragma once

#include "program_parameters/parameter_table.hpp"

namespace tobrin_teleop
{

const program_parameters::ParameterTable & controller_udp_parameters();

}  // namespace tobrin_teleop
