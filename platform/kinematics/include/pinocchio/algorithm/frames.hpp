// Frame placements and frame Jacobians.
#pragma once

#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

namespace pinocchio
{

// data.oMf of every frame from the joint placements of the last forwardKinematics.
void updateFramePlacements(const Model & model, Data & data);
// data.oMf of one frame; std::invalid_argument for an index outside the model.
const SE3 & updateFramePlacement(const Model & model, Data & data, FrameIndex frame);
// Forward kinematics at q, then every frame placement.
void framesForwardKinematics(
  const Model & model, Data & data, const Eigen::Ref<const Eigen::VectorXd> & q);

// Jacobian of a frame (6 x nv, linear rows first) from data.J; the frame's
// placement comes from its parent joint in data.oMi, not from data.oMf.
// J must be 6 x nv; every column is written. std::invalid_argument for a
// frame index outside the model.
template <typename Matrix6Like>
void getFrameJacobian(
  const Model & model, const Data & data, FrameIndex frame, ReferenceFrame rf,
  const Eigen::MatrixBase<Matrix6Like> & J)
{
  internal::checkFrame(model, frame);
  Eigen::Index stride = 0;
  double * out = internal::checkedJacobianStorage(model, J, stride);
  const Frame & f = model.frames[frame];
  internal::writeJacobian(model, data, f.parentJoint, f.placement, rf, out, stride);
}

inline Data::Matrix6x getFrameJacobian(
  const Model & model, const Data & data, FrameIndex frame, ReferenceFrame rf)
{
  Data::Matrix6x J = Data::Matrix6x::Zero(6, model.nv);
  getFrameJacobian(model, data, frame, rf, J);
  return J;
}

// Jacobian of a point frame given by its placement in a joint's frame.
template <typename Matrix6Like>
void getFrameJacobian(
  const Model & model, const Data & data, JointIndex joint, const SE3 & placement,
  ReferenceFrame rf, const Eigen::MatrixBase<Matrix6Like> & J)
{
  internal::checkJoint(model, joint);
  Eigen::Index stride = 0;
  double * out = internal::checkedJacobianStorage(model, J, stride);
  internal::writeJacobian(model, data, joint, placement, rf, out, stride);
}

// Forward kinematics, joint Jacobians and one frame's Jacobian at q.
template <typename Matrix6Like>
void computeFrameJacobian(
  const Model & model, Data & data, const Eigen::Ref<const Eigen::VectorXd> & q, FrameIndex frame,
  ReferenceFrame rf, const Eigen::MatrixBase<Matrix6Like> & J)
{
  computeJointJacobians(model, data, q);
  updateFramePlacement(model, data, frame);
  getFrameJacobian(model, data, frame, rf, J);
}

}  // namespace pinocchio
