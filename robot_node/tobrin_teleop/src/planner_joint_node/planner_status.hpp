// The plain parts of the joint planner: the check of a multiplexer grant
// before it is streamed, and the completion of a go-home status object.
// No ROS, no clock: every time comes in as an argument.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace waypace
{

inline constexpr std::size_t kArmJoints = 14;  // left arm 1..7, then right arm 1..7
inline constexpr double kPositionToleranceRad = 0.02;
inline constexpr double kStableDurationSec = 0.2;
inline constexpr std::int64_t kFreshFeedbackNs = 499'999'999;

// null, {} and [] are empty; any other value (a string or a number too) is not.
bool empty_json(const nlohmann::json & value);

// Empty when the grant holds every key streaming and status read, with the
// right types: "epoch" string, "revision" and "motion_id" unsigned integers,
// "start_ns" integer, "duration_sec" a finite number >= 0, "active" and (when
// present) "completed" booleans, "start" and "target" 14 finite numbers each,
// and a "trajectory", when present, that can be evaluated. Otherwise
// "GRANT_INVALID: " and what is wrong. Never throws.
std::string grant_problem(const nlohmann::json & grant);

// The grant names a motion the multiplexer can cancel: "epoch", "revision",
// "source" and "motion_id" of the right types.
bool cancelable_grant(const nlohmann::json & grant);

// Header stamp of a feedback sample in ns; 0 for a negative second count or
// nanoseconds above 999,999,999.
std::int64_t feedback_stamp_ns(std::int32_t sec, std::uint32_t nanosec);

// What a status is completed against.
struct StatusInputs
{
  std::int64_t now_ns = 0;
  std::int64_t feedback_stamp_ns = 0;                    // 0: none usable
  const std::array<double, kArmJoints> * arm = nullptr;  // latest feedback, null before any
};

// Sets the ten keys every published status carries ("elapsed_sec",
// "planned_duration_sec", "progress", "position_tolerance_rad",
// "stable_duration_sec", "feedback_fresh", "feedback_age_sec",
// "max_joint_error_rad", "message", "stamp_ns"). A completed status keeps
// its "elapsed_sec" and "max_joint_error_rad". Keys of the wrong type count
// as missing. `status` must be an object; never throws then.
void complete_status(nlohmann::json & status, const StatusInputs & in);

}  // namespace waypace
