// Hand engagement: controller pose and enable intake, the engagement checks
// of both variants, the supervision of the cycle and the re-arms. A hand
// engages only after a fresh release, with current feedback and a current
// controller pose close to its end effector.
#include <cmath>

#include <tf2/exceptions.h>

#include "armsteer_texts.hpp"
#include "pilot_arm_node.hpp"
#include "pose_conversion.hpp"

namespace armsteer
{

namespace
{

const char * side_word(Side side)
{
  return side == kLeft ? "Left" : "Right";
}

// Nanoseconds of a message stamp; nullopt for a stamp that is no valid time.
std::optional<std::int64_t> stamp_ns(const builtin_interfaces::msg::Time & stamp)
{
  if (stamp.sec < 0 || stamp.nanosec > 999'999'999u) { return std::nullopt; }
  // The cast comes before the product because 32-bit arithmetic would overflow from 3 s on. For
  // example, 12 s and 500,000,000 ns give 12,500,000,000.
  return static_cast<std::int64_t>(stamp.sec) * 1'000'000'000 + stamp.nanosec;
}

}  // namespace

// Once a source has been reported it must be the teleoperation source. Before the first report the
// gate is open only if the multiplexer is not required.
bool Pilot_arm_node::source_gate_open() const
{
  if (active_source_.has_value()) { return *active_source_ == params_.teleop_ik_source_index; }
  return !params_.require_ik_request_mux;
}

// If the connection is required, silence counts as disconnected: the gate needs a received true.
bool Pilot_arm_node::vr_gate_open() const
{
  return !params_.require_vr_connected_for_teleop || (vr_connected_.has_value() && *vr_connected_);
}

// Judges an incoming message. Its stamp must be valid, not older than the last full re-arm, and
// inside the window around now. The per-arm variant also checks the numbers themselves.
bool Pilot_arm_node::pose_is_fresh(const geometry_msgs::msg::PoseStamped & pose) const
{
  const auto s = stamp_ns(pose.header.stamp);
  if (!s || *s < rearm_request_ns_ || !within_window(now_ns(), *s)) { return false; }
  if (!params_.zun_arm_hooks) { return true; }
  const auto & p = pose.pose.position;
  const auto & q = pose.pose.orientation;
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) { return false; }
  // This is the squared length. A quaternion of length 1.0004 gives about 1.0008 and passes; one
  // of length 1.001 gives about 1.002 and fails.
  const double n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  return std::isfinite(n) && std::fabs(n - 1.0) < 0.001;
}

// Judges the stored target against the present time, so a target goes stale by itself when
// messages stop.
bool Pilot_arm_node::hand_pose_fresh(Side side) const
{
  const HandState & hand = hands_[side];
  return hand.hand_target_valid && within_window(now_ns(), hand.hand_target_stamp_ns);
}

// Stores an accepted controller pose, transformed into the base frame, as the hand's target. The
// two variants differ in what a rejected pose does: the standard one ignores it, the per-arm one
// may re-arm the arm.
void Pilot_arm_node::pose_callback(Side side, const geometry_msgs::msg::PoseStamped & msg)
{
  if (!gates_open()) { return; }
  HandState & hand = hands_[side];
  const auto stamp = stamp_ns(msg.header.stamp);
  const bool fresh = pose_is_fresh(msg);
  const std::int64_t s = stamp.value_or(0);
  // The per-arm variant also wants a stamp from after this hand's own re-arm and strictly newer
  // than the last one taken, so a repeated or reordered message is not accepted.
  const bool accept =
    fresh && (!params_.zun_arm_hooks || (s >= hand.rearm_ns && s > hand.hand_target_stamp_ns));
  if (!accept) {
    if (!params_.zun_arm_hooks) { return; }
    // While an operator grip is waiting, poses stamped before the re-arm are late arrivals.
    // Re-arming for them would erase the grip, so they are dropped.
    if (hand.operator_grip_ns != 0 && s < rearm_request_ns_) { return; }
    // Only a stale or malformed pose re-arms the arm. One that is fresh but out of order is just
    // skipped.
    if (!fresh) { rearm_arm(side); }
    return;
  }
  // Cleared before the lookup, so a failed transform leaves the hand without a target and not with
  // the previous one.
  hand.hand_target_valid = false;
  try {
    const auto transform =
      tf_buffer_->lookupTransform(params_.base_name, msg.header.frame_id, tf2::TimePointZero);
    const auto transformed = transform_pose(msg, transform);
    // The target and the engagement anchor must be a rotation: a quaternion
    // that is not finite or has no length leaves the hand without a target.
    pinocchio::SE3 target;
    if (checked_pose_to_se3(transformed.pose, target)) {
      hand.hand_target = target;
      hand.hand_target_valid = true;
    }
    // Recorded even when the rotation was refused; a failed transform skips this line and keeps
    // the old stamp.
    hand.hand_target_stamp_ns = s;
  } catch (const tf2::TransformException & e) {
    RCLCPP_ERROR_THROTTLE(
      rclcpp::get_logger("logger"), *get_clock(), kWarnThrottleMs, "Transform failed: %s",
      e.what());
  }
}

