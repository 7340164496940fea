// spoolback's parameters: what its node declares and what --help prints.
#pragma once

#include "program_parameters/parameter_table.hpp"

namespace recording_playback
{

const program_parameters::ParameterTable & playback_node_parameters();

}  // namespace recording_playback
