// The control tick: link check, state reading, and the submission of pending
// commands through the hardware link.
#include "robot_node_texts.hpp"
#include "tobrin_robot_node.hpp"

namespace texts = tobrin_robot_node::texts;

// The observer calls sit outside control_tick so that its early returns still reach tick_finished.
void TobrinRobotNode::timer_ctrl_callback()
{
  if (tick_observer) { tick_observer->tick_started(); }
  control_tick();
  if (tick_observer) { tick_observer->tick_finished(); }
}

void TobrinRobotNode::control_tick()
{
  const int64_t tick_steady_ns = steady_now_ns();
  // Gaps below two periods count as jitter. With a 10 ms period, a 35 ms gap adds 35 / 10 - 1 = 2
  // missed ticks and a 19 ms gap adds none. The first tick has nothing to compare with.
  if (last_tick_steady_ns > 0 && tick_steady_ns - last_tick_steady_ns >= 2 * control_period_ns) {
    missed_ticks += (tick_steady_ns - last_tick_steady_ns) / control_period_ns - 1;
  }
  last_tick_steady_ns = tick_steady_ns;

  observe_clock();
  feedback_reason.clear();
  // The state is read only over a working link, and either failure revokes the commands before
  // anything can be submitted.
  if (!robot->CheckConnection(&feedback_reason) || !ReadRobotState(&feedback_reason)) {
    // Saved before the revocation, so that the warning reports the readiness from before the
    // failure.
    const bool was_ready = robot_ready;
    revoke_commands();
    RCLCPP_WARN_THROTTLE(
      get_logger(), *get_clock(), 1000, texts::kLinkUnavailable, was_ready ? "true" : "false",
      feedback_reason.c_str());
    return;
  }
  if (run_dorvo_home_recovery()) {
    return;  // the recovery owns the robot's motion
  }
  // Evaluated before the readiness return below because it also withdraws lapsed grants. That has
  // to happen on ticks that send nothing as well.
  const uint32_t channel = zun_family ? zun_channel_mask() : 0u;
  if (!robot_movable || !robot_ready) { return; }

  const int64_t steady_now = steady_now_ns();
  uint32_t collected = 0;
  for (std::size_t k = 0; k < kObjects; ++k) {
    tobrin_robot_node::PendingCommand & command = pending[k];
    // Expired commands are cleared and not just skipped, so they cannot be submitted on a later
    // tick.
    if (tobrin_robot_node::expired_before_submission(command, steady_now, ros_now_ns())) {
      command.clear();
      continue;
    }
    if (command.pending) {
      collected |= 1u << k;
      command.fresh = false;
      if (zun_family) {
        // Outside the zun family pending stays set, and the target is sent again every tick until
        // it expires or is cleared.
        command.pending = false;  // one submission per admitted command
      }
    }
  }
  if (zun_family) {
    submit_zun_arms(channel & collected);
    return;
  }
  if (
    collected != 0 && !robot->PosCmd(
                        left_target, right_target, head_target, body_target, lift_target, collected,
                        nullptr, nullptr)) {
    revoke_commands();
    RCLCPP_ERROR(get_logger(), "%s", texts::kSubmissionFailed);
  }
}

// Follows the same choice of source as zun_channel_mask but withdraws nothing, which lets it stay
// const. Bit 0 is arm 0 and bit 1 is arm 1.
uint32_t TobrinRobotNode::zun_held_arms() const
{
  switch (joint_selection.source) {
    case 1:
      return planner_grant ? 3u : 0u;
    case 2:
    case 3:
      return source_action.arms & 3u;
    default:
      return policy_path() ? vla.mask & 3u : arm_authority.authority & 3u;
  }
}

