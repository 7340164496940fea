// base_controller_sim's parameters: what its node declares and what --help prints.
#pragma once

#include "program_parameters/parameter_table.hpp"

namespace tobrin_sim
{

const program_parameters::ParameterTable & base_controller_sim_parameters();

}  // namespace tobrin_sim
