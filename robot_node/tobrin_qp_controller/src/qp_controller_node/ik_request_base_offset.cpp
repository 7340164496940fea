/*
 * Turns operator request poses into targets relative to a tracked support point. A request first
 * goes through update_from_request, which samples that point from the feet or pelvis, blends it
 * into origin_ and, with yaw on, follows the mean foot heading; apply then shifts and turns poses
 * by the result. During a closure the seeded origin and heading stay frozen: request_to_session
 * removes the reference heading, and session_to_control moves the pose into the measured base
 * frame. Changes of frame, closure or yaw state drop the references they affect, so the next
 * usable sample seeds them again.
 */
#include "ik_request_base_offset.hpp"

#include <algorithm>
#include <cmath>

namespace tobrin_qp_controller
{

namespace
{

Eigen::Matrix3d rot_z(double yaw)
{
  return Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

}  // namespace

bool quaternion_yaw(double x, double y, double z, double w, double & yaw)
{
  const double q = x * x + y * y + z * z + w * w;
  // The limit applies to the squared norm, so a norm below 1e-6 is refused; yaw is left untouched
  // then.
  if (!std::isfinite(q) || q < 1e-12) { return false; }
  const double n = std::sqrt(q);
  x /= n;
  y /= n;
  z /= n;
  w /= n;
  // For z = w = 0.7071 this is atan2(1, 0), a quarter turn.
  yaw = std::atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z));
  return std::isfinite(yaw);
}

double wrap_angle(double a)
{
  if (!std::isfinite(a)) { return a; }
  // The quotient is rounded to the nearest integer, so 350 degrees becomes -10 rather than staying
  // positive.
  a = std::remainder(a, 2.0 * M_PI);
  return a;
}

void IkRequestBaseOffset::configure(
  bool enabled, double alpha, bool use_z, const std::string & default_frame,
  const std::string & source, bool use_yaw)
{
  enabled_ = enabled;
  // A NaN alpha would poison the origin for good: it counts as 0 (frozen).
  alpha_ = std::isnan(alpha) ? 0.0 : std::clamp(alpha, 0.0, 1.0);
  use_z_ = use_z;
  default_frame_ = default_frame;
  source_ = (source == "pelvis" || source == "none") ? source : "foot_midpoint";
  use_yaw_ = use_yaw;
}

void IkRequestBaseOffset::configure_closure(bool enabled)
{
  // Disabling a running closure also drops its frozen reference. Enabling does not start one:
  // set_closure_active must be called afterwards, because it ignores an activation while the
  // closure is disabled.
  const bool was_active = closure_active_;
  closure_enabled_ = enabled;
  if (!enabled && was_active) {
    closure_active_ = false;
    reset_closure_reference();
  }
}

void IkRequestBaseOffset::reset()
{
  // With the name cleared, the next request with a non-empty frame counts as a frame change. The
  // engaged, yaw and closure switches keep their state.
  current_frame_.clear();
  reset_closure_reference();
}

void IkRequestBaseOffset::reset_closure_reference()
{
  origin_valid_ = false;
  sampled_ = false;
  session_sampled_ = false;
  base_pose_valid_ = false;
  origin_.setZero();
  reset_yaw_reference();
  base_pose_ = pinocchio::SE3::Identity();
}

void IkRequestBaseOffset::set_closure_active(bool active)
{
  // The effective state is compared, so repeating a call keeps the reference instead of seeding it
  // again.
  const bool value = active && closure_enabled_;
  if (value == closure_active_) { return; }
  closure_active_ = value;
  reset_closure_reference();
}

void IkRequestBaseOffset::reset_yaw_reference()
{
  yaw_reference_valid_ = false;
  reference_yaw_ = 0.0;
  unwrapped_yaw_ = 0.0;
  yaw_offset_ = 0.0;
}

void IkRequestBaseOffset::set_yaw_active(bool active)
{
  if (active == yaw_active_) { return; }
  yaw_active_ = active;
  reset_yaw_reference();
}

void IkRequestBaseOffset::reset_if_frame_changed(const std::string & frame)
{
  if (frame == current_frame_) { return; }
  current_frame_ = frame;
  // The next sample then replaces origin_ outright; blending would mix coordinates of two frames.
  origin_valid_ = false;
  sampled_ = false;
  reset_yaw_reference();
}

void IkRequestBaseOffset::begin_engagement()
{
  engaged_ = true;
  // Until the next sample both origins are equal, so without yaw the shift in offset_by cancels to
  // zero.
  engaged_origin_ = origin_;
  // The next sample seeds the origin unfiltered and becomes the reference.
  origin_valid_ = false;
}

std::string IkRequestBaseOffset::resolve_request_frame(
  const tobrin_msgs::msg::IKRequest & request) const
{
  return request.header.frame_id.empty() ? default_frame_ : request.header.frame_id;
}

