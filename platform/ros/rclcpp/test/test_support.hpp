// Shared bits of the rclcpp tests: the peer program's path, a ROS
// environment for the test process, and bounded waits.
#pragma once
#include "tobrin_test/eventually.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <tobrin_test/child_process.hpp>
#include "rclcpp/rclcpp.hpp"

namespace rclcpp_test
{

using tobrin_test::ChildProcess;

inline std::string peer_path()
{
  return RCLCPP_PEER_PATH;
}

// Initialises the global context once per test program.
class RosTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    if (!rclcpp::ok()) {
      rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
    }
  }
};

inline bool eventually(
  const std::function<bool()> & condition,
  std::chrono::milliseconds timeout = std::chrono::milliseconds(15000))
{
  return tobrin_test::eventually(condition, timeout);
}

}  // namespace rclcpp_test
