/*
 * Checks multiplexer grants and fills in go-home statuses, without keeping state between calls. A
 * grant passes grant_problem before it is streamed, while cancelable_grant asks for less, so that
 * a motion unfit for streaming can still be canceled. complete_status works out the elapsed time
 * first, since progress depends on it, and then judges feedback and joint error against the
 * inputs. It can run again on its own result, which is how a kept status is refreshed.
 */
#include "planner_status.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "tobrin_qp_controller/planner_grant.hpp"
#include "planner_texts.hpp"

namespace waypace
{

namespace
{

using nlohmann::json;

std::string invalid(const std::string & what)
{
  return std::string(texts::kGrantInvalid) + ": " + what;
}

}  // namespace

bool empty_json(const json & value)
{
  return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

std::string grant_problem(const json & grant)
{
  const std::string problem = tobrin_qp_controller::planner_grant_problem(grant);
  return problem.empty() ? problem : invalid(problem);
}

// The identity keys of a grant, of the kinds every reader takes them in; a
// grant need not be running, nor timed, to be canceled.
bool cancelable_grant(const json & grant)
{
  if (!grant.is_object()) { return false; }
  try {
    // at() and the strict readers throw on a missing key or a wrong kind; the catch turns that
    // into false.
    if (!grant.at("epoch").is_string()) { return false; }
    tobrin_qp_controller::strict_uint64(grant.at("revision"));
    tobrin_qp_controller::strict_int64(grant.at("source"));
    tobrin_qp_controller::strict_uint64(grant.at("motion_id"));
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

// For example, 12 s and 345,000,000 ns give 12,345,000,000. Widening before the multiplication
// avoids 32-bit overflow.
std::int64_t feedback_stamp_ns(std::int32_t sec, std::uint32_t nanosec)
{
  if (sec < 0 || nanosec > 999'999'999U) { return 0; }
  return static_cast<std::int64_t>(sec) * 1'000'000'000 + static_cast<std::int64_t>(nanosec);
}

void complete_status(json & status, const StatusInputs & in)
{
  const bool completed = status.contains("completed") && status.at("completed").is_boolean() &&
                         status.at("completed").get<bool>();
  const auto number = [&](const char * key) -> const json * {
    const auto it = status.find(key);
    return it != status.end() && it->is_number() ? &*it : nullptr;
  };

  double elapsed = 0.0;
  // A completed status keeps its time; a running one is measured again on each call.
  if (completed && number("elapsed_sec")) {
    elapsed = status.at("elapsed_sec").get<double>();
  } else {
    const auto start = status.find("start_ns");
    // Without a usable start the motion counts as starting now, giving 0 s. A start still ahead is
    // also held at 0.
    const std::int64_t start_ns =
      start != status.end() && start->is_number_integer() ? start->get<std::int64_t>() : in.now_ns;
    elapsed = std::max(0.0, static_cast<double>(in.now_ns - start_ns) / 1e9);
    status["elapsed_sec"] = elapsed;
  }
  const double duration = number("duration_sec") ? status.at("duration_sec").get<double>() : 0.0;
  status["planned_duration_sec"] = duration;
  // 3 s of a 4 s motion gives 0.75, and 6 s is held at 1.0. Without a positive duration there is
  // no ratio, so the state decides.
  if (duration > 0.0) {
    status["progress"] = std::clamp(elapsed / duration, 0.0, 1.0);
  } else {
    const auto state = status.find("state");
    status["progress"] = state != status.end() && *state == "succeeded" ? 1.0 : 0.0;
  }
  status["position_tolerance_rad"] = kPositionToleranceRad;
  status["stable_duration_sec"] = kStableDurationSec;

  const std::int64_t stamp = in.feedback_stamp_ns;
  // A stamp later than now is not fresh, and its age below comes out negative.
  status["feedback_fresh"] =
    stamp != 0 && stamp <= in.now_ns && in.now_ns - stamp <= kFreshFeedbackNs;
  status["feedback_age_sec"] =
    stamp == 0 ? json(nullptr) : json(static_cast<double>(in.now_ns - stamp) / 1e9);

  // The largest deviation over the 14 joints, or null if there is no arm sample or the target is
  // unusable. A completed status keeps its value, so later arm movement does not alter the result.
  if (!(completed && status.contains("max_joint_error_rad"))) {
    json error = nullptr;
    const auto target = status.find("target");
    if (
      in.arm != nullptr && target != status.end() && target->is_array() &&
      target->size() == kArmJoints) {
      double largest = 0.0;
      bool numbers = true;
      for (std::size_t j = 0; j < kArmJoints; ++j) {
        const json & g = (*target)[j];
        if (!g.is_number()) {
          numbers = false;
          break;
        }
        const double e = std::abs((*in.arm)[j] - g.get<double>());
        // Needed because std::max(largest, NaN) returns largest, which would hide the bad joint.
        if (!std::isfinite(e)) {
          numbers = false;
          break;
        }
        largest = std::max(largest, e);
      }
      if (numbers) { error = largest; }
    }
    status["max_joint_error_rad"] = error;
  }
  if (!status.contains("message")) { status["message"] = texts::kRunningMessage; }
  status["stamp_ns"] = in.now_ns;
}

}  // namespace waypace
