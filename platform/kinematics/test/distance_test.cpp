// Signed distances and witness points against closed forms, and the
// collision-pair bookkeeping of the geometry model.
#include "test_models.hpp"

#include <gtest/gtest.h>
#include <pinocchio/algorithm/geometry.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/parsers/mjcf.hpp>

#include <memory>

namespace
{

using Eigen::Vector3d;
using pinocchio::SE3;

SE3 at(const Vector3d & p, const Eigen::Matrix3d & R = Eigen::Matrix3d::Identity())
{
  return SE3(R, p);
}

Eigen::Matrix3d rotY(double a)
{
  return Eigen::AngleAxisd(a, Vector3d::UnitY()).toRotationMatrix();
}

void expectConsistent(const coal::DistanceResult & r)
{
  // p2 - p1 = distance * normal, normal a unit vector.
  EXPECT_NEAR(r.normal.norm(), 1.0, 1e-12);
  EXPECT_LT((r.nearest_points[1] - r.nearest_points[0] - r.min_distance * r.normal).norm(), 1e-9);
}

struct Case
{
  const char * what;
  std::shared_ptr<coal::CollisionGeometry> a, b;
  SE3 pa, pb;
  double distance;
  Vector3d p1, p2, normal;
};

// Sphere and capsule pairs, apart and overlapping, in both orders.
TEST(Distance, SpheresAndCapsulesMatchClosedForms)
{
  auto sphere = std::make_shared<coal::Sphere>(0.1);
  auto big = std::make_shared<coal::Sphere>(0.3);
  auto capsule = std::make_shared<coal::Capsule>(0.05, 0.4);  // segment z in [-0.2, 0.2]
  const Vector3d x = Vector3d::UnitX();
  const std::vector<Case> cases = {
    {"spheres apart", sphere, big, at(Vector3d::Zero()), at(Vector3d(1, 0, 0)), 0.6, 0.1 * x,
     0.7 * x, x},
    {"spheres overlapping", sphere, big, at(Vector3d::Zero()), at(Vector3d(0.3, 0, 0)), -0.1,
     0.1 * x, 0.0 * x, x},
    {"sphere beside capsule", sphere, capsule, at(Vector3d(0.5, 0, 0.1)), at(Vector3d::Zero()),
     0.35, Vector3d(0.4, 0, 0.1), Vector3d(0.05, 0, 0.1), -x},
    {"sphere beyond capsule end", capsule, sphere, at(Vector3d::Zero()), at(Vector3d(0, 0, 0.5)),
     0.15, Vector3d(0, 0, 0.25), Vector3d(0, 0, 0.4), Vector3d::UnitZ()},
    {"sphere in capsule", capsule, sphere, at(Vector3d::Zero()), at(Vector3d(0.12, 0, -0.1)), -0.03,
     Vector3d(0.05, 0, -0.1), Vector3d(0.02, 0, -0.1), x},
    // Crossed capsules: the second lies along x at height 0.3 above the first's axis.
    {"crossed capsules apart", capsule, capsule, at(Vector3d::Zero()),
     at(Vector3d(0, 0.3, 0), rotY(M_PI / 2)), 0.2, Vector3d(0, 0.05, 0), Vector3d(0, 0.25, 0),
     Vector3d::UnitY()},
    {"crossed capsules overlapping", capsule, capsule, at(Vector3d::Zero()),
     at(Vector3d(0, 0.06, 0.1), rotY(M_PI / 2)), -0.04, Vector3d(0, 0.05, 0.1),
     Vector3d(0, 0.01, 0.1), Vector3d::UnitY()},
    // Parallel capsules side by side: any point along the overlap is nearest; the distance is exact.
    {"tilted capsule end to sphere", capsule, sphere, at(Vector3d::Zero(), rotY(M_PI / 2)),
     at(Vector3d(0.5, 0, 0)), 0.15, Vector3d(0.25, 0, 0), Vector3d(0.4, 0, 0), x},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.what);
    const coal::DistanceResult r = pinocchio::distance(*c.a, c.pa, *c.b, c.pb);
    EXPECT_NEAR(r.min_distance, c.distance, 1e-12);
    EXPECT_LT((r.nearest_points[0] - c.p1).norm(), 1e-12);
    EXPECT_LT((r.nearest_points[1] - c.p2).norm(), 1e-12);
    EXPECT_LT((r.normal - c.normal).norm(), 1e-12);
    expectConsistent(r);
  }
  // Parallel capsules: only the distance is unique.
  const coal::DistanceResult par =
    pinocchio::distance(*capsule, at(Vector3d::Zero()), *capsule, at(Vector3d(0.3, 0, 0.1)));
  EXPECT_NEAR(par.min_distance, 0.2, 1e-12);
  expectConsistent(par);
  // Concentric spheres: depth is the sum of the radii, any normal.
  const coal::DistanceResult same =
    pinocchio::distance(*sphere, at(Vector3d::Zero()), *big, at(Vector3d::Zero()));
  EXPECT_NEAR(same.min_distance, -0.4, 1e-12);
  expectConsistent(same);
}

