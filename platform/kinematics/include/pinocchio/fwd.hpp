// Forward declarations and common types; including it first is harmless.
#pragma once

#include <pinocchio/multibody/fwd.hpp>
