// A node's ROS clock and, with use_sim_time, its "/clock" subscription.
#pragma once

#include <memory>

#include "rclcpp/clock.hpp"
#include "rclcpp/macros.hpp"

namespace rclcpp::node_interfaces
{

class NodeClockInterface
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(NodeClockInterface)

  explicit NodeClockInterface(Clock::SharedPtr clock) : clock_(std::move(clock)) {}
  Clock::SharedPtr get_clock() { return clock_; }
  Clock::ConstSharedPtr get_clock() const { return clock_; }

private:
  Clock::SharedPtr clock_;
};

}  // namespace rclcpp::node_interfaces
