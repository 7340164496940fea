// The control step: authority gates, seeding, one QP solve and the output
// chain, once per control period.
#include "qp_controller_ros2_wrapper.hpp"

#include <cmath>

#include "input_rules.hpp"
#include "node_texts.hpp"

namespace tobrin_qp_controller
{

namespace
{

// Seven numbers: position x, y, z, then the quaternion with w last.
nlohmann::json pose_array(const geometry_msgs::msg::Pose & p)
{
  return nlohmann::json::array(
    {p.position.x, p.position.y, p.position.z, p.orientation.x, p.orientation.y, p.orientation.z,
     p.orientation.w});
}

}  // namespace

// Until the multiplexer has reported a source, the node counts as selected only if no multiplexer
// is required.
bool QPControllerNode::selected() const
{
  if (joint_active_source_known_) {
    return joint_active_source_ == params_.joint_cmd_mux_qp_source_index;
  }
  return !params_.require_joint_cmd_mux;
}

// An unknown source counts as teleoperation here. teleop_known_active is the strict form and
// answers false until a source has been reported.
bool QPControllerNode::teleop_selected() const
{
  return !ik_active_source_known_ || ik_active_source_ == params_.teleop_ik_source_index;
}

bool QPControllerNode::teleop_known_active() const
{
  return ik_active_source_known_ && ik_active_source_ == params_.teleop_ik_source_index;
}

// Called in the control loop. No exception leaves it: a failed step
// publishes nothing and the next period tries again.
void QPControllerNode::ik_step()
{
  const std::int64_t start = steady_now_ns();
  // time_until_trigger is relative, so it is added to the start on the steady clock. Zero stands
  // for no deadline, when timing is off or the timer does not exist.
  const std::int64_t next_deadline =
    timing_.enabled && control_timer_ ? start + control_timer_->time_until_trigger().count() : 0;
  try {
    ik_step_stages();
  } catch (const std::exception & e) {
    RCLCPP_WARN_THROTTLE(
      get_logger(), *get_clock(), 1000, "QP control step failed: %s; no output this cycle",
      e.what());
  }
  // Reached after a failed step too, so failures stay in the timing record.
  timing_.record(start, steady_now_ns(), next_deadline);
}

// Drops whatever could still move the robot from before the loss: absolute inputs, the pending
// request, the VLA action, Home and the seed. This runs every period while the gate is closed, so
// each step has to bear repetition. The caller holds mutex_.
void QPControllerNode::authority_lost_locked()
{
  accepted_absolute_input_.reset();
  parked_absolute_input_.clear();
  vla_action_.revoke(ros_now_ns());
  eef_proofs_.clear();
  // had_authority_ is true only in the first period after a loss, so the takeover begins once. It
  // must be read before it is cleared below.
  if (had_authority_ && teleop_known_active()) { begin_teleop_takeover_locked(); }
  if (go_home_active_) { cancel_go_home_locked(texts::kAuthorityLost); }
  had_authority_ = false;
  latest_ik_request_ = PendingRequest{};
  mark_unseeded();
}

void QPControllerNode::ik_step_stages()
{
  // The robot runs its own home recovery: this node only follows it.
  if (recovery_pending()) {
    poll_robot_home_recovery();
    return;
  }
  // Snapshot of the selections the output will be stamped with.
  step_joint_session_ = joint_selection_;
  step_ik_session_ = ik_selection_;
  std::int64_t now = ros_now_ns();
  // The output carries the time of the newest request, or the current time during Home and before
  // any request has come.
  sample_ns_ = (go_home_active_ || newest_request_stamp_ns_ <= 0) ? now : newest_request_stamp_ns_;

  bool visual_due = false;
  if (params_.visual_debug_rate_hz > 0.0) {
    const auto period = static_cast<std::int64_t>(1e9 / params_.visual_debug_rate_hz);
    const std::int64_t steady = steady_now_ns();
    if (!visual_limiter_started_ || steady >= next_visual_due_steady_ns_) {
      visual_limiter_started_ = true;
      // Counted from now and not from the previous due time, so a late cycle is not followed by a
      // burst. At 10 Hz the period is 100,000,000 ns. The steady clock keeps this independent of
      // changes to ROS time.
      next_visual_due_steady_ns_ = steady + period;
      visual_due = true;
    }
  }

  const bool fresh = robot_feedback_fresh();
  // All three are needed in each period: a movable robot, this node as the selected source, and
  // fresh feedback. Nothing is published otherwise.
  if (!(robot_movable_ == 1 && selected() && fresh)) {
    std::lock_guard<std::mutex> lock(mutex_);
    authority_lost_locked();
    return;
  }
  had_authority_ = true;
  if (zun14_ && teleop_known_active()) {
    for (auto & arm : arms_) {
      if (!arm.enabled) { continue; }
      // An arm stays enabled only while its samples and its enable messages both keep coming. A
      // sample stamp that is missing or lies in the future counts as stale. Each arm is judged
      // alone, so one may drop out while the other goes on.
      const bool engaged_ok =
        arm.sample_ns > 0 && arm.sample_ns <= now && now - arm.sample_ns <= kInputFreshnessNs;
      const bool enable_ok = now - arm.enable_msg_ns <= kInputFreshnessNs;
      if (!engaged_ok || !enable_ok) { arm.enabled = false; }
    }
  }
  // In the full layout Home takes the whole cycle: requests wait and no QP is solved. It is
  // cancelled as soon as feedback leaves the Home limits.
  if (!zun14_ && go_home_active_) {
    if (within_home_position_limits(feedback_positions_)) {
      go_home_step();
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      cancel_go_home_locked("feedback outside Home execution limits");
    }
    return;
  }

  if (ik_takeover_pending_) {
    std::lock_guard<std::mutex> lock(mutex_);
    // On failure the pending flag stays set, and the takeover is tried again in the next period.
    if (!sync_configuration_from_latest_robot_feedback("IK source takeover", true)) { return; }
    const auto & q = core_->configuration();
    takeover_hold_ =
      zun14_ ? feedback_positions_ : std::vector<double>(q.data(), q.data() + q.size());
    // The output limiter has to measure its first step from the hold posture, not from the output
    // before the takeover.
    previous_limited_output_ = takeover_hold_;
    ik_takeover_pending_ = false;
  }

  {
    // The lock is scoped because the request block below takes the same mutex again, and a
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(mutex_);
    apply_base_absolute_locked();
  }

  if (latest_ik_request_.request) {
    // The request is copied out and its slot emptied before it is examined, so it is applied at
    // most once, even if it turns out stale or its handling throws.
    const PendingRequest pending = latest_ik_request_;
    latest_ik_request_ = PendingRequest{};
    // With a known epoch the output is stamped with the session the request came in with, not with
    // the selection at the start of the step.
    if (!ik_selection_.epoch.empty()) {
      step_ik_session_ = pending.session;
      sample_ns_ = pending.stamp_ns;
      newest_request_stamp_ns_ = pending.stamp_ns;
      input_sequence_ = pending.sequence;
      step_verified_ = pending.verified;
    }
    const std::int64_t s = stamp_ns(pending.request->header.stamp);
    const std::int64_t t = ros_now_ns();
    // Requests without a stamp, from the future or older than the freshness window are dropped
    // without a message.
    if (s != 0 && s <= t && t - s <= kInputFreshnessNs) {
      std::lock_guard<std::mutex> lock(mutex_);
      apply_ik_request_locked(pending, visual_due);
    }
  }

  // Checked a second time, since selection and feedback age may have changed while the inputs were
  // handled.
  if (!(selected() && robot_feedback_fresh())) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (go_home_active_) { cancel_go_home_locked(texts::kAuthorityLost); }
    mark_unseeded();
    return;
  }
  if (resync_on_authority_) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sync_configuration_from_latest_robot_feedback("QP authority restored", false)) { return; }
    resync_on_authority_ = false;
  }
  // Last chance to get a seed before anything is sent. Without one the cycle ends, and the warning
  // appears once until a sync succeeds.
  if (!seeded_) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sync_configuration_from_latest_robot_feedback("robot feedback before IK output", false)) {
      if (!seed_skip_warned_) {
        RCLCPP_WARN(get_logger(), "%s", texts::kSeedSkip);
        seed_skip_warned_ = true;
      }
      return;
    }
  }
  // Home of the zun14 layout runs here, after seeding; the full layout handles it near the top of
  // the step.
  if (go_home_active_) {
    go_home_step();
    return;
  }
  // During a takeover hold the same posture is sent each period and no QP is solved. The hold is
  // taken from feedback if the takeover has not stored one yet.
  if (takeover_hold_active_) {
    if (!takeover_hold_) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!sync_configuration_from_latest_robot_feedback("teleop takeover hold", true)) { return; }
      const auto & q = core_->configuration();
      takeover_hold_ =
        zun14_ ? feedback_positions_ : std::vector<double>(q.data(), q.data() + q.size());
      previous_limited_output_ = takeover_hold_;
    }
    // The disarmed arms go on to where they were last sent: the tracking
    // check of the next grip measures from where they are, not from the hold.
    if (zun14_ && feedback_received_) { previous_limited_output_ = feedback_positions_; }
    if (params_.publish_joint_cmd) { publish_joint_commands(*takeover_hold_); }
    return;
  }
  // No QP output before Home has been satisfied; the notice is logged once, not every period.
  if (!go_home_satisfied_) {
    if (!wait_go_home_logged_) {
      RCLCPP_INFO(get_logger(), "%s", texts::kWaitGoHome);
      wait_go_home_logged_ = true;
    }
    return;
  }
  if (!ik_request_stream_active()) { return; }

  const bool zmp_due =
    visual_due && params_.publish_zmp_debug && zmp_pub_ && com_pub_ &&
    (zmp_pub_->get_subscription_count() > 0 || com_pub_->get_subscription_count() > 0);

  QpControllerCore::StepResult result;
  std::optional<Eigen::Vector3d> zmp;
  Eigen::Vector3d com = Eigen::Vector3d::Zero();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // These updates set the limits, weights and targets the solver reads, so they have to precede
    // core_->step() and run under the same lock.
    update_motion_unlock_transition();
    update_teleop_engagement_limits_locked();
    update_base_closure_weight_transition_locked();
    refresh_base_closure_targets_locked(visual_due);
    // Applied again after the closure refresh, which may have written task targets. If the
    // accepted input no longer applies, the cycle ends without output.
    if (accepted_absolute_input_ && !apply_base_absolute_locked()) { return; }
    if (core_->diagnostic_due()) { write_trace_context_locked(); }
    // Assigned in every cycle, so the priority falls back to false as soon as one of the
    // conditions no longer holds.
    core_->hand_tracking_priority = zun14_ && accepted_absolute_input_ &&
                                    accepted_absolute_input_->ik_source == 2 &&
                                    accepted_absolute_input_->envelope.target_semantics == 1;
    const std::int64_t solve_start = steady_now_ns();
    result = core_->step();
    timing_.record_solve(steady_now_ns() - solve_start);
    if (!result.ok) {
      RCLCPP_WARN_THROTTLE(
        get_logger(), *get_clock(), 1000, texts::kCoreStepFailed, params_.qp_solver.c_str());
      // A failed solve sends nothing; the last published command is not repeated in its place.
      return;
    }
    if (zmp_due) {
      zmp = core_->last_zmp();
      com = core_->center_of_mass();
    }
    if (visual_due) {
      const rclcpp::Time stamp = get_clock()->now();
      publish_base_pose(stamp);
      publish_upper_body_ik_result(stamp);
    }
  }
  // Both points are published with z at zero, so the centre of mass appears as its projection on
  // the ground, comparable with the ZMP.
  if (zmp_due && zmp) {
    geometry_msgs::msg::PointStamped point;
    point.header.frame_id = "world";
    point.header.stamp = get_clock()->now();
    point.point.x = zmp->x();
    point.point.y = zmp->y();
    zmp_pub_->publish(point);
    point.point.x = com.x();
    point.point.y = com.y();
    com_pub_->publish(point);
  }

  // Each stage works on the result of the one before: smoothing, VLA filter, ramp from the seed,
  // then the teleoperation limit. The separate names are kept so that a rejected output can be
  // reported stage by stage.
  const std::vector<double> smoothed = smoothed_joint_cmd_positions(result.q);
  const std::vector<double> filtered = filtered_vla_joint_cmd_positions(smoothed);
  const std::vector<double> ramped = ramped_joint_cmd_positions(filtered);
  const auto limited = limited_teleop_joint_cmd(ramped);
  // The limiter may refuse the command altogether, and then nothing is published in this cycle.
  if (!limited) { return; }
  std::vector<double> final_q = *limited;
  ramp_new_teleop_groups(final_q, filtered);
  if (!zun14_ && teleop_selected()) {
    for (std::size_t i = 0; i < hold_mask_.size() && i < final_q.size(); ++i) {
      // Held joints are overwritten after the limiter and ramps, so none of those stages can move
      // them.
      if (hold_mask_[i]) { final_q[i] = hold_positions_[i]; }
    }
  }
  normalize_joint_output_roundoff(final_q);
  // The check comes last, on the very vector that would be sent. An invalid one is reported with
  // all its stages and not published.
  if (!valid_complete_joint_output(final_q)) {
    report_rejected_stages(result.q, smoothed, filtered, ramped, final_q);
    return;
  }
  if (params_.publish_ik_result) { publish_ik_result(final_q); }
  if (params_.publish_joint_cmd) { publish_joint_commands(final_q); }
}

