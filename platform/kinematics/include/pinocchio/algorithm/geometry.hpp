// Geometry placements and pairwise signed distances.
#pragma once

#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/geometry.hpp>
#include <pinocchio/multibody/model.hpp>

namespace pinocchio {

// geom_data.oMg from the joint placements of the last forwardKinematics.
void updateGeometryPlacements(const Model &model, const Data &data, const GeometryModel &geom_model,
                              GeometryData &geom_data);
// Forward kinematics at q first.
void updateGeometryPlacements(const Model &model, Data &data, const GeometryModel &geom_model,
                              GeometryData &geom_data, const Eigen::Ref<const Eigen::VectorXd> &q);

// Signed distance of one pair at the placements in geom_data.oMg, stored in
// geom_data.distanceResults[pair] and returned. std::invalid_argument for a
// pair index outside the model or the data.
const coal::DistanceResult &computeDistance(const GeometryModel &geom_model, GeometryData &geom_data, PairIndex pair);

// Distances of every active pair whose geometries are both enabled; returns
// the index of the closest pair (collisionPairs.size() when none was computed).
std::size_t computeDistances(const GeometryModel &geom_model, GeometryData &geom_data);
std::size_t computeDistances(const Model &model, Data &data, const GeometryModel &geom_model,
                             GeometryData &geom_data, const Eigen::Ref<const Eigen::VectorXd> &q);

// The distance query between two shapes at world placements, without a model.
coal::DistanceResult distance(const coal::CollisionGeometry &a, const SE3 &oMa, const coal::CollisionGeometry &b,
                              const SE3 &oMb);

}  // namespace pinocchio
