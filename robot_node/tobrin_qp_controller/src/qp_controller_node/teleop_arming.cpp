// Operator arming of teleoperation: the VR re-arm gate, the enable buttons,
// takeover, the per-group holds with their engagement ramps, the motion
// unlock transition and the disarmed hold.
#include "qp_controller_ros2_wrapper.hpp"

#include <algorithm>

#include "input_rules.hpp"

namespace tobrin_qp_controller
{

namespace
{

bool any_available(const tobrin_msgs::msg::IKRequest & request)
{
  return std::any_of(request.available.begin(), request.available.end(), [](bool a) { return a; });
}

// Spans any gap between the two: [0,2) and [5,7) give [0,7). An empty range adds nothing.
DofRange hull(const DofRange & a, const DofRange & b)
{
  if (a.empty()) { return b; }
  if (b.empty()) { return a; }
  return DofRange{std::min(a.first, b.first), std::max(a.end, b.end)};
}

}  // namespace

// The smallest range covering the DoFs of `current` that `desired` leaves
// unlocked.
DofRange released_dof_range(const DofRange & current, const DofRange & desired)
{
  if (current.empty() || desired.contains(current)) { return DofRange{}; }
  // Ranges are half-open, so [0,4) and [4,6) do not overlap and the whole of the current range is
  // released.
  const bool overlap =
    !desired.empty() && desired.first < current.end && current.first < desired.end;
  if (!overlap) { return current; }
  // The lower part stays locked: current [0,6) with desired [0,4) releases [4,6).
  if (current.first >= desired.first && current.end > desired.end) {
    return DofRange{desired.end, current.end};
  }
  // The upper part stays locked: current [0,6) with desired [4,6) releases [0,4).
  if (current.first < desired.first && current.end <= desired.end) {
    return DofRange{current.first, desired.first};
  }
  return current;  // desired strictly inside: both ends open
}

// A disconnect closes the arming gate that teleop_request_is_armed later opens. Connecting does
// not open it: vr_disarmed_ stays as it was.
void QPControllerNode::vr_connected_callback(const std_msgs::msg::Bool::SharedPtr msg)
{
  std::lock_guard<std::mutex> lock(mutex_);
  const bool was_connected = vr_connected_known_ && vr_connected_;
  vr_connected_ = msg->data;
  vr_connected_known_ = true;
  if (msg->data) {
    if (!was_connected) {
      RCLCPP_INFO(
        get_logger(),
        "VR connected: waiting for a disarmed IKRequest before accepting teleop targets");
    }
    return;
  }
  vr_disarmed_ = true;
  vr_all_unavailable_seen_ = false;
  vr_warning_given_ = false;
  // With another source selected, its pending request and stamps are left alone.
  if (teleop_selected()) {
    // The takeover runs only on the actual loss of the link, while the stream is forgotten on each
    // disconnected message.
    if (ik_active_source_known_ && was_connected) { begin_teleop_takeover_locked(); }
    forget_teleop_stream_locked();
  }
  if (was_connected) {
    RCLCPP_WARN(
      get_logger(), "VR disconnected: teleop IK blocked until a fresh disarm/re-arm sequence");
  }
}

// The caller must hold mutex_. Clears the stamps along with the request, so that the next stream
// is not compared with the old one, and drops the references taken from the old engagement.
void QPControllerNode::forget_teleop_stream_locked()
{
  latest_ik_request_ = PendingRequest{};
  newest_request_stamp_ns_ = 0;
  applied_request_ns_.reset();
  last_request_stamp_ns_.reset();
  hands_engaged_ = false;
  height_ref_valid_ = false;
  held_root_poses_.clear();
  missing_root_warned_ = false;
  body_engagement_refs_.clear();
}

bool QPControllerNode::vr_link_up() const
{
  return !params_.require_vr_connected_for_teleop || (vr_connected_known_ && vr_connected_);
}

// Gate for teleop requests, which also advances the re-arm sequence. After a disarm it needs a
// request with nothing available, then one with something available. The first is refused and the
// second passes, so an input held down across a reconnect cannot start motion by itself.
bool QPControllerNode::teleop_request_is_armed(const tobrin_msgs::msg::IKRequest & request)
{
  // Other sources, and setups that do not require the VR link, bypass the gate and leave its state
  // unchanged.
  if (!params_.require_vr_connected_for_teleop || !teleop_selected()) { return true; }
  if (!vr_connected_known_ || !vr_connected_) { return false; }
  if (!vr_disarmed_) { return true; }
  if (!any_available(request)) {
    if (!vr_all_unavailable_seen_) {
      RCLCPP_INFO(
        get_logger(), "Teleop disarm confirmed after VR reconnect; waiting for fresh enable input");
    }
    vr_all_unavailable_seen_ = true;
    return false;
  }
  // First available request after the confirmed disarm: the gate opens and stays open until a
  // disconnect or takeover closes it.
  if (vr_all_unavailable_seen_) {
    vr_disarmed_ = false;
    vr_warning_given_ = false;
    RCLCPP_INFO(get_logger(), "Fresh teleop enable accepted after VR reconnect");
    return true;
  }
  if (!vr_warning_given_) {
    RCLCPP_WARN(
      get_logger(),
      "Ignoring teleop IK after VR reconnect until an all-unavailable request is observed");
    vr_warning_given_ = true;
  }
  return false;
}

// Records the button of one arm. With zun14_ it also keeps the edge time and accepts the
// operator's grip, provided that the arm may be engaged at all.
void QPControllerNode::enable_callback(std::size_t arm_index, bool pressed)
{
  if (arm_index >= arms_.size()) { return; }
  ArmEngagement & arm = arms_[arm_index];
  if (!zun14_) {
    arm.enable_pressed = pressed;
    // Without zun14_, a release is noted only during the takeover hold.
    if (!pressed && takeover_hold_active_) { arm.release_seen = true; }
    return;
  }
  // Compared before the stored state is overwritten, otherwise no edge would be seen.
  const bool rising = pressed && !arm.enable_pressed;
  arm.enable_pressed = pressed;
  arm.enable_msg_ns = ros_now_ns();
  const bool vr_ok =
    !params_.require_vr_connected_for_teleop || (vr_connected_known_ && vr_connected_);
  // The button state is already stored at this point, so a press made while blocked gives no
  // rising edge later; the operator has to let go and press again.
  if (
    !teleop_selected() || robot_movable_ != 1 || !arm.state_available || !robot_feedback_fresh() ||
    ik_takeover_pending_ || !vr_ok) {
    return;
  }
  // Letting go ends the engagement and uses up the grip, so the next press cannot fall back on it.
  if (!pressed) {
    arm.grip_ns = 0;
    arm.release_seen = true;
    arm.enabled = false;
    arm.sample_ns = 0;
    arm.enable_edge_ns = arm.enable_msg_ns;
    return;
  }
  // The grip is accepted once, and only if it lies at or before this message and no further back
  // than kInputFreshnessNs. Later messages keep the first accept time.
  if (
    arm.grip_accept_ns == 0 && arm.grip_ns > 0 && arm.grip_ns <= arm.enable_msg_ns &&
    arm.enable_msg_ns - arm.grip_ns <= kInputFreshnessNs) {
    arm.grip_accept_ns = arm.enable_msg_ns;
  }
  if (rising) { arm.enable_edge_ns = arm.enable_msg_ns; }
}

// The caller must hold mutex_. Puts teleop back to its unarmed state: button presses and grips are
// forgotten, the stamp floor moves to the present and the arming gate closes again if the VR link
// is required.
void QPControllerNode::begin_teleop_takeover_locked()
{
  if (!zun14_) {
    release_teleop_holds_locked();
    for (auto & group : teleop_groups_) { group.ramp_active = false; }
    // Makes the next hold update treat each group as changed, even if its wanted state happens to
    // match.
    groups_evaluated_ = false;
  }
  height_ref_valid_ = false;
  ik_takeover_pending_ = true;
  takeover_hold_active_ = true;
  takeover_stamp_floor_ = ros_now_ns();
  takeover_stamp_floor_known_ = true;
  takeover_hold_.reset();
  output_limiting_active_ = true;
  for (auto & arm : arms_) {
    // The robot's own view of the arm survives a takeover.
    const bool available = arm.state_available;
    const std::int32_t state = arm.last_state;
    const std::int64_t revoked = arm.revoked_ns;
    arm = ArmEngagement{};
    arm.state_available = available;
    arm.last_state = state;
    arm.revoked_ns = revoked;
    // The edge time starts at the floor rather than at zero.
    arm.enable_edge_ns = takeover_stamp_floor_;
  }
  vr_disarmed_ = params_.require_vr_connected_for_teleop;
  vr_all_unavailable_seen_ = false;
  vr_warning_given_ = false;
}

// The caller must hold mutex_. Works out which joint groups the request engages, then holds or
// frees their joints. A group that changes state starts from the last command, so the output does
// not step.
void QPControllerNode::update_teleop_joint_holds_locked(const tobrin_msgs::msg::IKRequest & request)
{
  if (zun14_ || !teleop_selected()) { return; }
  const auto & a = request.available;
  const bool hands = a[0] && a[1];
  auto & body = teleop_groups_[static_cast<std::size_t>(TeleopGroupId::kBody)];
  auto & head = teleop_groups_[static_cast<std::size_t>(TeleopGroupId::kHead)];
  // Body and head need both hands and then latch: with slots 0, 1 and 4 set the body engages, and
  // it stays engaged when slot 4 drops, until a hand is lost. Slot 6 engages the body only when it
  // is not limited to height. Entries are matched to teleop_groups_ by position.
  const std::array<bool, 4> wanted = {
    hands && (body.active || a[4] || (a[6] && !params_.body_height_only)),
    hands && (head.active || a[5]), static_cast<bool>(a[0]), static_cast<bool>(a[1])};
  const std::int64_t now = ros_now_ns();
  std::vector<std::size_t> became_held;
  for (std::size_t g = 0; g < teleop_groups_.size(); ++g) {
    TeleopGroup & group = teleop_groups_[g];
    // An unchanged group keeps its hold positions and its ramp start; touching them on each
    // request would restart the ramp.
    if (groups_evaluated_ && group.active == wanted[g]) { continue; }
    const bool was_active = group.active;
    group.active = wanted[g];
    // Each engagement of a body group takes the robot's body as it is then.
    for (const auto & task : group.tasks) { body_engagement_refs_.erase(task); }
    group.ramp_active = group.active && params_.joint_cmd_output_ramp_duration > 0.0;
    group.ramp_start_ns = now;
    const auto & q = core_->configuration();
    for (int i = group.first; i < group.end; ++i) {
      const auto k = static_cast<std::size_t>(i);
      // The last command is preferred to the solver configuration because it is what was actually
      // sent; the configuration serves where no command covers the joint.
      const double source = (last_published_command_ && k < last_published_command_->size())
                              ? (*last_published_command_)[k]
                              : q[i];
      hold_positions_[k] = source;
      // The smoother and the output ramp restart from the same value, with zero velocity, so
      // neither pulls the joint back to an older position.
      if (smoother_.x && k < smoother_.x->size()) {
        (*smoother_.x)[k] = source;
        if (smoother_.v && k < smoother_.v->size()) { (*smoother_.v)[k] = 0.0; }
      }
      if (output_ramp_.start_q && k < output_ramp_.start_q->size()) {
        (*output_ramp_.start_q)[k] = source;
      }
      hold_mask_[k] = !group.active;
    }
    // On the first evaluation a group that was not active before still counts as newly held, so
    // its tasks get anchored too.
    if (!group.active && (was_active || !groups_evaluated_)) { became_held.push_back(g); }
  }
  groups_evaluated_ = true;
  core_->set_joint_hold_mask(hold_mask_, hold_positions_);
  // Done after the loop, when the mask and hold positions of all groups have reached the core.
  for (const std::size_t g : became_held) {
    for (const auto & task : teleop_groups_[g].tasks) {
      base_closure_poses_.erase(task);
      closure_anchor_poses_.erase(task);
      core_->anchor_named_task_to_configuration(task);
    }
    if (g == static_cast<std::size_t>(TeleopGroupId::kBody)) { height_ref_valid_ = false; }
  }
}

// The caller must hold mutex_. Eases newly engaged groups in by scaling their joint velocity
// limits over the ramp duration; groups without a ramp get the full limit. At 0.25 s of a 0.5 s
// ramp, smoothstep receives 0.5.
void QPControllerNode::update_teleop_engagement_limits_locked()
{
  if (zun14_ || !teleop_selected()) { return; }
  const std::int64_t now = ros_now_ns();
  const double duration = params_.joint_cmd_output_ramp_duration;
  for (const auto & group : teleop_groups_) {
    double scale = 1.0;
    if (group.ramp_active && duration > 0.0) {
      scale = smoothstep(static_cast<double>(now - group.ramp_start_ns) / (duration * 1e9));
    }
    for (int i = group.first; i < group.end; ++i) {
      core_->set_joint_velocity_limit_scale(i, scale);
    }
  }
}

// Applies a mode change unevenly on purpose: additional locks take effect at once, while DoFs that
// would open stay locked until begin_motion_unlock_transition runs.
void QPControllerNode::teleop_mode_callback(const std_msgs::msg::Int32::SharedPtr msg)
{
  const std::int32_t mode = msg->data;
  if (
    mode != params_.teleop_full_body_mode_value && mode != mode_values_.arms_only &&
    mode != mode_values_.arms_head && mode != mode_values_.arms_body) {
    RCLCPP_WARN(
      get_logger(),
      "Ignoring invalid teleop mode %d (valid: %d=full_body, %d=arms_only, %d=arms_head, "
      "%d=arms_body)",
      mode, params_.teleop_full_body_mode_value, mode_values_.arms_only, mode_values_.arms_head,
      mode_values_.arms_body);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode != teleop_mode_) { height_ref_valid_ = false; }
    teleop_mode_ = mode;
  }
  // While another source is active the mode is only remembered and no DoF is locked for it.
  if (ik_active_source_known_ && ik_active_source_ != params_.teleop_ik_source_index) {
    unlock_pending_ = false;
    set_locked_velocity_range(DofRange{}, "teleop mode changed");
    return;
  }
  const DofRange desired = desired_locked_velocity_range();
  const DofRange opening = released_dof_range(locked_range_, desired);
  // Nothing opens, so there is no need to wait for a request.
  if (opening.empty()) {
    unlock_pending_ = false;
    set_locked_velocity_range(desired, "teleop mode changed");
    return;
  }
  // Keeps the old lock and adds the new one. Locked [0,4) with desired [2,6) gives [0,6) now;
  // [0,2) opens later.
  set_locked_velocity_range(hull(locked_range_, desired), "teleop mode changed");
  unlock_pending_ = true;
  RCLCPP_INFO(
    get_logger(), "%s mode requested; waiting for a fresh IKRequest for %s before unlock",
    teleop_mode_name(teleop_mode_, mode_values_),
    describe_dof_range(opening, mapping_.body_count, mapping_.head_count).c_str());
}

