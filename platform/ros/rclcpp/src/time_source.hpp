// Drives a node's ROS clock from "/clock" while use_sim_time is true.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "rclcpp/clock.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/detail/raw_endpoint.hpp"
#include "rclcpp/node_interfaces/node_parameters_interface.hpp"

namespace rclcpp
{
class Node;

namespace detail
{

class TimeSource
{
public:
  // Declares use_sim_time (default false) unless the node already did.
  explicit TimeSource(Node & node);
  ~TimeSource();

private:
  void enable(bool on);
  void on_clock_data();

  Clock::SharedPtr clock_;
  Context::SharedPtr context_;
  uint64_t node_id_;
  std::mutex mutex_;
  std::unique_ptr<RawReader> reader_;
  node_interfaces::OnSetParametersCallbackHandle::SharedPtr parameter_handle_;
  node_interfaces::NodeParametersInterface * parameters_;
};

}  // namespace detail
}  // namespace rclcpp
