// Collision geometry attached to a Model's joints, the pairs whose distance
// is wanted, and the per-cycle results.
#pragma once

#include <coal/collision_data.h>
#include <coal/shape/geometric_shapes.h>
#include <pinocchio/multibody/fwd.hpp>
#include <pinocchio/spatial/se3.hpp>

#include <Eigen/Core>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pinocchio
{

struct GeometryObject
{
  std::string name;
  JointIndex parentJoint = 0;
  FrameIndex parentFrame = 0;
  std::shared_ptr<coal::CollisionGeometry> geometry;
  SE3 placement;  // in the parent joint's frame
  std::string meshPath;
  Eigen::Vector3d meshScale = Eigen::Vector3d::Ones();
  bool overrideMaterial = false;
  Eigen::Vector4d meshColor = Eigen::Vector4d(0.9, 0.9, 0.9, 1.0);
  bool disableCollision = false;

  GeometryObject() = default;
  GeometryObject(
    const std::string & name_, JointIndex parent_joint, FrameIndex parent_frame,
    const std::shared_ptr<coal::CollisionGeometry> & geometry_, const SE3 & placement_,
    const std::string & mesh_path = "",
    const Eigen::Vector3d & mesh_scale = Eigen::Vector3d::Ones())
  : name(name_),
    parentJoint(parent_joint),
    parentFrame(parent_frame),
    geometry(geometry_),
    placement(placement_),
    meshPath(mesh_path),
    meshScale(mesh_scale)
  {}
};

// Unordered pair of distinct geometry indices.
struct CollisionPair : std::pair<GeomIndex, GeomIndex>
{
  CollisionPair() : std::pair<GeomIndex, GeomIndex>(0, 1) {}
  // std::invalid_argument "The index of collision objects must not be equal." when a == b.
  CollisionPair(GeomIndex a, GeomIndex b);
  bool operator==(const CollisionPair & o) const
  {
    return (first == o.first && second == o.second) || (first == o.second && second == o.first);
  }
  bool operator!=(const CollisionPair & o) const { return !(*this == o); }
};

class GeometryModel
{
public:
  Index ngeoms = 0;
  std::vector<GeometryObject> geometryObjects;
  std::vector<CollisionPair> collisionPairs;
  // ngeoms x ngeoms; entry (a, b) and (b, a) hold the pair's index, -1 when absent.
  Eigen::MatrixXi collisionPairMapping;

  GeomIndex addGeometryObject(const GeometryObject & object);
  // Index of the geometry of that name, ngeoms when none.
  GeomIndex getGeometryId(const std::string & name) const;
  bool existGeometryName(const std::string & name) const;

  // Appends the pair unless it is already present (in either order).
  // std::invalid_argument for an index outside the model.
  void addCollisionPair(const CollisionPair & pair);
  void addAllCollisionPairs();
  void removeCollisionPair(const CollisionPair & pair);
  void removeAllCollisionPairs();
  bool existCollisionPair(const CollisionPair & pair) const;
  // Index of the pair, collisionPairs.size() when absent.
  PairIndex findCollisionPair(const CollisionPair & pair) const;
};

class GeometryData
{
public:
  explicit GeometryData(const GeometryModel & geom_model);

  std::vector<SE3> oMg;                    // world placement of each geometry
  std::vector<bool> activeCollisionPairs;  // per pair; all active at construction
  std::vector<coal::DistanceRequest> distanceRequests;
  std::vector<coal::DistanceResult> distanceResults;  // per pair, from computeDistance(s)

  void activateCollisionPair(PairIndex pair) { activeCollisionPairs.at(pair) = true; }
  void deactivateCollisionPair(PairIndex pair) { activeCollisionPairs.at(pair) = false; }
};

}  // namespace pinocchio
