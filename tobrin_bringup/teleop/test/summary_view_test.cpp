// The summary's text: what an operator reads off it must be right.
#include <gtest/gtest.h>

#include "summary_view.hpp"

namespace teleop_summary
{
namespace
{

bool contains(const std::string & line, const std::string & part)
{
  return line.find(part) != std::string::npos;
}

// Most of the view is left unset, so this pins down the placeholder for each absent value.
TEST(SummaryView, NamesMissingProgramsAndAnUnknownHeadset)
{
  SummaryView v;
  // 3.04 must round to "3.0", and two programs up plus one missing must read "2 of 3".
  v.elapsed_s = 3.04;
  v.programs_up = {"qp_controller", "joint_cmd_mux"};
  v.programs_missing = {"udp_pose_receiver"};
  const auto lines = summary_lines(v);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(
    lines[0], "teleop 3.0 s: 2 of 3 programs up (missing: udp_pose_receiver); headset unknown");
  EXPECT_EQ(lines[1], "  sources: ik -, joint -; robot state -");
  // The run of spaces after the dash is the column padding, so it is part of what is checked.
  EXPECT_TRUE(contains(lines[2], "left  released  grip -    target (none)  eef (none)"));
  EXPECT_EQ(lines[4], "  base: mode -  velocity -  pose -");
}

TEST(SummaryView, SourcesRobotStateHandsAndBase)
{
  SummaryView v;
  v.programs_up = expected_nodes("pelk_v2");
  EXPECT_EQ(expected_nodes("zun").size(), 9u) << "the joint planner on the dual-arm robot";
  v.headset_connected = true;
  v.ik_source = 1;
  // -1 must read as idle, and the two negative robot states below as not ready.
  v.joint_source = -1;
  v.robot_state = std::vector<int>{-1, -1};
  // Target and end effector differ only by 0.03 in z, which gives the error of 0.030 m.
  v.hands[0] = {true, true, Vec3{0.5, 0.2, 1.0}, Vec3{0.5, 0.2, 1.03}};
  // Without a target the line must end after the end effector, with no error.
  v.hands[1] = {false, false, std::nullopt, Vec3{0.5, -0.2, 1.0}};
  v.base = {1, Vec3{0.3, 0.0, -0.1}, Vec3{1.25, 0.0, 0.5}};
  const auto lines = summary_lines(v);
  EXPECT_TRUE(contains(lines[0], "8 of 8 programs up; headset connected")) << lines[0];
  EXPECT_EQ(lines[1], "  sources: ik 1 (teleop), joint -1 (idle); robot state [-1 -1] (not ready)");
  EXPECT_EQ(
    lines[2],
    "  left  engaged   grip on   target (0.500, 0.200, 1.000)  eef (0.500, 0.200, 1.030)  error "
    "0.030 m");
  EXPECT_EQ(lines[3], "  right released  grip off  target (none)  eef (0.500, -0.200, 1.000)");
  EXPECT_EQ(
    lines[4], "  base: mode 1 (thumbsticks)  velocity vx 0.30 vy 0.00 wz -0.10  pose x 1.25 y 0.00 "
              "yaw 0.50");

  // The same view with no negative state drops the "(not ready)" mark, and joint source 0 now
  // names a controller.
  v.robot_state = std::vector<int>{1, 1};
  v.joint_source = 0;
  EXPECT_EQ(summary_lines(v)[1], "  sources: ik 1 (teleop), joint 0 (qp_controller); robot state [1 1]");
}

}  // namespace
}  // namespace teleop_summary
