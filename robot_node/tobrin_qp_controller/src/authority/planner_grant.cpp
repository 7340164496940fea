/*
 * Checks planner grants given as JSON and reads values out of them. There are two styles of
 * answer: planner_grant_problem returns a text for the first defect, empty when it finds none,
 * while the readers throw. They do not cover the same fields: "source" is checked by the header
 * reader alone, and times, joint arrays and the trajectory by planner_grant_problem. A caller that
 * needs both guarantees has to call both.
 */
#include "tobrin_qp_controller/planner_grant.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "hesk/trajectory.hpp"
#include "json_read.hpp"

namespace tobrin_qp_controller
{
namespace
{

using json = nlohmann::json;

[[noreturn]] void not_a(const char * kind, const json & value)
{
  throw json::type_error::create(
    302, std::string("type must be ") + kind + ", but is " + value.type_name(), &value);
}

// find() returns end() on a value that is not an object, so a wrong document gives false here and
// does not throw.
bool fourteen_finite(const json & grant, const char * key)
{
  const auto it = grant.find(key);
  if (it == grant.end() || !it->is_array() || it->size() != kPlannerGrantJoints) { return false; }
  return std::all_of(it->begin(), it->end(), [](const json & v) {
    return v.is_number() && std::isfinite(v.get<double>());
  });
}

// is_type is one of the library's own predicates, such as &json::is_string, so one helper serves
// several kinds. A missing key and a wrong kind give the same answer.
bool has(const json & object, const char * key, bool (json::*is_type)() const noexcept)
{
  const auto it = object.find(key);
  return it != object.end() && ((*it).*is_type)();
}

// A whole number >= 0 of an integer kind.
bool natural(const json & object, const char * key)
{
  const auto it = object.find(key);
  // The unsigned test comes first because a value of 2^63 or more would look negative when read as
  // int64.
  return it != object.end() && it->is_number_integer() &&
         (it->is_number_unsigned() || it->get<std::int64_t>() >= 0);
}

std::string trajectory_problem(const json & trajectory)
{
  if (!trajectory.is_object()) { return "\"trajectory\" is not an object"; }
  const auto duration = trajectory.find("duration_sec");
  if (
    duration == trajectory.end() || !duration->is_number() ||
    !std::isfinite(duration->get<double>())) {
    return "\"trajectory\" lacks a finite \"duration_sec\"";
  }
  for (const char * key : {"start", "target", "velocity", "acceleration"}) {
    if (!fourteen_finite(trajectory, key)) {
      return "\"trajectory\" \"" + std::string(key) + "\" is not 14 finite numbers";
    }
  }
  try {
    // A trial evaluation halfway through, at 2 s for a duration of 4 s, finds trajectories whose
    // fields are finite but whose positions are not, or which the evaluator refuses by throwing.
    const auto q = hesk::trajectory_positions(trajectory, 0.5 * duration->get<double>());
    if (!std::all_of(q.begin(), q.end(), [](double v) { return std::isfinite(v); })) {
      return "\"trajectory\" gives non-finite positions";
    }
  } catch (const std::exception & e) {
    return "\"trajectory\" " + std::string(e.what());
  }
  return {};
}

}  // namespace

std::int64_t strict_int64(const json & value)
{
  return detail::read_i64(value);
}

std::uint64_t strict_uint64(const json & value)
{
  return detail::read_u64(value);
}

// Throws on the first field that is missing or of the wrong kind, so a header that is returned is
// complete. Missing keys surface as the library's out_of_range error from at(), wrong kinds as its
// type_error.
PlannerGrantHeader read_planner_grant_header(const json & grant)
{
  if (!grant.is_object()) { not_a("object", grant); }
  PlannerGrantHeader header;
  const json & epoch = grant.at("epoch");
  if (!epoch.is_string()) { not_a("string", epoch); }
  header.epoch = epoch.get<std::string>();
  header.revision = strict_uint64(grant.at("revision"));
  header.source = strict_int64(grant.at("source"));
  header.motion_id = strict_uint64(grant.at("motion_id"));
  const json & active = grant.at("active");
  if (!active.is_boolean()) { not_a("boolean", active); }
  header.active = active.get<bool>();
  return header;
}

std::string planner_grant_problem(const json & grant)
{
  if (!grant.is_object()) { return "not an object"; }
  if (!has(grant, "epoch", &json::is_string)) { return "\"epoch\" is not a string"; }
  for (const char * key : {"revision", "motion_id"}) {
    if (!natural(grant, key)) { return "\"" + std::string(key) + "\" is not an unsigned integer"; }
  }
  if (!has(grant, "start_ns", &json::is_number_integer)) { return "\"start_ns\" is not an integer"; }
  const auto duration = grant.find("duration_sec");
  // Written as a negated "finite and >= 0" so that NaN is refused; 0 is allowed.
  if (
    duration == grant.end() || !duration->is_number() ||
    !(std::isfinite(duration->get<double>()) && duration->get<double>() >= 0.0)) {
    return "\"duration_sec\" is not a finite number >= 0";
  }
  if (!has(grant, "active", &json::is_boolean)) { return "\"active\" is not a boolean"; }
  // This key and "trajectory" are optional: they are checked when present, and their absence is
  // not a problem.
  if (grant.contains("completed") && !grant.at("completed").is_boolean()) {
    return "\"completed\" is not a boolean";
  }
  for (const char * key : {"start", "target"}) {
    if (!fourteen_finite(grant, key)) { return "\"" + std::string(key) + "\" is not 14 finite numbers"; }
  }
  if (grant.contains("trajectory")) { return trajectory_problem(grant.at("trajectory")); }
  return {};
}

std::array<double, kPlannerGrantJoints> planner_grant_positions(const json & grant, const char * key)
{
  // Checked again here, so the function may be called on a grant that has not been through
  // planner_grant_problem. The element reads below rely on it.
  if (!fourteen_finite(grant, key)) {
    throw std::invalid_argument(std::string(key) + " is not 14 finite numbers");
  }
  std::array<double, kPlannerGrantJoints> values{};
  for (std::size_t j = 0; j < values.size(); ++j) { values[j] = grant.at(key)[j].get<double>(); }
  return values;
}

}  // namespace tobrin_qp_controller
