// Base closure: while the mobile base drives in whole-body mode, the
// operator's torso, head and pelvis targets stay where the base was at the
// re-anchor, re-expressed every step against the filtered, extrapolated
// base odometry. Jumps, stale odometry and mode changes fade or drop it.
#include "qp_controller_ros2_wrapper.hpp"

#include <cmath>

#include "joint_output_stages.hpp"

namespace tobrin_qp_controller
{

namespace
{

// Heading of the rotated x axis seen from above. A quarter turn about z has R(0,0) = 0 and R(1,0)
// = 1, which gives pi/2. With the x axis close to vertical both entries approach zero and the
// heading loses its meaning.
double planar_yaw(const Eigen::Matrix3d & R)
{
  return std::atan2(R(1, 0), R(0, 0));
}

}  // namespace

// Only the flags are cleared; the stored numbers remain but are not used until a new sample sets
// the flags again. That sample is then taken as it is, without filtering or a jump check, and
// clearing the latch lets samples in again after a jump. The caller holds mutex_.
void QPControllerNode::forget_odometry_locked()
{
  odom_filtered_valid_ = false;
  odom_raw_valid_ = false;
  odom_jump_latched_ = false;
}

void QPControllerNode::start_body_energy_transition_locked(double target)
{
  // A repeated request for the same target must not restart a fade that is already on its way
  // there.
  if (std::abs(target - energy_target_) < 1e-12) { return; }
  // The fade starts from the scale in force now, not from the old target, so a change of mind
  // halfway causes no step in the weights.
  energy_start_ = energy_scale_;
  energy_target_ = target;
  energy_start_ns_ = ros_now_ns();
  energy_transition_active_ = true;
}

void QPControllerNode::base_teleop_mode_callback(const std_msgs::msg::Int32::SharedPtr msg)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Has to be read before the flag is set below; the last line of this callback needs to know
  // whether this is the first mode message.
  const bool first = !base_mode_received_;
  base_mode_received_ = true;
  const bool whole = msg->data == 2;
  support_offset_.set_yaw_active(whole);
  // Repeats of the current mode end here, so a publisher that keeps sending it does not drop a
  // running session. Everything below happens on a real change only.
  if (whole == base_wholebody_mode_) { return; }
  base_wholebody_mode_ = whole;
  closure_session_active_ = false;
  support_offset_.set_closure_active(false);
  base_closure_poses_.clear();
  closure_anchor_poses_.clear();
  body_engagement_refs_.clear();
  // Leaving whole-body mode removes the base compensation at once by measuring a zero pose, while
  // the body energy scale fades back to 1.0.
  if (!whole) {
    forget_odometry_locked();
    support_offset_.set_measured_base_pose(0.0, 0.0, 0.0);
    start_body_energy_transition_locked(1.0);
    return;
  }
  // A re-anchor that came before the first mode message was stored but could not start a session,
  // as whole-body mode was not on yet. It is replayed here. On later entries into the mode the
  // session waits for a new sequence number.
  if (first && reanchor_known_) { activate_base_closure_session_locked(reanchor_seq_); }
}

void QPControllerNode::base_teleop_reanchor_callback(const std_msgs::msg::Int32::SharedPtr msg)
{
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a changed number re-anchors, so repeats of a message do no harm. The test is for
  // inequality: a smaller number, as after a restart of the sender, counts as new too.
  if (reanchor_known_ && reanchor_seq_ == msg->data) { return; }
  reanchor_seq_ = msg->data;
  reanchor_known_ = true;
  support_offset_.reset_yaw_reference();
  activate_base_closure_session_locked(msg->data);
}

void QPControllerNode::activate_base_closure_session_locked(std::int32_t sequence)
{
  // A sequence of zero or below starts nothing, though the caller has already stored it; a session
  // that is running then goes on untouched.
  if (!base_wholebody_mode_ || !params_.base_closure_enabled || sequence <= 0) { return; }
  closure_session_active_ = true;
  support_offset_.set_closure_active(true);
  support_offset_.reset_closure_reference();
  base_closure_poses_.clear();
  closure_anchor_poses_.clear();
  body_engagement_refs_.clear();
  // The new session must not blend its first sample with poses from before the re-anchor. This
  // also releases the jump latch, which is how a session recovers after a jump.
  forget_odometry_locked();
  support_offset_.set_measured_base_pose(0.0, 0.0, 0.0);
  // A negative configured scale is taken as zero.
  start_body_energy_transition_locked(std::max(params_.base_closure_body_energy_scale, 0.0));
  RCLCPP_INFO(get_logger(), "Base odometry closure re-anchored at sequence %d", sequence);
}

