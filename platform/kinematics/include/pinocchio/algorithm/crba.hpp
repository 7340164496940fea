// Joint-space inertia matrix by the composite rigid body algorithm.
#pragma once

#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

namespace pinocchio
{

enum class Convention
{
  LOCAL,
  WORLD
};

// Forward kinematics at q, then data.M: nv x nv, symmetric with both triangles
// filled, model.armature added to its diagonal. The convention only names the
// internal frame in pinocchio; the result is the same.
const Eigen::MatrixXd & crba(
  const Model & model, Data & data, const Eigen::Ref<const Eigen::VectorXd> & q,
  Convention convention = Convention::LOCAL);
// The same from the joint placements and joint Jacobians already in data, as
// forwardKinematics and computeJointJacobians left them: for a caller that has
// just computed those at q, no second forward kinematics.
const Eigen::MatrixXd & crbaFromJointJacobians(const Model & model, Data & data);

}  // namespace pinocchio
