// Signed distance between two shapes. Spheres and capsules (both a segment
// swept by a ball) pair with each other, with boxes and with cylinders in
// closed forms of our own, and boxes with boxes (exact_distance.cpp). The
// remaining pairs (ellipsoids, cylinders against boxes or cylinders) go to
// FCL with the libccd solver, which is not safe on every overlapping pose:
// hasExactDistance() tells callers which pairs those are.
#include "exact_distance.hpp"
#include "shape_backend.hpp"

#include <pinocchio/algorithm/geometry.hpp>

#include <fcl/narrowphase/distance.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace pinocchio
{
namespace
{

using exact::SweptBall;

std::atomic<bool> general_solver_only{false};

bool sweptBall(const coal::CollisionGeometry & g, const SE3 & oM, SweptBall & out)
{
  if (g.getNodeType() == coal::GEOM_SPHERE) {
    out.p0 = out.p1 = oM.translation();
    out.radius = static_cast<const coal::Sphere &>(g).radius;
    return true;
  }
  if (g.getNodeType() == coal::GEOM_CAPSULE) {
    const auto & c = static_cast<const coal::Capsule &>(g);
    const Eigen::Vector3d half = c.halfLength * oM.rotation().col(2);
    out.p0 = oM.translation() - half;
    out.p1 = oM.translation() + half;
    out.radius = c.radius;
    return true;
  }
  return false;
}

// Closest points of segments [p0, p1] and [q0, q1] (Ericson, Real-Time Collision Detection 5.1.9).
void closestPoints(
  const SweptBall & a, const SweptBall & b, Eigen::Vector3d & ca, Eigen::Vector3d & cb)
{
  const Eigen::Vector3d d1 = a.p1 - a.p0, d2 = b.p1 - b.p0, r = a.p0 - b.p0;
  const double A = d1.squaredNorm(), E = d2.squaredNorm(), F = d2.dot(r);
  const double eps = 1e-18;
  double s = 0.0, t = 0.0;
  if (A <= eps && E <= eps) {
    s = t = 0.0;
  } else if (A <= eps) {
    t = std::clamp(F / E, 0.0, 1.0);
  } else {
    const double C = d1.dot(r);
    if (E <= eps) {
      s = std::clamp(-C / A, 0.0, 1.0);
    } else {
      const double B = d1.dot(d2), denom = A * E - B * B;
      s = denom > eps * A * E ? std::clamp((B * F - C * E) / denom, 0.0, 1.0) : 0.0;
      t = (B * s + F) / E;
      if (t < 0.0) {
        t = 0.0;
        s = std::clamp(-C / A, 0.0, 1.0);
      } else if (t > 1.0) {
        t = 1.0;
        s = std::clamp((B - C) / A, 0.0, 1.0);
      }
    }
  }
  ca = a.p0 + s * d1;
  cb = b.p0 + t * d2;
}

coal::DistanceResult sweptBallDistance(const SweptBall & a, const SweptBall & b)
{
  Eigen::Vector3d ca, cb;
  closestPoints(a, b, ca, cb);
  coal::DistanceResult r;
  const Eigen::Vector3d d = cb - ca;
  const double len = d.norm();
  Eigen::Vector3d n;
  if (len > 1e-12) {
    n = d / len;
  } else {
    // Touching cores: any direction normal to the first segment separates them.
    const Eigen::Vector3d axis = a.p1 - a.p0;
    n = axis.norm() > 1e-12 ? axis.unitOrthogonal() : Eigen::Vector3d::UnitZ();
  }
  r.min_distance = len - a.radius - b.radius;
  r.normal = n;
  r.nearest_points[0] = ca + a.radius * n;
  r.nearest_points[1] = cb - b.radius * n;
  return r;
}

fcl::Transform3d toFcl(const SE3 & m)
{
  fcl::Transform3d t = fcl::Transform3d::Identity();
  t.linear() = m.rotation();
  t.translation() = m.translation();
  return t;
}

bool finitePlacement(const SE3 & m)
{
  return m.rotation().allFinite() && m.translation().allFinite();
}

// The swept ball b in the frame of the shape placed at oM.
SweptBall inFrame(const SweptBall & b, const SE3 & oM)
{
  SweptBall local = b;
  local.p0 = oM.rotation().transpose() * (b.p0 - oM.translation());
  local.p1 = oM.rotation().transpose() * (b.p1 - oM.translation());
  return local;
}

// A contact computed in the frame oM, into world coordinates; `swap` when the
// caller's first shape was the contact's second.
coal::DistanceResult toWorld(const exact::Contact & c, const SE3 & oM, bool swap)
{
  coal::DistanceResult r;
  r.min_distance = c.distance;
  const Eigen::Vector3d p1 = oM.act(c.p1), p2 = oM.act(c.p2);
  const Eigen::Vector3d n = oM.rotation() * c.n;
  r.nearest_points[0] = swap ? p2 : p1;
  r.nearest_points[1] = swap ? p1 : p2;
  r.normal = swap ? Eigen::Vector3d(-n) : n;
  return r;
}

bool exactForm(
  const coal::CollisionGeometry & a, const SE3 & oMa, const coal::CollisionGeometry & b,
  const SE3 & oMb, coal::DistanceResult & r)
{
  SweptBall sa, sb;
  const bool ball_a = sweptBall(a, oMa, sa), ball_b = sweptBall(b, oMb, sb);
  if (ball_a && ball_b) {
    r = sweptBallDistance(sa, sb);
    return true;
  }
  const auto type_a = a.getNodeType(), type_b = b.getNodeType();
  if (type_a == coal::GEOM_BOX && type_b == coal::GEOM_BOX) {
    if (!finitePlacement(oMa) || !finitePlacement(oMb))
      throw std::invalid_argument("distance query with a non-finite placement");
    const auto & box_a = static_cast<const coal::Box &>(a);
    const auto & box_b = static_cast<const coal::Box &>(b);
    const Eigen::Matrix3d R = oMa.rotation().transpose() * oMb.rotation();
    const Eigen::Vector3d t = oMa.rotation().transpose() * (oMb.translation() - oMa.translation());
    r = toWorld(exact::boxBox(box_a.halfSide, box_b.halfSide, R, t), oMa, false);
    return true;
  }
  // One swept ball and a box or a cylinder, in either order.
  const bool swap = ball_a;
  const coal::CollisionGeometry & shape = swap ? b : a;
  const SE3 & oMs = swap ? oMb : oMa;
  const SweptBall & ball = swap ? sa : sb;
  if (!(ball_a || ball_b)) return false;
  if (shape.getNodeType() != coal::GEOM_BOX && shape.getNodeType() != coal::GEOM_CYLINDER)
    return false;
  if (!finitePlacement(oMa) || !finitePlacement(oMb) || !std::isfinite(ball.radius))
    throw std::invalid_argument("distance query with a non-finite placement");
  exact::Contact c;
  if (shape.getNodeType() == coal::GEOM_BOX) {
    c = exact::boxSweptBall(static_cast<const coal::Box &>(shape).halfSide, inFrame(ball, oMs));
  } else {
    const auto & cyl = static_cast<const coal::Cylinder &>(shape);
    c = exact::cylinderSweptBall(cyl.radius, cyl.halfLength, inFrame(ball, oMs));
  }
  r = toWorld(c, oMs, swap);
  return true;
}

}  // namespace

bool hasExactDistance(const coal::CollisionGeometry & a, const coal::CollisionGeometry & b)
{
  const auto kind = [](const coal::CollisionGeometry & g) {
    switch (g.getNodeType()) {
      case coal::GEOM_SPHERE:
      case coal::GEOM_CAPSULE:
        return 0;
      case coal::GEOM_BOX:
        return 1;
      case coal::GEOM_CYLINDER:
        return 2;
      default:
        return 3;
    }
  };
  const int ka = kind(a), kb = kind(b);
  if (ka == 3 || kb == 3) return false;
  return ka == 0 || kb == 0 || (ka == 1 && kb == 1);
}

void setGeneralSolverForAllPairs(bool on)
{
  general_solver_only.store(on, std::memory_order_relaxed);
}

coal::DistanceResult distance(
  const coal::CollisionGeometry & a, const SE3 & oMa, const coal::CollisionGeometry & b,
  const SE3 & oMb)
{
  coal::DistanceResult r;
  if (!general_solver_only.load(std::memory_order_relaxed) && exactForm(a, oMa, b, oMb, r)) {
    r.o1 = &a;
    r.o2 = &b;
    return r;
  }
  return generalSolverDistance(a, oMa, b, oMb);
}

coal::DistanceResult generalSolverDistance(
  const coal::CollisionGeometry & a, const SE3 & oMa, const coal::CollisionGeometry & b,
  const SE3 & oMb)
{
  if (!a.backend() || !b.backend())
    throw std::invalid_argument("distance query on a shape without a solver backend");
  // The general solver is not defined on non-finite placements; refuse them.
  if (
    !oMa.rotation().allFinite() || !oMa.translation().allFinite() || !oMb.rotation().allFinite() ||
    !oMb.translation().allFinite())
    throw std::invalid_argument("distance query with a non-finite placement");
  fcl::DistanceRequestd request;
  request.enable_nearest_points = true;
  request.enable_signed_distance = true;
  request.gjk_solver_type = fcl::GST_LIBCCD;
  request.distance_tolerance = 1e-9;
  fcl::DistanceResultd result;
  fcl::distance(
    a.backend()->fcl_geometry.get(), toFcl(oMa), b.backend()->fcl_geometry.get(), toFcl(oMb),
    request, result);
  coal::DistanceResult r;
  r.o1 = &a;
  r.o2 = &b;
  r.min_distance = result.min_distance;
  r.nearest_points[0] = result.nearest_points[0];
  r.nearest_points[1] = result.nearest_points[1];
  const Eigen::Vector3d d = r.nearest_points[1] - r.nearest_points[0];
  // p2 - p1 = distance * normal, so the normal keeps pointing from the first
  // shape to the second when they overlap.
  if (d.norm() > 1e-12 && std::abs(r.min_distance) > 1e-12)
    r.normal = d / r.min_distance;
  else
    r.normal = (oMb.translation() - oMa.translation()).normalized();
  if (r.normal.norm() > 0.0) r.normal.normalize();
  if (!std::isfinite(r.min_distance)) throw std::invalid_argument("distance query failed");
  return r;
}

}  // namespace pinocchio
