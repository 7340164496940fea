// Robot movability, request stamps and operator grip times.
#include "input_rules.hpp"

#include <algorithm>

namespace tobrin_qp_controller
{

bool robot_state_movable(const std::vector<std::int16_t> & state, const MovabilityRules & rules)
{
  if (state.size() < 2) { return false; }
  auto commandable = [](std::int16_t v) { return v == 1 || v == 3; };
  const bool arms = rules.zun14 ? (commandable(state[0]) || commandable(state[1]))
                                : (state[0] == 2 && state[1] == 2);
  if (!arms) { return false; }
  auto in = [](const std::vector<std::int64_t> & modes, std::int16_t v) {
    return std::find(modes.begin(), modes.end(), static_cast<std::int64_t>(v)) != modes.end();
  };
  // The size is tested before the word is read, so a short state refuses an active part; an
  // inactive part's word is not looked at.
  if (rules.body_active && (state.size() < 4 || !in(rules.body_modes, state[3]))) { return false; }
  if (rules.lift_active && (state.size() < 5 || !in(rules.lift_modes, state[4]))) { return false; }
  return true;
}

std::int64_t stamp_ns(const builtin_interfaces::msg::Time & stamp)
{
  if (stamp.sec < 0 || stamp.nanosec > 999'999'999u) { return 0; }
  // Widened before multiplying, since 3 s in nanoseconds already overflows 32 bits.
  return static_cast<std::int64_t>(stamp.sec) * 1'000'000'000 +
         static_cast<std::int64_t>(stamp.nanosec);
}

bool request_stamp_admissible(
  std::int64_t s, std::int64_t now, bool floor_known, std::int64_t floor)
{
  // A malformed stamp arrives as 0 from stamp_ns and is refused here. Testing for the future first
  // keeps the age non-negative.
  if (s == 0 || s > now || now - s > kInputFreshnessNs) { return false; }
  return !floor_known || s > floor;
}

bool operator_grip_acceptable(std::int64_t g, std::int64_t floor, std::int64_t now)
{
  // A grip exactly at the floor counts, whereas a request stamp must be later than its floor.
  return g > 0 && g >= floor && g <= now && now - g <= kInputFreshnessNs;
}

}  // namespace tobrin_qp_controller
