// The two multiplexers' selections and active sources: joint command
// authority, re-seeds on a switch to this node, and the resets of a change
// of IK input source.
#include "qp_controller_ros2_wrapper.hpp"

#include <stdexcept>

#include "tobrin_qp_controller/bounded_json.hpp"
#include "input_rules.hpp"
#include "node_texts.hpp"

namespace tobrin_qp_controller
{

namespace
{

// A restarted epoch or a new revision makes a different session even when the source index is the
// same.
bool same_session(const SourceSession & a, const SourceSession & b)
{
  return a.epoch == b.epoch && a.revision == b.revision && a.source == b.source;
}

}  // namespace

// Takes mutex_ itself, so callers must not hold it. Losing the joint command authority discards
// pending work and the seed; regaining it re-seeds from the robot.
void QPControllerNode::update_joint_active_source(std::int32_t source)
{
  const bool was_known = joint_active_source_known_;
  const std::int32_t previous = joint_active_source_;
  joint_active_source_ = source;
  joint_active_source_known_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  // Runs on each report of a foreign source, not just on the change, so nothing gathered in
  // between survives.
  if (source != params_.joint_cmd_mux_qp_source_index) {
    cancel_robot_home_recovery(texts::kLostJointAuthority);
    if (go_home_active_) { cancel_go_home_locked(texts::kLostJointAuthority); }
    latest_ik_request_ = PendingRequest{};
    switch_seed_fresh_ = false;
    switch_seed_.reset();
    resync_on_authority_ = false;
    mark_unseeded();
  } else if (was_known && previous != source && params_.sync_on_qp_mux_switch) {
    // The robot may have moved under the other source, so the configuration is taken from fresh
    // feedback. If that is not possible now, the flag records that the re-sync is still owed. The
    // first source ever reported is not a switch and does not come here.
    if (
      robot_feedback_fresh() &&
      sync_configuration_from_latest_robot_feedback("joint_cmd_mux switched to qp", false)) {
      needs_seed_ = false;
      resync_on_authority_ = false;
    } else {
      resync_on_authority_ = true;
    }
  }
}

void QPControllerNode::joint_active_source_callback(const std_msgs::msg::Int32::SharedPtr msg)
{
  // Once a full session has been accepted, the bare index is ignored. It counts again after a
  // malformed selection has cleared the session.
  if (!joint_selection_.epoch.empty()) { return; }
  update_joint_active_source(msg->data);
}

// Handles a new joint session in a fixed order: judge it against the old one, clear the
// per-session state, apply the authority rule, restart the IK source and last of all hand the
// operator's grip time to the arms.
void QPControllerNode::joint_selection_callback(const std_msgs::msg::String::SharedPtr msg)
{
  SourceSession session;
  std::int64_t grip = 0;
  try {
    const nlohmann::json json = parse_network_json(msg->data);
    session = SourceSession::parse(json);
    upstream_ik_epoch_ = json.value("upstream_ik_epoch", std::string());
    upstream_ik_revision_ = json.value("upstream_ik_revision", std::uint64_t{0});
    grip = json.value("operator_grip_ns", std::int64_t{0});
  } catch (const std::exception &) {
    // A malformed message ends the current session and withdraws the grip times, but leaves the
    // active source as it was.
    joint_selection_ = SourceSession{};
    for (auto & arm : arms_) { arm.grip_ns = 0; }
    return;
  }
  // A repeat of the accepted session stops here, so it resets neither the arms nor the request
  // stream.
  if (!joint_selection_.epoch.empty() && same_session(joint_selection_, session)) { return; }
  // Has to be worked out before joint_selection_ is overwritten. Revision 6 after 5 in the same
  // epoch is newer; a new epoch is not, whatever its revision.
  const bool newer =
    session.revision > joint_selection_.revision && session.epoch == joint_selection_.epoch;
  // The source callback below moves the floor to the present, so the old value is kept here; the
  // grip happened before this message and is judged against that.
  const std::int64_t floor = takeover_stamp_floor_known_ ? takeover_stamp_floor_ : 0;
  for (auto & arm : arms_) { arm.grip_ns = 0; }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    accepted_absolute_input_.reset();
    parked_absolute_input_.clear();
    vla_action_.invalidate(ros_now_ns());
    joint_selection_ = session;
  }
  update_joint_active_source(session.source);

