// The planner motion grant on "info/planner_authority" as every reader
// takes it (the robot node, the joint planner): the same kinds for the same
// keys, so that no two programs disagree on which motion a grant names.
// Integers must be JSON integers (not floats, not strings), booleans JSON
// booleans; a document with a duplicated key never gets this far (the
// network JSON reader refuses it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tobrin_qp_controller
{

inline constexpr std::size_t kPlannerGrantJoints = 14;  // left arm 1..7, then right arm 1..7

// The keys that say which motion a grant is and whether it runs.
struct PlannerGrantHeader
{
  std::string epoch;
  std::uint64_t revision = 0;
  std::int64_t source = 0;
  std::uint64_t motion_id = 0;
  bool active = false;
};

// Throws the JSON library's type_error or out_of_range (a missing key, a
// value of another kind, a negative or too large integer).
PlannerGrantHeader read_planner_grant_header(const nlohmann::json & grant);

// Empty when the grant holds every key a running motion is streamed and
// checked by, of the right kinds: "epoch" string, "revision" and
// "motion_id" unsigned integers, "start_ns" integer, "duration_sec" a finite
// number >= 0, "active" and (when present) "completed" booleans, "start" and
// "target" 14 finite numbers each, and a "trajectory", when present, that
// can be evaluated. Otherwise what is wrong. Never throws.
std::string planner_grant_problem(const nlohmann::json & grant);

// 14 finite numbers of `key`; throws std::invalid_argument otherwise.
std::array<double, kPlannerGrantJoints> planner_grant_positions(
  const nlohmann::json & grant, const char * key);

// A JSON integer (signed or unsigned kind) within int64; throws otherwise.
std::int64_t strict_int64(const nlohmann::json & value);
// A JSON integer >= 0; throws otherwise.
std::uint64_t strict_uint64(const nlohmann::json & value);

}  // namespace tobrin_qp_controller
