/*
 * Decides whether a robot state sample may be used, testing first for non-finite values, then for
 * a joint that jumped to zero, then for arm data that stands still while it reports motion.
 * accept() compares the sample with the last accepted one and with the last distinct arm data, and
 * leaves its verdict in status.
 */
#include "tobrin_qp_controller/feedback_validation.hpp"

#include <cmath>
#include <cstring>

#include "json_read.hpp"
#include "tobrin_qp_controller/finite_checks.hpp"

namespace tobrin_qp_controller
{
namespace
{

constexpr double kResetThreshold = 0.1;   // rad: a joint this far out cannot fall to exactly 0
constexpr double kMovingVelocity = 0.05;  // rad/s
// The test below is a strict "greater than", so an age of 200,000,000 ns (200 ms) is the first one
// refused.
constexpr std::int64_t kFrozenAfterNs = 199999999;

template <typename Positions, typename Velocities, typename Efforts>
bool any_reset(
  const Positions & previous, const Positions & position, const Velocities & velocity,
  const Efforts & effort)
{
  for (std::size_t j = 0; j < position.size(); ++j) {
    if (
      std::abs(previous[j]) > kResetThreshold && position[j] == 0.0 && velocity[j] == 0.0 &&
      effort[j] == 0.0) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string FeedbackValidation::initial_status()
{
  std::string text;
  text.reserve(std::strlen(kFeedbackFrozen));
  text = kFeedbackNone;
  return text;
}

bool FeedbackValidation::accept(const tobrin_msgs::msg::Jointfeedback & f, std::int64_t now)
{
  if (
    !finite_values(f.arm_positions) || !finite_values(f.arm_velocities) ||
    !finite_values(f.arm_efforts) || !finite_values(f.body_positions) ||
    !finite_values(f.body_velocities) || !finite_values(f.body_efforts) ||
    !finite_values(f.head_positions) || !finite_values(f.head_velocities) ||
    !finite_values(f.head_efforts)) {
    status = kFeedbackNonFinite;
    return false;
  }

  if (last_accepted) {
    const auto & last = *last_accepted;
    if (
      any_reset(last.arm_positions, f.arm_positions, f.arm_velocities, f.arm_efforts) ||
      any_reset(last.body_positions, f.body_positions, f.body_velocities, f.body_efforts) ||
      any_reset(last.head_positions, f.head_positions, f.head_velocities, f.head_efforts)) {
      status = kFeedbackResetToZero;
      return false;
    }
  }

  std::array<double, 42> arm{};
  for (std::size_t j = 0; j < 14; ++j) {
    arm[j] = f.arm_positions[j];
    arm[14 + j] = f.arm_velocities[j];
    arm[28 + j] = f.arm_efforts[j];
  }
  // Only a change in the arm values restarts the age; body and head changes do not count.
  if (!snapshot_valid || arm != arm_snapshot) {
    arm_snapshot = arm;
    snapshot_valid = true;
    changed_ns = now;
  }

  bool moving = false;
  for (const double v : f.arm_velocities) { moving = moving || std::abs(v) > kMovingVelocity; }
  // Identical data is normal for an arm at rest, so the age matters only while a reported arm
  // velocity exceeds the limit.
  if (moving && detail::difference(now, changed_ns) > kFrozenAfterNs) {
    status = kFeedbackFrozen;
    return false;
  }

  // A refused sample does not become the reference, so a joint stuck at zero after a reset keeps
  // being refused.
  last_accepted = f;
  status = kFeedbackValid;
  return true;
}

}  // namespace tobrin_qp_controller
