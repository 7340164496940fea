// Forward kinematics: joint placements for a configuration.
#pragma once

#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

namespace pinocchio
{

// Fills data.liMi and data.oMi. std::invalid_argument when q is not of size nq.
void forwardKinematics(
  const Model & model, Data & data, const Eigen::Ref<const Eigen::VectorXd> & q);

// Recomputes data.oMi from data.liMi.
void updateGlobalPlacements(const Model & model, Data & data);

}  // namespace pinocchio
