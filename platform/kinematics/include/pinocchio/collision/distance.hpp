// Pair distances, where newer pinocchio versions put them.
#pragma once

#include <pinocchio/algorithm/geometry.hpp>
