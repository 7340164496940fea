/*
 * Converts poses between ROS messages and Pinocchio SE3 and blends two poses. Quaternions are
 * brought to unit length when read, when written and around each slerp, so that rotations stay
 * proper. Of the two readers, one replaces a vanishing quaternion with the identity and the other
 * refuses the pose. se3_interpolate blends the position itself and leaves the rotation to
 * rotation_slerp.
 */
#include "pose_conversion.hpp"

#include <algorithm>
#include <cmath>

#include <tf2_geometry_msgs/tf2_geometry_msgs.hpp>

namespace armsteer
{

geometry_msgs::msg::PoseStamped transform_pose(
  const geometry_msgs::msg::PoseStamped & pose,
  const geometry_msgs::msg::TransformStamped & transform)
{
  geometry_msgs::msg::PoseStamped out;
  // The result takes its frame and stamp from the transform's header, not from the pose.
  tf2::doTransform(pose, out, transform);
  return out;
}

geometry_msgs::msg::Pose se3_to_pose(const pinocchio::SE3 & se3)
{
  geometry_msgs::msg::Pose pose;
  pose.position.x = se3.translation().x();
  pose.position.y = se3.translation().y();
  pose.position.z = se3.translation().z();
  // Eigen's matrix-to-quaternion conversion is the trace method with the
  // largest-diagonal branch when the trace is not positive.
  Eigen::Quaterniond q(se3.rotation());
  q.normalize();
  pose.orientation.x = q.x();
  pose.orientation.y = q.y();
  pose.orientation.z = q.z();
  pose.orientation.w = q.w();
  return pose;
}

pinocchio::SE3 pose_to_se3(const geometry_msgs::msg::Pose & pose)
{
  Eigen::Quaterniond q(
    pose.orientation.w, pose.orientation.x, pose.orientation.y, pose.orientation.z);
  const double norm = q.norm();
  // The constructor above takes w first, but coeffs() is ordered x, y, z, w; dividing it keeps
  // that order.
  const Eigen::Matrix3d rotation = norm < kQuaternionFloor
                                     ? Eigen::Matrix3d::Identity()
                                     : Eigen::Matrix3d(Eigen::Quaterniond(q.coeffs() / norm));
  return pinocchio::SE3(
    rotation, Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z));
}

bool checked_pose_to_se3(const geometry_msgs::msg::Pose & pose, pinocchio::SE3 & out)
{
  const double values[7] = {pose.position.x,    pose.position.y,    pose.position.z,
                            pose.orientation.x, pose.orientation.y, pose.orientation.z,
                            pose.orientation.w};
  for (double v : values) {
    if (!std::isfinite(v)) { return false; }
  }
  const Eigen::Quaterniond q(
    pose.orientation.w, pose.orientation.x, pose.orientation.y, pose.orientation.z);
  const double norm = q.norm();
  // Finite parts can still overflow: a component of 1e200 squares to infinity, hence the second
  // finite test.
  if (!std::isfinite(norm) || norm < kQuaternionFloor) { return false; }
  out = pinocchio::SE3(
    Eigen::Matrix3d(Eigen::Quaterniond(q.coeffs() / norm)),
    Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z));
  return true;
}

Eigen::Matrix3d rotation_slerp(
  const Eigen::Matrix3d & from, const Eigen::Matrix3d & to, double fraction)
{
  Eigen::Quaterniond p(from);
  Eigen::Quaterniond q(to);
  p.normalize();
  q.normalize();
  // q and -q are the same rotation. A dot product of -0.9 means the long way round; negating q
  // makes it 0.9.
  if (p.dot(q) < 0.0) { q.coeffs() = -q.coeffs(); }
  Eigen::Quaterniond r = p.slerp(fraction, q);
  r.normalize();
  return r.toRotationMatrix();
}

pinocchio::SE3 se3_interpolate(const pinocchio::SE3 & a, const pinocchio::SE3 & b, double t)
{
  // Written as a negation so that a NaN t also returns a. At t = 0.25, x going from 0 to 0.4 gives
  // 0.1.
  if (!(t > 0.0)) { return a; }
  if (t >= 1.0) { return b; }
  const Eigen::Vector3d p = a.translation() + (b.translation() - a.translation()) * t;
  return pinocchio::SE3(rotation_slerp(a.rotation(), b.rotation(), t), p);
}

}  // namespace armsteer
