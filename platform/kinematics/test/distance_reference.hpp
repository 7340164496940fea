// Brute-force references for signed distances, independent of the library's
// closed forms: only point-to-shape distances and support functions, the
// rest by sampling.
//
// Separated shapes: the distance from a point moving along a segment or over
// a face to a convex shape is convex in the parameters, so a grid search that
// keeps the bracket around the best sample (one cell either side) never loses
// the minimum (in one dimension; over a face in practice); each round shrinks
// the bracket by a factor of 8 and the bound left after the last round is the
// Lipschitz constant times the cell size.
//
// Overlapping shapes: the depth is the smallest support value of the
// Minkowski difference over the unit directions. Directions are sampled and
// refined around the best samples; every sample is an upper bound, so the
// reference is never below the true depth (a result below it is too shallow
// an answer only if it is not attained: the tests check that as well).
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace distance_reference
{

using Eigen::Vector3d;

struct Box
{
  Vector3d half;
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  Vector3d t = Vector3d::Zero();
};

struct Cylinder
{
  double radius, half_length;
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  Vector3d t = Vector3d::Zero();
};

struct Segment
{
  Vector3d p0, p1;
  double radius;
};

inline double pointBox(const Box & b, const Vector3d & x)
{
  const Vector3d l = b.R.transpose() * (x - b.t);
  return (l - l.cwiseMax(-b.half).cwiseMin(b.half)).norm();
}

inline double pointCylinder(const Cylinder & c, const Vector3d & x)
{
  const Vector3d l = c.R.transpose() * (x - c.t);
  const double radial = std::max(0.0, std::hypot(l.x(), l.y()) - c.radius);
  const double axial = std::max(0.0, std::abs(l.z()) - c.half_length);
  return std::hypot(radial, axial);
}

inline double supportBox(const Box & b, const Vector3d & n)
{
  return n.dot(b.t) + b.half.dot((b.R.transpose() * n).cwiseAbs());
}

inline double supportCylinder(const Cylinder & c, const Vector3d & n)
{
  const Vector3d l = c.R.transpose() * n;
  return n.dot(c.t) + c.radius * std::hypot(l.x(), l.y()) + c.half_length * std::abs(l.z());
}

inline double supportSegment(const Segment & s, const Vector3d & n)
{
  return std::max(n.dot(s.p0), n.dot(s.p1));
}

// Minimum of a convex function on [0, 1]^dims (dims 1 or 2); `bound` receives
// the error left: lipschitz * the final cell diagonal.
inline double convexMinimum(
  int dims, const std::function<double(double, double)> & f, double lipschitz, double & bound)
{
  constexpr int kCells = 16;
  double lo[2] = {0.0, 0.0}, hi[2] = {1.0, dims == 2 ? 1.0 : 0.0};
  double best = std::numeric_limits<double>::infinity();
  double cell = 1.0;
  for (int round = 0; round < 14; ++round) {
    double at[2] = {lo[0], lo[1]};
    double h[2] = {(hi[0] - lo[0]) / kCells, (hi[1] - lo[1]) / kCells};
    const int ny = dims == 2 ? kCells : 0;
    double round_best = std::numeric_limits<double>::infinity();
    for (int i = 0; i <= kCells; ++i)
      for (int j = 0; j <= ny; ++j) {
        const double u = lo[0] + i * h[0], v = lo[1] + j * h[1];
        const double value = f(u, v);
        if (value < round_best) {
          round_best = value;
          at[0] = u;
          at[1] = v;
        }
      }
    best = std::min(best, round_best);
    for (int k = 0; k < dims; ++k) {
      lo[k] = std::max(0.0, at[k] - h[k]);
      hi[k] = std::min(1.0, at[k] + h[k]);
    }
    cell = std::max(h[0], h[1]);
  }
  bound = lipschitz * cell * std::sqrt(static_cast<double>(dims));
  return best;
}

// Distance between the core segment and the convex shape given by its point
// distance, less the radius (meaningful only while the segment is outside).
inline double segmentGap(
  const Segment & s, const std::function<double(const Vector3d &)> & point, double & bound)
{
  const Vector3d d = s.p1 - s.p0;
  return convexMinimum(
           1, [&](double u, double) { return point(s.p0 + u * d); }, d.norm(), bound) -
         s.radius;
}

// Distance between two boxes: every face of each against the other box.
inline double boxGap(const Box & a, const Box & b, double & bound)
{
  double best = std::numeric_limits<double>::infinity();
  bound = 0.0;
  for (int side = 0; side < 2; ++side) {
    const Box & face_box = side == 0 ? a : b;
    const Box & other = side == 0 ? b : a;
    for (int axis = 0; axis < 3; ++axis)
      for (const double sign : {-1.0, 1.0}) {
        const int i = (axis + 1) % 3, j = (axis + 2) % 3;
        const auto point = [&](double u, double v) {
          Vector3d l;
          l[axis] = sign * face_box.half[axis];
          l[i] = (2.0 * u - 1.0) * face_box.half[i];
          l[j] = (2.0 * v - 1.0) * face_box.half[j];
          return pointBox(other, face_box.R * l + face_box.t);
        };
        double b_face = 0.0;
        const double lipschitz = 2.0 * std::max(face_box.half[i], face_box.half[j]);
        best = std::min(best, convexMinimum(2, point, lipschitz, b_face));
        bound = std::max(bound, b_face);
      }
  }
  return best;
}

// Smallest support value over unit directions of the Minkowski difference
// whose support is `support` (the depth of an overlap, as a positive number).
// A latitude-longitude grid, then a pattern search in the tangent plane of
// each of the best samples (a turning stencil of 24 directions; the step
// shrinks only when none of them improves).
inline double overlapDepth(const std::function<double(const Vector3d &)> & support)
{
  struct Sample
  {
    double value;
    Vector3d n;
  };
  std::vector<Sample> samples;
  constexpr int kTheta = 60, kPhi = 120;
  for (int i = 0; i <= kTheta; ++i)
    for (int j = 0; j < kPhi; ++j) {
      const double theta = M_PI * i / kTheta, phi = 2.0 * M_PI * j / kPhi;
      const Vector3d n(
        std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta));
      samples.push_back({support(n), n});
    }
  constexpr int kStarts = 24;
  std::partial_sort(
    samples.begin(), samples.begin() + kStarts, samples.end(),
    [](const Sample & x, const Sample & y) { return x.value < y.value; });
  double best = samples.front().value;
  for (int s = 0; s < kStarts; ++s) {
    Vector3d n = samples[s].n;
    double value = samples[s].value;
    double step = 2.0 * M_PI / kPhi;
    // the stencil turns by an irrational angle each round, so that a narrow
    // valley between two kinks is met by some direction sooner or later
    double turn = 0.0;
    for (int round = 0; round < 6000 && step > 1e-13; ++round) {
      const Vector3d e1 = n.unitOrthogonal(), e2 = n.cross(e1);
      turn += 0.6180339887498949;
      Vector3d best_m = n;
      double best_v = value;
      for (int k = 0; k < 24; ++k) {
        const double a = 2.0 * M_PI * (k + turn) / 24;
        const Vector3d m = (n + step * (std::cos(a) * e1 + std::sin(a) * e2)).normalized();
        const double v = support(m);
        if (v < best_v) {
          best_v = v;
          best_m = m;
        }
      }
      if (best_v < value) {
        value = best_v;
        n = best_m;
      } else {
        step *= 0.7;
      }
    }
    best = std::min(best, value);
  }
  return best;
}

}  // namespace distance_reference