// Carries out the pending unlock: sets the desired range, then lets the released DoFs speed up
// gradually from zero. If teleop is no longer selected, the whole locked range opens.
void QPControllerNode::begin_motion_unlock_transition()
{
  // Saved before locked_range_ is replaced, since the released part is the difference between the
  // two.
  const DofRange previous = locked_range_;
  const DofRange desired = teleop_selected() ? desired_locked_velocity_range() : DofRange{};
  core_->set_locked_velocity_range(desired.first, desired.end);
  locked_range_ = desired;
  unlock_pending_ = false;
  const DofRange opening = released_dof_range(previous, desired);
  const double duration = params_.teleop_full_body_transition_duration;
  const char * mode = teleop_mode_name(teleop_mode_, mode_values_);
  // Written as a negated comparison so that a NaN duration also skips the transition, as zero and
  // negative ones do.
  if (opening.empty() || !(duration > 0.0)) {
    core_->set_velocity_limit_range_scale(0, 0, 1.0);
    transition_active_ = false;
    opening_range_ = DofRange{};
    RCLCPP_INFO(get_logger(), "Teleop mode %s enabled without transition", mode);
    return;
  }
  opening_range_ = opening;
  // The released joints are already unlocked here, so their limit starts at zero and
  // update_motion_unlock_transition raises it.
  core_->set_velocity_limit_range_scale(opening.first, opening.end, 0.0);
  transition_start_ns_ = ros_now_ns();
  transition_active_ = true;
  RCLCPP_INFO(
    get_logger(), "Opening teleop motion for %s over %.3fs (%s -> %s)",
    describe_dof_range(opening, mapping_.body_count, mapping_.head_count).c_str(), duration,
    describe_dof_range(previous, mapping_.body_count, mapping_.head_count).c_str(),
    describe_dof_range(desired, mapping_.body_count, mapping_.head_count).c_str());
}

