// The .hpp spelling of the header.
#pragma once

#include "tf2/buffer_core.h"
