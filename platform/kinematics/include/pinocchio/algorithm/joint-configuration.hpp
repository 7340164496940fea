// Configuration-space operations: neutral configuration, integration of a
// velocity over unit time, and its inverse.
#pragma once

#include <pinocchio/multibody/model.hpp>

namespace pinocchio
{

Eigen::VectorXd neutral(const Model & model);
void neutral(const Model & model, Eigen::Ref<Eigen::VectorXd> q_out);

// q (+) v: the configuration reached from q moving with velocity v for one unit of time.
Eigen::VectorXd integrate(
  const Model & model, const Eigen::Ref<const Eigen::VectorXd> & q,
  const Eigen::Ref<const Eigen::VectorXd> & v);
void integrate(
  const Model & model, const Eigen::Ref<const Eigen::VectorXd> & q,
  const Eigen::Ref<const Eigen::VectorXd> & v, Eigen::Ref<Eigen::VectorXd> q_out);

// The velocity v with integrate(q0, v) = q1.
Eigen::VectorXd difference(
  const Model & model, const Eigen::Ref<const Eigen::VectorXd> & q0,
  const Eigen::Ref<const Eigen::VectorXd> & q1);

// Normalises the quaternions of free and spherical joints in place.
void normalize(const Model & model, Eigen::Ref<Eigen::VectorXd> q);

}  // namespace pinocchio