// Decides whether enable_callback() may process this message. False means that the message was
// used up by the release confirmation or by an operator grip that is not yet usable or has
// expired.
bool Pilot_arm_node::enable_release_observed(Side side, bool pressed)
{
  HandState & hand = hands_[side];
  // Per-arm: this hand's release confirms; standard: both hands' releases.
  auto due = [&]() {
    return params_.zun_arm_hooks ? hand.release_seen
                                 : hands_[kLeft].release_seen && hands_[kRight].release_seen;
  };
  if (!pressed) {
    hand.operator_grip_ns = 0;
    // With no confirmation pending, a release is ordinary input and goes on to unhook the hand.
    if (!release_pending_) { return true; }
    hand.release_seen = true;
    if (due()) { complete_release_confirmation(); }
    return false;
  }
  // An operator grip, set by joint_selection_callback(), can replace the fresh release. It must
  // lie in the past, be no older than the window and find the IK selection ready. An expired grip
  // re-arms the arm; one that only lacks the selection is kept for the next message.
  if (hand.operator_grip_ns != 0) {
    const std::int64_t g = hand.operator_grip_ns;
    const std::int64_t now = now_ns();
    if (g <= 0 || g > now || now - g > kFreshWindowNs) {
      rearm_arm(side);
      return false;
    }
    if (ik_selection_ready_) {
      hand.rearm_required = false;
      release_pending_ = false;
      return true;
    }
    return false;
  }
  if (!release_pending_) { return true; }
  if (due()) { complete_release_confirmation(); }
  return false;
}

// Starts from a clean state with no press, edge or hook left over. It does not clear
// rearm_required: in the standard variant that takes a further release message, because the
// confirming one goes no further than enable_release_observed().
void Pilot_arm_node::complete_release_confirmation()
{
  release_pending_ = false;
  captured_torso_reference_.reset();
  for (HandState & h : hands_) {
    h.enable_pressed = h.enable_rising = h.enable_prev = h.hooked = false;
  }
  clear_both_hooked_state();
  vr_body_available_.fill(false);
  clear_neck_head_state();
  RCLCPP_INFO(get_logger(), "%s", texts::kReleaseConfirmed);
}

void Pilot_arm_node::enable_callback(Side side, bool p)
{
  if (!gates_open()) { return; }
  HandState & hand = hands_[side];
  // Noted for presses and releases alike. supervise_engagement() re-arms a hooked per-arm hand
  // when these messages stop.
  hand.enable_msg_ns = now_ns();
  // Done before the confirmation step, so a release counts for this arm even if the next line ends
  // the callback.
  if (params_.zun_arm_hooks && !p) { hand.rearm_required = false; }
  if (!enable_release_observed(side, p)) { return; }
  const bool old = hand.enable_pressed;
  if (params_.zun_arm_hooks && p) {
    // Remembers which target was current when the press began; hook_per_arm() waits for a newer
    // one. Repeated pressed messages do not move this mark.
    if (!old) { hand.press_target_stamp_ns = hand.hand_target_stamp_ns; }
    hand.enable_pressed = true;
    return;
  }
  // Set on the change from released to pressed only, so holding the control does not ask for a
  // second hook.
  if (!params_.zun_arm_hooks && p && !old) { hand.enable_rising = true; }
  // Holds the state before this message. After pressed then released it is therefore still true,
  // and one more release message brings it to false.
  hand.enable_prev = old;
  hand.enable_pressed = p;
  if (p) { return; }
  hand.enable_rising = false;
  hand.rearm_required = false;
  hand.hooked = false;
  clear_both_hooked_state();
  clear_neck_head_state();
}

