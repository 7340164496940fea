// tapedeck's parameters: what its node declares and what --help prints.
#pragma once

#include "program_parameters/parameter_table.hpp"

namespace dorvo_replay
{

const program_parameters::ParameterTable & dorvo_replay_node_parameters();

}  // namespace dorvo_replay
