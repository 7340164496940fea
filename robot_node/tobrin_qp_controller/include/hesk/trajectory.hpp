// The synchronised joint trajectory "zun1172_sync": 14 arm joints (left 7,
// right 7) move from "start" to "target" on per-joint trapezoidal (or
// triangular) velocity profiles stretched so that all finish together after
// "duration_sec" seconds.
#pragma once

#include <array>

#include <nlohmann/json.hpp>

namespace hesk
{

inline constexpr double kMaxTrajectorySeconds = 3600.0;

// Longest per-joint time-optimal duration in seconds. Expects "start",
// "target", "velocity" and "acceleration" of 14 numbers each; otherwise
// throws the JSON library's error.
double trajectory_duration(const nlohmann::json & trajectory);

// Commanded positions `t` seconds after the start (before the start: "start",
// after "duration_sec": "target"). Throws as trajectory_duration().
std::array<double, 14> trajectory_positions(const nlohmann::json & trajectory, double t);

// The trajectory is well formed, inside the profile's planner limits and at
// most an hour long. Never throws.
bool valid_trajectory(const nlohmann::json & trajectory, const nlohmann::json & profile);

}  // namespace hesk
