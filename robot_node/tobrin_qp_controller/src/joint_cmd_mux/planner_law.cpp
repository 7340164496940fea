/*
 * Turns a start request into a checked motion state and later computes where that motion should be
 * at a given time. planner_start_state compares the request with profile, limits and feedback and
 * takes the slowest joint's duration; attach_planner_trajectory may then replace that duration and
 * add a synchronised trajectory. planner_expected_positions needs nothing but the resulting JSON
 * state and the time, and picks the law by whether a trajectory is present. Refusals leave as
 * exceptions carrying a code. Only the request id ledger keeps data between calls.
 */
#include "planner_law.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "command_snapshot.hpp"
#include "hesk/trajectory.hpp"

namespace tobrin_qp_controller::joint_mux
{

namespace
{

// The 0.25 factors and the square root in ramp() are derived from this value, so all of them have
// to change together.
constexpr double kAcceleration = 0.5;  // rad/s^2, = 2 x 0.25 below
constexpr double kRampLimit = 0.4;     // s, reaching 0.2 rad/s
// Compared with >, so feedback aged exactly 500 ms is refused.
constexpr std::int64_t kFeedbackMaxAgeNs = 499'999'999;

// Symmetric shape: speeding up and slowing down each take ta and cover g, with tc at speed v
// between them.
struct Ramp
{
  double ta = 0.0;  // ramp time
  double v = 0.0;   // peak speed
  double g = 0.0;   // ramp distance
  double tc = 0.0;  // cruise time
};

Ramp ramp(double u)
{
  Ramp r;
  const double root = std::sqrt(2.0 * u);
  r.ta = root < kRampLimit ? root : kRampLimit;
  r.v = kAcceleration * r.ta;
  r.g = 0.25 * r.ta * r.ta;
  // Avoids dividing by zero for u = 0, and the max removes a tiny negative cruise time left by
  // rounding.
  r.tc = r.v > 0.0 ? std::max(0.0, (u - 2.0 * r.g) / r.v) : 0.0;
  return r;
}

[[noreturn]] void refuse(const char * code)
{
  throw std::runtime_error(code);
}

// The fallback covers a missing key only; a value of the wrong type still throws.
template <typename T>
T value_or(const nlohmann::json & object, const char * key, T fallback)
{
  const auto it = object.find(key);
  return it == object.end() ? fallback : it->template get<T>();
}

}  // namespace

// The negated test sends NaN to 0 as well. A move of 0.5 rad takes 2 x 0.4 + 2.1 = 2.9 s.
double joint_profile_duration(double u)
{
  if (!(u > 0.0)) { return 0.0; }
  const Ramp r = ramp(u);
  return 2.0 * r.ta + r.tc;
}

// With u = 0.5, t = 1.4 lies in the cruise: 1.0 x 0.2 + 0.04 = 0.24. At t = 2.7 braking has lasted
// k = 0.2, giving 0.42 + 0.04 + 0.04 - 0.01 = 0.49. From 2.9 s on u itself is returned, so no
// rounding from the formula remains at the end.
double joint_profile_offset(double u, double t)
{
  if (t <= 0.0) { return 0.0; }
  const Ramp r = ramp(u);
  if (t < r.ta) { return 0.25 * t * t; }
  if (t < r.ta + r.tc) { return (t - r.ta) * r.v + r.g; }
  if (t < 2.0 * r.ta + r.tc) {
    const double k = t - r.ta - r.tc;
    return r.tc * r.v + r.g + r.v * k - 0.25 * k * k;
  }
  return u;
}

// The profile works on distances, so the direction is applied here: from 0.3 to -0.2 at 1.4 s the
// result is 0.3 - 0.24 = 0.06.
double joint_profile_position(double start, double target, double t)
{
  if (target == start) { return start; }
  const double offset = joint_profile_offset(std::abs(target - start), t);
  return target > start ? start + offset : start - offset;
}

bool planner_target_valid(const nlohmann::json & profile, const std::vector<double> & q)
{
  // Finiteness has to be tested first: NaN makes both limit comparisons below false and would pass
  // them.
  if (q.size() != kPlannerJoints || !std::all_of(q.begin(), q.end(), [](double v) {
        return std::isfinite(v);
      })) {
    return false;
  }
  const nlohmann::json & limits = profile.at("planner").at("limits");
  if (!limits.is_array() || limits.size() != kPlannerJoints) { return false; }
  for (std::size_t j = 0; j < kPlannerJoints; ++j) {
    if (limits[j].at(0).get<double>() > q[j] || q[j] > limits[j].at(1).get<double>()) {
      return false;
    }
  }
  return true;
}

bool within_confirmed_limits(const nlohmann::json & confirmed, const std::vector<double> & q)
{
  const nlohmann::json & limits = confirmed.at("robot_position_limits");
  for (const nlohmann::json & row : confirmed.at("joints")) {
    const nlohmann::json & group = row.at("wire_group");
    // Joints outside the two arms have no place in q and are skipped.
    if (group != "left" && group != "right") { continue; }
    // Left joints fill 0 to 6 and right ones follow from 7, so right wire index 2 is q[9]. An
    // index beyond q makes the check fail instead of reading past the end.
    const std::size_t j = (group == "left" ? 0 : 7) + row.at("wire_index").get<std::size_t>();
    const nlohmann::json & range = limits.at(row.at("qp_name").get<std::string>());
    if (j >= q.size() || range.at(0).get<double>() > q[j] || q[j] > range.at(1).get<double>()) {
      return false;
    }
  }
  return true;
}

// value_or throws on a wrongly typed field, and the catch turns that into not ready. A missing
// control_verified reads as false.
bool planner_profile_ready(const nlohmann::json & profile, const std::string & sdk_identity)
{
  try {
    return profile.is_object() && !profile.empty() &&
           value_or<std::string>(profile, "robot_platform", "") == "zun" &&
           value_or<std::int64_t>(profile, "active_dof", 0) == 14 &&
           value_or<std::string>(profile, "sdk_robot_identity", "") == sdk_identity &&
           value_or<std::string>(profile, "runtime_sdk_version", "") == "4.7.1" &&
           value_or<bool>(profile, "control_verified", false);
  } catch (const std::exception &) {
    return false;
  }
}

nlohmann::json planner_start_state(
  const nlohmann::json & request, const SourceSession & session,
  const std::array<std::int32_t, 2> & modes, const PlannerStartContext & context)
{
  const nlohmann::json & profile = context.profile;
  // Identity comes first, so the limits used below belong to the profile the request was made for.
  // joint_names must match in order too, since target and start are plain lists by position.
  if (
    request.at("profile_id") != profile.at("profile_id") ||
    request.at("model_digest") != profile.at("model_digest") ||
    request.at("sdk_robot_identity") != nlohmann::json(context.sdk_identity) ||
    request.at("units") != "rad" ||
    request.at("joint_names") != profile.at("planner").at("joint_names")) {
    refuse("PROFILE_IDENTITY");
  }
  const auto target = request.at("target").get<std::vector<double>>();
  const auto start = request.at("start").get<std::vector<double>>();
  const nlohmann::json & stamp_value = request.at("feedback_stamp_ns");
  // Bounded before the cast below, so the stamp fits a signed 64-bit integer.
  if (
    !stamp_value.is_number_unsigned() ||
    stamp_value.get<std::uint64_t>() >
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    refuse("FEEDBACK_SAMPLE");
  }
  // The null test stands before both dereferences. Passing also proves that start has 14 values,
  // which the comparison with the feedback relies on.
  if (
    !planner_target_valid(profile, target) || !planner_target_valid(profile, start) ||
    context.confirmed == nullptr || !within_confirmed_limits(*context.confirmed, target) ||
    !within_confirmed_limits(*context.confirmed, start)) {
    refuse("TARGET_INVALID");
  }
  const auto feedback_stamp = static_cast<std::int64_t>(stamp_value.get<std::uint64_t>());
  // The request must quote a retained sample: same stamp and exactly equal positions. A rounded
  // start value finds no match and is refused.
  const auto sample = std::find_if(
    context.feedback.begin(), context.feedback.end(),
    [&](const tobrin_msgs::msg::Jointfeedback & f) {
      return stamp_ns(f.header.stamp) == feedback_stamp &&
             std::equal(start.begin(), start.end(), f.arm_positions.begin());
    });
  // A sample from before the switch to this source is refused even if it is recent enough.
  if (
    sample == context.feedback.end() || feedback_stamp <= 0 || feedback_stamp < context.switch_ns ||
    feedback_stamp > context.now_ns || context.now_ns - feedback_stamp > kFeedbackMaxAgeNs) {
    refuse("FEEDBACK_SAMPLE");
  }
  // The slowest joint sets the duration. Under the built-in law the others arrive earlier: with
  // moves of 0.5 and 0.02 rad the motion lasts 2.9 s, while the second joint rests after 0.4 s.
  double duration = 0.0;
  for (std::size_t j = 0; j < kPlannerJoints; ++j) {
    duration = std::max(duration, joint_profile_duration(std::abs(target[j] - start[j])));
  }
  nlohmann::json state = session.json();
  state["version"] = 1;
  state["motion_id"] = 0;
  state["request_id"] = request.at("request_id");
  state["active"] = true;
  state["completed"] = false;
  state["success"] = false;
  state["modes"] = {modes[0], modes[1]};
  state["state"] = "running";
  state["profile_id"] = profile.at("profile_id");
  state["model_digest"] = profile.at("model_digest");
  state["sdk_robot_identity"] = context.sdk_identity;
  state["start"] = start;
  state["target"] = target;
  state["feedback_stamp_ns"] = feedback_stamp;
  // Time zero of the motion's law is the moment of acceptance, not the stamp of the feedback it
  // starts from.
  state["start_ns"] = context.now_ns;
  state["duration_sec"] = duration;
  state["trajectory_finished"] = false;
  state["feedback_reached"] = false;
  return state;
}

// Speeds and accelerations come from the profile, not the request, and both end points from the
// already checked state. The state is written only after the last check, so a refusal leaves it
// unchanged.
void attach_planner_trajectory(
  nlohmann::json & state, const nlohmann::json & request, const nlohmann::json & profile)
{
  if (request.at("trajectory_type") != "zun1172_sync") { refuse("TRAJECTORY_TYPE_INVALID"); }
  const nlohmann::json & planner = profile.at("planner");
  const auto fourteen_numbers = [&](const char * key) {
    const auto it = planner.find(key);
    return it != planner.end() && it->is_array() && it->size() == kPlannerJoints &&
           std::all_of(
             it->begin(), it->end(), [](const nlohmann::json & v) { return v.is_number(); });
  };
  if (!fourteen_numbers("velocity") || !fourteen_numbers("acceleration")) {
    refuse("TRAJECTORY_INVALID");
  }
  nlohmann::json trajectory{
    {"type", "zun1172_sync"},
    {"start", state.at("start")},
    {"target", state.at("target")},
    {"velocity", planner.at("velocity")},
    {"acceleration", planner.at("acceleration")}};
  // Errors of the trajectory library are turned into the refusal code, so the requester sees one
  // kind of answer.
  try {
    trajectory["duration_sec"] = hesk::trajectory_duration(trajectory);
  } catch (const std::exception &) {
    refuse("TRAJECTORY_INVALID");
  }
  if (!hesk::valid_trajectory(trajectory, profile)) { refuse("TRAJECTORY_INVALID"); }
  // Replaces the built-in duration, so the deadline and the convergence phase follow the
  // synchronised motion.
  state["duration_sec"] = trajectory.at("duration_sec");
  state["trajectory"] = std::move(trajectory);
}

// Both laws take seconds since start_ns. The built-in one moves each joint on its own profile.
std::array<double, kPlannerJoints> planner_expected_positions(
  const nlohmann::json & state, double t)
{
  if (state.contains("trajectory")) {
    return hesk::trajectory_positions(state.at("trajectory"), t);
  }
  const auto start = state.at("start").get<std::vector<double>>();
  const auto target = state.at("target").get<std::vector<double>>();
  if (start.size() != kPlannerJoints || target.size() != kPlannerJoints) {
    throw std::runtime_error("PLANNER_TRAJECTORY_INVALID");
  }
  std::array<double, kPlannerJoints> expected{};
  for (std::size_t j = 0; j < kPlannerJoints; ++j) {
    expected[j] = joint_profile_position(start[j], target[j], t);
  }
  return expected;
}

bool PlannerRequestIds::record(const SourceSession & selection, const std::string & id)
{
  // A change of either epoch or revision starts an empty ledger. Its two containers describe the
  // same ids and are cleared together.
  if (selection.epoch != epoch_ || selection.revision != revision_) {
    epoch_ = selection.epoch;
    revision_ = selection.revision;
    ledger_.identities.clear();
    ledger_.arrival_order.clear();
  }
  return ledger_.record(id);
}

}  // namespace tobrin_qp_controller::joint_mux
