// Which configuration index feeds which slot of the body, head and arm
// command groups; the teleop groups; the velocity-locked range of a teleop
// mode. Plain functions of the model and the settings, fixed at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <pinocchio/multibody/model.hpp>

namespace tobrin_qp_controller
{

// Half-open range of velocity indices; empty when first >= end.
struct DofRange
{
  std::int32_t first = 0;
  std::int32_t end = 0;
  bool empty() const { return first >= end; }
  bool operator==(const DofRange & o) const
  {
    return (empty() && o.empty()) || (first == o.first && end == o.end);
  }
  bool operator!=(const DofRange & o) const { return !(*this == o); }
  bool contains(const DofRange & o) const
  {
    return o.empty() || (first <= o.first && o.end <= end);
  }
};

struct JointMapping
{
  int body_count = 0;  // B
  int head_count = 0;  // H
  // Entry k is the configuration index of slot k of the group's message.
  std::vector<int> body, head, left_arm, right_arm;
  std::vector<std::string> q_names;  // nq entries, model joint name per configuration index
};

// The name lists of the four groups, in the order body, head, left, right.
struct GroupJointNames
{
  std::vector<std::string> body, head, left_arm, right_arm;
};

// Checks the layout counts and the mapping (a bijection onto scalar joints,
// body and head in configuration order from 0). Throws std::invalid_argument:
// "<list parameter> count mismatch", "unknown QP joint: <name>" or "QP joint
// mapping is not a scalar bijection with ordered body/head".
JointMapping configure_joint_mapping(
  const pinocchio::Model & model, int body_count, int head_count, const GroupJointNames & names);

// True when B in 0..6, H in 0..3, nq == nv == B + H + 14.
bool layout_matches(
  const pinocchio::Model & model, std::int64_t body_count, std::int64_t head_count);

enum class TeleopGroupId
{
  kBody = 0,
  kHead = 1,
  kLeftArm = 2,
  kRightArm = 3
};

struct TeleopGroup
{
  int first = 0;  // configuration index range [first, end)
  int end = 0;
  std::vector<std::string> tasks;  // tasks that drive the group
  bool active = false;
  std::int64_t ramp_start_ns = 0;
  bool ramp_active = false;
};

using TeleopGroups = std::array<TeleopGroup, 4>;  // body, head, left arm, right arm

TeleopGroups make_teleop_groups(int body_count, int head_count);

struct TeleopModeValues
{
  std::int32_t arms_only = 1;
  std::int32_t arms_head = 2;
  std::int32_t arms_body = 3;
};

// "arms_only", "arms_head", "arms_body", otherwise "full_body".
const char * teleop_mode_name(std::int32_t mode, const TeleopModeValues & values);

// The range a teleop mode locks. `other_source` is true while the IK
// multiplexer is known to have selected another source (nothing locked).
DofRange locked_range_for_mode(
  std::int32_t mode, const TeleopModeValues & values, int body_count, int head_count,
  bool height_only, bool other_source);

// "none", or the group words ("body", "head", "body+head") and " [first,end)".
std::string describe_dof_range(const DofRange & range, int body_count, int head_count);

}  // namespace tobrin_qp_controller
