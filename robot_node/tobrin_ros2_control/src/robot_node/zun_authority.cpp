// Dual-arm family: the node's copy of both multiplexer selections, the VR
// link and operator enable flags, and the per-arm authority they govern.
// Any change of a selection revokes every outstanding arm authority and
// forgets pending inputs; authority returns only through fresh enables,
// operator grips and batches.
#include <algorithm>

#include "tobrin_robot_node.hpp"

namespace
{

constexpr int64_t kFeedbackMaxAgeNs = 99999999;
constexpr int64_t kGripMaxAgeNs = 499999999;

bool commandable_mode(int32_t mode)
{
  return mode == 1 || mode == 3;
}

}  // namespace

bool TobrinRobotNode::zun_path_ready() const
{
  return robot_ready && robot->is_connected() &&
         steady_now_ns() - last_valid_feedback_steady_ns <= kFeedbackMaxAgeNs &&
         joint_selection.source == 0 && ik_selection.ready && !joint_selection.epoch.empty() &&
         !ik_selection.epoch.empty() && joint_selection.upstream_ik_epoch == ik_selection.epoch &&
         joint_selection.upstream_ik_revision == ik_selection.revision;
}

bool TobrinRobotNode::zun_inputs_ready() const
{
  return vr_connected && ik_selection.source == 1 && zun_path_ready();
}

void TobrinRobotNode::observe_zun_selection(const std::string & text, bool is_ik)
{
  tobrin_robot_node::ZunSelection & held = is_ik ? ik_selection : joint_selection;
  auto parsed = tobrin_robot_node::parse_zun_selection(text, is_ik);
  if (!parsed) {
    revoke_vla(false);
    if (!is_ik) {
      revoke_planner("Malformed Joint selection");
      drop_source_action();
      source_inputs.clear();
      parked_source_batch.reset();
    }
    held = tobrin_robot_node::ZunSelection{};
    revoke_zun_arms();
    latest_admitted.reset();
    return;
  }
  tobrin_robot_node::ZunSelection & candidate = parsed->selection;
  const bool newer = !is_ik && candidate.epoch == held.epoch && held.revision < candidate.revision;
  if (!tobrin_robot_node::same_zun_selection(held, candidate, is_ik)) {
    if (!is_ik) {
      // A running motion belongs to the joint selection alone: a new fence
      // to the IK multiplexer (only the upstream IK fields move) keeps it.
      if (
        candidate.epoch != held.epoch || candidate.revision != held.revision ||
        candidate.source != held.source) {
        revoke_planner("Joint selection changed");
      }
      drop_source_action();
      source_inputs.clear();
      parked_source_batch.reset();
      if (candidate.epoch != held.epoch) { last_motion_id = 0; }
      source_action_announced = 0;
    }
    revoke_vla(false);
    revoke_zun_arms();
    latest_admitted.reset();
    last_batch_sequence = 0;
    zun_ik_inputs.clear();
    pending_zun_batches.clear();
    selection_changed_ns = ros_now_ns();
  }
  held = std::move(candidate);

  const int64_t grip = parsed->operator_grip_ns;
  if (!newer || grip <= 0 || !zun_inputs_ready()) { return; }
  const int64_t now = ros_now_ns();
  if (now < grip || now - grip > kGripMaxAgeNs) { return; }
  const int64_t floor = std::max(command_fence_ns, vr_disconnected_ns);
  for (std::size_t arm = 0; arm < 2; ++arm) {
    if (
      grip > std::max(floor, arm_authority.mode_changed_ns[arm]) &&
      commandable_mode(arm_authority.arm_state[arm])) {
      arm_authority.candidate_ns[arm] = grip;
    }
  }
}

void TobrinRobotNode::observe_vr_connected(bool connected)
{
  vr_connected = connected;
  if (!connected) {
    vr_disconnected_ns = ros_now_ns();
    if (ik_selection.source == 1) { revoke_zun_arms(); }
  }
}

void TobrinRobotNode::clear_arm_authority(std::size_t arm)
{
  arm_authority.authority &= ~(1u << arm);
  arm_authority.rearm_floor[arm] =
    std::max(arm_authority.rearm_floor[arm], arm_authority.rearm_mark[arm]);
  arm_authority.rearm_mark[arm] = 0;
  arm_authority.candidate_ns[arm] = 0;
}

void TobrinRobotNode::narrow_latest_command(uint32_t keep_arms)
{
  if (latest_admitted) {
    latest_admitted->authorized_arms =
      static_cast<uint8_t>(latest_admitted->authorized_arms & keep_arms);
  }
}

void TobrinRobotNode::observe_arm_enable(std::size_t arm, bool enabled)
{
  const bool ready = zun_inputs_ready();
  const int64_t now = ros_now_ns();
  const bool previous = arm_authority.enabled[arm];
  arm_authority.enabled[arm] = enabled;
  arm_authority.enabled_ns[arm] = now;
  if (!ready || !commandable_mode(arm_authority.arm_state[arm])) {
    arm_authority.reset_arm(static_cast<int>(arm), now);
  } else if (!enabled) {
    // the operator let go while ready: a new re-arm is expected; a second
    // release keeps the first one's time
    clear_arm_authority(arm);
    if (previous || !arm_authority.rearm_required[arm]) { arm_authority.dropped_ns[arm] = now; }
    arm_authority.rearm_required[arm] = true;
  }
  const bool policy_source = ik_selection.source == 2 || ik_selection.source == 3;
  if (joint_selection.source == 0 && !policy_source && !(arm_authority.authority & (1u << arm))) {
    pending[arm].clear();
    narrow_latest_command(~(1u << arm));
  }
}

void TobrinRobotNode::revoke_zun_arms()
{
  pending_zun_batches.clear();
  arm_authority.reset(ros_now_ns());
  // the planner's commands are governed by its own grant
  if (joint_selection.source != 1) {
    pending[0].clear();
    pending[1].clear();
  }
  narrow_latest_command(0);
}
