// Signed distances of spheres and capsules against boxes and cylinders, and
// of boxes against boxes: tables of poses worked out by hand, then seeded
// random sweeps of overlapping and near-touching poses against a brute-force
// reference.
#include "distance_reference.hpp"

#include <gtest/gtest.h>
#include <pinocchio/algorithm/geometry.hpp>

#include <memory>
#include <random>

namespace
{

using Eigen::Matrix3d;
using Eigen::Vector3d;
using pinocchio::SE3;
namespace ref = distance_reference;

Matrix3d rot(const Vector3d & axis, double angle)
{
  return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

void expectConsistent(const coal::DistanceResult & r)
{
  EXPECT_NEAR(r.normal.norm(), 1.0, 1e-12);
  EXPECT_LT((r.nearest_points[1] - r.nearest_points[0] - r.min_distance * r.normal).norm(), 1e-12);
}

struct Case
{
  const char * what;
  std::shared_ptr<coal::CollisionGeometry> a, b;
  SE3 pa, pb;
  double distance;
  Vector3d normal;
  bool unique_points;  // witness points are unique (else only the distance and normal are)
  Vector3d p1 = Vector3d::Zero();
};

// Runs each case as written, moved by a rigid transform, and with the shapes
// swapped (same distance, normal reversed, unique points exchanged).
void runCases(const std::vector<Case> & cases)
{
  const SE3 moved(rot(Vector3d(1, 2, 3), 0.7), Vector3d(0.3, -1.2, 0.8));
  for (const Case & c : cases) {
    for (const bool move : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (move ? " (moved)" : ""));
      const SE3 M = move ? moved : SE3::Identity();
      const coal::DistanceResult r = pinocchio::distance(*c.a, M * c.pa, *c.b, M * c.pb);
      EXPECT_NEAR(r.min_distance, c.distance, 1e-9);
      EXPECT_LT((r.normal - M.rotation() * c.normal).norm(), 1e-9);
      if (c.unique_points) { EXPECT_LT((r.nearest_points[0] - M.act(c.p1)).norm(), 1e-9); }
      expectConsistent(r);
      const coal::DistanceResult s = pinocchio::distance(*c.b, M * c.pb, *c.a, M * c.pa);
      EXPECT_NEAR(s.min_distance, r.min_distance, 1e-12);
      EXPECT_LT((s.normal + r.normal).norm(), 1e-12);
      if (c.unique_points) {
        EXPECT_LT((s.nearest_points[0] - r.nearest_points[1]).norm(), 1e-12);
        EXPECT_LT((s.nearest_points[1] - r.nearest_points[0]).norm(), 1e-12);
      }
    }
  }
}

SE3 at(const Vector3d & p, const Matrix3d & R = Matrix3d::Identity())
{
  return SE3(R, p);
}

const Vector3d X = Vector3d::UnitX(), Y = Vector3d::UnitY(), Z = Vector3d::UnitZ();

TEST(ExactDistance, SphereAgainstBox)
{
  auto box = std::make_shared<coal::Box>(0.4, 0.6, 0.8);  // half sides 0.2, 0.3, 0.4
  auto ball = std::make_shared<coal::Sphere>(0.1);
  const SE3 o = at(Vector3d::Zero());
  const double s2 = std::sqrt(2.0), s3 = std::sqrt(3.0);
  runCases({
    {"apart at a face", box, ball, o, at(Vector3d(0.5, 0.1, 0)), 0.2, X, true,
     Vector3d(0.2, 0.1, 0)},
    {"apart at an edge", box, ball, o, at(Vector3d(0.5, 0.6, 0)), 0.3 * s2 - 0.1,
     Vector3d(1, 1, 0) / s2, true, Vector3d(0.2, 0.3, 0)},
    {"apart at a corner", box, ball, o, at(Vector3d(0.5, 0.6, 0.7)), 0.3 * s3 - 0.1,
     Vector3d(1, 1, 1) / s3, true, Vector3d(0.2, 0.3, 0.4)},
    {"touching a face", box, ball, o, at(Vector3d(0, 0, -0.5)), 0.0, -Z, true,
     Vector3d(0, 0, -0.4)},
    {"centre near the box centre", box, ball, o, at(Vector3d(0.01, 0, 0)), -0.29, X, true,
     Vector3d(0.2, 0, 0)},
    {"overlapping a face", box, ball, o, at(Vector3d(0.25, 0.05, 0.1)), -0.05, X, true,
     Vector3d(0.2, 0.05, 0.1)},
    {"overlapping an edge", box, ball, o, at(Vector3d(0.25, 0.35, 0)), 0.05 * s2 - 0.1,
     Vector3d(1, 1, 0) / s2, true, Vector3d(0.2, 0.3, 0)},
    {"overlapping a corner", box, ball, o, at(Vector3d(-0.23, 0.33, 0.43)), 0.03 * s3 - 0.1,
     Vector3d(-1, 1, 1) / s3, true, Vector3d(-0.2, 0.3, 0.4)},
    {"centre inside near an edge", box, ball, o, at(Vector3d(0.19, 0.28, 0)), -0.11, X, true,
     Vector3d(0.2, 0.28, 0)},
    {"centre inside, rotated box", box, ball, at(Vector3d::Zero(), rot(Z, M_PI / 2)),
     at(Vector3d(0, 0.18, 0)), -0.12, Y, true, Vector3d(0, 0.2, 0)},
  });
}

TEST(ExactDistance, CapsuleAgainstBox)
{
  auto box = std::make_shared<coal::Box>(0.4, 0.6, 0.8);
  auto capsule = std::make_shared<coal::Capsule>(0.05, 0.4);  // segment z in [-0.2, 0.2]
  auto long_capsule = std::make_shared<coal::Capsule>(0.05, 0.8);
  const SE3 o = at(Vector3d::Zero());
  const Matrix3d along_x = rot(Y, M_PI / 2), along_y = rot(X, M_PI / 2);
  const Vector3d skew = Vector3d(0.3, 0, 0.15).normalized();
  const double s2 = std::sqrt(2.0);
  const Matrix3d diagonal = rot(Y, -M_PI / 4);  // capsule axis along (-1, 0, 1) / sqrt 2
  runCases({
    {"parallel beside a face", box, capsule, o, at(Vector3d(0.5, 0, 0), along_y), 0.25, X, false},
    {"end towards a face", box, capsule, o, at(Vector3d(0.6, 0, 0), along_x), 0.15, X, true,
     Vector3d(0.2, 0, 0)},
    {"parallel to an edge", box, capsule, o, at(Vector3d(0.5, 0.6, 0)), 0.3 * s2 - 0.05,
     Vector3d(1, 1, 0) / s2, false},
    {"end over an edge", box, capsule, o, at(Vector3d(0.5, 0, 0.75)), std::hypot(0.3, 0.15) - 0.05,
     skew, true, Vector3d(0.2, 0, 0.4)},
    {"end dipping into the top face", box, capsule, o, at(Vector3d(0.05, 0.05, 0.62)), -0.03, Z,
     true, Vector3d(0.05, 0.05, 0.4)},
    {"end inside under the top face", box, capsule, o, at(Vector3d(0.05, 0.05, 0.55)), -0.1, Z,
     true, Vector3d(0.05, 0.05, 0.4)},
    {"through the box", box, long_capsule, o, at(Vector3d(0, 0.01, 0), along_x), -0.34, Y, false},
    {"across an edge, just inside", box, capsule, o, at(Vector3d(0.19, 0, 0.39), diagonal),
     -(0.02 / s2 + 0.05), Vector3d(1, 0, 1) / s2, true, Vector3d(0.2, 0, 0.4)},
  });
  // Through the box the contact lies on the face it leaves by.
  const coal::DistanceResult r =
    pinocchio::distance(*box, o, *long_capsule, at(Vector3d(0, 0.01, 0), along_x));
  EXPECT_NEAR(r.nearest_points[0].y(), 0.3, 1e-12);
  EXPECT_LE(std::abs(r.nearest_points[0].x()), 0.2 + 1e-12);
}

TEST(ExactDistance, SphereAndCapsuleAgainstCylinder)
{
  auto cylinder = std::make_shared<coal::Cylinder>(0.1, 0.4);  // radius 0.1, z in [-0.2, 0.2]
  auto ball = std::make_shared<coal::Sphere>(0.05);
  auto capsule = std::make_shared<coal::Capsule>(0.05, 0.4);
  const SE3 o = at(Vector3d::Zero());
  const Matrix3d along_x = rot(Y, M_PI / 2);
  const double s2 = std::sqrt(2.0);
  runCases({
    {"sphere beside the side", cylinder, ball, o, at(Vector3d(0.3, 0, 0)), 0.15, X, true,
     Vector3d(0.1, 0, 0)},
    {"sphere above a cap", cylinder, ball, o, at(Vector3d(0.02, 0, 0.4)), 0.15, Z, true,
     Vector3d(0.02, 0, 0.2)},
    {"sphere beyond the rim", cylinder, ball, o, at(Vector3d(0.2, 0, 0.3)), 0.1 * s2 - 0.05,
     Vector3d(1, 0, 1) / s2, true, Vector3d(0.1, 0, 0.2)},
    {"sphere inside near the side", cylinder, ball, o, at(Vector3d(0, 0.08, 0)), -0.07, Y, true,
     Vector3d(0, 0.1, 0)},
    {"sphere inside near a cap", cylinder, ball, o, at(Vector3d(0, 0, -0.18)), -0.07, -Z, true,
     Vector3d(0, 0, -0.2)},
    {"sphere near the axis", cylinder, ball, o, at(Vector3d(0.001, 0, 0.01)), -0.149, X, true,
     Vector3d(0.1, 0, 0.01)},
    {"capsule parallel beside", cylinder, capsule, o, at(Vector3d(0.3, 0, 0)), 0.15, X, false},
    {"capsule end towards the side", cylinder, capsule, o, at(Vector3d(0.5, 0, 0), along_x), 0.15,
     X, true, Vector3d(0.1, 0, 0)},
    {"capsule across the top", cylinder, capsule, o, at(Vector3d(0, 0, 0.3), along_x), 0.05, Z,
     false},
    {"capsule through the cylinder", cylinder, capsule, o, at(Vector3d(0, 0.01, 0.05), along_x),
     -0.14, Y, false},
  });
}

TEST(ExactDistance, BoxAgainstBox)
{
  auto a = std::make_shared<coal::Box>(0.4, 0.6, 0.8);
  auto b = std::make_shared<coal::Box>(0.2, 0.2, 0.2);
  const SE3 o = at(Vector3d::Zero());
  const double s3 = std::sqrt(3.0);
  // A corner of b pointing at a's +x face: (-1, -1, -1) / sqrt 3 turned onto -x.
  const Matrix3d corner =
    Eigen::Quaterniond::FromTwoVectors(Vector3d(-1, -1, -1), -X).toRotationMatrix();
  const Matrix3d turned = rot(Z, M_PI / 4);
  runCases({
    {"faces apart", a, b, o, at(Vector3d(0.5, 0, 0)), 0.2, X, false},
    {"corner towards a face", a, b, o, at(Vector3d(0.5, 0, 0), corner), 0.3 - 0.1 * s3, X, true,
     Vector3d(0.2, 0, 0)},
    {"faces overlapping", a, b, o, at(Vector3d(0.25, 0, 0)), -0.05, X, false},
    {"inside near the centre", a, b, o, at(Vector3d(0.01, 0, 0)), -0.29, X, false},
    {"edge into a face", a, b, o, at(Vector3d(0.2 + 0.1 * std::sqrt(2.0) - 0.02, 0, 0), turned),
     -0.02, X, false},
  });
}

// ---- random sweeps against the brute-force reference -----------------------

struct Shape
{
  std::shared_ptr<coal::CollisionGeometry> geometry;
  double extent;  // bounding radius
};

// Signed distance by the reference for the pair (first, second) at the placements.
struct Reference
{
  std::function<double(const Vector3d &)> point_first;  // point distance to the first shape
  std::function<double(const Vector3d &)> support_first;
  std::function<double(const Vector3d &)> support_second;
  std::function<double(double &)> gap;                   // separated distance and its bound
  std::function<double(const Vector3d &)> point_second;  // point distance to the second shape
};

Reference referenceFor(
  const coal::CollisionGeometry & a, const SE3 & pa, const coal::CollisionGeometry & b,
  const SE3 & pb)
{
  Reference r;
  const auto box_of = [](const coal::CollisionGeometry & g, const SE3 & p) {
    return ref::Box{static_cast<const coal::Box &>(g).halfSide, p.rotation(), p.translation()};
  };
  if (a.getNodeType() == coal::GEOM_BOX && b.getNodeType() == coal::GEOM_BOX) {
    const ref::Box A = box_of(a, pa), B = box_of(b, pb);
    r.point_first = [A](const Vector3d & x) { return ref::pointBox(A, x); };
    r.point_second = [B](const Vector3d & x) { return ref::pointBox(B, x); };
    r.support_first = [A](const Vector3d & n) { return ref::supportBox(A, n); };
    r.support_second = [B](const Vector3d & n) { return ref::supportBox(B, n); };
    r.gap = [A, B](double & bound) { return ref::boxGap(A, B, bound); };
    return r;
  }
  ref::Segment S;
  if (b.getNodeType() == coal::GEOM_SPHERE) {
    S = {pb.translation(), pb.translation(), static_cast<const coal::Sphere &>(b).radius};
  } else {
    const auto & c = static_cast<const coal::Capsule &>(b);
    const Vector3d half = c.halfLength * pb.rotation().col(2);
    S = {pb.translation() - half, pb.translation() + half, c.radius};
  }
  r.support_second = [S](const Vector3d & n) { return ref::supportSegment(S, n) + S.radius; };
  r.point_second = [S](const Vector3d & x) {
    const Vector3d d = S.p1 - S.p0;
    const double t =
      d.squaredNorm() > 0 ? std::clamp((x - S.p0).dot(d) / d.squaredNorm(), 0.0, 1.0) : 0.0;
    return std::max(0.0, (x - S.p0 - t * d).norm() - S.radius);
  };
  if (a.getNodeType() == coal::GEOM_BOX) {
    const ref::Box A = box_of(a, pa);
    r.point_first = [A](const Vector3d & x) { return ref::pointBox(A, x); };
    r.support_first = [A](const Vector3d & n) { return ref::supportBox(A, n); };
  } else {
    const auto & c = static_cast<const coal::Cylinder &>(a);
    const ref::Cylinder C{c.radius, c.halfLength, pa.rotation(), pa.translation()};
    r.point_first = [C](const Vector3d & x) { return ref::pointCylinder(C, x); };
    r.support_first = [C](const Vector3d & n) { return ref::supportCylinder(C, n); };
  }
  const auto point = r.point_first;
  r.gap = [S, point](double & bound) { return ref::segmentGap(S, point, bound); };
  return r;
}

Matrix3d randomRotation(std::mt19937 & rng)
{
  std::normal_distribution<double> g;
  return Eigen::Quaterniond(g(rng), g(rng), g(rng), g(rng)).normalized().toRotationMatrix();
}

struct SweepCounts
{
  int overlapping = 0, near = 0;
};

// Poses of the second shape around the first, most of them overlapping or
// within a few millimetres; each result against the reference.
void sweep(
  const Shape & first, const Shape & second, int poses, double normal_tolerance, std::uint32_t seed,
  SweepCounts & counts)
{
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double reach = first.extent + second.extent;
  for (int k = 0; k < poses; ++k) {
    const SE3 pa(randomRotation(rng), Vector3d(u(rng), u(rng), u(rng)) * 0.1);
    Vector3d offset(u(rng), u(rng), u(rng));
    offset *= reach * (k % 2 == 0 ? 0.5 : 0.9) / std::max(1e-9, offset.norm()) * std::abs(u(rng));
    const SE3 pb(randomRotation(rng), pa.translation() + offset);
    SCOPED_TRACE("pose " + std::to_string(k));
    const coal::DistanceResult r = pinocchio::distance(*first.geometry, pa, *second.geometry, pb);
    expectConsistent(r);
    const Reference reference = referenceFor(*first.geometry, pa, *second.geometry, pb);
    // Both witness points lie in (or on) their shapes.
    EXPECT_LT(reference.point_first(r.nearest_points[0]), 1e-9);
    EXPECT_LT(reference.point_second(r.nearest_points[1]), 1e-9);
    // The normal attains the result: the support values of the two shapes
    // along it give back the signed distance.
    const double along = reference.support_first(r.normal) + reference.support_second(-r.normal);
    EXPECT_NEAR(along, -r.min_distance, normal_tolerance);
    if (r.min_distance > 1e-6) {
      double bound = 0.0;
      const double gap = reference.gap(bound);
      ASSERT_NEAR(r.min_distance, gap, bound + 1e-9);
      if (r.min_distance < 5e-3) ++counts.near;
      continue;
    }
    ++counts.overlapping;
    // Depth: no sampled direction separates the shapes with less (each is an
    // upper bound of the exact depth), and the search, which slows down on
    // the kinks of the support functions, lands within 5e-5 of it.
    const double depth = ref::overlapDepth([&](const Vector3d & n) {
      return reference.support_first(n) + reference.support_second(-n);
    });
    ASSERT_LE(-r.min_distance, depth + 1e-9);
    ASSERT_NEAR(-r.min_distance, depth, 5e-5);
    // Near touching: moved out along the normal by the depth plus or minus a
    // little, the pair is that little apart or overlapping (the normal is the
    // least separating direction, so no other direction does better).
    for (const double eps : {1e-4, 1e-7, -1e-7, -1e-4}) {
      const SE3 moved(pb.rotation(), pb.translation() + (eps - r.min_distance) * r.normal);
      const coal::DistanceResult m =
        pinocchio::distance(*first.geometry, pa, *second.geometry, moved);
      EXPECT_NEAR(m.min_distance, eps, normal_tolerance) << "moved by " << eps;
      ++counts.near;
    }
  }
}

TEST(ExactDistanceSweep, OverlappingAndNearTouchingPosesAgreeWithTheReference)
{
  const Shape box{std::make_shared<coal::Box>(0.2, 0.32, 0.34), std::sqrt(0.01 + 0.0256 + 0.0289)};
  const Shape cube{std::make_shared<coal::Box>(0.12, 0.12, 0.12), 0.06 * std::sqrt(3.0)};
  const Shape cylinder{std::make_shared<coal::Cylinder>(0.06, 0.3), std::hypot(0.06, 0.15)};
  const Shape sphere{std::make_shared<coal::Sphere>(0.05), 0.05};
  const Shape capsule{std::make_shared<coal::Capsule>(0.04, 0.25), 0.165};
  struct Pair
  {
    const char * what;
    Shape first, second;
    int poses;
    double normal_tolerance;
  };
  // The normal of a capsule beside a cylinder comes from a search on the
  // segment and is good to about 1e-8 rad: the support values along it agree
  // to a few 1e-9 m.
  const std::vector<Pair> pairs = {
    {"sphere-box", box, sphere, 400, 1e-9},
    {"capsule-box", box, capsule, 400, 1e-9},
    {"sphere-cylinder", cylinder, sphere, 400, 1e-9},
    {"capsule-cylinder", cylinder, capsule, 400, 2e-8},
    {"box-box", box, cube, 150, 1e-9},
  };
  std::uint32_t seed = 11;
  for (const Pair & p : pairs) {
    SCOPED_TRACE(p.what);
    SweepCounts counts;
    sweep(p.first, p.second, p.poses, p.normal_tolerance, seed++, counts);
    EXPECT_GT(counts.overlapping, p.poses / 4) << "the sweep overlaps often";
    EXPECT_GT(counts.near, p.poses / 2);
  }
}

// The shapes that stay with the general solver are named as such.
TEST(ExactDistance, PairsWithoutAClosedForm)
{
  const coal::Sphere sphere(0.1);
  const coal::Capsule capsule(0.1, 0.2);
  const coal::Box box(0.1, 0.1, 0.1);
  const coal::Cylinder cylinder(0.1, 0.2);
  const coal::Ellipsoid ellipsoid(0.1, 0.2, 0.3);
  EXPECT_TRUE(pinocchio::hasExactDistance(sphere, capsule));
  EXPECT_TRUE(pinocchio::hasExactDistance(box, capsule));
  EXPECT_TRUE(pinocchio::hasExactDistance(cylinder, sphere));
  EXPECT_TRUE(pinocchio::hasExactDistance(box, box));
  EXPECT_FALSE(pinocchio::hasExactDistance(box, cylinder));
  EXPECT_FALSE(pinocchio::hasExactDistance(cylinder, cylinder));
  EXPECT_FALSE(pinocchio::hasExactDistance(sphere, ellipsoid));
}

}  // namespace
