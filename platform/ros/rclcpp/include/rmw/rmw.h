// Middleware entry points that node code calls directly.
#pragma once

#include "rmw/qos_profiles.h"
#include "rmw/types.h"

extern "C" {

// "rmw_cyclonedds_cpp": this layer speaks that middleware's wire conventions.
const char * rmw_get_implementation_identifier(void);
}
