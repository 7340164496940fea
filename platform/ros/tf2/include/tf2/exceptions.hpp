// The .hpp spelling of the header.
#pragma once

#include "tf2/exceptions.h"
