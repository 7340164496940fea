/*
 * Puts a TobrinRobot in front of the simulated controller and reads back the SDK calls it
 * recorded. The link helpers configure the simulator first, then the robot's profile, then call
 * init, and clear the call log at the end so that a test sees only the calls it causes itself.
 */
#include "robot_link_fixture.hpp"

#include <DorvoSDK/dorvo_sim.h>

#include <sstream>

namespace robot_link_test
{

const char * const kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

void configure_sim(const std::string & text)
{
  ASSERT_EQ(dorvo_sim_configure(("tick_ms = 1\nswitch_latency_ms = 1\n" + text).c_str()), 0)
    << text;
}

std::vector<std::string> sdk_calls(const std::string & prefix)
{
  // The first call only asks for the length; the extra byte holds the terminator, which the resize
  // below cuts off again.
  std::string text(dorvo_sim_call_log(nullptr, 0) + 1, '\0');
  text.resize(dorvo_sim_call_log(&text[0], text.size()));
  std::vector<std::string> calls;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Cutting at the last equals sign removes just the result, even if an argument contains one; a
    // line without any stays whole.
    const auto eq = line.rfind('=');
    line = line.substr(0, eq);
    if (line.compare(0, prefix.size(), prefix) == 0) { calls.push_back(line); }
  }
  return calls;
}

void clear_sdk_calls()
{
  dorvo_sim_clear_call_log();
}

void RobotLinkTest::SetUp()
{
  configure_sim();
  robot = std::make_unique<TobrinRobot>();
  robot->SetCanSocketProvider(std::make_shared<NoCanSockets>());
}

void RobotLinkTest::TearDown()
{
  // The robot goes first, while the simulator still has the settings it was running with.
  robot.reset();
  dorvo_sim_configure("");
}

void RobotLinkTest::configure_zun(bool ff_mode)
{
  ASSERT_TRUE(robot->ConfigureProfile("zun", "zun_kv9s_696_legacy", kDigest, false, ff_mode));
}

void RobotLinkTest::configure_pelk()
{
  ASSERT_TRUE(
    robot->ConfigureProfile("Dorvo_Pelk_v3_680", "Dorvo_pelk_v3_680", kDigest, false, false));
}

void RobotLinkTest::link_zun(const std::string & sim_text, bool ff_mode)
{
  configure_sim("profile = zun\n" + sim_text);
  configure_zun(ff_mode);
  robot->SetActiveComponents(true, false, false, false);
  ASSERT_TRUE(robot->init("10.0.0.2", 5)) << robot->last_status;
  robot->SetActiveComponents(true, false, false, false);
  clear_sdk_calls();
}

void RobotLinkTest::link_pelk(const std::string & sim_text)
{
  configure_sim("profile = Dorvo_pelk_v3_680\n" + sim_text);
  configure_pelk();
  robot->SetActiveComponents(true, true, true, true);
  ASSERT_TRUE(robot->init("10.0.0.2", 10)) << robot->last_status;
  clear_sdk_calls();
}

}  // namespace robot_link_test