uint32_t TobrinRobotNode::zun_channel_mask()
{
  if (joint_selection.source == 1) {
    // The planner holds both arms or neither, so lost readiness takes the whole grant away.
    if (planner_grant && !planner_ready()) { revoke_planner("Planner readiness lost"); }
    return planner_grant ? 3u : 0u;
  }
  uint32_t channel = 0;
  if (joint_selection.source == 2 || joint_selection.source == 3) {
    uint32_t permitted = 0;
    for (std::size_t arm = 0; arm < 2; ++arm) {
      if (arm_mode[arm] == 1 || arm_mode[arm] == 3) { permitted |= 1u << arm; }
    }
    const int64_t now = ros_now_ns();
    // An arm that left modes 1 and 3 loses its share. With arms 3 and only arm 0 in such a mode,
    // permitted is 1 and arms becomes 1. std::max keeps revoked_until from moving back.
    if (source_action.arms & ~permitted) {
      source_action.revoked_until = std::max(source_action.revoked_until, now);
      source_action.arms &= permitted;
    }
    if (!source_action.live(now, source_channel_ready())) { drop_source_action(); }
    channel = source_action.arms & 3u;
  } else if (policy_path()) {
    // a grant whose path or freshness is gone ends here, so that it cannot
    // come back when the path does
    if (vla.mask != 0 && !vla_ready()) { revoke_vla(false); }
    channel = vla.mask & 3u;
  } else {
    // teleoperation channel: the arms the arm authority holds
    return arm_authority.authority & 3u;
  }
  for (std::size_t arm = 0; arm < 2; ++arm) {
    // Commands for arms outside the channel are discarded, so they cannot go out if the arm joins
    // it later.
    if (!(channel & (1u << arm))) { pending[arm].clear(); }
  }
  return channel;
}

void TobrinRobotNode::submit_zun_arms(uint32_t due)
{
  uint32_t submitted = 0;
  for (std::size_t arm = 0; arm < 2; ++arm) {
    const uint32_t bit = 1u << arm;
    if (!(due & bit)) { continue; }
    bool refused = false;
    // Each arm is sent alone with its own gate, so one arm's failure need not cost the other its
    // command.
    if (robot->PosCmd(
          left_target, right_target, head_target, body_target, lift_target, bit, gates[arm],
          &refused)) {
      submitted |= bit;
      continue;
    }
    pending[arm].clear();
    // A refusal by the gate only drops this command. The arm keeps its authority; the withdrawals
    // below are for real submission failures.
    if (refused) { continue; }
    if (source_action.arms & bit) {
      source_action.revoked_until = std::max(source_action.revoked_until, ros_now_ns());
      source_action.arms &= ~bit;
    }
    if (joint_selection.source == 1) {
      // the motion needs both arms: the other one is not tried
      revoke_planner("SDK submission failed");
      break;
    }
    // Leaves only the other arm in the mask: a failure of arm 0 passes 2, one of arm 1 passes 1.
    restrict_vla(3u & ~bit, true);
    forget_anchor_arm(arm);
    arm_authority.reset_arm(static_cast<int>(arm), ros_now_ns());
    RCLCPP_ERROR(get_logger(), texts::kZunArmSubmissionFailed, arm);
  }
  report_vla_submission(submitted);
}

bool TobrinRobotNode::submission_gate(std::size_t object) const
{
  // Reads both clocks at the moment of the call, so a command that was valid when collected can
  // still be refused just before it is sent.
  return tobrin_robot_node::submission_allowed(pending[object], steady_now_ns(), ros_now_ns());
}

void TobrinRobotNode::note_blocking_call(const char * call, int64_t started_steady_ns)
{
  const int64_t stalled_ns = steady_now_ns() - started_steady_ns;
  // Whatever was accepted before or during the call is not sent after it.
  for (auto & command : pending) { command.clear(); }
  // The fence uses ROS time and only moves forward, while the stall is measured on the steady
  // clock. Both the clearing and the fence apply to short calls too; only the warning needs a
  // stall of two periods.
  command_fence_ns = std::max(command_fence_ns, ros_now_ns());
  if (stalled_ns < 2 * control_period_ns) { return; }
  const long long missed = static_cast<long long>(stalled_ns / control_period_ns);
  RCLCPP_WARN(
    get_logger(), texts::kExecutorStall, call, static_cast<double>(stalled_ns) / 1e6, missed);
}