// Raises the velocity scale of the opening range from the elapsed fraction: 0.5 s into a 2 s
// transition gives x = 0.25. Does nothing unless a transition is running.
void QPControllerNode::update_motion_unlock_transition()
{
  if (!transition_active_) { return; }
  const double x = static_cast<double>(ros_now_ns() - transition_start_ns_) / 1e9 /
                   params_.teleop_full_body_transition_duration;
  // A ROS clock that steps back makes x negative, which keeps the scale at 0; a late call is
  // capped at 1.
  const double scale = x < 0.0 ? 0.0 : smoothstep(std::min(x, 1.0));
  core_->set_velocity_limit_range_scale(opening_range_.first, opening_range_.end, scale);
  if (x >= 1.0) {
    core_->set_velocity_limit_range_scale(0, 0, 1.0);
    transition_active_ = false;
    opening_range_ = DofRange{};
    RCLCPP_INFO(
      get_logger(), "Teleop mode %s motion transition completed",
      teleop_mode_name(teleop_mode_, mode_values_));
  }
}

void QPControllerNode::body_pose_mode_callback(const std_msgs::msg::Int32::SharedPtr msg)
{
  // The cast turns negative values into large ones, -1 into 4294967295, so one comparison rejects
  // both ends.
  if (static_cast<std::uint32_t>(msg->data) > 1U) {
    RCLCPP_WARN(get_logger(), "Ignoring invalid body pose mode %d (valid: 0, 1)", msg->data);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A repeat keeps the support origin. The first message goes through the reset even if it equals
  // the stored default.
  if (body_pose_mode_known_ && body_pose_mode_ == msg->data) { return; }
  support_offset_.reset();
  height_ref_valid_ = false;
  body_engagement_refs_.clear();
  RCLCPP_INFO(
    get_logger(), "Body pose mode changed to %s; support-frame origin reset",
    msg->data == 1 ? "neck_head_pose" : "skeleton");
  body_pose_mode_ = msg->data;
  body_pose_mode_known_ = true;
}

// The caller must hold mutex_. Once teleop targets have been missing for the whole delay, anchors
// the tasks to where the robot is, so that it holds there instead of following old targets.
void QPControllerNode::update_teleop_disarmed_hold_locked(
  const tobrin_msgs::msg::IKRequest & request, std::int64_t now_ns)
{
  if (!teleop_selected()) {
    disarm_timer_running_ = false;
    disarm_hold_engaged_ = false;
    return;
  }
  // One available target restarts the count, so only an unbroken gap reaches the delay.
  if (any_available(request)) {
    disarm_timer_running_ = false;
    return;
  }
  if (disarm_hold_engaged_) { return; }
  double elapsed = 0.0;
  if (!disarm_timer_running_) {
    disarm_timer_start_ns_ = now_ns;
    disarm_timer_running_ = true;
  } else {
    elapsed = static_cast<double>(now_ns - disarm_timer_start_ns_) / 1e9;
  }
  // The call that starts the timer has elapsed 0, so a delay of 0 anchors on that same call.
  if (params_.teleop_hold_disarm_delay > elapsed) { return; }
  const char * reason = "teleop disarm hold";
  bool anchored = false;
  // Measured feedback comes first, then the latest joint command, then the seeded configuration.
  // Without zun14_, a failed sync from existing feedback returns instead of falling back, and the
  // next call tries again.
  if (feedback_received_) {
    anchored = sync_configuration_from_latest_robot_feedback(reason, true);
    if (!anchored && !zun14_) { return; }
  }
  if (!anchored && latest_joint_cmd_) {
    anchored = sync_configuration_from_latest_joint_cmd(reason, true);
  }
  if (!anchored && seeded_) {
    core_->anchor_tasks_to_configuration(true);
    anchored = true;
  }
  if (!anchored) {
    RCLCPP_WARN_THROTTLE(
      get_logger(), *get_clock(), 2000,
      "Teleop targets are unavailable, but no synchronized robot state is ready to anchor hold");
    return;
  }
  height_ref_valid_ = false;
  held_root_poses_.clear();
  missing_root_warned_ = false;
  // Set only after anchoring succeeded; while it is set, later calls return early and do not move
  // the anchor.
  disarm_hold_engaged_ = true;
  RCLCPP_INFO(
    get_logger(),
    "Teleop targets unavailable for %.3fs; anchored frame and CoM tasks to the current robot state",
    elapsed);
}

}  // namespace tobrin_qp_controller
