// Scalar type of the transform library's small vector math.
#pragma once

namespace tf2
{
using tf2Scalar = double;
}  // namespace tf2