// Boxes and cylinders: a sphere facing a box face, apart and overlapping.
TEST(Distance, SphereAndBoxAgainstSimpleValues)
{
  auto box = std::make_shared<coal::Box>(0.4, 0.4, 0.4);
  auto sphere = std::make_shared<coal::Sphere>(0.1);
  const coal::DistanceResult apart =
    pinocchio::distance(*box, at(Vector3d::Zero()), *sphere, at(Vector3d(0.5, 0.05, 0)));
  EXPECT_NEAR(apart.min_distance, 0.2, 1e-6);
  EXPECT_LT((apart.nearest_points[0] - Vector3d(0.2, 0.05, 0)).norm(), 1e-6);
  EXPECT_LT((apart.nearest_points[1] - Vector3d(0.4, 0.05, 0)).norm(), 1e-6);
  expectConsistent(apart);
  const coal::DistanceResult deep =
    pinocchio::distance(*box, at(Vector3d::Zero()), *sphere, at(Vector3d(0.25, 0, 0)));
  EXPECT_NEAR(deep.min_distance, -0.05, 1e-6);
  EXPECT_GT(deep.normal.x(), 0.99);
  expectConsistent(deep);
  // Two boxes side by side, rotated placement of the first.
  auto cube = std::make_shared<coal::Box>(0.2, 0.2, 0.2);
  const coal::DistanceResult boxes = pinocchio::distance(
    *cube, at(Vector3d::Zero(), Eigen::AngleAxisd(M_PI / 2, Vector3d::UnitZ()).toRotationMatrix()),
    *cube, at(Vector3d(0.5, 0, 0)));
  EXPECT_NEAR(boxes.min_distance, 0.3, 1e-6);
  expectConsistent(boxes);
  // A capsule dipping into a box's top face, and a sphere above a cylinder's end cap.
  auto capsule = std::make_shared<coal::Capsule>(0.05, 0.4);
  const coal::DistanceResult dip =
    pinocchio::distance(*box, at(Vector3d::Zero()), *capsule, at(Vector3d(0, 0, 0.42)));
  EXPECT_NEAR(dip.min_distance, -0.03, 1e-6);
  EXPECT_GT(dip.normal.z(), 0.99);
  expectConsistent(dip);
  auto cylinder = std::make_shared<coal::Cylinder>(0.1, 0.4);
  const coal::DistanceResult cap =
    pinocchio::distance(*cylinder, at(Vector3d::Zero()), *sphere, at(Vector3d(0, 0, 0.5)));
  EXPECT_NEAR(cap.min_distance, 0.2, 1e-6);
  expectConsistent(cap);
}

// Non-finite placements: the sphere and capsule forms give a non-finite
// distance, a pair with a box refuses the query.
TEST(Distance, NonFinitePlacements)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto sphere = std::make_shared<coal::Sphere>(0.1);
  auto box = std::make_shared<coal::Box>(0.2, 0.2, 0.2);
  const SE3 bad = at(Vector3d(nan, 0, 0));
  EXPECT_FALSE(
    std::isfinite(pinocchio::distance(*sphere, bad, *sphere, at(Vector3d::Zero())).min_distance));
  EXPECT_THROW(
    pinocchio::distance(*box, bad, *sphere, at(Vector3d::Zero())), std::invalid_argument);
}

