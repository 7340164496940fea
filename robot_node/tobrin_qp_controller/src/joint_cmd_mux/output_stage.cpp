// Output stage: feedback intake and history, the motion gate, complete
// snapshots, publishing, the initial output and invalidation.
#include <algorithm>
#include <cmath>

#include "joint_cmd_mux_node.hpp"
#include "mux_texts.hpp"

namespace tobrin_qp_controller
{
namespace
{
namespace texts = joint_mux::texts;
}  // namespace

// An age equal to the timeout still counts as fresh: with 0.5 s, 500 ms passes and 501 ms does
// not. It does not tell whether feedback ever came; motion_gate checks feedback_seen_ before it.
bool JointCmdMuxNode::feedback_fresh(std::int64_t steady_now) const
{
  return !(
    static_cast<double>(steady_now - feedback_steady_ns_) / 1e9 > settings_.feedback_timeout);
}

// Checks a sample, stores it as the measured position and then moves on whatever was waiting for
// it: a held output, the initial output or a blend without a target. Rejected feedback withdraws
// the output instead.
void JointCmdMuxNode::joint_feedback_callback(const tobrin_msgs::msg::Jointfeedback & message)
{
  tobrin_msgs::msg::Jointfeedback copy = message;
  if (arms_only()) {
    clear_body_and_head(copy);
    // The history takes the message as it arrived and before the check, so it can hold samples
    // that are rejected below. Validation and the snapshot use the copy.
    recent_feedback_.push_back(message);
    if (recent_feedback_.size() > kRecentFeedbackCapacity) { recent_feedback_.pop_front(); }
  }
  const std::int64_t steady = steady_now_ns();
  feedback_valid_ = feedback_validation_.accept(copy, steady);
  // set_motion_ready returns early when no movable robot is required, so the blend flags, the
  // source states and the hold are set here as well. Without that, cached commands would outlive
  // the bad feedback.
  if (!feedback_valid_) {
    revoke_eef(true);
    set_motion_ready(false);
    blend_waiting_ = false;
    blending_ = false;
    reset_source_states();
    output_hold_ = true;
    return;
  }
  const CommandSnapshot snapshot = joint_mux::snapshot_from_feedback(copy);
  // Leaves the previous snapshot and its time untouched. If no finite sample follows, that time
  // grows old and the gate reports stale.
  if (!joint_mux::finite_snapshot(snapshot)) { return; }
  feedback_snapshot_ = snapshot;
  feedback_steady_ns_ = steady;
  feedback_seen_ = true;
  // The hold ends here, on the first good sample after motion became ready. The measured position
  // goes out first, then the seed, so the blend that follows starts from where the robot is.
  if (motion_ready_ && output_hold_) {
    output_hold_ = false;
    if (active_source_ >= 0) {
      publish_snapshot(*feedback_snapshot_);
      publish_switch_seed_joint_cmd_q(active_source_);
      initial_output_pending_ = true;
      maybe_publish_initial_output();
      if (blend_waiting_) { update_transition_target_if_ready(); }
      // Both waiting steps have just been tried, so the code below must not run them again.
      return;
    }
  }
  if (initial_output_pending_) { maybe_publish_initial_output(); }
  if (blend_waiting_) { update_transition_target_if_ready(); }
}

// Not a pure query: it can call set_motion_ready(false), which withdraws grants and drops cached
// commands. Stale is tested first because motion_output_ready reacts to it differently from the
// other results.
JointCmdMuxNode::Gate JointCmdMuxNode::motion_gate()
{
  const std::int64_t steady = steady_now_ns();
  if (!feedback_valid_ || !feedback_seen_ || !feedback_fresh(steady)) { return Gate::stale; }
  if (settings_.require_robot_movable) {
    // The steady time is read again for this check. Robot state and feedback must both have been
    // seen and be within the timeout; one old input is enough to close the gate.
    const std::int64_t again = steady_now_ns();
    const double timeout = settings_.feedback_timeout;
    if (
      !robot_state_seen_ || !feedback_seen_ ||
      static_cast<double>(again - robot_state_steady_ns_) / 1e9 > timeout ||
      static_cast<double>(again - feedback_steady_ns_) / 1e9 > timeout) {
      set_motion_ready(false);
    }
    if (!motion_ready_) { return Gate::not_movable; }
  }
  // Motion is allowed, but joint_feedback_callback has not yet seen the good sample that lifts the
  // hold.
  if (output_hold_) { return Gate::held; }
  return Gate::ready;
}

// Stale feedback is the one result that invalidates the targets here. The other closed states just
// refuse, and the output resumes when the state clears.
bool JointCmdMuxNode::motion_output_ready()
{
  switch (motion_gate()) {
    case Gate::stale:
      invalidate_interrupted_output();
      return false;
    case Gate::ready:
      return true;
    default:
      return false;
  }
}

// The two directions are not symmetrical. True just raises the flag and leaves output_hold_ to the
// next feedback sample; false withdraws grants, parked input and cached commands and sets the
// hold.
void JointCmdMuxNode::set_motion_ready(bool ready)
{
  if (ready) {
    if (settings_.require_robot_movable) { motion_ready_ = true; }
    return;
  }
  const std::int64_t now = ros_now_ns();
  grant_.revoke(now);
  parked_input_.clear();
  revoke_eef(true);
  // Without the requirement motion_ready_ must stay true, because the branch above would not raise
  // it again.
  if (!settings_.require_robot_movable) { return; }
  motion_ready_ = false;
  arm_authority_.reset(now);
  // Runs after the authority reset and before the blend flags are cleared:
  // publish_cached_zun_output looks at blending_ to keep the remaining arms on the blend.
  if (batch_pub_ && cached_zun_output_) { publish_zun_revocation(); }
  blend_waiting_ = false;
  blending_ = false;
  initial_output_pending_ = true;
  output_hold_ = true;
  // Forgets the last output, so a later blend cannot take an outdated command as its start.
  output_state_ = SourceState{};
  latest_cmd_dirty_ = false;
  reset_source_states();
}

std::optional<JointCmdMuxNode::CommandSnapshot> JointCmdMuxNode::make_complete_snapshot(
  const SourceState & state) const
{
  return joint_mux::make_complete_snapshot(
    state, settings_.body_joint_count, settings_.head_joint_count);
}

// Sends one set of positions on the group topics and, where a batch is cached in the arms-only
// layout, as a batch too. It records what was sent in output_state_, from which a later blend can
// start.
void JointCmdMuxNode::publish_snapshot(const CommandSnapshot & snap)
{
  // A copy: overwriting its positions below leaves the cached batch with the source's own values.
  std::optional<Envelope> envelope = arms_only() ? cached_zun_output_ : snap.envelope;
  if (envelope) {
    envelope->left_positions = snap.left;
    envelope->right_positions = snap.right;
    envelope->body_positions = snap.body;
    envelope->head_positions = snap.head;
    if (arms_only()) {
      // The AND can only take arms away: 3 with an output mask of 1 leaves 1, and an arm the batch
      // did not authorise is never added.
      envelope->authorized_arms =
        static_cast<std::uint8_t>(envelope->authorized_arms & zun_output_mask());
      // For these two sources the node numbers each output itself, so samples sent from the same
      // cached batch still get rising sequence numbers.
      if (active_source_ == 2 || active_source_ == 3) {
        envelope->sequence = ++zun_output_sequence_;
      }
    }
  }
  observe_final(
    envelope ? &*envelope : nullptr, snap.envelope ? snap.kinematics_generation : 0, snap.received);

  // A positive output_stamp_ns_ sets the stamp; 0 means that the current ROS time is used.
  const std::int64_t stamp = output_stamp_ns_ > 0 ? output_stamp_ns_ : ros_now_ns();
  std_msgs::msg::Header header;
  joint_mux::set_stamp(header.stamp, stamp);
  // Fills output_state_ before the sends. The next lines read left and right without a check, so
  // group_messages has to set both.
  output_state_ = joint_mux::group_messages(header, snap.left, snap.right, snap.body, snap.head);
  const auto & left = *output_state_.left;
  const auto & right = *output_state_.right;

  // Without a cached batch both arms are sent. With one, envelope is sure to be set, and bit 1
  // stands for left and bit 2 for right: a mask of 1 sends the batch and the left arm alone.
  if (!arms_only() || !cached_zun_output_) {
    left_pub_->publish(left);
    right_pub_->publish(right);
  } else {
    batch_pub_->publish(*envelope);
    if ((envelope->authorized_arms & 1u) != 0) { left_pub_->publish(left); }
    if ((envelope->authorized_arms & 2u) != 0) { right_pub_->publish(right); }
  }
  if (settings_.body_joint_count > 0) { body_pub_->publish(*output_state_.body); }
  if (settings_.head_joint_count > 0) { head_pub_->publish(*output_state_.head); }
  latest_cmd_dirty_ = true;
}

// Forwards what the source last sent, without a blend. In the arms-only layout an incomplete state
// sends nothing; otherwise each group that is present goes out unchanged, with its own header.
void JointCmdMuxNode::publish_cached_source(std::size_t index)
{
  const SourceState state = sources_[index];
  if (arms_only()) {
    if (const auto snapshot = make_complete_snapshot(state)) { publish_snapshot(*snapshot); }
    return;
  }
  observe_final(state.batch ? &*state.batch : nullptr, state.kinematics_generation, state.received);
  // A missing group is skipped and output_state_ keeps its earlier value, so the recorded output
  // may mix commands of different age.
  if (state.left) {
    output_state_.left = state.left;
    left_pub_->publish(*state.left);
    latest_cmd_dirty_ = true;
  }
  if (state.right) {
    output_state_.right = state.right;
    right_pub_->publish(*state.right);
    latest_cmd_dirty_ = true;
  }
  // A joint count of 0 silences the group even if the source sends it.
  if (state.body && settings_.body_joint_count > 0) {
    output_state_.body = state.body;
    body_pub_->publish(*state.body);
    latest_cmd_dirty_ = true;
  }
  if (state.head && settings_.head_joint_count > 0) {
    output_state_.head = state.head;
    head_pub_->publish(*state.head);
    latest_cmd_dirty_ = true;
  }
}

// May be called repeatedly. The pending flag stays set while the gate is closed, the target is
// incomplete or required feedback is missing, so a later call tries again.
void JointCmdMuxNode::maybe_publish_initial_output()
{
  // Comes first because a stale gate clears the source states, and the target must be read after
  // that.
  if (!motion_output_ready()) { return; }
  if (active_source_ < 0) {
    initial_output_pending_ = false;
    return;
  }
  const auto target = make_complete_snapshot(sources_[static_cast<std::size_t>(active_source_)]);
  if (!target) { return; }
  if (
    settings_.smooth_initial_output && settings_.require_initial_feedback && !feedback_snapshot_) {
    // Logged once, as this point can be reached on each new command.
    if (!initial_wait_logged_) {
      initial_wait_logged_ = true;
      RCLCPP_WARN(get_logger(), texts::kInitialWaiting, settings_.joint_feedback_topic.c_str());
    }
    return;
  }
  initial_output_pending_ = false;
  // The measured position is the preferred start. The last output is used when there is no
  // feedback, and without either the target goes out directly.
  std::optional<CommandSnapshot> start = feedback_snapshot_;
  if (!start) { start = make_complete_snapshot(output_state_); }
  if (!start) {
    RCLCPP_WARN(get_logger(), "%s", texts::kInitialNoStart);
    publish_snapshot(*target);
    return;
  }
  // Requiring a movable robot forces the blend even when smooth_initial_output is off. A duration
  // of 0 publishes the target at once.
  if (
    (settings_.smooth_initial_output || settings_.require_robot_movable) &&
    settings_.transition_duration > 0.0) {
    start_transition(*start, *target, "initial output");
  } else {
    publish_snapshot(*target);
  }
}

// Withdraws everything that could still move the robot: grants, the planner session, arm
// authority, cached batches and source commands. The selected source itself is kept. The flag lets
// a passed planner deadline be reported as a timeout instead of a cancellation.
void JointCmdMuxNode::invalidate_targets(bool check_planner_deadline)
{
  const std::int64_t now = ros_now_ns();
  source_action_.arms = 0;
  // The maximum keeps the limit from moving back: with 1500 stored and now at 1200, it stays 1500.
  source_action_.revoked_until = std::max(source_action_.revoked_until, now);
  publish_source_action_withdrawal();
  grant_.invalidate(now);
  revoke_eef(true);
  if (check_planner_deadline && planner_deadline_passed()) {
    finish_planner("timeout", "feedback convergence timeout");
  } else {
    finish_planner("canceled", "selection or feedback invalidated");
  }
  arm_authority_.reset(now);
  // Remembered before the value is cleared, because the decision to publish again comes last.
  const bool grip_withdrawn = operator_grip_ns_ != 0;
  operator_grip_ns_ = 0;
  if (cached_zun_output_) {
    // The withdrawal needs the cached batch and the blend flags, so it goes out before either is
    // cleared.
    if (batch_pub_) { publish_zun_revocation(); }
    cached_zun_output_.reset();
  }
  parked_input_.clear();
  zun_inputs_.clear_pending();
  blend_waiting_ = false;
  blending_ = false;
  reset_source_states();
  // Back to 0, so the next snapshot takes the current time and not the stamp of a dropped command.
  output_stamp_ns_ = 0;
  // Late joiners must not see a withdrawn grip on the kept selection.
  if (grip_withdrawn) { publish_active_source(); }
}

void JointCmdMuxNode::invalidate_interrupted_output()
{
  invalidate_targets(true);
  // By the time output resumes the source may be anywhere (a blend was cut
  // short, or the source moved on during the gap), and the robot may have
  // been moved by another (the robot node's home recovery): the next command
  // goes out as a first output does, through a blend from the measured
  // position, never as a step. The planner's batches go out unblended.
  if (active_source_ >= 0 && !(arms_only() && active_source_ == 1)) {
    initial_output_pending_ = true;
  }
}

// Empties the states but keeps the vector's size, so the source numbers held by the callbacks stay
// valid.
void JointCmdMuxNode::reset_source_states()
{
  std::fill(sources_.begin(), sources_.end(), SourceState{});
}

// The caller must make sure that cached_zun_output_ is set. It publishes only if an arm was lost:
// a mask of 3 reduced to 2 goes out, an unchanged mask does not.
void JointCmdMuxNode::publish_zun_revocation()
{
  const std::uint8_t old_mask = cached_zun_output_->authorized_arms;
  const auto new_mask = static_cast<std::uint8_t>(old_mask & zun_output_mask());
  if (new_mask == old_mask) { return; }
  // Stored in the cache too, so a later publish_snapshot cannot bring the withdrawn arm back.
  cached_zun_output_->authorized_arms = new_mask;
  publish_cached_zun_output();
}

void JointCmdMuxNode::publish_cached_zun_output()
{
  // The cached batch holds the source's own positions; the arms it still
  // moves must not leave the output for this one command: while a blend
  // runs they stay on it, and while the output is held or its first blend
  // is still to come they stay where that blend will start.
  Envelope batch = *cached_zun_output_;
  // A running blend takes precedence over the waiting flags. With none of them set the batch goes
  // out with the cached positions.
  if (blending_) {
    hold_to_blend(batch);
  } else if (output_hold_ || initial_output_pending_ || blend_waiting_) {
    hold_to_blend_start(batch);
  }
  publish_zun_batch(batch);
}

// Reports the batch to observe_final with the generation and time of the cached one, since the
// positions may have been replaced but still belong to that input.
void JointCmdMuxNode::publish_zun_batch(const Envelope & batch)
{
  observe_final(&batch, cached_zun_generation_, cached_zun_steady_ns_);
  batch_pub_->publish(batch);
}

}  // namespace tobrin_qp_controller
