// Message poses as rigid transforms.
#pragma once

#include <geometry_msgs/msg/pose.hpp>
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

}  // namespace tobrin_qp_controller