// Pair bookkeeping: unordered pairs, no duplicates, the equal-index refusal.
TEST(GeometryModel, CollisionPairsAreUnorderedAndUnique)
{
  pinocchio::GeometryModel gm;
  for (int i = 0; i < 3; ++i)
    gm.addGeometryObject(pinocchio::GeometryObject(
      "g" + std::to_string(i), 0, 0, std::make_shared<coal::Sphere>(0.1), SE3::Identity()));
  EXPECT_THROW(pinocchio::CollisionPair(1, 1), std::invalid_argument);
  try {
    pinocchio::CollisionPair(2, 2);
  } catch (const std::invalid_argument & e) {
    EXPECT_STREQ(e.what(), "The index of collision objects must not be equal.");
  }
  gm.addCollisionPair(pinocchio::CollisionPair(0, 2));
  gm.addCollisionPair(pinocchio::CollisionPair(2, 0));
  gm.addCollisionPair(pinocchio::CollisionPair(1, 2));
  EXPECT_EQ(gm.collisionPairs.size(), 2u);
  EXPECT_TRUE(gm.existCollisionPair(pinocchio::CollisionPair(2, 1)));
  EXPECT_EQ(gm.findCollisionPair(pinocchio::CollisionPair(2, 1)), 1u);
  EXPECT_EQ(gm.collisionPairMapping(2, 0), 0);
  EXPECT_THROW(gm.addCollisionPair(pinocchio::CollisionPair(0, 7)), std::invalid_argument);
  gm.removeAllCollisionPairs();
  EXPECT_TRUE(gm.collisionPairs.empty());
  EXPECT_FALSE(gm.existCollisionPair(pinocchio::CollisionPair(0, 2)));
  EXPECT_EQ(gm.collisionPairMapping(2, 0), -1);
  EXPECT_EQ(gm.getGeometryId("g1"), 1u);
  EXPECT_EQ(gm.getGeometryId("none"), gm.ngeoms);
}

// On the robot model: placements follow the joints, inactive or disabled
// pairs keep their old result, and data built before a pair was added is refused.
TEST(GeometryModel, DistancesOnTheDualArmModel)
{
  const std::string file = testModel("dual_arm.xml");
  pinocchio::Model model;
  pinocchio::mjcf::buildModel(file, model);
  pinocchio::Data data(model);
  pinocchio::GeometryModel gm;
  pinocchio::mjcf::buildGeom(model, file, pinocchio::COLLISION, gm);
  pinocchio::GeometryData stale(gm);
  const auto l = gm.getGeometryId("left_link7_0"), r = gm.getGeometryId("right_link7_0"),
             h = gm.getGeometryId("head_link_0");
  gm.addCollisionPair(pinocchio::CollisionPair(l, r));
  gm.addCollisionPair(pinocchio::CollisionPair(h, l));
  EXPECT_THROW(pinocchio::computeDistance(gm, stale, 0), std::invalid_argument);

  pinocchio::GeometryData gd(gm);
  EXPECT_EQ(gd.distanceResults[0].min_distance, std::numeric_limits<double>::max());
  const Eigen::VectorXd q = model.referenceConfigurations.at("home");
  gd.deactivateCollisionPair(1);
  const std::size_t closest = pinocchio::computeDistances(model, data, gm, gd, q);
  EXPECT_EQ(closest, 0u);
  EXPECT_EQ(gd.distanceResults[1].min_distance, std::numeric_limits<double>::max());
  // Two hand spheres of radius 0.05: distance between centres minus 0.1.
  const Vector3d cl = gd.oMg[l].translation(), cr = gd.oMg[r].translation();
  EXPECT_NEAR(gd.distanceResults[0].min_distance, (cl - cr).norm() - 0.1, 1e-12);
  EXPECT_LT(
    (cl - data.oMi[gm.geometryObjects[l].parentJoint].act(Vector3d(0, 0, 0.06))).norm(), 1e-12);
  gd.activateCollisionPair(1);
  gm.geometryObjects[h].disableCollision = true;
  pinocchio::computeDistances(gm, gd);
  EXPECT_EQ(gd.distanceResults[1].min_distance, std::numeric_limits<double>::max());
  gm.geometryObjects[h].disableCollision = false;
  pinocchio::computeDistances(gm, gd);
  EXPECT_LT(gd.distanceResults[1].min_distance, 10.0);
  EXPECT_THROW(pinocchio::computeDistance(gm, gd, 2), std::invalid_argument);
}

}  // namespace
