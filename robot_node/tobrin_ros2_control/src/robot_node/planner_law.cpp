/*
 * Moves one joint by a symmetric speed profile: ramp up, cruise, ramp down. Both functions derive
 * the ramps from the distance alone, so the position reaches the target just when the duration
 * ends.
 */
#include "planner_law.hpp"

#include <algorithm>
#include <cmath>

namespace tobrin_robot_node
{

namespace
{

constexpr double kRampTime = 0.4;      // s, to the peak velocity at 0.5 rad/s^2
constexpr double kPeakVelocity = 0.2;  // rad/s
constexpr double kRampDistance = 0.04;  // rad covered by one full ramp

}  // namespace

double planner_joint_duration(double distance)
{
  const double s = std::sqrt(2.0 * distance);
  if (s < kRampTime) { return 2.0 * s; }
  // From 0.08 rad on, the joint reaches peak speed and cruises over whatever the two ramps leave.
  return 2.0 * kRampTime + std::max((distance - 2.0 * kRampDistance) / kPeakVelocity, 0.0);
}

double planner_joint_position(double start, double target, double t)
{
  const double delta = target - start;
  const double d = std::abs(delta);
  const double r = std::min(std::sqrt(2.0 * d), kRampTime);
  const double v = 0.5 * r;
  const double a = 0.25 * r * r;
  const double h = v > 0.0 ? std::max((d - 2.0 * a) / v, 0.0) : 0.0;
  // Stays at the full distance once both ramps and the cruise are over.
  double p = d;
  if (t <= 0.0) {
    p = 0.0;
  } else if (t < r) {
    p = 0.25 * t * t;
  } else if (t < r + h) {
    p = a + v * (t - r);
  } else if (t < 2.0 * r + h) {
    const double tau = t - r - h;
    p = a + v * h + v * tau - 0.25 * tau * tau;
  }
  return delta < 0.0 ? start - p : start + p;
}

}  // namespace tobrin_robot_node