void IkRequestBaseOffset::update_from_request(
  const tobrin_msgs::msg::IKRequest & request, const std::string & frame)
{
  // Done before the enabled check, so the frame is followed even while the offset is off.
  reset_if_frame_changed(frame);
  if (!enabled_ || source_ == "none") { return; }
  const bool feet = request.available[7] && request.available[8];
  Eigen::Vector3d sample = Eigen::Vector3d::Zero();
  if (source_ == "pelvis") {
    if (!request.available[6]) { return; }
    sample << request.pelvis_pose.position.x, request.pelvis_pose.position.y, 0.0;
  } else {
    if (!feet) { return; }
    const auto & l = request.left_foot_pose.position;
    const auto & r = request.right_foot_pose.position;
    sample << 0.5 * (l.x + r.x), 0.5 * (l.y + r.y), use_z_ ? 0.5 * (l.z + r.z) : 0.0;
  }
  if (!sample.allFinite()) { return; }
  // Seeding also happens during a closure; only the blending after it is suspended.
  if (!origin_valid_) {
    origin_ = sample;
    origin_valid_ = true;
    if (engaged_) { engaged_origin_ = sample; }
  } else if (!(closure_enabled_ && closure_active_)) {
    // With alpha 0.1, an origin at 1.0 and a sample at 2.0 give 1.1.
    origin_ = (1.0 - alpha_) * origin_ + alpha_ * sample;
  }
  sampled_ = true;
  if (use_yaw_ && yaw_active_ && feet) {
    double yl = 0.0, yr = 0.0;
    const auto & l = request.left_foot_pose.orientation;
    const auto & r = request.right_foot_pose.orientation;
    if (quaternion_yaw(l.x, l.y, l.z, l.w, yl) && quaternion_yaw(r.x, r.y, r.z, r.w, yr)) {
      // Half the wrapped difference gives the mean across the shorter arc: 170 and -170 degrees
      // give 180, where a plain average would give 0.
      const double f = wrap_angle(yr - yl);
      // Feet pointing in opposite directions have no unique mean heading, so the previous offset
      // stays.
      if (std::abs(std::abs(f) - M_PI) >= 1e-6) {
        double g = yl + f / 2.0;
        if (yaw_reference_valid_) {
          if (closure_enabled_ && closure_active_) {
            g = unwrapped_yaw_;
          } else {
            // Adding the shortest step keeps the heading continuous: from 179 degrees, a new -179
            // becomes 181.
            g = unwrapped_yaw_ + wrap_angle(g - unwrapped_yaw_);
            unwrapped_yaw_ = g;
          }
        } else {
          yaw_reference_valid_ = true;
          reference_yaw_ = unwrapped_yaw_ = g;
        }
        yaw_offset_ = wrap_angle(g - reference_yaw_);
      }
    }
  }
  if (closure_enabled_ && closure_active_) { session_sampled_ = true; }
}

void IkRequestBaseOffset::set_measured_base_pose(double x, double y, double yaw)
{
  if (std::isfinite(x) && std::isfinite(y) && std::isfinite(yaw)) {
    base_pose_ = pinocchio::SE3(rot_z(yaw), Eigen::Vector3d(x, y, 0.0));
    base_pose_valid_ = true;
  } else {
    base_pose_ = pinocchio::SE3::Identity();
    base_pose_valid_ = false;
  }
}

pinocchio::SE3 IkRequestBaseOffset::offset_by(
  const pinocchio::SE3 & T, bool with_yaw, double yaw) const
{
  // Engaged, only the motion since the engagement remains: a hand at 1.0 with the origin moved
  // from 0.2 to 0.5 gives 0.7, not 0.5.
  const Eigen::Vector3d back = engaged_ ? engaged_origin_ : Eigen::Vector3d::Zero();
  if (with_yaw) {
    // Subtracting origin_ first makes the support point the centre of the rotation.
    const Eigen::Matrix3d R = rot_z(-yaw);
    return pinocchio::SE3(R * T.rotation(), R * (T.translation() - origin_) + back);
  }
  return pinocchio::SE3(T.rotation(), T.translation() - origin_ + back);
}

pinocchio::SE3 IkRequestBaseOffset::apply(const pinocchio::SE3 & T) const
{
  if (!enabled_ || !sampled_) { return T; }
  return offset_by(T, use_yaw_ && yaw_active_ && yaw_reference_valid_, yaw_offset_);
}

pinocchio::SE3 IkRequestBaseOffset::request_to_session(const pinocchio::SE3 & T) const
{
  if (!closure_engaged()) { return apply(T); }
  // Takes out the whole reference heading, not the change since it, so the session x axis points
  // along the stance's initial heading.
  return offset_by(T, use_yaw_ && yaw_active_ && yaw_reference_valid_, reference_yaw_);
}

pinocchio::SE3 IkRequestBaseOffset::session_to_control(const pinocchio::SE3 & T) const
{
  // Without a valid base pose the target passes unchanged. Otherwise, with the base at x = 2 and
  // yaw 0, a target at x = 3 becomes 1.
  if (!closure_engaged() || !base_pose_valid_) { return T; }
  return base_pose_.actInv(T);
}

}  // namespace tobrin_qp_controller
