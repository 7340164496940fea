// Signed distances of our own for the shape pairs the control loop uses:
// every pair of spheres, capsules and boxes, and spheres and capsules against
// cylinders. Each works in the frame of its first shape (centred there and
// axis-aligned), with fixed iteration counts, so nothing here can loop or
// abort.
//
// Conventions of every result (as coal::DistanceResult): `distance` is signed
// (negative = depth of the least translation that separates the shapes),
// `p1` lies on the first shape, `p2` on the second, p2 - p1 = distance * n,
// and the unit `n` points from the first shape towards the second (moving the
// second shape along n separates them).
#pragma once

#include <Eigen/Core>

namespace pinocchio
{
namespace exact
{

// A ball of `radius` swept along the segment [p0, p1]: a sphere when the end
// points coincide, a capsule otherwise.
struct SweptBall
{
  Eigen::Vector3d p0, p1;
  double radius = 0.0;
};

struct Contact
{
  double distance = 0.0;
  Eigen::Vector3d p1, p2, n;
};

// Box centred at the origin, axis-aligned, half sides `half`, first; the swept
// ball (in the box's frame) second.
Contact boxSweptBall(const Eigen::Vector3d & half, const SweptBall & b);

// Cylinder centred at the origin along z (radius, half length) first; the
// swept ball (in the cylinder's frame) second. Spheres are exact. For a
// capsule the distance of a separated pair is found to within 1e-12 m (a
// golden-section search on the convex segment-to-cylinder distance; the
// normal to about 1e-8 rad); the depth of an overlapping pair is never
// underestimated and exceeds the exact depth by at most
// radius * (1 / cos(pi / 64) - 1), about 1.2e-3 * radius, before a local
// refinement that in practice brings it to round-off.
Contact cylinderSweptBall(double radius, double half_length, const SweptBall & b);

// Two boxes: the first centred at the origin and axis-aligned (half sides
// `half_a`), the second with half sides `half_b` placed at (R, t) in the
// first's frame.
Contact boxBox(
  const Eigen::Vector3d & half_a, const Eigen::Vector3d & half_b, const Eigen::Matrix3d & R,
  const Eigen::Vector3d & t);

}  // namespace exact
}  // namespace pinocchio
