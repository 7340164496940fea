// ironhull's start-up as its own process: every failure ends the program
// with status 1 and its exact text, including a profile child that hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "robot_node_harness.hpp"
#include "robot_node_texts.hpp"

using namespace std::chrono_literals;
namespace texts = tobrin_robot_node::texts;
using robot_node_harness::count_of;
using robot_node_harness::fake_description_prefix;
using robot_node_harness::in_order;
using robot_node_harness::RobotNodeProcess;
using robot_node_harness::sim_config;

namespace
{

// Starts the program with a setting it must refuse and checks the exit status, the line it prints
// and, where it matters, how far the SDK call log got. The table test gives each case a fresh
// process with its own simulator configuration, parameters, overrides and environment. The second
// test puts a sleeping script in place of the registry module and measures how long the program
// takes to give up.
const std::string kZunSim = "zun_dual_arm.conf";
const std::string kPelkSim = "pelk_full_body.conf";
const std::string kZunParams = "zun_robot_node.yaml";
const std::string kPelkParams = "pelk_robot_node.yaml";

// Includes the line end, so a message that merely begins with the expected text does not match.
std::string startup_line(const std::string & text)
{
  return std::string("startup failed: ") + text + "\n";
}

}  // namespace

// Every start-up failure ends the program with 1 and its exact text.
TEST(RobotNodeStartup, StartupFailuresAndTheirTexts)
{
  // sim holds the configuration text itself, not a file name, so a case changes the simulator by
  // adding lines at its end.
  struct Case
  {
    // Not only for messages: the loop compares it with "nine tool values" to choose an extra
    // check, which a renamed label would silently skip.
    const char * label;
    std::string sim;
    std::string params;
    std::vector<std::string> overrides;
    std::string fake_module;  // non-empty: the registry module is replaced
    std::vector<std::string> env;
    std::string text;
  };
  // The unknown profile, the pinned digest and the failing registry module all end in the same
  // text, so only the label tells these failures apart.
  const std::vector<Case> cases = {
    {"wrong SDK version",
     sim_config(kZunSim) + "sdk_version = 4.7.0\n",
     kZunParams,
     {},
     "",
     {},
     "Failed to initialize robot: SDK_VERSION_MISMATCH"},
    {"wrong robot type",
     sim_config(kPelkSim) + "robot_type = 2\n",
     kPelkParams,
     {},
     "",
     {},
     "Failed to initialize robot: CONTROLLER_FAMILY_MISMATCH"},
    {"unknown profile",
     sim_config(kZunSim),
     kZunParams,
     {"robot_profile:=no_such_profile"},
     "",
     {},
     texts::kReaderValidationFailed},
    {"no profile chosen",
     sim_config(kZunSim),
     kZunParams,
     {"robot_profile:=''"},
     "",
     {},
     texts::kReaderNoSingleProfile},
    {"pinned digest differs",
     sim_config(kZunSim),
     kZunParams,
     {},
     "",
     {"HESK_ROBOT_MODEL_DIGEST=" + std::string(64, '0')},
     texts::kReaderValidationFailed},
    {"registry module fails",
     sim_config(kZunSim),
     kZunParams,
     {},
     "raise RuntimeError('broken')\n",
     {},
     texts::kReaderValidationFailed},
    {"interference",
     sim_config(kZunSim),
     kZunParams,
     {"Interference:=true"},
     "",
     {},
     texts::kInterference},
    {"six left joints",
     sim_config(kZunSim),
     kZunParams,
     {"left_joints:=[Joint1_L,Joint2_L,Joint3_L,Joint4_L,Joint5_L,Joint6_L]"},
     "",
     {},
     texts::kArmJointCount},
    {"one head joint",
     sim_config(kPelkSim),
     kPelkParams,
     {"head_joints:=[head_joint1]"},
     "",
     {},
     texts::kHeadJointPair},
    {"nine tool values",
     sim_config(kPelkSim),
     kPelkParams,
     {"left_tool:=[1.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]"},
     "",
     {},
     texts::kToolCount},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.label);
    RobotNodeProcess run(c.sim);
    std::vector<std::string> env = c.env;
    if (!c.fake_module.empty()) {
      // The path is searched from the left, so the replaced package hides the real one while the
      // rest is still found under the normal prefix.
      env.push_back(
        "AMENT_PREFIX_PATH=" + fake_description_prefix(run.dir(), c.fake_module) + ":" +
        robot_node_harness::prefix());
    }
    run.start(c.params, c.overrides, env);
    EXPECT_EQ(run.child().wait_exit(40s), 1);
    const std::string output = run.child().output();
    EXPECT_NE(output.find(startup_line(c.text)), std::string::npos) << output;
    // rfind with position 0 tests whether the text starts with this prefix, which picks out the
    // two initialisation failures.
    if (c.text.rfind("Failed to initialize robot: ", 0) == 0) {
      EXPECT_EQ(count_of(output, c.text + "\n"), 2u) << "the link's FATAL line and main's";
    }
    if (std::string(c.label) == "nine tool values") {
      // This case fails with the link already open, so the log must show it being closed again.
      EXPECT_TRUE(in_order(run.call_log(), {"QZ_L1_System_Link(", "QZ_L1_System_Unlink()"}))
        << "the link is released on the way out";
    }
  }
}

// A child that never ends is killed at the 15 s deadline.
TEST(RobotNodeStartup, HangingProfileChildTimesOut)
{
  RobotNodeProcess run(sim_config(kZunSim));
  // The script sleeps for 60 s, longer than the 40 s allowed for the exit, so waiting for it to
  // end by itself fails the test.
  const std::string fake = fake_description_prefix(run.dir(), "import time\ntime.sleep(60)\n");
  const auto start = std::chrono::steady_clock::now();
  run.start(kZunParams, {}, {"AMENT_PREFIX_PATH=" + fake + ":" + robot_node_harness::prefix()});
  EXPECT_EQ(run.child().wait_exit(40s), 1);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound sits one second under the 15 s deadline and catches a child that failed at
  // once. The upper one leaves room for a slow machine, yet is only half of the sleep.
  EXPECT_GE(elapsed, 14s);
  EXPECT_LT(elapsed, 30s);
  // The text is the same as for a profile that fails validation, so the elapsed time is what shows
  // the timeout.
  EXPECT_NE(
    run.child().output().find(startup_line(texts::kReaderValidationFailed)), std::string::npos);
  EXPECT_EQ(run.call_log().find("QZ_L1_System_Link("), std::string::npos)
    << "no SDK call before the profile";
}
