// Joint Jacobians.
#pragma once

#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include <stdexcept>
#include <string>

namespace pinocchio
{

// Fills data.J from the joint placements of the last forwardKinematics.
const Data::Matrix6x & computeJointJacobians(const Model & model, Data & data);
// Forward kinematics at q, then data.J.
const Data::Matrix6x & computeJointJacobians(
  const Model & model, Data & data, const Eigen::Ref<const Eigen::VectorXd> & q);

namespace internal
{
// Writes the 6 x nv Jacobian of a point frame rigidly attached to a joint
// (placement in the joint frame) into column-major storage.
void writeJacobian(
  const Model & model, const Data & data, JointIndex joint, const SE3 & placement,
  ReferenceFrame rf, double * out, Eigen::Index outer_stride);

template <typename Matrix6Like>
double * checkedJacobianStorage(
  const Model & model, const Eigen::MatrixBase<Matrix6Like> & J, Eigen::Index & stride)
{
  static_assert(!(Matrix6Like::Flags & Eigen::RowMajorBit), "the Jacobian must be column-major");
  auto & out = const_cast<Eigen::MatrixBase<Matrix6Like> &>(J);
  if (out.rows() != 6 || out.cols() != model.nv)
    throw std::invalid_argument(
      "wrong argument size: expected a 6 x " + std::to_string(model.nv) + " Jacobian, got " +
      std::to_string(out.rows()) + " x " + std::to_string(out.cols()));
  if (out.innerStride() != 1)
    throw std::invalid_argument("the Jacobian must have unit inner stride");
  stride = out.outerStride();
  return out.derived().data();
}
void checkJoint(const Model & model, JointIndex joint);
void checkFrame(const Model & model, FrameIndex frame);
}  // namespace internal

// Jacobian of a joint frame (6 x nv, linear rows first) from data.J; columns
// of joints that do not move it are zero. J must be 6 x nv.
template <typename Matrix6Like>
void getJointJacobian(
  const Model & model, const Data & data, JointIndex joint, ReferenceFrame rf,
  const Eigen::MatrixBase<Matrix6Like> & J)
{
  internal::checkJoint(model, joint);
  Eigen::Index stride = 0;
  double * out = internal::checkedJacobianStorage(model, J, stride);
  internal::writeJacobian(model, data, joint, SE3::Identity(), rf, out, stride);
}

inline Data::Matrix6x getJointJacobian(
  const Model & model, const Data & data, JointIndex joint, ReferenceFrame rf)
{
  Data::Matrix6x J = Data::Matrix6x::Zero(6, model.nv);
  getJointJacobian(model, data, joint, rf, J);
  return J;
}

}  // namespace pinocchio
