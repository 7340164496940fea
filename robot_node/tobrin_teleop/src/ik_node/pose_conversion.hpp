// Conversions between the kinematic model's poses and pose messages, and the
// pose interpolation of the neck targets. No ROS node, no state.
#pragma once

#include <geometry_msgs/msg/pose.hpp>
#include <geometry_msgs/msg/pose_stamped.hpp>
#include <geometry_msgs/msg/transform_stamped.hpp>
#include <pinocchio/spatial/se3.hpp>

#include <Eigen/Geometry>

namespace armsteer
{

// Quaternion norms below this are treated as no orientation at all.
inline constexpr double kQuaternionFloor = 1e-9;

// tf2::doTransform of `pose` by `transform` into a default-initialised result.
geometry_msgs::msg::PoseStamped transform_pose(
  const geometry_msgs::msg::PoseStamped & pose,
  const geometry_msgs::msg::TransformStamped & transform);

// Position = translation; orientation = the unit quaternion of the rotation.
geometry_msgs::msg::Pose se3_to_pose(const pinocchio::SE3 & se3);

// Translation = position; rotation from the quaternion scaled to unit length,
// the identity when its norm is below kQuaternionFloor.
pinocchio::SE3 pose_to_se3(const geometry_msgs::msg::Pose & pose);

// Like pose_to_se3, but false (and `out` untouched) unless all seven numbers
// are finite and the quaternion's norm is at least kQuaternionFloor.
bool checked_pose_to_se3(const geometry_msgs::msg::Pose & pose, pinocchio::SE3 & out);

// t clamped to [0, 1]; rotation by the shorter slerp, position linearly.
pinocchio::SE3 se3_interpolate(const pinocchio::SE3 & a, const pinocchio::SE3 & b, double t);

// Normalised slerp from the rotation `from` towards `to` by `fraction`, taking
// the shorter way round.
Eigen::Matrix3d rotation_slerp(
  const Eigen::Matrix3d & from, const Eigen::Matrix3d & to, double fraction);

}  // namespace armsteer
