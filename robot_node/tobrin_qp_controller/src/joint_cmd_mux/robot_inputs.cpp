// Robot-side inputs: robot state words, the operator's enable flags and the
// headset link, which keep the per-arm authority and movability up to date.
#include <algorithm>

#include "joint_cmd_mux_node.hpp"

namespace tobrin_qp_controller
{

// Builds the mask with bit 0 for arm 0 and bit 1 for arm 1, so two movable arms give 3 and only
// the second gives 2. It reads the words last stored by robot_state_callback and does not check
// how old they are; callers pair it with a readiness test.
std::uint32_t JointCmdMuxNode::movable_arm_mask() const
{
  std::uint32_t mask = 0;
  for (int arm = 0; arm < 2; ++arm) {
    if (joint_mux::arm_word_movable(arm_authority_.arm_state[static_cast<std::size_t>(arm)])) {
      mask |= 1u << arm;
    }
  }
  return mask;
}

// Both inputs must have arrived at least once and be younger than the timeout. Ages are taken on
// the steady clock, so a step of the ROS clock cannot make old data look new, and the comparison
// is strict: an age equal to the timeout is already stale.
bool JointCmdMuxNode::inputs_fresh()
{
  const std::int64_t steady = steady_now_ns();
  const double timeout = settings_.feedback_timeout;
  return feedback_valid_ && feedback_seen_ && robot_state_seen_ &&
         static_cast<double>(steady - feedback_steady_ns_) / 1e9 < timeout &&
         static_cast<double>(steady - robot_state_steady_ns_) / 1e9 < timeout;
}

// Holds only while source 0 is active here and the IK side is on source 1. The observed IK epoch
// and revision must equal those accepted by the fence, so a selection seen but not yet fenced does
// not count.
bool JointCmdMuxNode::zun_inputs_ready()
{
  const SourceSession & accepted = ik_fence_.accepted();
  return vr_connected_ && ik_ready_ && active_source_ == 0 && observed_ik_selection_.source == 1 &&
         accepted.matches(observed_ik_selection_.epoch, observed_ik_selection_.revision, 1) &&
         inputs_fresh();
}

// Chooses which authority limits the cached output. Active sources 2 and 3 go through
// source_action_; otherwise IK sources 2 and 3 go through grant_, and the remaining IK sources use
// the per-arm authority bits directly. Where a cached output is needed and absent, the result is
// 0, meaning no arm.
std::uint32_t JointCmdMuxNode::zun_output_mask()
{
  if (active_source_ == 2 || active_source_ == 3) {
    if (!cached_zun_output_) { return 0; }
    return source_action_.authorize(
      *cached_zun_output_, ros_now_ns(), movable_arm_mask(), source_action_ready());
  }
  const std::int32_t ik_source = observed_ik_selection_.source;
  if (ik_source != 2 && ik_source != 3) { return arm_authority_.authority; }
  if (!cached_zun_output_ || !zun_input_observed(*cached_zun_output_)) { return 0; }
  return grant_.authorize(*cached_zun_output_, ros_now_ns(), movable_arm_mask(), vla_ready());
}

// The counterpart of zun_inputs_ready for IK sources 2 and 3. It also requires arms-only
// operation, and the same agreement between the observed and the accepted IK selection.
bool JointCmdMuxNode::vla_ready()
{
  const SourceSession & ik = observed_ik_selection_;
  return arms_only() && active_source_ == 0 && ik_ready_ && (ik.source == 2 || ik.source == 3) &&
         ik_fence_.accepted().matches(ik.epoch, ik.revision, ik.source) && inputs_fresh();
}

// Records the flag and takes authority away where needed; it does not set an authority bit, so a
// true flag alone gives an arm nothing here.
void JointCmdMuxNode::enable_callback(int arm, const std_msgs::msg::Bool & message)
{
  const auto a = static_cast<std::size_t>(arm);
  const std::int64_t now = ros_now_ns();
  const bool ready = zun_inputs_ready();
  const bool was_enabled = arm_authority_.enabled[a];
  arm_authority_.enabled[a] = message.data;
  arm_authority_.enabled_ns[a] = now;
  // The floor is raised to the mark before the mark is cleared, so it cannot move backwards: floor
  // 100 with mark 250 becomes floor 250 and mark 0. Clearing the mark first would lose the 250.
  const auto drop_authority = [&] {
    arm_authority_.authority &= ~(1u << arm);
    arm_authority_.rearm_floor[a] =
      std::max(arm_authority_.rearm_floor[a], arm_authority_.rearm_mark[a]);
    arm_authority_.rearm_mark[a] = 0;
    arm_authority_.candidate_ns[a] = 0;
  };
  // When the inputs are not ready or the arm cannot move, authority goes whatever the flag says,
  // but no re-arm is demanded. A disable by the operator in the other branch does demand one.
  if (!ready || !joint_mux::arm_word_movable(arm_authority_.arm_state[a])) {
    drop_authority();
    arm_authority_.rearm_required[a] = false;
    arm_authority_.dropped_ns[a] = now;
  } else if (!message.data) {
    drop_authority();
    // Repeated false messages must not keep moving the drop time. The first one stamps it and sets
    // rearm_required; the next finds was_enabled false and rearm_required true and leaves the
    // stamp alone.
    if (was_enabled || !arm_authority_.rearm_required[a]) { arm_authority_.dropped_ns[a] = now; }
    arm_authority_.rearm_required[a] = true;
  }
  if (cached_zun_output_ && batch_pub_) {
    // The intersection can only remove arms from the cached output. With 3 authorized and a mask
    // of 1 the output is published again with 1; an unchanged mask publishes nothing.
    const auto mask =
      static_cast<std::uint8_t>(zun_output_mask() & cached_zun_output_->authorized_arms);
    if (mask != cached_zun_output_->authorized_arms) {
      cached_zun_output_->authorized_arms = mask;
      publish_cached_zun_output();
    }
  }
}

void JointCmdMuxNode::vr_connected_callback(const std_msgs::msg::Bool & message)
{
  vr_connected_ = message.data;
  // Losing the headset matters only while the observed IK source is 1. A later reconnect just sets
  // the flag, and the authority reset here is not restored by this callback.
  if (!message.data && observed_ik_selection_.source == 1) {
    revoke_eef(true);
    arm_authority_.reset(ros_now_ns());
    if (cached_zun_output_ && batch_pub_) { publish_zun_revocation(); }
  }
}

void JointCmdMuxNode::robot_state_callback(const std_msgs::msg::Int16MultiArray & message)
{
  robot_state_steady_ns_ = steady_now_ns();
  robot_state_seen_ = true;
  const std::int64_t now = ros_now_ns();
  if (arms_only()) {
    for (std::size_t arm = 0; arm < 2; ++arm) {
      // An arm missing from a short message gets the word -1, so its loss is handled as a change
      // of state.
      const std::int32_t word = arm < message.data.size() ? message.data[arm] : -1;
      if (word != arm_authority_.arm_state[arm]) {
        const std::uint32_t bit = 1u << arm;
        // A changed word on a granted arm raises the grant's floor and clears its bindings for the
        // whole grant, while only that arm's bit leaves the mask. Both arm_state comparisons in
        // this loop must run before the new word is stored, or the change would go unnoticed.
        if ((grant_.mask & bit) != 0) {
          grant_.floor_ns = std::max(grant_.floor_ns, now);
          grant_.bindings.clear();
        }
        grant_.mask &= ~bit;
        for (EefProof & proof : eef_proofs_) { proof.command.valid[arm] = false; }
      }
      if (planner_active_ && word != arm_mode_[arm]) {
        finish_planner("failed", "arm mode changed");
      }
      arm_mode_[arm] = word;
      if (word != arm_authority_.arm_state[arm]) {
        arm_authority_.authority &= ~(1u << arm);
        arm_authority_.candidate_ns[arm] = 0;
        arm_authority_.rearm_floor[arm] =
          std::max(arm_authority_.rearm_floor[arm], arm_authority_.rearm_mark[arm]);
        arm_authority_.rearm_mark[arm] = 0;
        arm_authority_.rearm_required[arm] = false;
        arm_authority_.dropped_ns[arm] = now;
        arm_authority_.arm_state[arm] = word;
      }
    }
    // A running planner needs both arms movable, so this is tested on each message even when
    // neither word changed.
    if (
      planner_active_ &&
      (!joint_mux::arm_word_movable(arm_mode_[0]) || !joint_mux::arm_word_movable(arm_mode_[1]))) {
      finish_planner("failed", "arm state invalid");
    }
    if (cached_zun_output_ && batch_pub_) { publish_zun_revocation(); }
  }
  set_motion_ready(joint_mux::robot_movable(message.data, movability_rules_));
}

}  // namespace tobrin_qp_controller
