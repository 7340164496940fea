// A hardware link in front of the simulated controller, with the settings
// that keep tests fast (1 ms frames and switches) and the recorded SDK calls.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tobrin_ros2_control/tobrin_robot.hpp"

namespace robot_link_test
{

extern const char * const kDigest;  // 64 lower-case hex digits

// Configures the simulated controller (fast defaults, then text).
void configure_sim(const std::string & text = "");

// Recorded SDK calls without their results, oldest first; optionally only
// those beginning with prefix.
std::vector<std::string> sdk_calls(const std::string & prefix = "");
void clear_sdk_calls();

// Sockets for the CAN bridge that nobody opens (keeps tests off SocketCAN).
class NoCanSockets : public CanSocketProvider
{
public:
  int open(const std::string &) override { return -1; }
};

class RobotLinkTest : public ::testing::Test
{
protected:
  void SetUp() override;
  void TearDown() override;

  // ConfigureProfile for the dual-arm family or a Pelk robot (identity 3).
  void configure_zun(bool ff_mode = false);
  void configure_pelk();
  // Configures the simulated controller for that profile, the profile and init.
  void link_zun(const std::string & sim_text = "", bool ff_mode = false);
  void link_pelk(const std::string & sim_text = "");

  std::unique_ptr<TobrinRobot> robot;
};

}  // namespace robot_link_test
