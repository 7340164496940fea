// Signed distance between two shapes: exact closed forms for spheres and
// capsules (both are a segment swept by a ball), FCL with the libccd solver
// for the rest. The libccd solver because FCL's own GJK aborts on some
// penetrating capsules.
#include "shape_backend.hpp"

#include <pinocchio/algorithm/geometry.hpp>

#include <fcl/narrowphase/distance.h>

#include <algorithm>
#include <stdexcept>

namespace pinocchio {
namespace {

struct SweptBall {
  Eigen::Vector3d p0, p1;  // segment end points, world
  double radius;
};

bool sweptBall(const coal::CollisionGeometry &g, const SE3 &oM, SweptBall &out) {
  if (g.getNodeType() == coal::GEOM_SPHERE) {
    out.p0 = out.p1 = oM.translation();
    out.radius = static_cast<const coal::Sphere &>(g).radius;
    return true;
  }
  if (g.getNodeType() == coal::GEOM_CAPSULE) {
    const auto &c = static_cast<const coal::Capsule &>(g);
    const Eigen::Vector3d half = c.halfLength * oM.rotation().col(2);
    out.p0 = oM.translation() - half;
    out.p1 = oM.translation() + half;
    out.radius = c.radius;
    return true;
  }
  return false;
}

// Closest points of segments [p0, p1] and [q0, q1] (Ericson, Real-Time Collision Detection 5.1.9).
void closestPoints(const SweptBall &a, const SweptBall &b, Eigen::Vector3d &ca, Eigen::Vector3d &cb) {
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

coal::DistanceResult sweptBallDistance(const SweptBall &a, const SweptBall &b) {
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

fcl::Transform3d toFcl(const SE3 &m) {
  fcl::Transform3d t = fcl::Transform3d::Identity();
  t.linear() = m.rotation();
  t.translation() = m.translation();
  return t;
}

}  // namespace

coal::DistanceResult distance(const coal::CollisionGeometry &a, const SE3 &oMa, const coal::CollisionGeometry &b,
                              const SE3 &oMb) {
  SweptBall sa, sb;
  if (sweptBall(a, oMa, sa) && sweptBall(b, oMb, sb)) {
    coal::DistanceResult r = sweptBallDistance(sa, sb);
    r.o1 = &a;
    r.o2 = &b;
    return r;
  }
  if (!a.backend() || !b.backend()) throw std::invalid_argument("distance query on a shape without a solver backend");
  // The general solver is not defined on non-finite placements; refuse them.
  if (!oMa.rotation().allFinite() || !oMa.translation().allFinite() || !oMb.rotation().allFinite() ||
      !oMb.translation().allFinite())
    throw std::invalid_argument("distance query with a non-finite placement");
  fcl::DistanceRequestd request;
  request.enable_nearest_points = true;
  request.enable_signed_distance = true;
  request.gjk_solver_type = fcl::GST_LIBCCD;
  request.distance_tolerance = 1e-9;
  fcl::DistanceResultd result;
  fcl::distance(a.backend()->fcl_geometry.get(), toFcl(oMa), b.backend()->fcl_geometry.get(), toFcl(oMb), request,
                result);
  coal::DistanceResult r;
  r.o1 = &a;
  r.o2 = &b;
  r.min_distance = result.min_distance;
  r.nearest_points[0] = result.nearest_points[0];
  r.nearest_points[1] = result.nearest_points[1];
  const Eigen::Vector3d d = r.nearest_points[1] - r.nearest_points[0];
  // p2 - p1 = distance * normal, so the normal keeps pointing from the first
  // shape to the second when they overlap.
  if (d.norm() > 1e-12 && std::abs(r.min_distance) > 1e-12) r.normal = d / r.min_distance;
  else r.normal = (oMb.translation() - oMa.translation()).normalized();
  if (r.normal.norm() > 0.0) r.normal.normalize();
  if (!std::isfinite(r.min_distance)) throw std::invalid_argument("distance query failed");
  return r;
}

}  // namespace pinocchio
