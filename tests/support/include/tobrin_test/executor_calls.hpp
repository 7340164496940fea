// Waits and service calls of a test's own node, driven by its executor: the
// cross-process tests poll what their peers published and call services
// this way, every wait bounded.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <rclcpp/rclcpp.hpp>

namespace tobrin_test
{

// Spins until `condition` holds (true) or the timeout passes (false).
template <typename ExecutorT>
bool spin_until(
  ExecutorT & executor, const std::function<bool()> & condition, std::chrono::milliseconds timeout)
{
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) { return false; }
    executor.spin_some(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One call: waits for the service and the reply, each up to `timeout`; a
// missing reply is a test failure and gives a default response.
template <typename ServiceT, typename ExecutorT>
typename ServiceT::Response call_service(
  ExecutorT & executor, const typename rclcpp::Client<ServiceT>::SharedPtr & client,
  const std::shared_ptr<typename ServiceT::Request> & request, std::chrono::milliseconds timeout)
{
  EXPECT_TRUE(client->wait_for_service(timeout)) << client->get_service_name();
  auto future = client->async_send_request(request);
  if (executor.spin_until_future_complete(future, timeout) != rclcpp::FutureReturnCode::SUCCESS) {
    ADD_FAILURE() << "no reply from " << client->get_service_name();
    client->remove_pending_request(future);
    return {};
  }
  return *future.get();
}

}  // namespace tobrin_test