bool QPControllerNode::ik_request_stream_active()
{
  // A timeout of zero or less means the stream never counts as paused.
  if (params_.ik_request_timeout <= 0.0) { return true; }
  // Without any applied request the stream is inactive. The age is taken from the last request
  // applied, so requests dropped as stale do not keep the output running.
  const bool active =
    applied_request_ns_ &&
    static_cast<double>(ros_now_ns() - *applied_request_ns_) / 1e9 <= params_.ik_request_timeout;
  if (!active && !stream_pause_warned_) {
    RCLCPP_WARN(get_logger(), texts::kStreamPaused, params_.ik_request_timeout);
    stream_pause_warned_ = true;
  }
  return active;
}

void QPControllerNode::write_trace_context_locked()
{
  nlohmann::json context;
  context["ros_ns"] = ros_now_ns();
  context["sample_ns"] = sample_ns_;
  context["input_sequence"] = input_sequence_;
  context["source"] = step_ik_session_.source;
  context["epoch"] = step_ik_session_.epoch;
  context["revision"] = step_ik_session_.revision;
  context["feedback_q"] =
    feedback_received_ ? nlohmann::json(feedback_positions_) : nlohmann::json::array();
  context["feedback_sample_ns"] = feedback_sample_ns_;
  // The key is left out while no receipt time is known, so a reader cannot mistake a default for a
  // real time.
  if (feedback_receipt_known_) {
    context["feedback_receipt_monotonic_ns"] = feedback_receipt_steady_ns_;
  }
  if (accepted_absolute_input_) {
    const auto & envelope = accepted_absolute_input_->envelope;
    context["target_semantics"] = static_cast<unsigned>(envelope.target_semantics);
    context["left_base_tcp_target"] = pose_array(envelope.request.left_hand_pose);
    context["right_base_tcp_target"] = pose_array(envelope.request.right_hand_pose);
  }
  // Handed over as text before the solve, so the core has the inputs of this cycle at hand for its
  // diagnostics.
  core_->trace_context = context.dump();
}

