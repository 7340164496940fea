// Loop rates: sleep until the next period of a fixed grid.
#pragma once

#include <chrono>
#include <thread>

#include "rclcpp/duration.hpp"
#include "rclcpp/macros.hpp"

namespace rclcpp
{

template <class ClockT = std::chrono::steady_clock>
class GenericRate
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(GenericRate)

  explicit GenericRate(double rate)
  : period_(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(1.0 / rate))),
    last_(ClockT::now())
  {}
  explicit GenericRate(std::chrono::nanoseconds period) : period_(period), last_(ClockT::now()) {}

  // False when the loop was already late for this period (the grid restarts from now).
  bool sleep()
  {
    const auto now = ClockT::now();
    auto next = last_ + period_;
    if (now < last_) { next = now + period_; }  // clock went backwards
    last_ = next;
    if (next <= now) {
      if (now > next + period_) { last_ = now; }
      return false;
    }
    std::this_thread::sleep_until(next);
    return true;
  }

  void reset() { last_ = ClockT::now(); }
  std::chrono::nanoseconds period() const { return period_; }
  bool is_steady() const { return ClockT::is_steady; }

private:
  std::chrono::nanoseconds period_;
  typename ClockT::time_point last_;
};

using Rate = GenericRate<std::chrono::system_clock>;
using WallRate = GenericRate<std::chrono::steady_clock>;

}  // namespace rclcpp
