// Whether one set of joint feedback may be used: sizes, finiteness and, for
// the dual-arm family, joint limits (other families only note a joint beyond
// its soft limit). Plain code without ROS; allocates only on failure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "profile_reader.hpp"
#include "tobrin_ros2_control/feedback_failure.hpp"

namespace tobrin_robot_node
{

// What the node drives and against which limits feedback is checked.
struct FeedbackLayout
{
  bool zun_family = false;
  bool body = false;
  bool lift = false;
  bool head = false;
  command_validation::GroupLimits limits;  // per group, one Limit per configured joint
  GroupNames names;                        // per group, for the failure texts
};

// Feedback as the hardware link returns it (radians, metres, floats).
struct FeedbackVectors
{
  std::vector<float> arm_pos, arm_vel, arm_eff;  // left 7 then right 7
  std::vector<float> body_pos, body_vel, body_eff;
  std::vector<float> lift_pos, lift_vel, lift_eff;
  std::vector<float> head_pos;
};

// The first joint found beyond its limit where that does not refuse the feedback.
struct SoftLimitNote
{
  bool set = false;
  command_validation::Group group = command_validation::Group::left_arm;
  std::size_t index = 0;
  double value = 0.0;
};

// Scale from the link's units to the controller's (degrees or millimetres).
double device_scale(command_validation::Group group);

std::optional<command_validation::FeedbackFailure> check_feedback(
  const FeedbackLayout & layout, const FeedbackVectors & feedback, SoftLimitNote * soft_limit);

}  // namespace tobrin_robot_node