void Pilot_arm_node::hook(Side side, const std::optional<pinocchio::SE3> & torso_reference)
{
  if (params_.zun_arm_hooks) {
    hook_per_arm(side);
  } else {
    hook_standard(side, torso_reference);
  }
}

// Judges a press once. If several conditions fail, the first in the chain below is the one logged.
void Pilot_arm_node::hook_standard(Side side, const std::optional<pinocchio::SE3> & torso_reference)
{
  HandState & hand = hands_[side];
  if (!hand.enable_rising) { return; }
  // The edge is used up before the checks, so a refused press is not tried again in the next
  // cycle.
  hand.enable_rising = false;
  const char * reason = nullptr;
  if (!gates_open()) {
    reason = texts::kRejectGates;
  } else if (release_pending_) {
    reason = texts::kRejectRelease;
  } else if (!feedback_ready()) {
    reason = texts::kRejectFeedback;
  } else if (!hand_pose_fresh(side)) {
    reason = texts::kRejectPose;
  } else if (hand.rearm_required) {
    reason = texts::kRejectRecovery;
  }
  if (reason != nullptr) {
    RCLCPP_WARN(
      get_logger(), "%s teleop hook rejected: %s; release and press again", side_word(side),
      reason);
    return;
  }
  // Incremental targets start from the end effector's own pose, so the distance of the hand does
  // not matter for them.
  if (!params_.use_incremental_hand_targets) {
    const double d = hand_hook_distance(side, torso_reference);
    const double threshold = static_cast<double>(params_.tcp_hook_thres);
    // Written as a negation so that a distance that is not a number is refused too. A distance
    // equal to the threshold is also refused.
    if (!(d < threshold)) {
      RCLCPP_WARN(
        get_logger(),
        "%s teleop hook rejected: distance %.3f m exceeds threshold %.3f m; release and press "
        "again",
        side_word(side), d, threshold);
      return;
    }
  }
  // Both anchors are taken at the same moment, so an incremental target starts exactly at the end
  // effector's pose and does not jump.
  hand.hooked = true;
  hand.hand_anchor = hand.hand_target;
  hand.eef_anchor = eef_pose_[side];
  RCLCPP_INFO(get_logger(), "%s teleop hook accepted", side_word(side));
}

// Unlike hook_standard(), this looks at the held press and not at its edge. It can be called
// repeatedly, and the press stays open until the conditions below allow the distance to be judged.
void Pilot_arm_node::hook_per_arm(Side side)
{
  HandState & hand = hands_[side];
  const std::int64_t now = now_ns();
  if (hand.operator_grip_ns != 0) {
    const std::int64_t g = hand.operator_grip_ns;
    if (g <= 0 || g > now || now - g > kFreshWindowNs) {
      rearm_arm(side);
      return;
    }
  }
  // Returning here leaves enable_prev unchanged, so a press that came before the feedback or a new
  // pose can still be judged later. Once enable_prev is true, further calls leave the hook and its
  // anchors alone.
  if (
    !gates_open() || release_pending_ || !feedback_ready() || !arm_pose_fresh(side) ||
    hand.rearm_required || hand.hand_target_stamp_ns <= hand.press_target_stamp_ns ||
    !hand.enable_pressed || hand.enable_prev) {
    return;
  }
  const double d = (hand.hand_target.translation() - eef_pose_[side].translation()).norm();
  const double limit =
    params_.use_incremental_hand_targets ? kArmHookDistanceIncremental : kArmHookDistance;
  if (std::isfinite(d) && d >= 0.0 && d < limit) {
    hand.hooked = true;
    // The grip has served its purpose; kept longer, it would expire and re-arm the arm that it
    // just hooked.
    hand.operator_grip_ns = 0;
    hand.hand_anchor = hand.hand_target;
    hand.eef_anchor = eef_pose_[side];
  }
  // The press is now judged, hooked or not. A hand that was too far away needs a release before
  // its next attempt.
  hand.enable_prev = true;
}

// Distance in metres between the hand target and the end effector. If enabled for this side, and
// if a reference is known, the hand is first moved from the operator's torso to the robot's.
double Pilot_arm_node::hand_hook_distance(
  Side side, const std::optional<pinocchio::SE3> & torso_reference) const
{
  Eigen::Vector3d p = hands_[side].hand_target.translation();
  if (params_.hook_relative_to_torso[side] && torso_reference.has_value()) {
    // The point keeps its place relative to the torso. Without rotation, a hand at height 1.5 with
    // a reference torso at 1.2 and a model torso at 1.0 is compared at 1.3.
    p = data_.oMf[torso_frame_].act(torso_reference->actInv(p));
  }
  return (p - eef_pose_[side].translation()).norm();
}

