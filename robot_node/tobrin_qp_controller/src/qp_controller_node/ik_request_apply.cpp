// A pending teleop IK request becomes targets of the QP core's Cartesian
// tasks: movability and go-home gates, operator arming, seeding, holds,
// root references, hands, elbows, body and head, and the motion unlock.
#include "qp_controller_ros2_wrapper.hpp"

#include <algorithm>

#include "input_rules.hpp"
#include "pose_conversion.hpp"

namespace tobrin_qp_controller
{

namespace
{

// The values index the request's availability flags and kRequestTaskNames. Elbows follow the hands
// in the same left-right order, so an elbow's index minus 2 is its hand.
enum PoseIndex : std::size_t
{
  kLeftHand = 0,
  kRightHand = 1,
  kLeftElbow = 2,
  kRightElbow = 3,
  kTorso = 4,
  kHead = 5,
  kPelvis = 6,
};

// A zero stamp counts as unset, and one from the future is refused. An age of exactly
// kInputFreshnessNs still passes.
bool fresh_stamp(std::int64_t s, std::int64_t now)
{
  return s != 0 && s <= now && now - s <= kInputFreshnessNs;
}

}  // namespace

// Decides for each arm whether the operator has engaged it, and strikes the other poses from the
// caller's copy of the request. Returns whether at least one arm is enabled; otherwise the request
// goes no further.
bool QPControllerNode::engage_zun14_arms_locked(
  const PendingRequest & pending, tobrin_msgs::msg::IKRequest & request, std::int64_t now)
{
  if (ik_takeover_pending_ || !robot_feedback_fresh()) { return false; }
  const std::int64_t s = stamp_ns(request.header.stamp);
  if (!fresh_stamp(s, now) || !vr_link_up()) { return false; }
  bool any_enabled = false;
  for (std::size_t a = 0; a < 2; ++a) {
    ArmEngagement & arm = arms_[a];
    // Verification matters only once an epoch has been selected.
    const bool eligible = arm.state_available && (ik_selection_.epoch.empty() || pending.verified);
    const bool available = request.available[a];
    if (!available) {
      // The pose went missing while the button was held. Holding on is not enough to resume: the
      // arm needs a new release or a freshly accepted grip.
      if (arm.enabled && arm.enable_pressed) { arm.release_seen = false; }
      arm.enabled = false;
    } else if (!arm.enable_pressed) {
      arm.enabled = false;
    } else if (!eligible) {
      if (arm.enabled) { arm.release_seen = false; }
      arm.enabled = false;
    } else if (!arm.enabled) {
      const bool grip_ok = arm.grip_ns > 0 && arm.grip_accept_ns > arm.grip_ns &&
                           arm.grip_ns <= now && now - arm.grip_ns <= kInputFreshnessNs;
      // The request must not be older than the operator's action, so a pose sampled before the
      // press cannot engage the arm. With an edge at 10.00 s, a request stamped 9.98 s is passed
      // over and one stamped 10.01 s engages.
      const std::int64_t reference = arm.release_seen ? arm.enable_edge_ns : arm.grip_accept_ns;
      if (
        (arm.release_seen || grip_ok) && reference <= s &&
        now - arm.enable_msg_ns <= kInputFreshnessNs) {
        arm.enabled = true;
        arm.rearm_ns = reference;
        // Both proofs are used up, so one press engages the arm once.
        arm.grip_ns = 0;
        arm.release_seen = false;
      }
    }
    if (available && arm.enabled) { arm.sample_ns = s; }
    if (available && !arm.enabled) { request.available[a] = false; }
    any_enabled = any_enabled || arm.enabled;
  }
  // From the third entry on, elbows, torso, head and pelvis are dropped: only the hands drive the
  // targets on this path.
  for (std::size_t i = 2; i < request.available.size(); ++i) { request.available[i] = false; }
  takeover_hold_active_ = !any_enabled;
  if (any_enabled) { vr_disarmed_ = false; }
  return any_enabled;
}

// Ends the takeover hold. One gripping hand with a pose in the request is enough, but both arms
// must have shown a release: gripping left while right was never seen released returns false.
bool QPControllerNode::takeover_rearmed_locked(const tobrin_msgs::msg::IKRequest & request)
{
  const bool gripped = (arms_[0].enable_pressed && request.available[kLeftHand]) ||
                       (arms_[1].enable_pressed && request.available[kRightHand]);
  if (
    !gripped || !arms_[0].release_seen || !arms_[1].release_seen || ik_takeover_pending_ ||
    !robot_feedback_fresh() || !vr_link_up()) {
    return false;
  }
  takeover_hold_active_ = false;
  vr_disarmed_ = false;
  RCLCPP_INFO(get_logger(), "Teleop takeover armed after fresh release and grip");
  return true;
}

// Runs with mutex_ held. The early returns come in a fixed order: robot state and go-home, arming,
// seeding, output ramp, and only then targets. A request stopped at one of them sets no target.
void QPControllerNode::apply_ik_request_locked(const PendingRequest & pending, bool visual_due)
{
  if (params_.require_robot_movable_for_ik_request && robot_movable_ != 1) {
    if (!not_movable_warned_) {
      RCLCPP_WARN(get_logger(), "Ignoring IKRequest until robot_state reports movable mode");
      not_movable_warned_ = true;
    }
    return;
  }
  // The go-home trajectory owns the joints; requests arriving meanwhile are dropped, not queued
  // here.
  if (go_home_active_) { return; }
  const std::int64_t t = ros_now_ns();
  // A copy, because the arming step may clear availability flags.
  tobrin_msgs::msg::IKRequest request = *pending.request;
  if (zun14_ && teleop_known_active()) {
    if (!engage_zun14_arms_locked(pending, request, t)) { return; }
  } else if (teleop_selected() && takeover_hold_active_) {
    if (!takeover_rearmed_locked(request)) { return; }
  }
  const bool teleop = teleop_selected();

  // Comes before the arming gate, so that the hold also sees requests the gate turns away.
  update_teleop_disarmed_hold_locked(request, t);
  if (!teleop_request_is_armed(request)) { return; }
  const auto & available = request.available;
  const bool any_pose = std::any_of(available.begin(), available.end(), [](bool a) { return a; });
  if (teleop && any_pose) { disarm_hold_engaged_ = false; }

  // Must be worked out before the stamp is overwritten below. With a timeout of 0.5 s, a last
  // stamp 0.6 s old or none at all counts as a reconnect; a timeout of 0 or less turns this off.
  const bool reconnected =
    params_.ik_request_timeout > 0.0 &&
    (!last_request_stamp_ns_ || static_cast<double>(ros_now_ns() - *last_request_stamp_ns_) / 1e9 >
                                  params_.ik_request_timeout);
  if (reconnected) { height_ref_valid_ = false; }
  last_request_stamp_ns_ = stamp_ns(request.header.stamp);
  applied_request_ns_ = t;
  stream_pause_warned_ = false;

  // While an epoch is selected, an unverified request may not define the start configuration; the
  // robot's feedback does so instead.
  if (needs_seed_) {
    const bool seeded_now = (!ik_selection_.epoch.empty() && !pending.verified)
                              ? sync_configuration_from_latest_robot_feedback(
                                  "unverified legacy request feedback anchor", true)
                              : sync_configuration_from_request(request);
    if (!seeded_now) { return; }
  }
  if (reconnected && !start_joint_cmd_output_ramp("IKRequest stream reconnected")) { return; }

  const bool hand_pose = available[kLeftHand] || available[kRightHand];
  // Losing both hands ends the engagement and drops the held roots, so the next one does not reuse
  // old torso references. One remaining hand keeps it going.
  if (!hand_pose) {
    if (hands_engaged_) {
      height_ref_valid_ = false;
      held_root_poses_.clear();
      missing_root_warned_ = false;
    }
    hands_engaged_ = false;
    support_offset_.end_engagement();
  } else if (!hands_engaged_) {
    if (
      params_.body_height_only && teleop &&
      !sync_configuration_from_latest_robot_feedback("Brenlo height_only enable", false)) {
      return;
    }
    if (!start_joint_cmd_output_ramp("hand targets engaged")) { return; }
    // Set only after the sync and the ramp have succeeded, so a failure is tried again with the
    // next request.
    hands_engaged_ = true;
    support_offset_.begin_engagement();
  }

  update_teleop_joint_holds_locked(request);

  const std::string frame = support_offset_.resolve_request_frame(request);
  support_offset_.update_from_request(request, frame);
  if (visual_due) { publish_support_frame_markers(rclcpp::Time(request.header.stamp), frame); }

  // Root references: hand targets relative to the torso follow the
  // operator's torso, and keep the last one while it is missing.
  std::map<std::string, pinocchio::SE3> refs;
  for (const std::size_t i : {kTorso, kHead, kPelvis}) {
    if (!available[i]) { continue; }
    const auto root_frame = core_->task_frame_name(kRequestTaskNames[i]);
    if (root_frame && !root_frame->empty()) {
      refs[*root_frame] = pose_to_se3(request_pose(request, i));
    }
  }
  if (hands_engaged_) {
    for (const auto & [name, pose] : refs) { held_root_poses_[name] = pose; }
    // Fills only the roots this request lacks; a pose it does carry wins. The warning appears once
    // per engagement.
    for (const auto & [name, pose] : held_root_poses_) {
      if (refs.count(name) != 0) { continue; }
      refs[name] = pose;
      if (!missing_root_warned_) {
        RCLCPP_WARN(
          get_logger(),
          "IKRequest carries no pose for relative-task root '%s'; holding the last "
          "reference so hand targets stay torso-relative (teleop mode %s)",
          name.c_str(), teleop_mode_name(teleop_mode_, mode_values_));
        missing_root_warned_ = true;
      }
    }
  }

  const bool incremental_hands = params_.use_incremental_hand_targets && teleop;
  for (const std::size_t i : {kLeftHand, kRightHand, kLeftElbow, kRightElbow}) {
    if (!available[i]) { continue; }
    const bool elbow = i == kLeftElbow || i == kRightElbow;
    // In teleop an elbow without its hand is skipped.
    if (elbow && teleop && !available[i - 2]) { continue; }
    const std::string task = kRequestTaskNames[i];
    const auto & pose = request_pose(request, i);
    if (!elbow && incremental_hands) {
      set_request_target(task, pose, frame, false);
      continue;
    }
    const auto root = core_->task_root_name(task);
    // Both poses are in the request frame, so it cancels out of the product. Example: torso at x =
    // 0.2 and hand at x = 0.7, equally oriented, give a target 0.5 ahead of the torso, which stays
    // the same when the operator moves both. If the request frame is the root itself, or the core
    // refuses, the plain target below is used.
    if (root && !root->empty() && *root != frame && refs.count(*root) != 0) {
      if (core_->set_named_task_relative_target(task, refs[*root].inverse() * pose_to_se3(pose))) {
        continue;
      }
    }
    set_request_target(task, pose, frame, true);
  }

  const bool arms_only = teleop_mode_ == mode_values_.arms_only;
  // zun14_ replaces the group's active flag but not the mode restrictions.
  const bool body_allowed =
    (zun14_ || teleop_groups_[0].active) && !arms_only && teleop_mode_ != mode_values_.arms_head;
  const bool head_allowed =
    (zun14_ || teleop_groups_[1].active) && !arms_only && teleop_mode_ != mode_values_.arms_body;
  bool body_target = available[kTorso] || available[kPelvis];
  if (teleop && params_.body_height_only) {
    base_closure_poses_.erase("torso");
    base_closure_poses_.erase("pelvis");
    body_target = false;
    if (body_allowed && available[kTorso]) {
      // Whether a body target exists depends on the setter's result, not on the pose being
      // present; the unlock below relies on that.
      body_target = set_height_only_torso_target(request.torso_pose, frame);
    }
    if (head_allowed && available[kHead]) {
      set_request_target("head", request.head_pose, frame, true);
    }
  } else {
    for (const std::size_t i : {kTorso, kHead, kPelvis}) {
      if (!available[i]) { continue; }
      const bool allowed = !teleop || (i == kHead ? head_allowed : body_allowed);
      if (allowed) {
        set_request_target(kRequestTaskNames[i], request_pose(request, i), frame, true);
      }
    }
  }

  // Joints are released only once a target exists for them. With 4 body joints, a released range
  // from 2 to 6 needs both a body target and a head pose. Returning leaves unlock_pending_ set, so
  // a later request tries again.
  if (!unlock_pending_) { return; }
  const DofRange released = released_dof_range(locked_range_, desired_locked_velocity_range());
  if (!released.empty()) {
    const std::int64_t body_count = std::max<std::int64_t>(params_.body_joint_num, 0);
    if (released.first < body_count && !body_target) { return; }
    if (released.end > body_count && !available[kHead]) { return; }
  }
  begin_motion_unlock_transition();
}

}  // namespace tobrin_qp_controller
