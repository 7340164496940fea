// Exact signed distances against boxes and cylinders.
//
// Separated pairs: the closest points of a segment and a convex shape
// minimise a convex function of the segment parameter. Against a box its
// square is piecewise quadratic with at most six breaks, so the minimum is one
// of a few candidates; against a cylinder a golden-section search of fixed
// length finds it.
//
// Overlapping pairs: the least separating translation of two convex shapes
// is the smallest support value of their Minkowski difference over the unit
// directions. For polytopes (a box against a segment or a box) the minimum
// lies on a face normal of that difference, so a finite axis list (the
// separating-axis test) gives it exactly. A ball swept along a segment adds
// its radius to the depth of the segment.
#include "exact_distance.hpp"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>

namespace pinocchio
{
namespace exact
{
namespace
{

using Eigen::Vector3d;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Below this gap the shapes count as touching and the overlap branch, whose
// normal stays well defined, gives the result.
constexpr double kTouching = 1e-12;

struct SegmentClosest
{
  double distance_squared = kInf;
  Vector3d on_segment = Vector3d::Zero();
  Vector3d on_shape = Vector3d::Zero();
};

double boxGapSquared(const Vector3d & x, const Vector3d & half, Vector3d & on_box)
{
  on_box = x.cwiseMax(-half).cwiseMin(half);
  return (x - on_box).squaredNorm();
}

// Closest points of the segment [p0, p1] and the box |x_i| <= half_i.
SegmentClosest segmentBox(const Vector3d & p0, const Vector3d & p1, const Vector3d & half)
{
  const Vector3d d = p1 - p0;
  double ts[16];
  int n = 0;
  ts[n++] = 0.0;
  ts[n++] = 1.0;
  for (int i = 0; i < 3; ++i) {
    if (d[i] == 0.0) continue;
    for (const double face : {-half[i], half[i]}) {
      const double t = (face - p0[i]) / d[i];
      if (t > 0.0 && t < 1.0) ts[n++] = t;
    }
  }
  std::sort(ts, ts + n);
  // On each piece the squared gap is one quadratic: add its stationary point.
  const int breaks = n;
  for (int k = 0; k + 1 < breaks; ++k) {
    const double a = ts[k], b = ts[k + 1];
    if (!(b > a)) continue;
    const Vector3d mid = p0 + (0.5 * (a + b)) * d;
    double A = 0.0, B = 0.0;
    for (int i = 0; i < 3; ++i) {
      double face;
      if (mid[i] > half[i])
        face = half[i];
      else if (mid[i] < -half[i])
        face = -half[i];
      else
        continue;
      A += d[i] * d[i];
      B += d[i] * (p0[i] - face);
    }
    if (A > 0.0) {
      const double t = -B / A;
      if (t > a && t < b) ts[n++] = t;
    }
  }
  SegmentClosest best;
  for (int k = 0; k < n; ++k) {
    const Vector3d s = p0 + ts[k] * d;
    Vector3d q;
    const double g = boxGapSquared(s, half, q);
    if (g < best.distance_squared) best = {g, s, q};
  }
  return best;
}

// Keeps the smaller of the two depths along +axis and -axis, given the
// support of the fixed shape and the extent of the moving one along axis.
void keepShallower(
  const Vector3d & axis, double fixed_support, double moving_min, double moving_max, double & depth,
  Vector3d & normal)
{
  const double forward = fixed_support - moving_min;   // move along +axis
  const double backward = fixed_support + moving_max;  // move along -axis
  if (forward < depth) {
    depth = forward;
    normal = axis;
  }
  if (backward < depth) {
    depth = backward;
    normal = -axis;
  }
}

bool unitCross(const Vector3d & a, const Vector3d & b, Vector3d & out)
{
  out = a.cross(b);
  const double s = out.squaredNorm();
  if (!(s > 1e-24 * a.squaredNorm() * b.squaredNorm()) || s == 0.0) return false;
  out /= std::sqrt(s);
  return true;
}

Contact separated(const Vector3d & on_first, const Vector3d & on_second_core, double second_radius)
{
  Contact c;
  const Vector3d gap = on_second_core - on_first;
  const double length = gap.norm();
  c.n = gap / length;
  c.distance = length - second_radius;
  c.p1 = on_first;
  c.p2 = on_second_core - second_radius * c.n;
  return c;
}

// Result of an overlap of the given depth along n, the contact point on the
// first shape taken where the second, moved out by the depth, touches it.
Contact overlapping(
  double depth, const Vector3d & n, const Vector3d & on_first, double second_radius)
{
  Contact c;
  c.n = n;
  c.distance = -depth - second_radius;
  c.p1 = on_first;
  c.p2 = on_first + c.distance * n;
  return c;
}

// ---- cylinder ------------------------------------------------------------

struct Cylinder
{
  double radius, half_length;
};

// Golden-section search of f on [lo, hi], 60 rounds (the bracket shrinks
// below 3e-13 of its length); the caller keeps the best value it saw.
template <typename F>
void goldenSection(double lo, double hi, F f)
{
  const double ratio = 0.5 * (std::sqrt(5.0) - 1.0);
  double x1 = hi - ratio * (hi - lo), x2 = lo + ratio * (hi - lo);
  double f1 = f(x1), f2 = f(x2);
  for (int k = 0; k < 60; ++k) {
    if (f1 <= f2) {
      hi = x2;
      x2 = x1;
      f2 = f1;
      x1 = hi - ratio * (hi - lo);
      f1 = f(x1);
    } else {
      lo = x1;
      x1 = x2;
      f1 = f2;
      x2 = lo + ratio * (hi - lo);
      f2 = f(x2);
    }
  }
}

// Unit direction of x's projection on the xy plane; x when the projection vanishes.
Vector3d radialOf(const Vector3d & x)
{
  const double rho = std::hypot(x.x(), x.y());
  if (rho > 0.0) return Vector3d(x.x() / rho, x.y() / rho, 0.0);
  return Vector3d::UnitX();
}

// Signed distance of a point to the cylinder, its closest boundary point and
// the outward normal there.
double pointCylinder(
  const Cylinder & cyl, const Vector3d & x, Vector3d & on_boundary, Vector3d & normal)
{
  const Vector3d u = radialOf(x);
  const double rho = std::hypot(x.x(), x.y());
  const double side = rho - cyl.radius;
  const double cap = std::abs(x.z()) - cyl.half_length;
  const double sz = x.z() < 0.0 ? -1.0 : 1.0;
  if (side <= 0.0 && cap <= 0.0) {
    if (side >= cap) {
      normal = u;
      on_boundary = Vector3d(cyl.radius * u.x(), cyl.radius * u.y(), x.z());
      return side;
    }
    normal = Vector3d(0.0, 0.0, sz);
    on_boundary = Vector3d(x.x(), x.y(), sz * cyl.half_length);
    return cap;
  }
  if (cap <= 0.0) {
    normal = u;
    on_boundary = Vector3d(cyl.radius * u.x(), cyl.radius * u.y(), x.z());
    return side;
  }
  if (side <= 0.0) {
    normal = Vector3d(0.0, 0.0, sz);
    on_boundary = Vector3d(x.x(), x.y(), sz * cyl.half_length);
    return cap;
  }
  on_boundary = Vector3d(cyl.radius * u.x(), cyl.radius * u.y(), sz * cyl.half_length);
  const double gap = std::hypot(side, cap);
  normal = (x - on_boundary) / gap;
  return gap;
}

double cylinderGap(const Cylinder & cyl, const Vector3d & x, Vector3d & on_cylinder)
{
  Vector3d normal;
  const double sd = pointCylinder(cyl, x, on_cylinder, normal);
  if (sd > 0.0) return sd;
  on_cylinder = x;
  return 0.0;
}

// Closest points of a segment and the cylinder: golden-section search on the
// convex gap along the segment.
SegmentClosest segmentCylinder(const Cylinder & cyl, const Vector3d & p0, const Vector3d & p1)
{
  const Vector3d d = p1 - p0;
  SegmentClosest best;
  const auto probe = [&](double t) {
    const Vector3d s = p0 + t * d;
    Vector3d q;
    const double g = cylinderGap(cyl, s, q);
    if (g * g < best.distance_squared) best = {g * g, s, q};
    return g;
  };
  probe(0.0);
  probe(1.0);
  if (d.squaredNorm() == 0.0) return best;
  goldenSection(0.0, 1.0, probe);
  return best;
}

// Depth of the segment in the cylinder along unit n (move the segment along +n).
double cylinderDepth(
  const Cylinder & cyl, const Vector3d & p0, const Vector3d & p1, const Vector3d & n)
{
  const double support = cyl.radius * std::hypot(n.x(), n.y()) + cyl.half_length * std::abs(n.z());
  return support - std::min(n.dot(p0), n.dot(p1));
}

}  // namespace

Contact boxSweptBall(const Vector3d & half, const SweptBall & b)
{
  const SegmentClosest closest = segmentBox(b.p0, b.p1, half);
  if (closest.distance_squared > kTouching * kTouching)
    return separated(closest.on_shape, closest.on_segment, b.radius);

  // The segment meets the box: face normals and the segment crossed with
  // each box axis are the face normals of their Minkowski difference.
  const Vector3d d = b.p1 - b.p0;
  double depth = kInf;
  Vector3d n = Vector3d::UnitX();
  const auto axis = [&](const Vector3d & a) {
    const double s0 = a.dot(b.p0), s1 = a.dot(b.p1);
    keepShallower(a, half.dot(a.cwiseAbs()), std::min(s0, s1), std::max(s0, s1), depth, n);
  };
  for (int i = 0; i < 3; ++i) axis(Vector3d::Unit(i));
  Vector3d c;
  for (int i = 0; i < 3; ++i)
    if (unitCross(d, Vector3d::Unit(i), c)) axis(c);
  const SegmentClosest contact = segmentBox(b.p0 + depth * n, b.p1 + depth * n, half);
  return overlapping(depth, n, contact.on_shape, b.radius);
}

Contact cylinderSweptBall(double radius, double half_length, const SweptBall & b)
{
  const Cylinder cyl{radius, half_length};
  const Vector3d d = b.p1 - b.p0;
  if (d.squaredNorm() == 0.0) {
    // A sphere: the exact signed distance of its centre, less the radius.
    Vector3d on_boundary, normal;
    const double sd = pointCylinder(cyl, b.p0, on_boundary, normal);
    Contact c;
    c.n = normal;
    c.distance = sd - b.radius;
    c.p1 = on_boundary;
    c.p2 = b.p0 - b.radius * normal;
    return c;
  }
  const SegmentClosest closest = segmentCylinder(cyl, b.p0, b.p1);
  if (closest.distance_squared > kTouching * kTouching)
    return separated(closest.on_shape, closest.on_segment, b.radius);

  // Overlap. Every unit direction gives an upper bound of the depth; the
  // closed-form candidates (caps, radial directions through the end points and
  // across the segment) and the axes of a circumscribed 64-sided prism bound
  // the error by the prism's excess over the cylinder. The best radial and
  // rim-swept directions are then refined locally.
  double depth = kInf;
  Vector3d n = Vector3d::UnitZ();
  const auto axis = [&](const Vector3d & a) {
    const double forward = cylinderDepth(cyl, b.p0, b.p1, a);
    if (forward < depth) {
      depth = forward;
      n = a;
    }
  };
  axis(Vector3d::UnitZ());
  axis(-Vector3d::UnitZ());
  for (const Vector3d & p : {b.p0, b.p1}) {
    if (std::hypot(p.x(), p.y()) > 0.0) {
      axis(radialOf(p));
      axis(-radialOf(p));
    }
  }
  if (std::hypot(d.x(), d.y()) > 0.0) {
    const Vector3d across = radialOf(Vector3d(-d.y(), d.x(), 0.0));
    axis(across);
    axis(-across);
  }
  Vector3d c;
  if (unitCross(d, Vector3d::UnitZ(), c)) {
    axis(c);
    axis(-c);
  }
  const auto radial = [](double theta) { return Vector3d(std::cos(theta), std::sin(theta), 0.0); };
  // The rim swept along the segment: normal across the rim tangent and the segment.
  const auto swept = [&](double theta, double sign, Vector3d & out) {
    if (!unitCross(Vector3d(-std::sin(theta), std::cos(theta), 0.0), d, out)) return false;
    out *= sign;
    return true;
  };
  constexpr int kSides = 64;
  const double step = 2.0 * M_PI / kSides;
  // best sample of each family: radial, swept +, swept -
  double family_best[3] = {kInf, kInf, kInf};
  double family_theta[3] = {0.0, 0.0, 0.0};
  const auto family_value = [&](int family, double theta) {
    Vector3d a;
    if (family == 0)
      a = radial(theta);
    else if (!swept(theta, family == 1 ? 1.0 : -1.0, a))
      return kInf;
    const double v = cylinderDepth(cyl, b.p0, b.p1, a);
    if (v < depth) {
      depth = v;
      n = a;
    }
    return v;
  };
  for (int k = 0; k < kSides; ++k) {
    const double theta = k * step;
    for (int f = 0; f < 3; ++f) {
      const double v = family_value(f, theta);
      if (v < family_best[f]) {
        family_best[f] = v;
        family_theta[f] = theta;
      }
    }
  }
  for (int f = 0; f < 3; ++f) {
    if (!std::isfinite(family_best[f])) continue;
    goldenSection(family_theta[f] - step, family_theta[f] + step, [&](double theta) {
      return family_value(f, theta);
    });
  }
  const SegmentClosest contact = segmentCylinder(cyl, b.p0 + depth * n, b.p1 + depth * n);
  return overlapping(depth, n, contact.on_shape, b.radius);
}

Contact boxBox(
  const Vector3d & half_a, const Vector3d & half_b, const Eigen::Matrix3d & R, const Vector3d & t)
{
  // Separating axes first: the face normals of both boxes and the cross
  // products of their edges. A positive gap on one of them means apart;
  // otherwise the smallest overlap is the depth.
  double depth = kInf;
  double gap = -kInf;
  Vector3d n = Vector3d::UnitX();
  const auto axis = [&](const Vector3d & a) {
    const double support_a = half_a.dot(a.cwiseAbs());
    const double extent_b = half_b.dot((R.transpose() * a).cwiseAbs());
    const double centre_b = a.dot(t);
    gap = std::max(gap, std::abs(centre_b) - support_a - extent_b);
    keepShallower(a, support_a, centre_b - extent_b, centre_b + extent_b, depth, n);
  };
  for (int i = 0; i < 3; ++i) {
    axis(Vector3d::Unit(i));
    axis(R.col(i));
  }
  Vector3d c;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (unitCross(Vector3d::Unit(i), R.col(j), c)) axis(c);

  // Closest points of two boxes: a pair exists with a vertex of one box, or
  // with a point on an edge of each, so every edge against the other box
  // covers them all. Edges are taken nearest first (by a lower bound of
  // their distance), and the scan stops when the bound passes the best
  // distance found.
  const auto closest = [&](const Vector3d & tb, Vector3d & on_a, Vector3d & on_b) {
    struct Edge
    {
      double bound;
      int side;
      Vector3d e0, e1;  // in the frame of the other box
    };
    // Corners of each box in the other's frame; corner c has the sign of
    // half side i given by bit i of c.
    Vector3d corners[2][8];
    for (int c = 0; c < 8; ++c) {
      const Vector3d sign((c & 1) ? 1.0 : -1.0, (c & 2) ? 1.0 : -1.0, (c & 4) ? 1.0 : -1.0);
      corners[0][c] = R.transpose() * (sign.cwiseProduct(half_a) - tb);
      corners[1][c] = R * sign.cwiseProduct(half_b) + tb;
    }
    Edge edges[24];
    int count = 0;
    const double radius_a = half_a.norm(), radius_b = half_b.norm();
    for (int side = 0; side < 2; ++side) {
      const Vector3d & other = side == 0 ? half_b : half_a;
      const double other_radius = side == 0 ? radius_b : radius_a;
      for (int i = 0; i < 3; ++i) {
        for (int c = 0; c < 8; ++c) {
          if (c & (1 << i)) continue;
          Edge & edge = edges[count++];
          edge.side = side;
          edge.e0 = corners[side][c];
          edge.e1 = corners[side][c | (1 << i)];
          // The edge's gap to the other box along the box's axes, and its
          // distance to the box's centre less the half diagonal.
          const Vector3d low = edge.e0.cwiseMin(edge.e1), high = edge.e0.cwiseMax(edge.e1);
          const double axis_gap = (low - other).cwiseMax(-other - high).maxCoeff();
          const Vector3d d = edge.e1 - edge.e0;
          const double s = std::clamp(-edge.e0.dot(d) / d.squaredNorm(), 0.0, 1.0);
          edge.bound = std::max(axis_gap, (edge.e0 + s * d).norm() - other_radius);
        }
      }
    }
    double best = kInf;
    for (int e = 0; e < count; ++e) {
      // the nearest of the edges left, by its bound
      int nearest = e;
      for (int k = e + 1; k < count; ++k)
        if (edges[k].bound < edges[nearest].bound) nearest = k;
      std::swap(edges[e], edges[nearest]);
      const Edge & edge = edges[e];
      if (best < kInf && edge.bound > std::sqrt(best)) break;
      const SegmentClosest s = segmentBox(edge.e0, edge.e1, edge.side == 0 ? half_b : half_a);
      if (s.distance_squared < best) {
        best = s.distance_squared;
        if (edge.side == 0) {
          on_a = R * s.on_segment + tb;
          on_b = R * s.on_shape + tb;
        } else {
          on_a = s.on_shape;
          on_b = s.on_segment;
        }
      }
    }
    return best;
  };
  Vector3d on_a, on_b;
  if (gap > kTouching) {
    closest(t, on_a, on_b);
    return separated(on_a, on_b, 0.0);
  }
  closest(t + depth * n, on_a, on_b);
  return overlapping(depth, n, on_a, 0.0);
}

}  // namespace exact
}  // namespace pinocchio
