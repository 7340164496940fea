// What the teleoperation summary shows, and its text: plain data in, lines
// out, so the wording is checked without a running system.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace teleop_summary
{

struct Vec3
{
  double x = 0.0, y = 0.0, z = 0.0;
};

struct HandView
{
  bool engaged = false;
  std::optional<bool> enable;  // the operator's grip as headlink publishes it
  std::optional<Vec3> target;  // the hand target in the robot base frame
  std::optional<Vec3> eef;     // the end effector in the robot base frame
};

struct BaseView
{
  std::optional<int> mode;  // basewheel: 0 off, 1 thumbsticks, 2 whole-body following
  std::optional<Vec3> velocity;  // vx, vy (m/s), wz (rad/s) as the base reports it
  std::optional<Vec3> pose;      // x, y (m), yaw (rad) in the base's local frame
};

struct SummaryView
{
  double elapsed_s = 0.0;
  std::vector<std::string> programs_up;
  std::vector<std::string> programs_missing;
  std::optional<bool> headset_connected;
  std::optional<int> ik_source;
  std::optional<int> joint_source;
  std::optional<std::vector<int>> robot_state;
  std::array<HandView, 2> hands;  // left, right
  BaseView base;
};

// The programs a running teleoperation system has, by node name: the joint
// planner only on the dual-arm robot ("zun"), where it serves going home.
std::vector<std::string> expected_nodes(const std::string & robot);

// The summary as lines of text (no trailing newline).
std::vector<std::string> summary_lines(const SummaryView & view);

}  // namespace teleop_summary