// Unhooks hands whose inputs have stopped. Lost robot feedback concerns both hands and asks for a
// full re-arm; a lost controller concerns its own hand.
void Pilot_arm_node::supervise_engagement()
{
  const bool any_hooked = hands_[kLeft].hooked || hands_[kRight].hooked;
  if (!(feedback_ok_ && feedback_fresh_)) {
    // With no hand hooked there is no motion to stop, so waiting for feedback does not restart the
    // release confirmation.
    if (any_hooked) { request_teleop_rearm(); }
    return;
  }
  const std::int64_t now = now_ns();
  if (!within_window(now, feedback_rx_ns_)) {
    if (any_hooked) { request_teleop_rearm(); }
    return;
  }
  for (Side side : {kLeft, kRight}) {
    HandState & hand = hands_[side];
    if (!hand.hooked) { continue; }
    if (params_.zun_arm_hooks) {
      // A per-arm hand also needs a steady flow of enable messages; otherwise a lost release
      // message would leave it hooked.
      if (!arm_pose_fresh(side) || now - hand.enable_msg_ns > kFreshWindowNs) { rearm_arm(side); }
    } else if (!hand_pose_fresh(side)) {
      // The other hand stays hooked, but the both-hands state ends and this hand needs a release
      // before it can hook again.
      hand.hooked = false;
      hand.rearm_required = true;
      clear_both_hooked_state();
      clear_neck_head_state();
    }
  }
}

// Full re-arm of both hands: hooks, targets and press states are dropped and a confirmed release
// is required again. It also erases operator grips, so a caller that wants to grant one must set
// it afterwards.
void Pilot_arm_node::request_teleop_rearm()
{
  for (HandState & h : hands_) { h.operator_grip_ns = 0; }
  captured_torso_reference_.reset();
  release_pending_ = true;
  for (HandState & h : hands_) {
    h.release_seen = false;
    h.hand_target_valid = false;
    h.enable_pressed = h.enable_rising = h.enable_prev = h.hooked = false;
  }
  // Feedback received before the re-arm no longer counts; engagement has to wait for new feedback.
  feedback_fresh_ = false;
  clear_both_hooked_state();
  vr_body_available_.fill(false);
  clear_neck_head_state();
  for (HandState & h : hands_) { h.rearm_required = true; }
  // pose_is_fresh() refuses poses stamped before this moment, so queued messages cannot restore a
  // dropped target.
  rearm_request_ns_ = now_ns();
}

// Re-arms one arm and leaves release_pending_ alone, so the other arm can go on working.
void Pilot_arm_node::rearm_arm(Side side)
{
  HandState & hand = hands_[side];
  hand.operator_grip_ns = 0;
  hand.hooked = false;
  hand.enable_pressed = false;
  hand.hand_target_valid = false;
  // Makes a press that is still held look already judged, so the arm cannot hook again until it is
  // released.
  hand.enable_prev = true;
  hand.rearm_required = true;
  hand.rearm_ns = now_ns();
}

void Pilot_arm_node::clear_both_hooked_state()
{
  both_hands_hooked_ = false;
  both_hooked_edge_ = false;
}

void Pilot_arm_node::vr_connected_callback(const std_msgs::msg::Bool & msg)
{
  const bool v = msg.data;
  // While connected, a repeated true changes nothing; only the change to false re-arms and warns.
  if (vr_connected_.has_value() && *vr_connected_) {
    vr_connected_ = v;
    if (!v) {
      request_teleop_rearm();
      RCLCPP_WARN(get_logger(), "%s", texts::kVrDisconnected);
    }
    return;
  }
  vr_connected_ = v;
  if (v) {
    RCLCPP_INFO(get_logger(), "%s", texts::kVrConnected);
  } else {
    // Reached by a first false and by repeated ones, so the hands stay disarmed while the headset
    // is away, without repeating the warning.
    request_teleop_rearm();
  }
}

void Pilot_arm_node::active_source_callback(const std_msgs::msg::Int32 & msg)
{
  // Repeated reports must not re-arm, or a periodic topic would keep unhooking the hands. The
  // first report and any change do.
  if (active_source_.has_value() && *active_source_ == msg.data) { return; }
  active_source_ = msg.data;
  request_teleop_rearm();
}

}  // namespace armsteer
