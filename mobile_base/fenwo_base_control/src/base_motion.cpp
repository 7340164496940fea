/*
 * Keeps no state between calls; support_heading builds on heading_of for each foot and on
 * wrap_angle for the difference, and a missing heading makes its result empty.
 */
#include "fenwo_base_control/base_motion.hpp"

#include <algorithm>
#include <cmath>

namespace fenwo_base_control
{

double shape_axis(double value, double deadzone)
{
  if (!std::isfinite(value)) { return 0.0; }
  if (deadzone <= 0.0) { return std::clamp(value, -1.0, 1.0); }
  if (deadzone >= 1.0) { return 0.0; }
  const double magnitude = std::abs(value);
  if (magnitude <= deadzone) { return 0.0; }
  // Rescaled so that output starts from 0 at the deadzone's edge instead of jumping: deadzone 0.1
  // and value -0.55 give -0.5.
  return std::copysign(std::min(1.0, (magnitude - deadzone) / (1.0 - deadzone)), value);
}

double limit_acceleration(double target, double previous, double limit, double dt)
{
  if (target == 0.0) { return 0.0; }
  const double step = limit * dt;
  // With limit 3 and dt 0.01, 0.5 heading for 1 becomes 0.53; a dt of 0 or less skips the limit.
  if (limit > 0.0 && dt > 0.0 && std::abs(target - previous) > step) {
    return previous + std::copysign(step, target - previous);
  }
  return target;
}

double clamp_speed(double value, double bound)
{
  if (!std::isfinite(value)) { return 0.0; }
  // The bound must not be negative, since std::clamp needs its low end no higher than its high
  // end.
  return std::clamp(value, -bound, bound);
}

double wrap_angle(double angle)
{
  if (!std::isfinite(angle)) { return angle; }
  // A remainder first, so that a huge angle does not loop for ever.
  angle = std::remainder(angle, 2.0 * M_PI);
  while (angle > M_PI) { angle -= 2.0 * M_PI; }
  while (angle < -M_PI) { angle += 2.0 * M_PI; }
  return angle;
}

std::optional<double> heading_of(const geometry_msgs::msg::Quaternion & q)
{
  const double n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  if (!std::isfinite(n) || n < 1e-12) { return std::nullopt; }
  const double s = 1.0 / std::sqrt(n);
  const double x = q.x * s, y = q.y * s, z = q.z * s, w = q.w * s;
  const double yaw = std::atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z));
  if (!std::isfinite(yaw)) { return std::nullopt; }
  return yaw;
}

std::optional<double> support_heading(
  const geometry_msgs::msg::Quaternion & left, const geometry_msgs::msg::Quaternion & right,
  double max_difference)
{
  const auto l = heading_of(left);
  const auto r = heading_of(right);
  if (!l || !r) { return std::nullopt; }
  // Wrapped to take the short way round: 3.1 and -3.0 differ by about 0.18, not -6.1.
  const double d = wrap_angle(*r - *l);
  if (std::abs(d) > std::min(max_difference, M_PI)) { return std::nullopt; }
  if (std::abs(std::abs(d) - M_PI) < 1e-6) { return std::nullopt; }
  // Not wrapped again: those headings give about 3.19, just above pi.
  return *l + d / 2.0;
}

}  // namespace fenwo_base_control
