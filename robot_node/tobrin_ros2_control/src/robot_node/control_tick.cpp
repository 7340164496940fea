// The control tick: link check, state reading, and the submission of pending
// commands through the hardware link.
#include "robot_node_texts.hpp"
#include "tobrin_robot_node.hpp"

namespace texts = tobrin_robot_node::texts;

void TobrinRobotNode::timer_ctrl_callback()
{
  if (tick_observer) { tick_observer->tick_started(); }
  control_tick();
  if (tick_observer) { tick_observer->tick_finished(); }
}

void TobrinRobotNode::control_tick()
{
  const int64_t tick_steady_ns = steady_now_ns();
  if (last_tick_steady_ns > 0 && tick_steady_ns - last_tick_steady_ns >= 2 * control_period_ns) {
    missed_ticks += (tick_steady_ns - last_tick_steady_ns) / control_period_ns - 1;
  }
  last_tick_steady_ns = tick_steady_ns;

  observe_clock();
  feedback_reason.clear();
  if (!robot->CheckConnection(&feedback_reason) || !ReadRobotState(&feedback_reason)) {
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
  if (!robot_movable || !robot_ready) { return; }

  const int64_t steady_now = steady_now_ns();
  uint32_t collected = 0;
  for (std::size_t k = 0; k < kObjects; ++k) {
    tobrin_robot_node::PendingCommand & command = pending[k];
    if (tobrin_robot_node::expired_before_submission(command, steady_now, ros_now_ns())) {
      command.clear();
      continue;
    }
    if (command.pending) {
      collected |= 1u << k;
      command.fresh = false;
      if (zun_family) {
        command.pending = false;  // one submission per admitted command
      }
    }
  }
  if (zun_family) {
    submit_zun_arms(collected);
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

uint32_t TobrinRobotNode::zun_channel_mask()
{
  if (policy_path()) { return vla_ready() ? vla.mask & 3u : 0u; }
  // teleoperation channel: the arms the arm authority holds
  return arm_authority.authority & 3u;
}

void TobrinRobotNode::submit_zun_arms(uint32_t collected)
{
  const uint32_t channel = zun_channel_mask();
  for (std::size_t arm = 0; arm < 2; ++arm) {
    const uint32_t bit = 1u << arm;
    if (!(channel & bit) || !(collected & bit)) { continue; }
    bool refused = false;
    if (robot->PosCmd(
          left_target, right_target, head_target, body_target, lift_target, bit, gates[arm],
          &refused)) {
      continue;
    }
    pending[arm].clear();
    if (refused) { continue; }
    arm_authority.reset_arm(static_cast<int>(arm), ros_now_ns());
    RCLCPP_ERROR(get_logger(), texts::kZunArmSubmissionFailed, arm);
  }
}

bool TobrinRobotNode::submission_gate(std::size_t object) const
{
  return tobrin_robot_node::submission_allowed(pending[object], steady_now_ns(), ros_now_ns());
}

void TobrinRobotNode::note_blocking_call(const char * call, int64_t started_steady_ns)
{
  const int64_t stalled_ns = steady_now_ns() - started_steady_ns;
  // Whatever was accepted before or during the call is not sent after it.
  for (auto & command : pending) { command.clear(); }
  command_fence_ns = std::max(command_fence_ns, ros_now_ns());
  if (stalled_ns < 2 * control_period_ns) { return; }
  const long long missed = static_cast<long long>(stalled_ns / control_period_ns);
  RCLCPP_WARN(
    get_logger(), texts::kExecutorStall, call, static_cast<double>(stalled_ns) / 1e6, missed);
}
