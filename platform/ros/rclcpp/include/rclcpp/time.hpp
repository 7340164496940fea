// Points in time on one of the three ROS clock kinds, as rclcpp::Time.
#pragma once

#include <cstdint>

#include "rcl/time.h"
#include "rclcpp/duration.hpp"

#include "builtin_interfaces/msg/time.hpp"

namespace rclcpp
{

// Keeps a point in time as a signed 64-bit nanosecond count plus the clock kind it belongs to. The
// two travel together because a count means nothing without its clock. A Duration shifts a Time,
// and subtracting two Times gives a Duration.
class Time
{
public:
  Time(int32_t seconds, uint32_t nanoseconds, rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);
  explicit Time(int64_t nanoseconds = 0, rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);
  // A message carries no clock kind, so this defaults to ROS time while the other constructors
  // default to system time. Comparing such a value with a plain Time() therefore throws unless one
  // clock type is passed explicitly.
  Time(
    const builtin_interfaces::msg::Time & msg,
    rcl_clock_type_t clock_type = RCL_ROS_TIME);  // NOLINT
  operator builtin_interfaces::msg::Time() const;

  static Time max(rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);

  int64_t nanoseconds() const { return ns_; }
  // Present-day counts need more than a double's 53 bits, so use nanoseconds() for exact
  // arithmetic.
  double seconds() const { return static_cast<double>(ns_) * 1e-9; }
  rcl_clock_type_t get_clock_type() const { return clock_type_; }

  // Comparing or subtracting times of different clock kinds throws std::runtime_error.
  bool operator==(const Time & rhs) const;
  bool operator!=(const Time & rhs) const { return !(*this == rhs); }
  bool operator<(const Time & rhs) const;
  bool operator<=(const Time & rhs) const;
  bool operator>(const Time & rhs) const;
  bool operator>=(const Time & rhs) const;
  Time operator+(const Duration & rhs) const;
  Time operator-(const Duration & rhs) const;
  Duration operator-(const Time & rhs) const;
  Time & operator+=(const Duration & rhs);
  Time & operator-=(const Duration & rhs);

private:
  int64_t ns_;
  rcl_clock_type_t clock_type_;
};

Time operator+(const Duration & lhs, const Time & rhs);

}  // namespace rclcpp