void QPControllerNode::update_base_closure_weight_transition_locked()
{
  if (!energy_transition_active_) { return; }
  const double d = params_.teleop_full_body_transition_duration;
  double scale = energy_target_;
  // Without a positive duration the scale goes straight to the target. Otherwise a fade from 1.0
  // to 0.2 over 2 s stands at e = 0.5 after 1 s, where smoothstep gives 0.5 and the scale is 0.6.
  // A negative e, from a clock set back, holds the start value.
  if (d > 0.0) {
    const double e = static_cast<double>(ros_now_ns() - energy_start_ns_) / 1e9 / d;
    if (e < 0.0) {
      scale = energy_start_;
    } else if (e <= 1.0) {
      scale = energy_start_ + smoothstep(e) * (energy_target_ - energy_start_);
    }
  }
  energy_scale_ = scale;
  core_->set_mechanical_energy_prefix_scale(mapping_.body_count, scale);
  // The exact comparison is sound because past the end of the fade scale is a plain copy of
  // energy_target_. The core therefore receives the final value once before the updates stop.
  if (scale == energy_target_) { energy_transition_active_ = false; }
}

pinocchio::SE3 QPControllerNode::limit_base_closure_target_locked(
  const std::string & task, const pinocchio::SE3 & target)
{
  if (task == "head") { return target; }
  const auto anchor = closure_anchor_poses_.find(task);
  // The first target of a task after the anchors were cleared becomes its anchor and passes
  // unchanged. Later targets in the session are limited relative to it, not to the previous step,
  // so small steps cannot add up beyond the limits.
  if (anchor == closure_anchor_poses_.end()) {
    closure_anchor_poses_.emplace(task, target);
    return target;
  }
  const pinocchio::SE3 & A = anchor->second;
  pinocchio::SE3 T = target;
  const double r = params_.base_closure_max_radius;
  const Eigen::Vector2d d = T.translation().head<2>() - A.translation().head<2>();
  const double distance = d.norm();
  // Only the horizontal offset is shortened, along its own direction; height is not limited. With
  // a radius of 0.5, an offset of (0.6, 0.8) has length 1.0 and becomes (0.3, 0.4). A radius of
  // zero or less turns the limit off.
  if (r > 0.0 && distance > r) {
    T.translation().head<2>() = A.translation().head<2>() + d * (r / distance);
  }
  const double m = params_.base_closure_max_yaw;
  if (m > 0.0) {
    const double a = wrap_angle(planar_yaw(T.rotation()) - planar_yaw(A.rotation()));
    const double limited = std::clamp(a, -m, m);
    // The excess yaw is taken off by a turn about the vertical axis applied from the left, so the
    // tilt of the target is kept. With a limit of 0.5 and a difference of 0.8, the target is
    // turned back by 0.3.
    T.rotation(
      Eigen::AngleAxisd(limited - a, Eigen::Vector3d::UnitZ()).toRotationMatrix() * T.rotation());
  }
  return T;
}

