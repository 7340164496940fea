// Group joint commands of the families with body, head and lift: each
// accepted message replaces its group's target, which the tick then sends on
// every tick until it is replaced or revoked. Every refusal is silent.
#include <cmath>

#include "tobrin_robot_node.hpp"

namespace
{

// Both bounds are inclusive.
bool within(double value, const command_validation::Limit & limit)
{
  return std::isfinite(value) && limit.lower <= value && value <= limit.upper;
}

// positions[offset + i] within limits[i] for every limit.
template <typename Positions>
bool group_within(
  const Positions & positions, std::size_t offset,
  const std::vector<command_validation::Limit> & limits)
{
  // Extra positions are ignored. An empty limit list passes, which is why the callers test for
  // that themselves.
  if (offset + limits.size() > positions.size()) { return false; }
  for (std::size_t i = 0; i < limits.size(); ++i) {
    if (!within(positions[offset + i], limits[i])) { return false; }
  }
  return true;
}

}  // namespace

// Decides whether a command may be taken now; *stamp_ns is written only on success. A lost
// connection does more than refuse: it also revokes the targets already being sent.
bool TobrinRobotNode::legacy_command_admissible(
  const std_msgs::msg::Header & header, int64_t * stamp_ns)
{
  if (zun_family) { return false; }
  // (a running home recovery will refuse these commands before anything else)
  observe_clock();
  if (!robot->is_connected()) {
    revoke_commands();
    return false;
  }
  if (!robot_ready || !robot_movable) { return false; }
  // Returns no value when the stamp is refused. The fence and the check_cmd_timestamp setting both
  // take part in that decision.
  const auto stamp = tobrin_robot_node::legacy_command_stamp(
    header.stamp.sec, header.stamp.nanosec, ros_now_ns(), command_fence_ns, check_cmd_timestamp);
  if (!stamp) { return false; }
  *stamp_ns = *stamp;
  return true;
}

// Call this after the group's target has been written. It records the arrival time, the time
// budget for submission and the stamp.
void TobrinRobotNode::mark_pending(std::size_t object, int64_t stamp_ns)
{
  pending[object].accept(
    steady_now_ns(),
    tobrin_robot_node::submission_budget(stamp_ns, ros_now_ns(), check_cmd_timestamp), stamp_ns);
}

void TobrinRobotNode::accept_arm_command(std::size_t arm, const tobrin_msgs::msg::JointcmdArm & msg)
{
  int64_t stamp_ns = 0;
  // Everything is checked before the target is written, so a refused message leaves the earlier
  // target in force.
  if (
    !legacy_command_admissible(msg.header, &stamp_ns) ||
    !command_validation::positions_valid(msg.positions, group_limits[arm], 0)) {
    return;
  }
  (arm == 0 ? left_target : right_target) = msg.positions;
  mark_pending(arm, stamp_ns);
}

void TobrinRobotNode::joint_cmd_callback_A(const tobrin_msgs::msg::JointcmdArm::SharedPtr msg)
{
  accept_arm_command(0, *msg);
}

void TobrinRobotNode::joint_cmd_callback_B(const tobrin_msgs::msg::JointcmdArm::SharedPtr msg)
{
  accept_arm_command(1, *msg);
}

void TobrinRobotNode::joint_cmd_callback_head(const tobrin_msgs::msg::JointcmdHead::SharedPtr msg)
{
  int64_t stamp_ns = 0;
  const auto & limits = group_limits[2];
  // The cap of 3 matches the copy loop below, and empty limits are refused because group_within()
  // would accept them.
  if (
    !legacy_command_admissible(msg->header, &stamp_ns) || limits.empty() || limits.size() > 3 ||
    !group_within(msg->positions, 0, limits)) {
    return;
  }
  // Slots without a configured joint are sent as zero: with two head joints the third stays 0.0.
  head_target.fill(0.0);
  for (std::size_t i = 0; i < group_names[2].size() && i < 3; ++i) {
    head_target[i] = msg->positions[i];
  }
  mark_pending(2, stamp_ns);
}

// One message carries lift and body, lift first. With 2 lift and 4 body joints, positions 0 and 1
// go to the lift and 2 to 5 to the body. Both parts must pass before either is written, so the
// message is taken whole or not at all.
void TobrinRobotNode::joint_cmd_callback_body(const tobrin_msgs::msg::JointcmdBody::SharedPtr msg)
{
  const std::size_t n_lift = group_names[4].size();
  const std::size_t n_body = group_names[3].size();
  const auto & lift_limits = group_limits[4];
  const auto & body_limits = group_limits[3];
  if ((n_lift == 0 && n_body == 0) || n_lift + n_body > 6) { return; }
  if (
    n_lift > 0 && (lift_limits.empty() || lift_limits.size() > 6 ||
                   !group_within(msg->positions, 0, lift_limits))) {
    return;
  }
  if (
    n_body > 0 && (body_limits.empty() || n_lift + body_limits.size() > 6 ||
                   !group_within(msg->positions, n_lift, body_limits))) {
    return;
  }
  int64_t stamp_ns = 0;
  if (!legacy_command_admissible(msg->header, &stamp_ns)) { return; }
  for (std::size_t i = 0; i < n_lift; ++i) { lift_target[i] = msg->positions[i]; }
  for (std::size_t i = 0; i < n_body; ++i) { body_target[i] = msg->positions[n_lift + i]; }
  // With both groups present, lift (4) and body (3) are marked with the same stamp; with only one,
  // just that one is marked.
  mark_pending(n_lift > 0 ? 4 : 3, stamp_ns);
  if (n_lift > 0 && n_body > 0) { mark_pending(3, stamp_ns); }
}
