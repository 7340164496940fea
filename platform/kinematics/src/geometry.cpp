// Shapes, geometry model bookkeeping and placements.
#include "shape_backend.hpp"

#include <pinocchio/algorithm/geometry.hpp>
#include <pinocchio/algorithm/kinematics.hpp>

#include <stdexcept>

namespace coal
{

CollisionGeometry::~CollisionGeometry() = default;

namespace
{
// Zero passes, so a sphere of radius 0 is accepted; negative sizes, NaN and infinities throw.
void checkPositive(double x, const char * what)
{
  if (!(x >= 0.0) || !std::isfinite(x))
    throw std::invalid_argument(std::string("shape ") + what + " must be finite and not negative");
}
}  // namespace

// The size is checked before the fcl shape is built, so a bad value throws first. The fcl shape
// keeps its own copy of the radius; assigning to the member later would not resize it.
Sphere::Sphere(double radius_) : radius(radius_)
{
  checkPositive(radius, "radius");
  backend_ = std::make_shared<ShapeBackend>(ShapeBackend{std::make_shared<fcl::Sphered>(radius)});
}

// `lz` is the full length between the cap centres, which fcl takes as it is, while the member
// keeps half of it. Radius 0.1 and `lz` 0.4 give halfLength 0.2 and 0.6 from tip to tip.
Capsule::Capsule(double radius_, double lz) : radius(radius_), halfLength(0.5 * lz)
{
  checkPositive(radius, "radius");
  checkPositive(lz, "length");
  backend_ =
    std::make_shared<ShapeBackend>(ShapeBackend{std::make_shared<fcl::Capsuled>(radius, lz)});
}

Box::Box(double x, double y, double z) : Box(Vec3s(x, y, z)) {}

// Takes full sides and stores halves: (0.2, 0.4, 0.6) becomes halfSide (0.1, 0.2, 0.3), while fcl
// still receives the full sides.
Box::Box(const Vec3s & side) : halfSide(0.5 * side)
{
  for (int i = 0; i < 3; ++i) checkPositive(side[i], "side");
  backend_ = std::make_shared<ShapeBackend>(ShapeBackend{std::make_shared<fcl::Boxd>(side)});
}

Cylinder::Cylinder(double radius_, double lz) : radius(radius_), halfLength(0.5 * lz)
{
  checkPositive(radius, "radius");
  checkPositive(lz, "length");
  backend_ =
    std::make_shared<ShapeBackend>(ShapeBackend{std::make_shared<fcl::Cylinderd>(radius, lz)});
}

Ellipsoid::Ellipsoid(double rx, double ry, double rz) : Ellipsoid(Vec3s(rx, ry, rz)) {}

// Unlike the box sides, the radii are semi-axes already, so nothing is halved.
Ellipsoid::Ellipsoid(const Vec3s & radii_) : radii(radii_)
{
  for (int i = 0; i < 3; ++i) checkPositive(radii[i], "radius");
  backend_ = std::make_shared<ShapeBackend>(ShapeBackend{std::make_shared<fcl::Ellipsoidd>(radii)});
}

}  // namespace coal

