// The operator's support frame and the base closure frame arithmetic:
// request poses are taken relative to a filtered support point (and
// heading), and during a base closure re-expressed against the measured
// base pose of the session. Plain data, no ROS; the node holds its mutex
// around every call.
#pragma once

#include <cstdint>
#include <string>

#include <pinocchio/spatial/se3.hpp>
#include <tobrin_msgs/msg/ik_request.hpp>

namespace tobrin_qp_controller
{

// Angle wrapped into [-pi, pi].
double wrap_angle(double a);

// Heading about the vertical axis of a quaternion (x, y, z, w), normalised
// first; false for a non-finite or near-zero quaternion.
bool quaternion_yaw(double x, double y, double z, double w, double & yaw);

class IkRequestBaseOffset
{
public:
  // alpha is clamped to [0, 1]; a source other than "pelvis" or "none" is
  // taken as "foot_midpoint".
  void configure(
    bool enabled, double alpha, bool use_z, const std::string & default_frame,
    const std::string & source, bool use_yaw);
  void configure_closure(bool enabled);
  void reset();
  void reset_closure_reference();
  void set_closure_active(bool active);
  void reset_yaw_reference();
  void set_yaw_active(bool active);
  void reset_if_frame_changed(const std::string & frame);

  // While hands are engaged the offset is the stance's motion since the
  // engagement (and since any later re-seed of the origin), not the stance
  // itself: engaging, or a stance that does not move, moves no target.
  void begin_engagement();
  void end_engagement() { engaged_ = false; }
  bool engaged() const { return engaged_; }

  std::string resolve_request_frame(const tobrin_msgs::msg::IKRequest & request) const;
  void update_from_request(const tobrin_msgs::msg::IKRequest & request, const std::string & frame);
  void set_measured_base_pose(double x, double y, double yaw);

  pinocchio::SE3 apply(const pinocchio::SE3 & T) const;
  pinocchio::SE3 request_to_session(const pinocchio::SE3 & T) const;
  pinocchio::SE3 session_to_control(const pinocchio::SE3 & T) const;

  // Configured, active and holding a reference: request targets of the body
  // tasks then live in the session frame.
  bool closure_engaged() const { return closure_enabled_ && closure_active_ && session_sampled_; }
  bool enabled() const { return enabled_; }
  bool sampled() const { return sampled_; }
  const Eigen::Vector3d & origin() const { return origin_; }
  const std::string & default_frame() const { return default_frame_; }
  double yaw_offset() const { return yaw_offset_; }

private:
  pinocchio::SE3 offset_by(const pinocchio::SE3 & T, bool with_yaw, double yaw) const;

  bool enabled_ = false;
  bool use_z_ = false;
  bool origin_valid_ = false;
  bool sampled_ = false;
  bool use_yaw_ = false;
  bool yaw_active_ = false;
  bool closure_enabled_ = false;
  bool closure_active_ = false;
  bool session_sampled_ = false;
  bool base_pose_valid_ = false;
  bool yaw_reference_valid_ = false;
  double alpha_ = 0.0;
  double reference_yaw_ = 0.0;
  double unwrapped_yaw_ = 0.0;
  double yaw_offset_ = 0.0;
  std::string source_ = "foot_midpoint";
  std::string default_frame_;
  std::string current_frame_;
  Eigen::Vector3d origin_ = Eigen::Vector3d::Zero();
  bool engaged_ = false;
  Eigen::Vector3d engaged_origin_ = Eigen::Vector3d::Zero();  // the stance at engagement
  pinocchio::SE3 base_pose_ = pinocchio::SE3::Identity();
};

// The filtered base odometry as last accepted, and the base pose it gives
// at a control step: extrapolated over at most `extrapolation_limit` s, and
// faded to zero over `fade_time` once older than `timeout`.
struct OdometryEstimate
{
  bool valid = false;
  double x = 0.0, y = 0.0, yaw = 0.0, vx = 0.0, vy = 0.0, wz = 0.0;
  std::int64_t receipt_ns = 0;
};

struct MeasuredBasePose
{
  double x = 0.0, y = 0.0, yaw = 0.0;
  double blend = 0.0;
  bool fresh = false;
};

MeasuredBasePose measured_base_pose(
  const OdometryEstimate & odom, std::int64_t now_ns, double extrapolation_limit, double timeout,
  double fade_time);

}  // namespace tobrin_qp_controller