void QPControllerNode::base_local_odom_callback(const nav_msgs::msg::Odometry::SharedPtr msg)
{
  // A zero or non-finite orientation counts as heading 0.
  const auto & o = msg->pose.pose.orientation;
  double yaw = 0.0;
  if (!quaternion_yaw(o.x, o.y, o.z, o.w, yaw)) { yaw = 0.0; }
  const double px = msg->pose.pose.position.x, py = msg->pose.pose.position.y;
  const auto & tw = msg->twist.twist;
  // Checked before any state changes. A refused sample does not renew the receipt time either, so
  // a stream of bad samples ages into the stale fade like a silent one.
  if (
    !std::isfinite(px) || !std::isfinite(py) || !std::isfinite(yaw) ||
    !std::isfinite(tw.linear.x) || !std::isfinite(tw.linear.y) || !std::isfinite(tw.angular.z)) {
    RCLCPP_WARN_THROTTLE(
      get_logger(), *get_clock(), 2000, "Ignoring invalid base_local_odom sample");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (odom_jump_latched_) { return; }
  bool jump = false;
  if (odom_raw_valid_) {
    // Compared with the last raw sample, because the filtered pose lags behind and its lag could
    // pass for a jump. A threshold of zero or less turns off its half of the check.
    const double dyaw = wrap_angle(yaw - odom_raw_yaw_);
    const double distance = std::hypot(px - odom_raw_x_, py - odom_raw_y_);
    jump =
      (params_.base_odom_jump_translation > 0.0 && distance > params_.base_odom_jump_translation) ||
      (params_.base_odom_jump_yaw > 0.0 && std::abs(dyaw) > params_.base_odom_jump_yaw);
  }
  // From here on samples are dropped until the odometry is forgotten. The receipt time stands
  // still, so the compensation fades once the timeout has passed. Outside a session a jump only
  // restarts the filter at the new pose.
  if (jump && closure_session_active_) {
    odom_jump_latched_ = true;
    RCLCPP_ERROR(
      get_logger(),
      "base_local_odom jumped during wholebody closure; fading compensation and waiting for the "
      "next "
      "reanchor_seq");
    return;
  }
  if (odom_filtered_valid_ && !jump) {
    const double a = params_.base_odom_filter_alpha;
    odom_x_ += a * (px - odom_x_);
    odom_y_ += a * (py - odom_y_);
    // The inner wrap takes the short way round: from 3.1 to -3.1 the step is about +0.08, not
    // -6.2. The outer wrap brings the sum back into range.
    odom_yaw_ = wrap_angle(odom_yaw_ + a * wrap_angle(yaw - odom_yaw_));
  } else {
    odom_x_ = px;
    odom_y_ = py;
    odom_yaw_ = yaw;
  }
  odom_vx_ = tw.linear.x;
  odom_vy_ = tw.linear.y;
  odom_wz_ = tw.angular.z;
  odom_receipt_ns_ = ros_now_ns();
  odom_filtered_valid_ = true;
  odom_raw_x_ = px;
  odom_raw_y_ = py;
  odom_raw_yaw_ = yaw;
  odom_raw_valid_ = true;
}

MeasuredBasePose measured_base_pose(
  const OdometryEstimate & odom, std::int64_t now_ns, double extrapolation_limit, double timeout,
  double fade_time)
{
  MeasuredBasePose out;
  if (!odom.valid) { return out; }
  // A clock that was set back gives an age of zero, not a negative extrapolation.
  const double dt = std::max(static_cast<double>(now_ns - odom.receipt_ns) / 1e9, 0.0);
  const double te = std::min(extrapolation_limit, dt);
  // The velocity is in the base frame and is turned by the heading halfway through the interval,
  // which follows a curve better than the heading at its start. With yaw 0, vx 1, wz 1 and te 0.1,
  // h is 0.05 and the base moves by about (0.0999, 0.005).
  const double h = odom.yaw + odom.wz * te / 2.0;
  out.x = odom.x + (odom.vx * std::cos(h) - odom.vy * std::sin(h)) * te;
  out.y = odom.y + (odom.vx * std::sin(h) + odom.vy * std::cos(h)) * te;
  out.yaw = wrap_angle(odom.yaw + odom.wz * te);
  out.blend = 1.0;
  out.fresh = true;
  if (dt > timeout) {
    // The pose shrinks towards the re-anchor pose, which is zero. With a timeout of 0.2, a fade
    // time of 1.0 and an age of 0.7, the blend is 0.5. Without a fade time it drops to zero at
    // once.
    out.blend = fade_time > 0.0 ? std::max(1.0 - (dt - timeout) / fade_time, 0.0) : 0.0;
    out.x *= out.blend;
    out.y *= out.blend;
    out.yaw = wrap_angle(out.yaw * out.blend);
    out.fresh = false;
  }
  return out;
}

void QPControllerNode::refresh_base_closure_targets_locked(bool visual_due)
{
  if (!closure_session_active_ || !support_offset_.closure_engaged()) { return; }
  const OdometryEstimate odom{
    odom_filtered_valid_, odom_x_, odom_y_, odom_yaw_, odom_vx_, odom_vy_, odom_wz_,
    odom_receipt_ns_};
  const MeasuredBasePose base = measured_base_pose(
    odom, ros_now_ns(), params_.base_odom_extrapolation_limit, params_.base_odom_timeout,
    params_.base_closure_fade_time);
  // Must come before the loop: session_to_control is given only the session target and relies on
  // the base pose stored here.
  support_offset_.set_measured_base_pose(base.x, base.y, base.yaw);
  for (const auto & [task, session_target] : base_closure_poses_) {
    const pinocchio::SE3 limited =
      limit_base_closure_target_locked(task, support_offset_.session_to_control(session_target));
    const bool head_without_offset =
      task == "head" && teleop_selected() && body_pose_mode_known_ && body_pose_mode_ == 1;
    core_->set_named_task_target(task, limited, !head_without_offset);
  }
  // The targets above are refreshed every step; the error message and the stale warning below
  // follow the slower visual rate.
  if (!visual_due || !base_closure_error_pub_) { return; }
  geometry_msgs::msg::Vector3Stamped error;
  error.header.stamp = get_clock()->now();
  error.header.frame_id = base.fresh ? "base_session" : "base_session_stale";
  error.vector.x = base.x;
  error.vector.y = base.y;
  error.vector.z = base.yaw;
  base_closure_error_pub_->publish(error);
  if (!base.fresh) {
    RCLCPP_WARN_THROTTLE(
      get_logger(), *get_clock(), 2000, "base_local_odom stale or faulted; closure blend=%.2f",
      base.blend);
  }
}

void QPControllerNode::publish_support_frame_markers(
  const rclcpp::Time & stamp, const std::string & frame)
{
  if (!support_frame_marker_pub_ || support_frame_marker_pub_->get_subscription_count() == 0) {
    return;
  }
  const bool visible = support_offset_.enabled() && support_offset_.sampled() && !frame.empty();
  const Eigen::Vector3d origin = support_offset_.origin();
  visualization_msgs::msg::MarkerArray markers;
  auto make = [&](
                std::int32_t id, std::int32_t type, double sx, double sy, double sz,
                std::array<float, 4> rgba) {
    visualization_msgs::msg::Marker m;
    m.header.stamp = stamp;
    m.header.frame_id = frame.empty() ? support_offset_.default_frame() : frame;
    m.ns = "support_frame";
    m.id = id;
    m.type = type;
    // 0 adds and 2 deletes a marker. A hidden frame is sent as deletions under the same namespace
    // and ids, so a viewer removes what it drew before.
    m.action = visible ? 0 : 2;
    m.pose.orientation.w = 1.0;
    m.scale.x = sx;
    m.scale.y = sy;
    m.scale.z = sz;
    m.color.r = rgba[0];
    m.color.g = rgba[1];
    m.color.b = rgba[2];
    m.color.a = rgba[3];
    return m;
  };
  auto sphere = make(10000, 2, 0.05, 0.05, 0.05, {1.0F, 1.0F, 1.0F, 0.95F});
  sphere.pose.position.x = origin.x();
  sphere.pose.position.y = origin.y();
  sphere.pose.position.z = origin.z();
  markers.markers.push_back(sphere);
  const std::array<std::array<float, 4>, 3> colours = {
    {{1.0F, 0.2F, 0.2F, 0.95F}, {0.2F, 1.0F, 0.2F, 0.95F}, {0.2F, 0.4F, 1.0F, 0.95F}}};
  for (int axis = 0; axis < 3; ++axis) {
    // Type 0 is an arrow. As it is given by two points, the scale holds shaft diameter, head
    // diameter and head length. The ids 10001 to 10003 stay apart from the sphere's 10000.
    auto arrow = make(10001 + axis, 0, 0.02, 0.035, 0.05, colours[static_cast<std::size_t>(axis)]);
    geometry_msgs::msg::Point a, b;
    a.x = origin.x();
    a.y = origin.y();
    a.z = origin.z();
    const Eigen::Vector3d tip = origin + 0.12 * Eigen::Vector3d::Unit(axis);
    b.x = tip.x();
    b.y = tip.y();
    b.z = tip.z();
    arrow.points = {a, b};
    markers.markers.push_back(arrow);
  }
  support_frame_marker_pub_->publish(markers);
}

}  // namespace tobrin_qp_controller
