// One service call from a test node to the robot node, with retries: the
// previous test's program may still be known to discovery, and a request
// sent before the new server matched is never answered.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <rclcpp/rclcpp.hpp>
#include <std_srvs/srv/trigger.hpp>
#include <tobrin_msgs/srv/int.hpp>

namespace robot_node_harness
{

// nullptr when no attempt was answered.
template <typename ServiceT>
std::shared_ptr<typename ServiceT::Response> call(
  rclcpp::Node & node, const std::string & name,
  std::shared_ptr<typename ServiceT::Request> request)
{
  using namespace std::chrono_literals;
  auto client = node.create_client<ServiceT>(name);
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (!client->wait_for_service(5s)) { continue; }
    auto future = client->async_send_request(request);
    if (future.wait_for(5s) == std::future_status::ready) { return future.get(); }
    client->remove_pending_request(future);
  }
  return nullptr;
}

// control/set_ready, then control/set_mode with `mode`; false unless both
// succeed.
inline bool make_ready(rclcpp::Node & node, int64_t mode)
{
  auto ready = call<std_srvs::srv::Trigger>(
    node, "control/set_ready", std::make_shared<std_srvs::srv::Trigger::Request>());
  if (!ready || !ready->success) { return false; }
  auto request = std::make_shared<tobrin_msgs::srv::Int::Request>();
  request->data = mode;
  auto reply = call<tobrin_msgs::srv::Int>(node, "control/set_mode", request);
  return reply && reply->success;
}

}  // namespace robot_node_harness
