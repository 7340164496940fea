// Decisions on the node's inputs that are plain functions of the message
// and `now`: robot movability, request stamps and operator grip times.
#pragma once

#include <cstdint>
#include <vector>

#include <builtin_interfaces/msg/time.hpp>

namespace tobrin_qp_controller
{

// Inputs, grants and arm samples count while at most this old.
inline constexpr std::int64_t kInputFreshnessNs = 499'999'999;

struct MovabilityRules
{
  bool zun14 = false;
  bool body_active = true;
  std::vector<std::int64_t> body_modes = {1, 2};
  bool lift_active = false;
  std::vector<std::int64_t> lift_modes = {1};
};

// Robot state words: 0 left arm, 1 right arm, 3 body, 4 lift. The 14-joint
// layout needs one arm in mode 1 or 3, the full layout both arms in mode 2;
// an active body or lift needs its word in its movable modes.
bool robot_state_movable(const std::vector<std::int16_t> & state, const MovabilityRules & rules);

// sec x 1e9 + nanosec; 0 for a negative second or nanoseconds above 999,999,999.
std::int64_t stamp_ns(const builtin_interfaces::msg::Time & stamp);

// A request stamp s is admitted when it is not 0, not in the future, at
// most kInputFreshnessNs old and, with a known floor, later than the floor.
bool request_stamp_admissible(
  std::int64_t s, std::int64_t now, bool floor_known, std::int64_t floor);

// An operator grip time g counts when it is positive, not before the last
// IK source change, not in the future and at most kInputFreshnessNs old.
bool operator_grip_acceptable(std::int64_t g, std::int64_t floor, std::int64_t now);

}  // namespace tobrin_qp_controller
