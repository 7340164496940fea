// Clocks: steady, system, and ROS time (system time unless "/clock" drives it).
#pragma once

#include <memory>
#include <mutex>

#include "rcl/time.h"
#include "rclcpp/duration.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/time.hpp"

namespace rclcpp
{

class Context;

namespace contexts
{
std::shared_ptr<Context> get_global_default_context();
}

namespace detail
{
struct ClockState;
}

class Clock
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Clock)

  explicit Clock(rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);

  Time now() const;
  rcl_clock_type_t get_clock_type() const { return clock_type_; }
  // True while a ROS clock follows "/clock" instead of the system clock.
  bool ros_time_is_active() const;

  // Sleeps on this clock (ROS time follows "/clock" updates); false when the
  // context shut down first or the clock kind changed its source meanwhile.
  // A null or invalid context throws std::runtime_error.
  bool sleep_until(
    Time until, std::shared_ptr<Context> context = contexts::get_global_default_context());
  bool sleep_for(
    Duration rel_time, std::shared_ptr<Context> context = contexts::get_global_default_context());

  std::mutex & get_clock_mutex() noexcept;

  // Used by the time source: switch a ROS clock to an override value or back.
  void set_ros_time_override(bool active, int64_t nanoseconds = 0);
  void set_ros_time_value(int64_t nanoseconds);

private:
  rcl_clock_type_t clock_type_;
  std::shared_ptr<detail::ClockState> state_;
};

}  // namespace rclcpp
