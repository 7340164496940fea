// Geometry placements and pairwise signed distances.
#pragma once

#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/geometry.hpp>
#include <pinocchio/multibody/model.hpp>

namespace pinocchio
{

// geom_data.oMg from the joint placements of the last forwardKinematics.
void updateGeometryPlacements(
  const Model & model, const Data & data, const GeometryModel & geom_model,
  GeometryData & geom_data);
// Forward kinematics at q first.
void updateGeometryPlacements(
  const Model & model, Data & data, const GeometryModel & geom_model, GeometryData & geom_data,
  const Eigen::Ref<const Eigen::VectorXd> & q);

// Signed distance of one pair at the placements in geom_data.oMg, stored in
// geom_data.distanceResults[pair] and returned. std::invalid_argument for a
// pair index outside the model or the data.
const coal::DistanceResult & computeDistance(
  const GeometryModel & geom_model, GeometryData & geom_data, PairIndex pair);

// Distances of every active pair whose geometries are both enabled; returns
// the index of the closest pair (collisionPairs.size() when none was computed).
std::size_t computeDistances(const GeometryModel & geom_model, GeometryData & geom_data);
std::size_t computeDistances(
  const Model & model, Data & data, const GeometryModel & geom_model, GeometryData & geom_data,
  const Eigen::Ref<const Eigen::VectorXd> & q);

// The distance query between two shapes at world placements, without a model.
// Non-finite placements of a pair with a box or a cylinder, and of any pair
// for the general solver, raise std::invalid_argument.
coal::DistanceResult distance(
  const coal::CollisionGeometry & a, const SE3 & oMa, const coal::CollisionGeometry & b,
  const SE3 & oMb);

// Extensions of this library (pinocchio has no such calls):
// True when the pair has a closed form of ours (spheres and capsules with
// spheres, capsules, boxes and cylinders; boxes with boxes). The other pairs
// go to the general solver (FCL, libccd), which can abort the process on
// some overlapping poses.
bool hasExactDistance(const coal::CollisionGeometry & a, const coal::CollisionGeometry & b);
// The general solver's answer for any pair, and a process-wide switch that
// sends every query there, for benchmarks that compare the two (set it before
// the queries it is meant for).
coal::DistanceResult generalSolverDistance(
  const coal::CollisionGeometry & a, const SE3 & oMa, const coal::CollisionGeometry & b,
  const SE3 & oMb);
void setGeneralSolverForAllPairs(bool on);

}  // namespace pinocchio
