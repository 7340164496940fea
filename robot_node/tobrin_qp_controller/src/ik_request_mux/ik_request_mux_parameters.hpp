// turnout's parameters: what its node declares and what --help prints.
#pragma once

#include "program_parameters/parameter_table.hpp"

namespace tobrin_qp_controller
{

const program_parameters::ParameterTable & ik_request_mux_parameters();

}  // namespace tobrin_qp_controller
