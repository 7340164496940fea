// Body intake and the neck and head calibration: in skeleton mode the tracked
// body parts become targets as they are; in neck mode the operator's head and
// torso move the robot torso and head relative to a calibration taken while
// the head is held still after both hands engage.
#include <cmath>

#include <tf2/exceptions.h>

#include "armsteer_texts.hpp"
#include "pilot_arm_node.hpp"
#include "pose_conversion.hpp"

namespace armsteer
{

namespace
{

// Turns tracked body samples into targets, either directly per body part or as head and torso
// motion relative to a calibration. vr_body_callback() checks and stores the samples, and in neck
// mode update_neck_head_sample() filters the head and measures how long it has been still.
// update_neck_head_targets() later drops stale data, calibrates once the head has been still long
// enough, and returns blended robot targets. A jump, a missing part or a timeout clears the shared
// sample state, and no targets are returned until a new calibration succeeds.
constexpr double kHeadJumpLimit = 0.15;      // m between two raw head samples
constexpr double kHeadStillSpeed = 0.1;      // m/s
constexpr double kHeadStillHold = 0.5;       // s
constexpr double kHeadSpeedMinStep = 0.005;  // s
constexpr double kCalibrationWindow = 6.0;   // s after both hands hooked
constexpr double kSmoothingRate = 4.0;       // 1/s
constexpr double kSmoothingEnd = 0.999999;
constexpr int kBodyHead = 3, kBodyTorso = 2;  // VrBody indices

// Zero means no sample has been stored, which is the value clear_neck_head_state() sets.
bool sample_fresh(std::int64_t now, std::int64_t t)
{
  return t != 0 && within_window(now, t, kNeckSampleWindowNs);
}

}  // namespace

void Pilot_arm_node::vr_body_callback(std::shared_ptr<tobrin_msgs::msg::VrBody> msg)
{
  if (!gates_open()) { return; }
  const std::int64_t now = now_ns();
  const auto & stamp = msg->header.stamp;
  const std::int64_t d = static_cast<std::int64_t>(stamp.sec) * 1'000'000'000 + stamp.nanosec;
  // A sample must carry its own time: one from the future or too old would
  // otherwise pass for current body tracking.
  const bool stamp_valid = stamp.sec >= 0 && stamp.nanosec <= 999'999'999u;
  if (!stamp_valid || d <= 0 || d > now + kBodyFutureSlackNs || now - d > kBodyMaxAgeNs) {
    RCLCPP_WARN_THROTTLE(
      get_logger(), *get_clock(), kWarnThrottleMs,
      "VrBody stamp %d.%09u is not a current sample time; body sample ignored", stamp.sec,
      stamp.nanosec);
    return;
  }
  const std::int64_t t = d;
  // Recorded before any part is looked at, so body_flags_fresh() reflects the age of the message
  // even when its parts cannot be converted.
  vr_body_stamp_ns_ = d;

  if (body_pose_mode_ == 0) {
    // The order must match the indices of msg->available: the torso is at 2 and the head at 3, as
    // in kBodyTorso and kBodyHead.
    const geometry_msgs::msg::Pose * poses[9] = {
      &msg->left_elbow_pose, &msg->right_elbow_pose, &msg->torso_pose,
      &msg->head_pose,       &msg->pelvis_pose,      &msg->left_foot_pose,
      &msg->right_foot_pose, &msg->left_knee_pose,   &msg->right_knee_pose};
    for (std::size_t i = 0; i < 9; ++i) {
      vr_body_available_[i] = msg->available[i];
      // A part that cannot be converted is no target: its old pose is not
      // sent again as if it were current.
      if (vr_body_available_[i] && !body_pose_from_vr(*msg, *poses[i], vr_body_poses_[i])) {
        vr_body_available_[i] = false;
      }
    }
    return;
  }

  // In neck mode no body part is a direct target, so flags left from the other mode must not
  // survive.
  vr_body_available_.fill(false);
  if (!msg->available[kBodyHead]) {
    invalidate_neck_head_state(texts::kNeckHeadMissing);
    return;
  }
  if (!msg->available[kBodyTorso]) {
    invalidate_neck_head_state(texts::kNeckTorsoMissing);
    return;
  }
  pinocchio::SE3 head, torso;
  if (!body_pose_from_vr(*msg, msg->head_pose, head)) {
    invalidate_neck_head_state(texts::kNeckHeadTransform);
    return;
  }
  if (!body_pose_from_vr(*msg, msg->torso_pose, torso)) {
    invalidate_neck_head_state(texts::kNeckTorsoTransform);
    return;
  }
  update_neck_head_sample(head, t);
  // A head jump in the call above also clears torso_filter_ready_, so the torso filter then
  // restarts from this sample instead of blending with the old rotation.
  if (torso_filter_ready_) {
    torso_rotation_filtered_ =
      rotation_slerp(torso_rotation_filtered_, torso.rotation(), kNeckFilterAlpha);
  } else {
    torso_rotation_filtered_ = torso.rotation();
    torso_filter_ready_ = true;
  }
  torso_sample_valid_ = true;
  torso_sample_ns_ = t;
}

// Looks up the latest available transform rather than the one at the sample's stamp. A failed
// lookup gives false with a throttled warning, and callers then treat the part as missing.
bool Pilot_arm_node::body_pose_from_vr(
  const tobrin_msgs::msg::VrBody & body, const geometry_msgs::msg::Pose & pose,
  pinocchio::SE3 & out)
{
  geometry_msgs::msg::PoseStamped stamped;
  stamped.header = body.header;
  stamped.pose = pose;
  geometry_msgs::msg::PoseStamped transformed;
  try {
    const auto transform =
      tf_buffer_->lookupTransform(params_.base_name, body.header.frame_id, tf2::TimePointZero);
    transformed = transform_pose(stamped, transform);
  } catch (const tf2::TransformException & e) {
    RCLCPP_WARN_THROTTLE(
      get_logger(), *get_clock(), kWarnThrottleMs, "VrBody transform failed: %s", e.what());
    return false;
  }
  return checked_pose_to_se3(transformed.pose, out);
}

void Pilot_arm_node::update_neck_head_sample(const pinocchio::SE3 & head, std::int64_t t)
{
  double v = 0.0;
  if (head_filter_ready_) {
    const double d = (head.translation() - head_raw_.translation()).norm();
    // Distance is measured from the last raw sample, since the filtered position lags behind. A
    // step of 0.2 m clears the state and is not stored, so the next sample starts the filter
    // afresh.
    if (d > kHeadJumpLimit) {
      invalidate_neck_head_state(texts::kNeckJump);
      return;
    }
    // One fifth of the new position enters per sample: from 1.00 m, a reading of 1.10 m moves the
    // filtered value to 1.02 m.
    head_filtered_.translation() = 0.8 * head_filtered_.translation() + 0.2 * head.translation();
    const double dt = static_cast<double>(t - head_sample_ns_) * 1e-9;
    // The minimum step keeps jitter between closely spaced samples from looking like fast motion.
    // A 0.4 mm change over 2 ms counts as 0.08 m/s instead of 0.2 m/s, which is still below the
    // stillness limit.
    v = dt > 0.0 ? d / std::max(kHeadSpeedMinStep, dt) : 0.0;
    head_filtered_.rotation() =
      rotation_slerp(head_filtered_.rotation(), head.rotation(), kNeckFilterAlpha);
  } else {
    head_filtered_ = head;
    head_filter_ready_ = true;
    head_still_since_ns_ = t;
  }
  head_raw_ = head;
  head_sample_ns_ = t;
  head_sample_valid_ = true;
  // Stillness only serves calibration, so it is not tracked while one is in force.
  if (neck_calibrated_) { return; }
  if (v <= kHeadStillSpeed) {
    // The hold time runs from the first slow sample, and a single fast one resets it. Slow samples
    // from 10.0 s onward set head_still_ at 10.5 s.
    if (head_still_since_ns_ != 0) {
      head_still_ = static_cast<double>(t - head_still_since_ns_) * 1e-9 >= kHeadStillHold;
    } else {
      head_still_since_ns_ = t;
      head_still_ = false;
    }
  } else {
    head_still_ = false;
    head_still_since_ns_ = 0;
  }
}

// The references and last outputs stay as they are; calibrate_neck_head_to_torso() rewrites them
// before they are used again.
void Pilot_arm_node::clear_neck_head_state()
{
  head_sample_valid_ = torso_sample_valid_ = false;
  head_filter_ready_ = torso_filter_ready_ = false;
  neck_calibrated_ = false;
  head_still_ = false;
  head_sample_ns_ = torso_sample_ns_ = head_still_since_ns_ = 0;
}

void Pilot_arm_node::invalidate_neck_head_state(const char * reason)
{
  // Read before clearing, which resets the flag. Repeated failures therefore warn only once per
  // lost calibration.
  const bool was_calibrated = neck_calibrated_;
  clear_neck_head_state();
  if (was_calibrated) {
    RCLCPP_WARN(
      get_logger(),
      "Neck-mode torso target disabled: %s. Hold the head still for %.2f s to recalibrate "
      "automatically "
      "(release both enable controls and enable again if it stays disabled)",
      reason, kHeadStillHold);
  }
}

// Either every precondition holds and all references are taken together, or it returns false with
// nothing changed, so the caller may simply try again.
bool Pilot_arm_node::calibrate_neck_head_to_torso()
{
  const std::int64_t now = now_ns();
  if (
    !torso_frame_present_ || !head_frame_present_ || !head_sample_valid_ ||
    !sample_fresh(now, head_sample_ns_) || !torso_sample_valid_ ||
    !sample_fresh(now, torso_sample_ns_) || !head_still_) {
    return false;
  }
  head_reference_ = head_filtered_;
  torso_rotation_reference_ = torso_rotation_filtered_;
  robot_torso_reference_ = data_.oMf[torso_frame_];
  robot_head_reference_ = data_.oMf[head_frame_];
  // Starting the outputs at the robot's present pose lets the first blended target leave from
  // where the robot is, without a step.
  neck_torso_output_ = robot_torso_reference_;
  neck_head_output_ = robot_head_reference_;
  neck_output_valid_ = true;
  neck_calibrated_ = true;
  RCLCPP_INFO(
    get_logger(),
    "Neck mode calibrated: head pose and skeleton torso orientation are zeroed against robot %s "
    "and head poses",
    params_.torso_frame_name.c_str());
  return true;
}

// The operator's rotation since calibration is applied to the robot's reference rotation. At
// calibration the first two factors cancel and the result is the robot's own pose; a later 10
// degree turn about the base vertical axis turns the target by 10 degrees. The position follows
// the head's displacement, scaled per axis.
pinocchio::SE3 Pilot_arm_node::neck_torso_target() const
{
  const Eigen::Matrix3d r = torso_rotation_filtered_ * torso_rotation_reference_.transpose() *
                            robot_torso_reference_.rotation();
  const Eigen::Vector3d p = robot_torso_reference_.translation() +
                            kNeckHeadTranslationScale.cwiseProduct(
                              head_filtered_.translation() - head_reference_.translation());
  return pinocchio::SE3(r, p);
}

// Only the orientation follows the operator; the position stays where the robot head was at
// calibration.
pinocchio::SE3 Pilot_arm_node::neck_robot_head_target() const
{
  const Eigen::Matrix3d r = head_filtered_.rotation() * head_reference_.rotation().transpose() *
                            robot_head_reference_.rotation();
  return pinocchio::SE3(r, robot_head_reference_.translation());
}

std::optional<std::pair<pinocchio::SE3, pinocchio::SE3>> Pilot_arm_node::update_neck_head_targets(
  std::int64_t now, bool teleop_active, bool both_hooked_edge)
{
  // A sample already marked invalid does not count as timed out, so cleared state is not
  // invalidated again in each call.
  auto timed_out = [&](bool valid, std::int64_t t) { return valid && !sample_fresh(now, t); };
  if (
    timed_out(head_sample_valid_, head_sample_ns_) ||
    timed_out(torso_sample_valid_, torso_sample_ns_)) {
    invalidate_neck_head_state(texts::kNeckTimeout);
  }
  // Engaging both hands anew discards the old reference, so the motion is measured from the
  // operator's present posture.
  if (both_hooked_edge) { neck_calibrated_ = false; }
  const double since =
    both_hooked_ns_ > 0 ? static_cast<double>(now - both_hooked_ns_) * 1e-9 : 0.0;
  const bool samples_fresh = head_sample_valid_ && sample_fresh(now, head_sample_ns_) &&
                             torso_sample_valid_ && sample_fresh(now, torso_sample_ns_);

  if (teleop_active) {
    if (!neck_calibrated_) {
      // Within 6 s of engaging, each call tries to calibrate. Later, at 8 s for example, it tries
      // only if the head is already known to be still; otherwise the stall warning below can
      // appear.
      if (since <= kCalibrationWindow || head_still_) {
        if (calibrate_neck_head_to_torso()) {
          neck_blend_active_ = true;
          neck_output_ns_ = now;
          RCLCPP_INFO(
            get_logger(),
            "Neck mode calibrated %.3f s after enable: head pose and skeleton torso orientation "
            "are zeroed "
            "against robot %s and head poses",
            since, params_.torso_frame_name.c_str());
        } else if (both_hooked_edge) {
          RCLCPP_INFO(
            get_logger(),
            "Neck mode calibration pending: waiting for fresh head and torso data with %.2f s of "
            "stable head "
            "motion (auto-retry for %.1f s; keep the head still, no need to release the enable "
            "controls)",
            kHeadStillHold, kCalibrationWindow);
        }
      } else if (samples_fresh && !neck_stall_warned_) {
        neck_stall_warned_ = true;
        RCLCPP_WARN(
          get_logger(),
          "Neck mode still not calibrated %.1f s after enable; torso/head stay frozen. Release "
          "both enable "
          "controls, keep the head still, then enable again",
          since);
      }
    }
    if (neck_calibrated_ && samples_fresh) {
      pinocchio::SE3 torso = neck_torso_target();
      pinocchio::SE3 head = neck_robot_head_target();
      if (neck_blend_active_) {
        const double dt = std::max(0.0, static_cast<double>(now - neck_output_ns_) * 1e-9);
        // The share depends on the time since the last output, so the smoothing does not depend on
        // the call rate. After 2 ms it is 1 - exp(-0.008), about 0.8 percent of the remaining way;
        // after 0.25 s it is about 63 percent.
        const double a = 1.0 - std::exp(-kSmoothingRate * dt);
        const pinocchio::SE3 start_torso = neck_output_valid_ ? neck_torso_output_ : torso;
        const pinocchio::SE3 start_head = neck_output_valid_ ? neck_head_output_ : head;
        torso = se3_interpolate(start_torso, torso, a);
        head = se3_interpolate(start_head, head, a);
        if (a >= kSmoothingEnd) { neck_blend_active_ = false; }
      }
      neck_torso_output_ = torso;
      neck_head_output_ = head;
      neck_output_valid_ = true;
      neck_output_ns_ = now;
      return std::make_pair(torso, head);
    }
  }
  // Reached when teleoperation is inactive or no usable calibration exists. Blending is switched
  // on again by the next successful calibration.
  neck_blend_active_ = false;
  return std::nullopt;
}

// Uses the default window of within_window(), not the neck sample window, and reports false until
// a first valid stamp has been stored.
bool Pilot_arm_node::body_flags_fresh(std::int64_t now) const
{
  return vr_body_stamp_ns_ > 0 && within_window(now, vr_body_stamp_ns_);
}

}  // namespace armsteer
