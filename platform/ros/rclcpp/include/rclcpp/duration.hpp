// Signed time spans in nanoseconds, as rclcpp::Duration.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

#include "rmw/types.h"

#include "builtin_interfaces/msg/duration.hpp"

namespace rclcpp
{

// Keeps a time span as one signed 64-bit nanosecond count, which chrono, message and rmw forms are
// converted to and from. Comparisons work directly on that count. The compound operators assign
// the result of the plain ones, so whatever + and - do at the ends of the range holds for them
// too.
class Duration
{
public:
  // Zero; real rclcpp has no default constructor.
  Duration() = default;
  Duration(int32_t seconds, uint32_t nanoseconds);
  // The cast truncates toward zero, so parts finer than a nanosecond are lost; a floating-point
  // 1.5 s becomes 1500000000.
  template <class Rep, class Period>
  Duration(const std::chrono::duration<Rep, Period> & d)  // NOLINT: implicit as in rclcpp
  : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())
  {}
  Duration(const builtin_interfaces::msg::Duration & msg);  // NOLINT
  operator builtin_interfaces::msg::Duration() const;

  static Duration from_seconds(double seconds);
  static Duration from_nanoseconds(int64_t nanoseconds);
  static Duration from_rmw_time(rmw_time_t duration);
  static Duration max();

  int64_t nanoseconds() const { return ns_; }
  // A double holds integers exactly only up to 2^53, so spans beyond about 104 days lose single
  // nanoseconds here; use nanoseconds() where exactness matters.
  double seconds() const { return static_cast<double>(ns_) * 1e-9; }
  rmw_time_t to_rmw_time() const;
  template <class DurationT>
  DurationT to_chrono() const
  {
    // Truncates toward zero for integer targets: 1999999 ns gives 1 ms, and -1999999 ns gives -1
    // ms.
    return std::chrono::duration_cast<DurationT>(std::chrono::nanoseconds(ns_));
  }

  bool operator==(const Duration & rhs) const { return ns_ == rhs.ns_; }
  bool operator!=(const Duration & rhs) const { return ns_ != rhs.ns_; }
  bool operator<(const Duration & rhs) const { return ns_ < rhs.ns_; }
  bool operator<=(const Duration & rhs) const { return ns_ <= rhs.ns_; }
  bool operator>(const Duration & rhs) const { return ns_ > rhs.ns_; }
  bool operator>=(const Duration & rhs) const { return ns_ >= rhs.ns_; }
  Duration operator+(const Duration & rhs) const;
  Duration operator-(const Duration & rhs) const;
  // -INT64_MIN saturates to INT64_MAX.
  Duration operator-() const
  {
    // The minimum has no positive counterpart in int64_t, and negating it would be undefined
    // behaviour, so it is tested before the minus is applied.
    return from_nanoseconds(
      ns_ == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -ns_);
  }
  Duration operator*(double scale) const;
  Duration & operator+=(const Duration & rhs)
  {
    *this = *this + rhs;
    return *this;
  }
  Duration & operator-=(const Duration & rhs)
  {
    *this = *this - rhs;
    return *this;
  }

private:
  int64_t ns_ = 0;
};

}  // namespace rclcpp
