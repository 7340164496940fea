// Exponential and logarithm maps of SO(3).
#pragma once

#include <Eigen/Core>
#include <cmath>

namespace pinocchio
{

// Rotation matrix of the rotation vector w (angle |w| about w / |w|).
inline Eigen::Matrix3d exp3(const Eigen::Vector3d & w)
{
  const double t = w.norm();
  if (t < 1e-12) return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(t, w / t).toRotationMatrix();
}

// Rotation vector of R, angle in [0, pi].
inline Eigen::Vector3d log3(const Eigen::Matrix3d & r)
{
  const Eigen::AngleAxisd aa(r);
  return aa.angle() * aa.axis();
}

}  // namespace pinocchio