namespace pinocchio
{

CollisionPair::CollisionPair(GeomIndex a, GeomIndex b) : std::pair<GeomIndex, GeomIndex>(a, b)
{
  if (a == b) throw std::invalid_argument("The index of collision objects must not be equal.");
}

// Returns the new object's index, which stays valid because objects are only appended here. Names
// are not compared, so duplicates are accepted. The pair table must keep one row and one column
// per geometry, hence its growth on each call.
GeomIndex GeometryModel::addGeometryObject(const GeometryObject & object)
{
  if (!object.geometry)
    throw std::invalid_argument("geometry object '" + object.name + "' has no shape");
  geometryObjects.push_back(object);
  ++ngeoms;
  // A fresh table filled with -1 (no pair) receives the old one in its top left corner, since a
  // plain resize would not keep the entries. With two geometries and pair (0, 1) at index 0, a
  // third gives a 3x3 table with 0 at (0, 1) and (1, 0) and -1 elsewhere.
  Eigen::MatrixXi grown = Eigen::MatrixXi::Constant(
    static_cast<Eigen::Index>(ngeoms), static_cast<Eigen::Index>(ngeoms), -1);
  if (collisionPairMapping.size() > 0)
    grown.topLeftCorner(collisionPairMapping.rows(), collisionPairMapping.cols()) =
      collisionPairMapping;
  collisionPairMapping.swap(grown);
  return ngeoms - 1;
}

// Linear search: the first of several equal names wins, and an unknown name yields `ngeoms` rather
// than an exception, so callers must test the result before indexing.
GeomIndex GeometryModel::getGeometryId(const std::string & name) const
{
  for (std::size_t i = 0; i < geometryObjects.size(); ++i)
    if (geometryObjects[i].name == name) return i;
  return ngeoms;
}

bool GeometryModel::existGeometryName(const std::string & name) const
{
  return getGeometryId(name) < ngeoms;
}

void GeometryModel::addCollisionPair(const CollisionPair & pair)
{
  // The range test has to come first: the lookup below reports an outside pair as merely absent,
  // and the table would then be written out of bounds.
  if (pair.first >= ngeoms || pair.second >= ngeoms)
    throw std::invalid_argument(
      "collision pair (" + std::to_string(pair.first) + ", " + std::to_string(pair.second) +
      ") names a geometry outside the model");
  // Checked again although the constructor did so, because the members of a std::pair can be
  // changed afterwards.
  if (pair.first == pair.second)
    throw std::invalid_argument("The index of collision objects must not be equal.");
  if (existCollisionPair(pair)) return;
  const int index = static_cast<int>(collisionPairs.size());
  collisionPairs.push_back(pair);
  // Both orders share one index, so (b, a) is found as a duplicate of (a, b), while the list keeps
  // the order first given.
  collisionPairMapping(pair.first, pair.second) = index;
  collisionPairMapping(pair.second, pair.first) = index;
}

// Discards the existing pairs, hand-picked ones included. Geometries on the same joint are left
// out, as they never move relative to each other: parents 1, 1, 2 give only (0, 2) and (1, 2).
void GeometryModel::addAllCollisionPairs()
{
  removeAllCollisionPairs();
  for (GeomIndex a = 0; a < ngeoms; ++a)
    for (GeomIndex b = a + 1; b < ngeoms; ++b)
      if (geometryObjects[a].parentJoint != geometryObjects[b].parentJoint)
        addCollisionPair(CollisionPair(a, b));
}

void GeometryModel::removeCollisionPair(const CollisionPair & pair)
{
  const PairIndex k = findCollisionPair(pair);
  if (k >= collisionPairs.size()) return;
  collisionPairs.erase(collisionPairs.begin() + static_cast<std::ptrdiff_t>(k));
  // Erasing shifts every later pair down by one, so the table is rebuilt from the list. Pair
  // indices held elsewhere, such as the per-pair vectors of a GeometryData, no longer line up.
  collisionPairMapping.setConstant(-1);
  for (std::size_t i = 0; i < collisionPairs.size(); ++i) {
    collisionPairMapping(collisionPairs[i].first, collisionPairs[i].second) = static_cast<int>(i);
    collisionPairMapping(collisionPairs[i].second, collisionPairs[i].first) = static_cast<int>(i);
  }
}

void GeometryModel::removeAllCollisionPairs()
{
  collisionPairs.clear();
  collisionPairMapping.setConstant(-1);
}

bool GeometryModel::existCollisionPair(const CollisionPair & pair) const
{
  return findCollisionPair(pair) < collisionPairs.size();
}

// Absent and out-of-range pairs both give `collisionPairs.size()`, the value the callers test
// against.
PairIndex GeometryModel::findCollisionPair(const CollisionPair & pair) const
{
  if (pair.first < ngeoms && pair.second < ngeoms) {
    const int k = collisionPairMapping(pair.first, pair.second);
    return k < 0 ? collisionPairs.size() : PairIndex(k);
  }
  return collisionPairs.size();
}

// Sizes are fixed from the model at this moment and every pair starts active, so geometries or
// pairs added later need a new GeometryData.
GeometryData::GeometryData(const GeometryModel & geom_model)
: oMg(geom_model.ngeoms),
  activeCollisionPairs(geom_model.collisionPairs.size(), true),
  distanceRequests(geom_model.collisionPairs.size()),
  distanceResults(geom_model.collisionPairs.size())
{}

// Reads the joint placements already in `data`; forward kinematics must have run for the wanted
// configuration, or the overload below be used.
void updateGeometryPlacements(
  const Model & model, const Data & data, const GeometryModel & geom_model,
  GeometryData & geom_data)
{
  if (geom_data.oMg.size() != geom_model.ngeoms)
    throw std::invalid_argument("the GeometryData was not built for this GeometryModel");
  for (std::size_t i = 0; i < geom_model.ngeoms; ++i) {
    const GeometryObject & g = geom_model.geometryObjects[i];
    if (g.parentJoint >= data.oMi.size() || g.parentJoint >= static_cast<JointIndex>(model.njoints))
      throw std::invalid_argument("geometry '" + g.name + "' hangs on a joint outside the model");
    geom_data.oMg[i] = data.oMi[g.parentJoint] * g.placement;
  }
}

void updateGeometryPlacements(
  const Model & model, Data & data, const GeometryModel & geom_model, GeometryData & geom_data,
  const Eigen::Ref<const Eigen::VectorXd> & q)
{
  forwardKinematics(model, data, q);
  updateGeometryPlacements(model, data, geom_model, geom_data);
}

// Works from the placements in `oMg` as they stand and ignores the active flags. The returned
// reference points into `geom_data` and its content is overwritten by the next call for the same
// pair.
const coal::DistanceResult & computeDistance(
  const GeometryModel & geom_model, GeometryData & geom_data, PairIndex pair)
{
  if (pair >= geom_model.collisionPairs.size() || pair >= geom_data.distanceResults.size())
    throw std::invalid_argument(
      "collision pair index " + std::to_string(pair) +
      " is outside the model or the GeometryData (rebuild the data after adding pairs)");
  const CollisionPair & cp = geom_model.collisionPairs[pair];
  if (cp.first >= geom_data.oMg.size() || cp.second >= geom_data.oMg.size())
    throw std::invalid_argument("the GeometryData was not built for this GeometryModel");
  const GeometryObject & a = geom_model.geometryObjects[cp.first];
  const GeometryObject & b = geom_model.geometryObjects[cp.second];
  geom_data.distanceResults[pair] =
    distance(*a.geometry, geom_data.oMg[cp.first], *b.geometry, geom_data.oMg[cp.second]);
  return geom_data.distanceResults[pair];
}

// Returns the index of the closest pair, or `collisionPairs.size()` when none was evaluated.
// Distances 0.3, -0.01 and 0.05 give 1, as penetration counts as closer. Skipped pairs keep their
// earlier results, and a tie keeps the lower index.
std::size_t computeDistances(const GeometryModel & geom_model, GeometryData & geom_data)
{
  std::size_t best = geom_model.collisionPairs.size();
  double best_distance = std::numeric_limits<double>::max();
  for (std::size_t k = 0; k < geom_model.collisionPairs.size(); ++k) {
    if (k >= geom_data.activeCollisionPairs.size() || !geom_data.activeCollisionPairs[k]) continue;
    const CollisionPair & cp = geom_model.collisionPairs[k];
    if (
      geom_model.geometryObjects[cp.first].disableCollision ||
      geom_model.geometryObjects[cp.second].disableCollision)
      continue;
    const double d = computeDistance(geom_model, geom_data, k).min_distance;
    // The first clause accepts the first evaluated pair whatever its distance, even one equal to
    // the starting maximum.
    if (best == geom_model.collisionPairs.size() || d < best_distance) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

std::size_t computeDistances(
  const Model & model, Data & data, const GeometryModel & geom_model, GeometryData & geom_data,
  const Eigen::Ref<const Eigen::VectorXd> & q)
{
  updateGeometryPlacements(model, data, geom_model, geom_data, q);
  return computeDistances(geom_model, geom_data);
}

}  // namespace pinocchio
