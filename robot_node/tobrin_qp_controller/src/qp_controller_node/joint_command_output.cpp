// The output chain after the QP step and the publication of the joint
// command envelope and the group commands.
#include "qp_controller_ros2_wrapper.hpp"

#include <cmath>

#include "node_texts.hpp"

namespace tobrin_qp_controller
{

void QPControllerNode::reset_joint_cmd_smoother(const std::vector<double> & positions)
{
  // A group ramp left running would go on blending from hold_positions_ after the smoother has
  // restarted from the new positions.
  for (auto & group : teleop_groups_) { group.ramp_active = false; }
  smoother_.reset(positions);
}

std::vector<double> QPControllerNode::smoothed_joint_cmd_positions(const std::vector<double> & q)
{
  return smoother_.step(q);
}

std::vector<double> QPControllerNode::ramped_joint_cmd_positions(const std::vector<double> & v)
{
  return output_ramp_.apply(v, params_.joint_cmd_output_ramp_duration, ros_now_ns());
}

void QPControllerNode::hold_unarmed_arms_at_feedback(std::vector<double> & out) const
{
  // Applies to the 14-joint layout under teleop only, and not during a go-home, which has to move
  // arms that are not enabled.
  if (!zun14_ || !teleop_known_active() || go_home_active_ || !feedback_received_) { return; }
  const std::vector<int> * groups[2] = {&mapping_.left_arm, &mapping_.right_arm};
  for (int arm = 0; arm < 2; ++arm) {
    if (arms_[static_cast<std::size_t>(arm)].enabled) { continue; }
    for (const int i : *groups[arm]) {
      // out must cover every mapped arm index; there is no size check here.
      out[static_cast<std::size_t>(i)] = feedback_positions_[static_cast<std::size_t>(i)];
    }
  }
}

// Returns v unchanged where limiting does not apply, and no value when tracking is lost, in which
// case there is no command for this step.
std::optional<std::vector<double>> QPControllerNode::limited_teleop_joint_cmd(
  const std::vector<double> & v)
{
  if (!zun14_ || !output_limiting_active_ || !teleop_selected() || !feedback_received_) {
    return v;
  }
  // Steps are measured from the last limited command. With none of matching size, the measured
  // positions serve, so the first step starts where the robot is.
  const std::vector<double> & reference =
    (previous_limited_output_ && previous_limited_output_->size() == v.size())
      ? *previous_limited_output_
      : feedback_positions_;
  std::vector<double> out = v;
  // Lost tracking: the robot has not followed the last limited command.
  if (
    TeleopStepLimit::apply(
      out, reference, velocity_limits_, params_.control_period_s, &feedback_positions_,
      params_.teleop_joint_tracking_limit) == TeleopStepLimit::Outcome::kTrackingLost) {
    // The takeover changes shared state under mutex_, a plain mutex, so the caller must not
    // already hold it.
    std::lock_guard<std::mutex> lock(mutex_);
    begin_teleop_takeover_locked();
    // Drops the waiting request, which would otherwise still be there to follow after the takeover
    // begins.
    latest_ik_request_ = PendingRequest{};
    RCLCPP_WARN(get_logger(), "%s", texts::kTrackingLost);
    return std::nullopt;
  }
  // Holding comes before storing, so a disabled arm's reference follows its feedback and the arm
  // is limited from its measured position once enabled.
  hold_unarmed_arms_at_feedback(out);
  previous_limited_output_ = out;
  return out;
}

void QPControllerNode::ramp_new_teleop_groups(
  std::vector<double> & out, const std::vector<double> & target)
{
  if (zun14_ || !teleop_selected()) { return; }
  const std::int64_t now = ros_now_ns();
  for (auto & group : teleop_groups_) {
    if (!group.ramp_active) { continue; }
    const double duration = params_.joint_cmd_output_ramp_duration;
    // Progress is elapsed time over duration: 0.1 s into a 0.5 s ramp gives 0.2. A duration of
    // zero or less gives 2.0, past the end.
    const double a =
      duration > 0.0 ? static_cast<double>(now - group.ramp_start_ns) / (1e9 * duration) : 2.0;
    const double c = smoothstep(a);
    for (int i = group.first; i < group.end; ++i) {
      const auto k = static_cast<std::size_t>(i);
      if (k >= out.size() || k >= target.size()) { continue; }
      // Joints with a positive velocity limit go straight to the target; the others blend from the
      // hold position. Holding at 0.2 with a target of 1.0 and c = 0.5 gives 0.6.
      out[k] = velocity_limits_[k] > 0.0
                 ? target[k]
                 : hold_positions_[k] + c * (target[k] - hold_positions_[k]);
    }
    if (c == 1.0 || (group.first == group.end && a > 1.0)) { group.ramp_active = false; }
  }
}

void QPControllerNode::normalize_joint_output_roundoff(std::vector<double> & v)
{
  // Both layouts: the core clamps to the limits, so anything just outside
  // is arithmetic round-off of the later stages.
  if (v.size() != lower_limits_.size()) { return; }
  snap_roundoff_to_limits(v, lower_limits_, upper_limits_, &smoother_);
}

bool QPControllerNode::valid_complete_joint_output(const std::vector<double> & v)
{
  // A go-home runs inside its own envelope, which may reach past the model
  // limits, at no more than the speed its duration was planned for.
  if (!zun14_ && go_home_active_) {
    std::vector<double> speed(v.size(), 0.0);
    for (std::size_t j = 0; j < speed.size(); ++j) {
      const double limit = core_->joint_velocity_limit(static_cast<int>(j));
      // A joint without a positive limit in the core gets 1.5 times the go-home speed, so 0.6 for
      // a setting of 0.4.
      speed[j] = limit > 0.0 ? limit : 1.5 * params_.go_home_joint_speed;
    }
    // Without a previous home command there is nothing to measure the step from, and the output is
    // refused.
    const bool ok =
      last_home_command_ && within_home_budget(
                              v, *last_home_command_, home_lower_limits_, home_upper_limits_, speed,
                              1.0 / params_.control_frequency_hz);
    if (!ok) { RCLCPP_WARN(get_logger(), "%s", texts::kRejectedHomeOutput); }
    return ok;
  }
  if (!within_position_limits(v, lower_limits_, upper_limits_)) {
    RCLCPP_WARN_THROTTLE(get_logger(), *get_clock(), 1000, "%s", texts::kRejectedOutput);
    return false;
  }
  return true;
}

// False means that nothing was published and last_published_command_ is unchanged, as every
// refusal comes before the first publish call.
bool QPControllerNode::publish_joint_commands(const std::vector<double> & positions)
{
  std::vector<double> out = positions;
  // Repeated here because limited_teleop_joint_cmd returns before its own hold when limiting is
  // off.
  hold_unarmed_arms_at_feedback(out);

  // Where a joint multiplexer is required, nothing leaves before it has
  // chosen this node, not even on the group topics.
  if (
    params_.require_joint_cmd_mux && !joint_active_source_known_ &&
    joint_selection_.epoch.empty()) {
    return false;
  }
  if (!joint_selection_.epoch.empty()) {
    // The joint and IK sessions recorded for this step must both still match the current
    // selections. A command computed under an earlier selection is dropped whole, group topics
    // included.
    const bool current =
      !step_joint_session_.epoch.empty() &&
      joint_selection_.matches(
        step_joint_session_.epoch, step_joint_session_.revision, step_joint_session_.source) &&
      !step_ik_session_.epoch.empty() &&
      ik_selection_.matches(
        step_ik_session_.epoch, step_ik_session_.revision, step_ik_session_.source) &&
      ik_selection_ready_;
    if (!current) { return false; }
  }
  // Must precede the validity check, which would otherwise reject a value that is outside a limit
  // by round-off alone.
  normalize_joint_output_roundoff(out);
  if (!valid_complete_joint_output(out)) { return false; }

  const auto stamp = get_clock()->now();
  tobrin_msgs::msg::JointcmdArm left, right;
  tobrin_msgs::msg::JointcmdBody body;
  tobrin_msgs::msg::JointcmdHead head;
  // One clock reading stamps all four group messages, so they can be recognised as one command.
  left.header.stamp = stamp;
  right.header.stamp = stamp;
  body.header.stamp = stamp;
  head.header.stamp = stamp;
  for (std::size_t k = 0; k < 7; ++k) {
    left.positions[k] = out[static_cast<std::size_t>(mapping_.left_arm[k])];
    right.positions[k] = out[static_cast<std::size_t>(mapping_.right_arm[k])];
  }
  for (std::size_t k = 0; k < mapping_.body.size(); ++k) {
    body.positions[k] = out[static_cast<std::size_t>(mapping_.body[k])];
  }
  for (std::size_t k = 0; k < mapping_.head.size(); ++k) {
    head.positions[k] = out[static_cast<std::size_t>(mapping_.head[k])];
  }

  if (!joint_selection_.epoch.empty()) {
    tobrin_msgs::msg::JointCommandEnvelope envelope;
    // The envelope carries the sample time, not the publication time of the group messages:
    // 1,500,000,000 ns splits into 1 s and 500,000,000 ns.
    envelope.header.stamp.sec = static_cast<std::int32_t>(sample_ns_ / 1'000'000'000);
    envelope.header.stamp.nanosec = static_cast<std::uint32_t>(sample_ns_ % 1'000'000'000);
    envelope.source = step_joint_session_.source + 1;
    envelope.owner_epoch = step_joint_session_.epoch;
    envelope.selection_revision = step_joint_session_.revision;
    // Incremented only after all checks have passed, so a refused command leaves no gap in the
    // sequence.
    envelope.sequence = ++output_sequence_;
    envelope.upstream_ik_epoch = step_ik_session_.epoch;
    envelope.upstream_ik_revision = step_ik_session_.revision;
    envelope.upstream_verified = step_verified_;
    envelope.valid_groups = zun14_ ? 3 : 15;
    envelope.left_positions = left.positions;
    envelope.right_positions = right.positions;
    envelope.body_positions = body.positions;
    envelope.head_positions = head.positions;
    // An unknown active source counts as teleop, which rules out the absolute branch below.
    const bool teleop_case =
      !ik_active_source_known_ || ik_active_source_ == params_.teleop_ik_source_index;
    // Arms are authorised for teleop only on a verified step with no takeover, resync or go-home
    // in progress. Otherwise the envelope still goes out, with its authorisation fields at their
    // defaults.
    if (
      zun14_ && teleop_case && step_verified_ && step_ik_session_.source == 1 &&
      !ik_takeover_pending_ && !resync_on_authority_ && !go_home_active_) {
      envelope.input_sequence = input_sequence_;
      for (std::size_t arm = 0; arm < 2; ++arm) {
        // Negative times are raised to 0 first; cast to unsigned, -1 would become an enormous
        // time.
        envelope.arm_rearm_ns[arm] =
          static_cast<std::uint64_t>(std::max<std::int64_t>(arms_[arm].rearm_ns, 0));
        envelope.arm_sample_ns[arm] =
          static_cast<std::uint64_t>(std::max<std::int64_t>(arms_[arm].sample_ns, 0));
        // Bit 1 is the left arm and bit 2 the right, so both together give 3.
        if (arms_[arm].enabled && arms_[arm].state_available) {
          envelope.authorized_arms |= static_cast<std::uint8_t>(arm == 0 ? 1 : 2);
        }
      }
    }
    const std::int64_t now = ros_now_ns();
    // Absolute input needs an accepted input, a verified step and an action still live at this
    // moment, since it may have expired while the step was computed.
    if (
      zun14_ && !teleop_case && (step_ik_session_.source == 2 || step_ik_session_.source == 3) &&
      accepted_absolute_input_ && step_verified_ && vla_ready() && vla_action_.live(now)) {
      envelope.input_sequence = input_sequence_;
      // Only the hands the input offers follow it; the others hold.
      const std::uint32_t arms =
        vla_action_.mask & offered_hands(accepted_absolute_input_->envelope);
      for (std::size_t arm = 0; arm < 2; ++arm) {
        // With both hands in the action mask but only hand 1 offered, 3 & 1 leaves the left arm
        // authorised alone.
        const std::uint32_t bit = arm == 0 ? 1U : 2U;
        if ((arms & bit) == 0 || !arms_[arm].state_available) { continue; }
        envelope.authorized_arms |= static_cast<std::uint8_t>(bit);
        // Here the arm's sample time is that of the whole step, unlike the teleop branch, which
        // sends each arm's own.
        envelope.arm_sample_ns[arm] =
          static_cast<std::uint64_t>(std::max<std::int64_t>(sample_ns_, 0));
      }
    }
    joint_batch_pub_->publish(envelope);
  }
  joint_cmd_a_pub_->publish(left);
  joint_cmd_b_pub_->publish(right);
  // The body and head publishers may be absent; their messages are then filled but not sent.
  if (joint_cmd_body_pub_) { joint_cmd_body_pub_->publish(body); }
  if (joint_cmd_head_pub_) { joint_cmd_head_pub_->publish(head); }
  // Stores the held and snapped values that were sent, not the positions passed in.
  last_published_command_ = out;
  return true;
}

}  // namespace tobrin_qp_controller
