// Switch blending, the latest published command and the switch seed.
#include "joint_cmd_mux_node.hpp"
#include "mux_texts.hpp"

namespace tobrin_qp_controller
{
namespace
{
namespace texts = joint_mux::texts;
}  // namespace

// Makes the blend active and ends any wait for one. Progress is measured on the steady clock, so a
// jump in ROS or system time can't skip or stretch it.
void JointCmdMuxNode::start_transition(
  const CommandSnapshot & from, const CommandSnapshot & to, const std::string & reason)
{
  transition_.from = from;
  transition_.to = to;
  transition_.started_steady_ns = steady_now_ns();
  transition_.reason = reason;
  blend_waiting_ = false;
  blending_ = true;
  RCLCPP_INFO(get_logger(), texts::kBlendStart, settings_.transition_duration, reason.c_str());
}

// Serves two states: a running blend gets a new target, and a waiting one is started if it now has
// a start and a target. Otherwise it changes nothing.
void JointCmdMuxNode::update_transition_target_if_ready()
{
  if (active_source_ < 0) { return; }
  const auto target = make_complete_snapshot(sources_[static_cast<std::size_t>(active_source_)]);
  if (!target) { return; }
  if (blending_) {
    // Only the target moves. The start and the start time stay, so a stream of new commands
    // doesn't restart the blend or make it longer.
    transition_.to = *target;
    return;
  }
  if (!blend_waiting_) { return; }
  blend_waiting_ = false;
  // The last complete output is preferred as the start, as that is what was last commanded; the
  // measured position serves only when there is none.
  std::optional<CommandSnapshot> start = make_complete_snapshot(output_state_);
  if (!start) { start = feedback_snapshot_; }
  if (start) {
    if (settings_.transition_duration > 0.0) {
      start_transition(*start, *target, transition_.pending_reason);
    } else {
      publish_snapshot(*target);
    }
  } else if (settings_.require_initial_feedback) {
    // The flag was cleared above, so it is set again to keep waiting until feedback arrives.
    blend_waiting_ = true;
  } else {
    publish_snapshot(*target);
  }
}

void JointCmdMuxNode::begin_transition_to_active_source(const std::string & reason)
{
  if (active_source_ < 0) { return; }
  const auto target = make_complete_snapshot(sources_[static_cast<std::size_t>(active_source_)]);
  std::optional<CommandSnapshot> start = make_complete_snapshot(output_state_);
  if (!start) { start = feedback_snapshot_; }
  // The new source has no complete command yet. The reason is kept so that
  // update_transition_target_if_ready() can start the blend with it later.
  if (!target) {
    blend_waiting_ = true;
    transition_.pending_reason = reason;
    RCLCPP_INFO(
      get_logger(), texts::kBlendWaiting, active_source_, active_source_name().c_str(),
      reason.c_str());
    return;
  }
  if (start) {
    start_transition(*start, *target, reason);
    return;
  }
  if (settings_.require_initial_feedback) {
    blend_waiting_ = true;
    transition_.pending_reason = reason;
    RCLCPP_WARN(
      get_logger(), texts::kBlendNoStartWaiting, reason.c_str(),
      settings_.joint_feedback_topic.c_str());
  } else {
    RCLCPP_WARN(get_logger(), texts::kBlendNoStartDirect, reason.c_str());
    publish_snapshot(*target);
  }
}

// Handles revocation first, then stops if motion output isn't ready, then checks the age of the
// command, and only then moves the blend. A stale command therefore never gets another blend step.
void JointCmdMuxNode::transition_timer_callback()
{
  if (arms_only() && cached_zun_output_ && active_source_ == 0) {
    const std::int32_t ik_source = observed_ik_selection_.source;
    if (ik_source != 2 && ik_source != 3) {
      arm_authority_.validate(*cached_zun_output_, ros_now_ns(), zun_inputs_ready());
      if (batch_pub_ && cached_zun_output_) { publish_zun_revocation(); }
    } else if (batch_pub_) {
      publish_zun_revocation();
    }
  }
  if (!motion_output_ready()) { return; }
  const std::int64_t now = ros_now_ns();
  const std::int64_t stamp = output_stamp_ns_;
  // A stamp of 0 or less passes as fresh. Otherwise it must lie between the last switch and now
  // and be recent enough: with a switch at 1000 and now at 1500, a stamp of 900 fails however
  // short its age, and 1600 fails as being in the future.
  const bool fresh = stamp <= 0 || (stamp >= switch_stamp_ns_ && stamp <= now &&
                                    now - stamp <= joint_mux::kCommandFreshNs);
  if (!fresh) {
    if (stale_command_of_outdated_grant(stamp, now)) {
      // The grant moved on while this command aged: drop it, keep the grant.
      cached_zun_output_.reset();
      sources_[0] = SourceState{};
      output_stamp_ns_ = 0;
      blend_waiting_ = false;
      blending_ = false;
      revoke_eef(false);
      return;
    }
    invalidate_interrupted_output();
    return;
  }
  if (!blending_) { return; }
  const joint_mux::BlendStep step = blend_step_now();
  publish_snapshot(joint_mux::blend_snapshots(transition_.from, transition_.to, step.weight));
  if (step.finished) {
    blending_ = false;
    // The exact target is published last, so the final command doesn't depend on rounding in the
    // blend.
    publish_snapshot(transition_.to);
    RCLCPP_INFO(get_logger(), texts::kBlendFinished, transition_.reason.c_str());
  }
}

joint_mux::BlendStep JointCmdMuxNode::blend_step_now() const
{
  // Nanoseconds become seconds to match the duration setting: 250000000 ns gives 0.25.
  const double elapsed = static_cast<double>(steady_now_ns() - transition_.started_steady_ns) / 1e9;
  return joint_mux::blend_step(elapsed, settings_.transition_duration);
}

void JointCmdMuxNode::hold_to_blend(Envelope & batch) const
{
  // The batch is the blend's newest target: the arms it moves go where the
  // blend toward it stands now. Withdrawn arms keep the batch's positions.
  CommandSnapshot target = transition_.to;
  target.left = batch.left_positions;
  target.right = batch.right_positions;
  const CommandSnapshot blended =
    joint_mux::blend_snapshots(transition_.from, target, blend_step_now().weight);
  // Bit 0 stands for the left arm and bit 1 for the right, so a value of 2 changes only the right
  // arm's positions.
  if ((batch.authorized_arms & 1u) != 0) { batch.left_positions = blended.left; }
  if ((batch.authorized_arms & 2u) != 0) { batch.right_positions = blended.right; }
}

void JointCmdMuxNode::hold_to_blend_start(Envelope & batch) const
{
  // The start a blend would take now: a switch blend starts from the last
  // published command, the first output from the measured position.
  std::optional<CommandSnapshot> start;
  if (blend_waiting_ && !initial_output_pending_) { start = make_complete_snapshot(output_state_); }
  if (!start) { start = feedback_snapshot_; }
  if (!start) { start = make_complete_snapshot(output_state_); }
  // Without either, no blend can start and the source's command goes out as it is.
  if (!start) { return; }
  if ((batch.authorized_arms & 1u) != 0) { batch.left_positions = start->left; }
  if ((batch.authorized_arms & 2u) != 0) { batch.right_positions = start->right; }
}

// True only for an aged command that was bound to another grant while the current grant is live. A
// command from generation 4 under a live grant of generation 5 qualifies, even with the same
// producer; without a complete binding the answer is false.
bool JointCmdMuxNode::stale_command_of_outdated_grant(std::int64_t stamp, std::int64_t now)
{
  const std::int32_t ik_source = observed_ik_selection_.source;
  if (
    !arms_only() || active_source_ != 0 || (ik_source != 2 && ik_source != 3) || stamp > now ||
    now - stamp <= joint_mux::kCommandFreshNs) {
    return false;
  }
  const nlohmann::json & b = input_binding_;
  if (!b.is_object() || !b.contains("producer") || !b.contains("generation")) { return false; }
  const bool outdated =
    b.at("producer") != grant_.producer || b.at("generation") != grant_.generation;
  return outdated && grant_.live(now);
}

sensor_msgs::msg::JointState JointCmdMuxNode::joint_command_state() const
{
  sensor_msgs::msg::JointState state;
  // The state carries the stamp of the output it describes, or the current time if there is none
  // yet.
  joint_mux::set_stamp(state.header.stamp, output_stamp_ns_ > 0 ? output_stamp_ns_ : ros_now_ns());
  state.position = joint_mux::joint_state_positions(
    output_state_, settings_.body_joint_count, settings_.head_joint_count);
  return state;
}

// The flag stays set while either arm is missing, so the change is published once both are known,
// and an unchanged output is not sent again.
void JointCmdMuxNode::publish_latest_joint_cmd_q()
{
  if (!latest_cmd_dirty_ || !output_state_.left || !output_state_.right) { return; }
  latest_pub_->publish(joint_command_state());
  latest_cmd_dirty_ = false;
}

// The seed is the last output, whichever source is given; the source only names the entry in the
// warning.
void JointCmdMuxNode::publish_switch_seed_joint_cmd_q(int source)
{
  if (!output_state_.left || !output_state_.right) {
    const std::string name = source >= 0 && source < source_count()
                               ? source_names_[static_cast<std::size_t>(source)]
                               : std::string("invalid");
    RCLCPP_WARN(get_logger(), texts::kNoSeed, source, name.c_str());
    return;
  }
  seed_pub_->publish(joint_command_state());
}

}  // namespace tobrin_qp_controller
