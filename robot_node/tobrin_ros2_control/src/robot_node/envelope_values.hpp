// Small readings of envelope fields shared by the admission paths.
#pragma once

#include <cstdint>

#include <builtin_interfaces/msg/time.hpp>

namespace tobrin_robot_node
{

// sec x 1e9 + nanosec, unchecked.
inline int64_t stamp_ns(const builtin_interfaces::msg::Time & stamp)
{
  return static_cast<int64_t>(stamp.sec) * 1000000000LL + static_cast<int64_t>(stamp.nanosec);
}

// Every value exactly 0.0 (a NaN is not zero).
template <typename Array>
bool all_exactly_zero(const Array & values)
{
  for (const double v : values) {
    if (v != 0.0) { return false; }
  }
  return true;
}

}  // namespace tobrin_robot_node
