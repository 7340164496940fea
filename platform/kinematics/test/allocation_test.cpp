// The per-cycle algorithms run without touching the heap once Model, Data and
// the output matrices exist. Counts every malloc of the process (glibc).
#include "test_models.hpp"

#include <gtest/gtest.h>
#include <pinocchio/algorithm/center-of-mass.hpp>
#include <pinocchio/algorithm/crba.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/geometry.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/parsers/mjcf.hpp>

#include <atomic>
#include <vector>
#include <cstdlib>

// Replaces malloc with a wrapper that forwards to glibc and counts calls while a flag is up. The
// test builds everything it needs with the flag down, checks the counter on a throwaway vector,
// resets it, then runs three control cycles with the flag up and expects a count of zero.
extern "C" void * __libc_malloc(std::size_t size);

namespace
{
// Constant-initialised, so a malloc during program start-up already reads false.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

// Must not allocate or call malloc itself, or it would recurse; hence the direct call to the glibc
// entry point.
extern "C" void * malloc(std::size_t size)
{
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

namespace
{

TEST(Allocation, ControlCycleAlgorithmsDoNotAllocate)
{
  const std::string file = testModel("dual_arm.xml");
  pinocchio::Model model;
  pinocchio::mjcf::buildModel(file, model);
  pinocchio::Data data(model);
  pinocchio::GeometryModel gm;
  pinocchio::mjcf::buildGeom(model, file, pinocchio::COLLISION, gm);
  // Sphere and capsule pairs only: those use the closed forms.
  for (const char * a : {"left_link7_0", "left_link4_0", "left_link2_0"})
    for (const char * b : {"right_link7_0", "right_link4_0", "head_link_0"})
      gm.addCollisionPair(pinocchio::CollisionPair(gm.getGeometryId(a), gm.getGeometryId(b)));
  // Built after the pairs are added, because its results are sized per pair and computeDistance
  // refuses data that predates a pair.
  pinocchio::GeometryData gd(gm);
  const Eigen::VectorXd q = model.referenceConfigurations.at("home");
  const Eigen::VectorXd v = Eigen::VectorXd::Constant(model.nv, 0.01);
  Eigen::VectorXd q_next(model.nq);
  Eigen::MatrixXd J(6, model.nv);
  const pinocchio::FrameIndex tool = model.getFrameId("left_tool");
  // Box and cylinder forms, apart and overlapping.
  const coal::Box box(0.3, 0.4, 0.5);
  const coal::Cylinder cylinder(0.1, 0.4);
  const coal::Capsule capsule(0.05, 0.3);
  // The box reaches 0.15, 0.2 and 0.25 from its centre, so the point (0.1, 0.05, 0.2) lies inside
  // it and the shapes overlap.
  const pinocchio::SE3 tilted(
    Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix(),
    Eigen::Vector3d(0.1, 0.05, 0.2));
  const pinocchio::SE3 apart(tilted.rotation(), Eigen::Vector3d(0.5, 0.4, 0.3));
  double checksum = 0.0;

  // The counter sees allocations at all.
  counting = true;
  {
    std::vector<double> probe(100);
    (void)probe;
  }
  counting = false;
  // Without a non-zero count here, the zero expected below would prove nothing. The flag is
  // already down, so the assertion's own allocations stay out.
  ASSERT_GT(allocations.load(), 0);
  allocations = 0;

  counting = true;
  for (int cycle = 0; cycle < 3; ++cycle) {
    // Placements come first: the next two calls take no q and read what this one leaves in data.
    pinocchio::forwardKinematics(model, data, q);
    pinocchio::computeJointJacobians(model, data);
    pinocchio::updateFramePlacements(model, data);
    pinocchio::updateFramePlacement(model, data, tool);
    pinocchio::getFrameJacobian(model, data, tool, pinocchio::LOCAL_WORLD_ALIGNED, J);
    pinocchio::getFrameJacobian(model, data, tool, pinocchio::LOCAL, J);
    pinocchio::centerOfMass(model, data, q, false);
    pinocchio::jacobianCenterOfMass(model, data, q, false);
    pinocchio::crba(model, data, q);
    pinocchio::crbaFromJointJacobians(model, data);
    pinocchio::integrate(model, q, v, q_next);
    pinocchio::updateGeometryPlacements(model, data, gm, gd);
    pinocchio::computeDistances(gm, gd);
    for (const pinocchio::SE3 & pose : {tilted, apart}) {
      checksum += pinocchio::distance(box, pinocchio::SE3::Identity(), capsule, pose).min_distance;
      checksum += pinocchio::distance(box, pinocchio::SE3::Identity(), box, pose).min_distance;
      checksum +=
        pinocchio::distance(capsule, pose, cylinder, pinocchio::SE3::Identity()).min_distance;
    }
  }
  counting = false;
  EXPECT_EQ(allocations.load(), 0);
  // Results start at the largest double, so a value below 10 shows the distance was really
  // computed.
  EXPECT_LT(gd.distanceResults[0].min_distance, 10.0);
  EXPECT_TRUE(std::isfinite(checksum));
}

}  // namespace
