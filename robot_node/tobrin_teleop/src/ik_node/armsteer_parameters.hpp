// armsteer's parameters: what its node declares and what --help prints.
#pragma once

#include "program_parameters/parameter_table.hpp"

namespace armsteer
{

const program_parameters::ParameterTable & armsteer_parameters();

}  // namespace armsteer
