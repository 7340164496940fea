// Centre of mass of the moving bodies and its Jacobian. Bodies welded to the
// universe (inertias[0]) do not count: they never move.
#pragma once

#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

namespace pinocchio
{

// Mass of the moving bodies.
double computeTotalMass(const Model & model);
double computeTotalMass(const Model & model, Data & data);

// Derivative order a call computes; only positions are supported here.
enum KinematicLevel
{
  POSITION = 0,
  VELOCITY = 1,
  ACCELERATION = 2
};

// From the joint placements of the last forwardKinematics: data.com, data.mass.
// Subtree centres are always filled; the flag is kept for the pinocchio spelling.
const Eigen::Vector3d & centerOfMass(
  const Model & model, Data & data, bool computeSubtreeComs = true);
// The same, spelled with the kinematic level; std::invalid_argument above POSITION.
const Eigen::Vector3d & centerOfMass(
  const Model & model, Data & data, KinematicLevel level, bool computeSubtreeComs = true);
// Forward kinematics at q first.
const Eigen::Vector3d & centerOfMass(
  const Model & model, Data & data, const Eigen::Ref<const Eigen::VectorXd> & q,
  bool computeSubtreeComs = true);

// data.Jcom (3 x nv) and data.com from the joint placements of the last forwardKinematics.
const Data::Matrix3x & jacobianCenterOfMass(
  const Model & model, Data & data, bool computeSubtreeComs = true);
// Forward kinematics at q first.
const Data::Matrix3x & jacobianCenterOfMass(
  const Model & model, Data & data, const Eigen::Ref<const Eigen::VectorXd> & q,
  bool computeSubtreeComs = true);

}  // namespace pinocchio
