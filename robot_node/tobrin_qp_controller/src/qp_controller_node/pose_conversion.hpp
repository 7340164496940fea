// Message poses as rigid transforms.
#pragma once

#include <cstddef>

#include <geometry_msgs/msg/pose.hpp>
#include <tobrin_msgs/msg/ik_request.hpp>
#include <pinocchio/spatial/se3.hpp>

#include <Eigen/Geometry>

namespace tobrin_qp_controller
{

// Translation from the position, rotation from the normalised quaternion
// (x, y, z, w); a quaternion of norm below 1e-9 gives the identity rotation.
inline pinocchio::SE3 pose_to_se3(const geometry_msgs::msg::Pose & pose)
{
  const auto & o = pose.orientation;
  Eigen::Quaterniond q(o.w, o.x, o.y, o.z);
  const double norm = q.norm();
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  if (norm >= 1e-9) {
    q.coeffs() /= norm;
    R = q.toRotationMatrix();
  }
  return pinocchio::SE3(R, Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z));
}

// The request's pose i (0 to 10), in the order of its `available` flags.
inline const geometry_msgs::msg::Pose & request_pose(
  const tobrin_msgs::msg::IKRequest & r, std::size_t i)
{
  const geometry_msgs::msg::Pose * poses[] = {
    &r.left_hand_pose,  &r.right_hand_pose, &r.left_elbow_pose, &r.right_elbow_pose,
    &r.torso_pose,      &r.head_pose,       &r.pelvis_pose,     &r.left_foot_pose,
    &r.right_foot_pose, &r.left_knee_pose,  &r.right_knee_pose};
  return *poses[i < 11 ? i : 0];
}

}  // namespace tobrin_qp_controller