  latest_ik_request_ = PendingRequest{};
  step_ik_session_ = SourceSession{};
  step_verified_ = false;
  newest_request_stamp_ns_ = 0;
  const std::int32_t previous_ik = ik_active_source_known_ ? ik_active_source_ : 0;
  // With the flag cleared, the callback does not take the unchanged source for a repeat and runs
  // its full reset.
  ik_active_source_known_ = false;
  // The IK input source itself is unchanged: home motions are left to the
  // authority rule above.
  ik_request_mux_active_source_callback(previous_ik, false);

  const std::int64_t now = ros_now_ns();
  // The grip carries over only if the joint session was built on the very IK selection this node
  // holds, with teleop as its source, and if the VR link and the robot feedback are both live.
  if (
    newer && zun14_ && session.source == 0 && ik_selection_ready_ && !ik_selection_.epoch.empty() &&
    ik_selection_.matches(
      upstream_ik_epoch_, upstream_ik_revision_, params_.teleop_ik_source_index) &&
    vr_connected_known_ && vr_connected_ && robot_feedback_fresh() &&
    operator_grip_acceptable(grip, floor, now)) {
    for (auto & arm : arms_) {
      arm.grip_ns = grip;
      // Zero marks the grip as not yet accepted; enable_callback fills it in on a press that comes
      // soon enough.
      arm.grip_accept_ns = 0;
    }
  }
}

// Resets the request state when the IK session changes and tracks readiness separately, so a
// repeated session can still switch ready on or off.
void QPControllerNode::ik_selection_callback(const std_msgs::msg::String::SharedPtr msg)
{
  bool ready = false;
  try {
    const nlohmann::json json = parse_network_json(msg->data);
    const SourceSession session = SourceSession::parse(json);
    const auto it = json.find("ready");
    // A missing or non-boolean "ready" counts as not ready.
    ready = it != json.end() && it->is_boolean() && it->get<bool>();
    if (ik_selection_.epoch.empty() || !same_session(ik_selection_, session)) {
      // False for the first source learnt, so that learning it does not cancel a home motion
      // already running.
      const bool change = ik_source_learnt_;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        accepted_absolute_input_.reset();
        parked_absolute_input_.clear();
        vla_action_.invalidate(ros_now_ns());
        ik_selection_ = session;
        step_verified_ = false;
        newest_request_stamp_ns_ = 0;
        ik_active_source_known_ = false;
        ik_source_learnt_ = true;
      }
      // Called outside the block above because it locks mutex_ itself, and a std::mutex must not
      // be locked twice by one thread.
      ik_request_mux_active_source_callback(session.source, change);
    }
  } catch (const std::exception &) {
    // A malformed message takes readiness away but keeps the last session.
    ik_selection_ready_ = false;
    return;
  }
  ik_selection_ready_ = ready;
  if (!ready) {
    std::lock_guard<std::mutex> lock(mutex_);
    vla_action_.invalidate(ros_now_ns());
  }
}

void QPControllerNode::ik_active_source_topic_callback(const std_msgs::msg::Int32::SharedPtr msg)
{
  // The bare index counts only until a session with an epoch has been accepted.
  if (!ik_selection_.epoch.empty()) { return; }
  const bool change = ik_source_learnt_;
  ik_source_learnt_ = true;
  ik_request_mux_active_source_callback(msg->data, change);
}

