// Pure arithmetic of base teleoperation: thumbstick shaping, acceleration
// limits, angle wrapping and the operator heading from two foot poses.
#pragma once

#include <optional>

#include "geometry_msgs/msg/quaternion.hpp"

namespace fenwo_base_control
{

// One thumbstick axis after the deadzone: 0 inside it, rising to +/-1 at full
// deflection. A non-finite value reads as a stick at rest.
double shape_axis(double value, double deadzone);

// The next command value from `previous` towards `target`: a target of
// exactly 0 is taken at once (a released stick stops its axis), otherwise the
// change is at most limit * dt; limit <= 0 takes the target unchanged.
double limit_acceleration(double target, double previous, double limit, double dt);

// `value` clamped to [-bound, bound]; non-finite values become 0.
double clamp_speed(double value, double bound);

// Into [-pi, pi] by whole turns.
double wrap_angle(double angle);

// Heading about z of a quaternion; none when degenerate or not finite.
std::optional<double> heading_of(const geometry_msgs::msg::Quaternion & q);

// The mean heading of two feet; none when either is invalid, they point
// more than `max_difference` apart (at most pi) or exactly opposite.
std::optional<double> support_heading(
  const geometry_msgs::msg::Quaternion & left, const geometry_msgs::msg::Quaternion & right,
  double max_difference);

}  // namespace fenwo_base_control
