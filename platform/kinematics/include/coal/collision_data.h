// Distance query request and result with the coal spelling.
#pragma once

#include <coal/shape/geometric_shapes.h>

#include <array>
#include <limits>

namespace coal
{

struct DistanceRequest
{
  bool enable_nearest_points = true;   // witness points are always computed; kept for the spelling
  bool enable_signed_distance = true;  // negative distance when the shapes overlap
  double rel_err = 0.0;
  double abs_err = 0.0;
  explicit DistanceRequest(bool enable_nearest_points_ = true)
  : enable_nearest_points(enable_nearest_points_)
  {}
};

// min_distance is the signed distance (negative: penetration depth).
// nearest_points[0] lies on the first shape, [1] on the second, in world
// coordinates, with nearest_points[1] - nearest_points[0] = min_distance * normal;
// normal is the unit direction from the first shape towards the second.
struct DistanceResult
{
  double min_distance = std::numeric_limits<double>::max();
  std::array<Vec3s, 2> nearest_points{{Vec3s::Zero(), Vec3s::Zero()}};
  Vec3s normal = Vec3s::Zero();
  const CollisionGeometry * o1 = nullptr;
  const CollisionGeometry * o2 = nullptr;
  int b1 = -1;
  int b2 = -1;

  void clear() { *this = DistanceResult(); }
  const Vec3s & getNearestPoint1() const { return nearest_points[0]; }
  const Vec3s & getNearestPoint2() const { return nearest_points[1]; }
};

}  // namespace coal