void QPControllerNode::publish_ik_result(const std::vector<double> & positions)
{
  tobrin_msgs::msg::IKResult out;
  out.header.stamp = get_clock()->now();
  // The full layout marks every entry as available, zun14 only the first four.
  for (std::size_t i = 0; i < out.available.size(); ++i) { out.available[i] = !zun14_ || i < 4; }
  out.joint_state.name = mapping_.q_names;
  out.joint_state.position = positions;
  ik_result_pub_->publish(out);
}

void QPControllerNode::report_rejected_stages(
  const std::vector<double> & core, const std::vector<double> & smoothed,
  const std::vector<double> & filtered, const std::vector<double> & ramped,
  const std::vector<double> & final_q)
{
  nlohmann::json report;
  report["core"] = core;
  report["smoothed"] = smoothed;
  report["filtered"] = filtered;
  report["ramped"] = ramped;
  report["final"] = final_q;
  report["lower"] = lower_limits_;
  report["upper"] = upper_limits_;
  // Null when no ramp has a start posture; the start time below is then reported by its own state,
  // with zero for none.
  report["ramp_start_q"] =
    output_ramp_.start_q ? nlohmann::json(*output_ramp_.start_q) : nlohmann::json();
  report["ramp_start_ns"] = output_ramp_.start_ns.value_or(0);
  report["now_ns"] = ros_now_ns();
  report["sample_ns"] = sample_ns_;
  report["input_sequence"] = input_sequence_;
  if (accepted_absolute_input_) {
    const auto & request = accepted_absolute_input_->envelope.request;
    report["left_base_tcp_target"] = pose_array(request.left_hand_pose);
    report["right_base_tcp_target"] = pose_array(request.right_hand_pose);
  }
  // nlohmann dumps non-finite numbers as null, so the dump cannot throw on them.
  RCLCPP_WARN_THROTTLE(
    get_logger(), *get_clock(), 1000, texts::kRejectedStages, report.dump().c_str());
}

}  // namespace tobrin_qp_controller
