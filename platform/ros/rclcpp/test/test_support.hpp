// Shared bits of the rclcpp tests: the peer program's path, a ROS
// environment for the test process, bounded waits and temporary files.
#pragma once
#include "tobrin_test/eventually.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

// A file holding `text` in the temp folder, removed with the object.
struct TempFile
{
  std::string path;
  explicit TempFile(const std::string & text)
  {
    char name[] = "/tmp/rclcpp_params_XXXXXX";
    const int fd = mkstemp(name);
    path = name;
    const ssize_t n = write(fd, text.data(), text.size());
    (void)n;
    close(fd);
  }
  ~TempFile() { std::remove(path.c_str()); }
};

}  // namespace rclcpp_test