// The caller must hold mutex_. Frees the groups' joints and restores their full velocity scale,
// then hands the finished mask to the core in one call.
void QPControllerNode::release_teleop_holds_locked()
{
  body_engagement_refs_.clear();
  for (auto & group : teleop_groups_) {
    group.active = false;
    for (int i = group.first; i < group.end; ++i) {
      hold_mask_[static_cast<std::size_t>(i)] = false;
      core_->set_joint_velocity_limit_scale(i, 1.0);
    }
  }
  core_->set_joint_hold_mask(hold_mask_, hold_positions_);
}

// Common reset for a change of IK source. Requests from the old source are dropped and the stamp
// floor is set to the present. Callers pass cancels_home as false when a home motion should
// outlive the reset.
void QPControllerNode::ik_request_mux_active_source_callback(
  std::int32_t source, bool cancels_home)
{
  const bool was_known = ik_active_source_known_;
  const std::int32_t previous = ik_active_source_;
  ik_active_source_ = source;
  ik_active_source_known_ = true;
  // A repeat changes nothing. Callers that need the reset for the same index clear
  // ik_active_source_known_ first.
  if (was_known && previous == source) { return; }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancels_home) {
      cancel_robot_home_recovery(texts::kIkSourceChanged);
      if (go_home_active_) { cancel_go_home_locked(texts::kIkSourceChanged); }
    }
    latest_ik_request_ = PendingRequest{};
    applied_request_ns_.reset();
    stream_pause_warned_ = false;
    takeover_stamp_floor_ = ros_now_ns();
    takeover_stamp_floor_known_ = true;
    ik_takeover_pending_ = true;
    // Teleop has to be armed again through the takeover; any other source ends the takeover hold
    // and, without zun14_, releases the group holds.
    if (source == params_.teleop_ik_source_index) {
      begin_teleop_takeover_locked();
    } else {
      takeover_hold_active_ = false;
      takeover_hold_.reset();
      if (!zun14_) { release_teleop_holds_locked(); }
    }
    core_->set_velocity_limit_range_scale(0, 0, 1.0);
    height_ref_valid_ = false;
    held_root_poses_.clear();
    missing_root_warned_ = false;
    base_closure_poses_.clear();
    disarm_hold_engaged_ = false;
    disarm_timer_running_ = false;
    unlock_pending_ = false;
  }
  // Outside the block above, since it locks mutex_ itself when the range differs.
  set_locked_velocity_range(desired_locked_velocity_range(), "IK request source changed");
  if (was_known && previous != source) {
    std::lock_guard<std::mutex> lock(mutex_);
    start_joint_cmd_output_ramp(
      "IK request source switched " + std::to_string(previous) + "->" + std::to_string(source));
  }
}

DofRange QPControllerNode::desired_locked_velocity_range() const
{
  const bool other = ik_active_source_known_ && ik_active_source_ != params_.teleop_ik_source_index;
  return locked_range_for_mode(
    teleop_mode_, mode_values_, mapping_.body_count, mapping_.head_count, params_.body_height_only,
    other);
}

// Replaces the locked range and ends any running unlock transition. An equal range returns at once
// and leaves the transition running.
void QPControllerNode::set_locked_velocity_range(const DofRange & range, const char * reason)
{
  if (range == locked_range_) { return; }
  std::lock_guard<std::mutex> lock(mutex_);
  core_->set_velocity_limit_range_scale(0, 0, 1.0);
  transition_active_ = false;
  opening_range_ = DofRange{};
  // Only a range that locks further DoFs re-syncs, so those joints start their lock from the last
  // command sent. Going from [0,4) to [0,6) syncs; shrinking to [0,2) does not.
  if (!range.empty() && !locked_range_.contains(range) && last_published_command_) {
    sync_configuration_from_positions(*last_published_command_, "teleop motion scope lock", true);
  }
  core_->set_locked_velocity_range(range.first, range.end);
  locked_range_ = range;
  RCLCPP_INFO(
    get_logger(), "%s: teleop mode %s, locked DoFs %s", reason,
    teleop_mode_name(teleop_mode_, mode_values_),
    describe_dof_range(range, mapping_.body_count, mapping_.head_count).c_str());
}

}  // namespace tobrin_qp_controller
