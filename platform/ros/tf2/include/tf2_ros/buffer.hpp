// The .hpp spelling of the header.
#pragma once

#include "tf2_ros/buffer.h"
