// Plausibility of the robot's joint feedback: refuses non-finite numbers, a
// joint that suddenly reads all zeros, and arm values that stay bit-identical
// while reporting motion.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <tobrin_msgs/msg/jointfeedback.hpp>

namespace tobrin_qp_controller
{

inline constexpr const char * kFeedbackValid = "valid";
inline constexpr const char * kFeedbackNonFinite = "non-finite robot feedback";
inline constexpr const char * kFeedbackResetToZero = "robot joint feedback reset to zero";
inline constexpr const char * kFeedbackFrozen = "robot arm feedback frozen while reporting motion";
inline constexpr const char * kFeedbackNone = "no feedback";

struct FeedbackValidation
{
  std::optional<tobrin_msgs::msg::Jointfeedback> last_accepted;
  std::array<double, 42> arm_snapshot{};  // 14 positions, 14 velocities, 14 efforts
  bool snapshot_valid = false;
  std::int64_t changed_ns = 0;  // caller's time at which arm_snapshot last changed
  std::string status = initial_status();

  // `now` is the caller's receive time, from the same clock on every call.
  // Sets `status`; on acceptance the message becomes last_accepted.
  bool accept(const tobrin_msgs::msg::Jointfeedback & feedback, std::int64_t now);

private:
  // Room for the longest status text, so that accept() does not allocate.
  static std::string initial_status();
};

// The arms-only layouts judge only the arms: the robot's body and head fields
// are cleared before validation.
inline void clear_body_and_head(tobrin_msgs::msg::Jointfeedback & feedback)
{
  feedback.body_positions.fill(0.0);
  feedback.body_velocities.fill(0.0);
  feedback.body_efforts.fill(0.0);
  feedback.head_positions.fill(0.0);
  feedback.head_velocities.fill(0.0);
  feedback.head_efforts.fill(0.0);
}

}  // namespace tobrin_qp_controller
