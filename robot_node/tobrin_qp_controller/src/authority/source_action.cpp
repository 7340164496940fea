/*
 * Holds one time-limited grant to move the arms and decides which joint commands it covers.
 * observe_with_seed_proof adopts a grant, input and authorize test commands against it, and retire
 * replaces it by an inactive record. They share the grant document, its generation, the arm bits
 * still in force, the latest time seen, and a fence below which new grants are refused. live()
 * runs before a command is compared and drops a grant that has expired. The reason for the latest
 * refusal is kept in refusal_.
 */
#include "hesk/source_action.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "hesk/trajectory.hpp"
#include "json_read.hpp"
#include "tobrin_qp_controller/authority_windows.hpp"
#include "tobrin_qp_controller/json_equality.hpp"

namespace hesk
{
namespace
{

using json = nlohmann::json;
namespace detail = tobrin_qp_controller::detail;
using tobrin_qp_controller::json_equal;

using tobrin_qp_controller::kFreshnessWindowNs;
using tobrin_qp_controller::kGrantWindowNs;
constexpr const char * kTrajectoryKind = "replay_trajectory";

bool is_trajectory_kind(const json & grant)
{
  if (!grant.is_object()) { return false; }
  const auto kind = grant.find("kind");
  return kind != grant.end() && detail::equals_text(*kind, kTrajectoryKind);
}

// 500 ms; for a trajectory its duration plus 5 s, truncated to ns. Empty when
// that does not fit (the duration is validated to at most an hour before any
// grant holds it).
std::optional<std::int64_t> grant_window_ns(const json & grant)
{
  if (!is_trajectory_kind(grant)) { return kGrantWindowNs; }
  const double seconds = 5.0 + detail::read_double(grant.at("trajectory").at("duration_sec"));
  const double ns = std::trunc(seconds * 1e9);
  // The bounds above lie just inside the int64 range, so this cast is defined; their negated form
  // also refuses NaN. A duration of 2.5 s gives 7,500,000,000 ns.
  if (!(ns >= -9.2e18 && ns <= 9.2e18)) { return std::nullopt; }
  return static_cast<std::int64_t>(ns);
}

bool finite_numbers(const json & values, std::size_t count)
{
  if (!values.is_array() || values.size() != count) { return false; }
  return std::all_of(values.begin(), values.end(), [](const json & v) {
    return v.is_number() && std::isfinite(v.get<double>());
  });
}

template <typename Array>
bool equals_array(const json & values, const Array & numbers)
{
  if (!values.is_array() || values.size() != numbers.size()) { return false; }
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    // Exact comparison without a tolerance: the command must carry the very double that the grant
    // holds.
    if (!detail::number_equals_double(values[i], numbers[i])) { return false; }
  }
  return true;
}

template <typename Array>
bool all_zero(const Array & values)
{
  return std::all_of(values.begin(), values.end(), [](double v) { return v == 0.0; });
}

bool no_upstream(const tobrin_msgs::msg::JointCommandEnvelope & e)
{
  return !e.upstream_verified && e.upstream_ik_epoch.empty() && e.upstream_ik_revision == 0;
}

// source = grant "source" + 1, epoch, revision and the generation as the
// input sequence.
bool restates_session(
  const tobrin_msgs::msg::JointCommandEnvelope & e, const json & grant, std::uint64_t generation)
{
  // Envelopes number sources one higher than grants do: grant source 2 appears as 3, and 3 as 4.
  const std::int64_t source = detail::read_i64(grant.at("source"));
  return static_cast<std::int64_t>(e.source) == source + 1 &&
         detail::equals_text(grant.at("epoch"), e.owner_epoch) &&
         detail::equals_u64(grant.at("revision"), e.selection_revision) &&
         e.input_sequence == generation;
}

// Tests seven joints against the span between seed and target, widened by 1e-8 at both ends. The
// seed holds both arms in one array, so offset is 0 for the left arm and 7 for the right.
bool within_seed_and_target(
  const std::array<double, 7> & positions, const json & seed, std::size_t offset,
  const json & target)
{
  for (std::size_t i = 0; i < 7; ++i) {
    const double s = detail::read_double(seed.at(offset + i));
    const double t = detail::read_double(target.at(i));
    const double p = positions[i];
    // min and max are needed because a joint may move either way: seed 0.5 and target 0.2 allow
    // 0.2 to 0.5.
    if (!std::isfinite(p) || p < std::min(s, t) - 1e-8 || p > std::max(s, t) + 1e-8) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Returning 0 serves both kinds of caller: it converts to false in the bool methods and means no
// arms in authorize().
std::uint32_t SourceAction::refuse(Refusal refusal)
{
  refusal_ = refusal;
  return 0;
}

// Ends the grant and lifts the fence to t, so a replacement must be stamped later than the
// revocation. Without arms in force the fence stays where it is, so repeated calls do not push it
// on, and max() keeps it from moving back.
void SourceAction::revoke_at(std::int64_t t)
{
  if (arms != 0) { revoked_until = std::max(revoked_until, t); }
  arms = 0;
}

bool SourceAction::seed_matches(
  const tobrin_msgs::msg::Jointfeedback & feedback, std::int64_t seed_stamp_ns, const json & seed)
{
  // Both the time and the 14 positions must match exactly, which ties the seed to one particular
  // feedback sample.
  return detail::stamp_ns(feedback.header.stamp) == seed_stamp_ns &&
         equals_array(seed, feedback.arm_positions);
}

// Adopts action as the new grant when every test passes, and returns true only then. Most refusals
// leave a grant already held in force. It is ended by a changed document under the same
// generation, by an exception, and by a clock that went back.
bool SourceAction::observe_with_seed_proof(
  const json & action, const std::string & epoch, std::uint64_t revision, std::int32_t source,
  const json & profile, const SeedProof & seed_proven, bool allowed, std::int64_t now)
{
  refusal_ = Refusal::none;
  try {
    // Comes first because an adopted document is copied whole and kept.
    detail::require_keepable(action);
    for (const char * key :
         {"version", "revision", "source", "generation", "arms", "stamp_ns", "steady_stamp_ns",
          "expires_ns", "seed_stamp_ns"}) {
      // Tested before the reads so that a float gets its own reason. A missing key throws instead
      // and ends in the catch block.
      if (!action.at(key).is_number_integer()) { return refuse(Refusal::not_an_integer); }
    }
    if (last_now > now) {
      // Time went back, so the age of the held grant can no longer be trusted. last_now stays at
      // its high mark, and no new grant can pass in this call: its stamp would have to be later
      // than last_now and yet not later than now.
      arms = 0;
      revoked_until = std::max(revoked_until, last_now);
    } else {
      last_now = now;
    }
    if (
      epoch.empty() || !detail::equals_text(action.at("epoch"), epoch) ||
      !detail::equals_u64(action.at("revision"), revision) ||
      !detail::equals_i64(action.at("source"), source) || (source != 2 && source != 3)) {
      return refuse(Refusal::other_session);
    }

    const std::uint64_t action_generation = detail::read_u64(action.at("generation"));
    // Generations are comparable only within one epoch; under a new epoch the count may start
    // again from a lower number.
    if (
      !grant.empty() && grant.is_object() && grant.contains("epoch") &&
      detail::equals_text(grant.at("epoch"), epoch)) {
      if (generation > action_generation) { return refuse(Refusal::old_generation); }
      if (generation == action_generation) {
        // The same generation must be the same document. A retired record has "active" false, so
        // it cannot be equal to an active action, and its generation cannot be brought back.
        if (!(detail::is_true(action.at("active")) && json_equal(action, grant))) {
          revoke_at(now);  // the same generation ended or changed
          return refuse(Refusal::generation_changed);
        }
        // Reported as a refusal although the held grant goes on unchanged. A repeat neither
        // extends it nor restores arms that were taken away.
        return refuse(Refusal::repeat);
      }
    }

    // These reads throw when a value does not fit. An "arms" of -1 therefore ends in the catch
    // block and revokes the held grant, while 4 is merely refused below.
    const std::int64_t stamp = detail::read_i64(action.at("stamp_ns"));
    const std::int64_t steady_stamp = detail::read_i64(action.at("steady_stamp_ns"));
    const std::uint64_t action_arms = detail::read_u64(action.at("arms"));
    if (!allowed) { return refuse(Refusal::not_allowed); }
    if (action_generation == 0) { return refuse(Refusal::invalid_generation); }
    if (!detail::is_true(action.at("active"))) { return refuse(Refusal::inactive); }
    // A bit mask of two arms: 1, 2 or both as 3.
    if (action_arms < 1 || action_arms > 3) { return refuse(Refusal::invalid_arms); }
    if (!detail::equals_i64(action.at("version"), 1)) { return refuse(Refusal::other_version); }
    const std::string & kind = detail::read_string(action.at("kind"));
    const bool kind_fits =
      source == 2 ? kind == "vla_joint" : (kind == "replay_joint" || kind == kTrajectoryKind);
    if (!kind_fits) { return refuse(Refusal::other_kind); }
    if (
      !json_equal(action.at("profile_id"), profile.at("profile_id")) ||
      !json_equal(action.at("model_digest"), profile.at("model_digest"))) {
      return refuse(Refusal::other_profile);
    }
    const std::string & domain = comparable_clock_domain();
    // Steady stamps can be compared only if both sides read the same clock, so an unknown domain
    // is refused before the stamps are used.
    if (domain.empty() || !detail::equals_text(action.at("clock_domain"), domain)) {
      return refuse(Refusal::other_clock_domain);
    }
    const std::int64_t steady_now = steady_clock();
    // Strictly later than the fence: a grant stamped at the moment of the revocation, or before
    // it, cannot undo it.
    if (!(revoked_until < stamp)) { return refuse(Refusal::fenced_stamp); }
    // Freshness must hold on both clocks, so a shift of ROS time alone cannot make an old grant
    // look new.
    if (
      !detail::within(now, stamp, kFreshnessWindowNs) || steady_stamp <= 0 ||
      !detail::within(steady_now, steady_stamp, kFreshnessWindowNs)) {
      return refuse(Refusal::stale_stamp);
    }
    if (
      !finite_numbers(action.at("left"), 7) || !finite_numbers(action.at("right"), 7) ||
      !finite_numbers(action.at("seed"), 14)) {
      return refuse(Refusal::invalid_positions);
    }
    if (kind == kTrajectoryKind) {
      const json & trajectory = action.at("trajectory");
      // Binds the path to this grant: it begins at the proven seed and at the grant's stamp.
      // trajectory_point() relies on that when it measures path time from "stamp_ns".
      if (
        !valid_trajectory(trajectory, profile) ||
        !json_equal(trajectory.at("start"), action.at("seed")) ||
        !json_equal(trajectory.at("start_ns"), action.at("stamp_ns"))) {
        return refuse(Refusal::invalid_trajectory);
      }
    }
    const std::optional<std::int64_t> window = grant_window_ns(action);
    const std::optional<std::int64_t> expires =
      window ? detail::checked_add(stamp, *window) : std::nullopt;
    // The sender's expiry must be exactly the stamp plus the window: a joint grant stamped
    // 1,000,000,000 has to say 1,500,000,000. A sum that overflows is refused too.
    if (!expires || !detail::equals_i64(action.at("expires_ns"), *expires)) {
      return refuse(Refusal::wrong_expiry);
    }
    // The caller's proof is asked for last, once the document has passed the other tests.
    if (!seed_proven(detail::read_i64(action.at("seed_stamp_ns")), action.at("seed"))) {
      return refuse(Refusal::seed_unproven);
    }
    // Copied before anything is replaced, since the copy may throw; grant, generation and arms
    // then change together.
    json adopted = action;
    grant = std::move(adopted);
    generation = action_generation;
    arms = static_cast<std::uint32_t>(action_arms);
    return true;
  } catch (...) {
    // Whatever was thrown, the outcome is the same: the held arms are withdrawn and no exception
    // reaches the caller.
    revoke_at(now);
    return refuse(Refusal::unreadable);
  }
}

// Not a plain query: it records the time, and a grant found expired or not allowed is revoked for
// good, not just for this call.
bool SourceAction::live(std::int64_t now, bool allowed)
{
  if (last_now > now) {
    // last_now keeps its high mark, so calls go on failing until the clock has caught up, and the
    // arms do not come back even then.
    arms = 0;
    revoked_until = std::max(revoked_until, last_now);
    return false;
  }
  last_now = now;
  if (arms == 0) { return false; }
  // Arms in force mean that an adopted grant is held, so its fields can be read without testing
  // for them again.
  const std::int64_t stamp = detail::read_i64(grant.at("stamp_ns"));
  const std::int64_t steady_stamp = detail::read_i64(grant.at("steady_stamp_ns"));
  const std::optional<std::int64_t> window = grant_window_ns(grant);
  const std::int64_t steady_now = steady_clock();
  // The age test uses >=, so a 500 ms grant is live at 499,999,999 ns and expired at 500,000,000.
  // A trajectory needs both arms and ends as soon as one has been taken away. Either clock can end
  // the grant, also by showing a stamp that lies in the future.
  const bool expired = !allowed || !window || (trajectory() && arms != 3) || stamp > now ||
                       detail::difference(now, stamp) >= *window || steady_stamp > steady_now ||
                       detail::difference(steady_now, steady_stamp) >= *window;
  if (expired) {
    revoke_at(now);
    return false;
  }
  return true;
}

// Tests a command as it comes from the source. For a joint grant it must repeat the grant itself,
// with the same stamp, arms and target positions; for a trajectory it must be a point of the path.
// A mismatch refuses the command but leaves the grant in force.
bool SourceAction::input(const tobrin_msgs::msg::JointCommandEnvelope & e, std::int64_t now)
{
  refusal_ = Refusal::none;
  if (!live(now, true)) { return refuse(Refusal::not_live); }
  if (trajectory()) {
    if (!detail::equals_u64(grant.at("arms"), e.authorized_arms) || !trajectory_point(e, now)) {
      return refuse(Refusal::not_trajectory_point);
    }
    return true;
  }
  const bool restated =
    e.header.frame_id == "base_link" && restates_session(e, grant, generation) && e.sequence != 0 &&
    e.valid_groups == 3 && detail::equals_u64(grant.at("arms"), e.authorized_arms) &&
    e.arm_rearm_ns[0] == 0 && e.arm_rearm_ns[1] == 0 && no_upstream(e) &&
    detail::equals_i64(grant.at("stamp_ns"), detail::raw_stamp_ns(e.header.stamp)) &&
    equals_array(grant.at("left"), e.left_positions) &&
    equals_array(grant.at("right"), e.right_positions) && all_zero(e.body_positions) &&
    all_zero(e.head_positions);
  // refuse() runs only when the comparison failed; it notes the reason and its 0 becomes false.
  return restated || refuse(Refusal::not_restated);
}

// Returns the arm bits this command may move, 0 for none. In contrast to input(), joint positions
// need not be the target: a place between seed and target is enough, so intermediate steps of the
// motion pass.
std::uint32_t SourceAction::authorize(
  const tobrin_msgs::msg::JointCommandEnvelope & e, std::int64_t now, std::uint32_t allowed_arms,
  bool allowed)
{
  refusal_ = Refusal::none;
  if (!live(now, allowed)) { return refuse(Refusal::not_live); }
  // Has to run before the mask below, while the withdrawn bits are still visible. With arms 3 and
  // allowed_arms 1 the fence rises to now, arm 1 stays in force, and the other needs a new grant
  // with a later stamp.
  if ((arms & ~allowed_arms) != 0) { revoked_until = std::max(revoked_until, now); }
  arms &= allowed_arms;
  if (trajectory()) {
    // A trajectory moves both arms together, so losing one ends the whole grant instead of
    // narrowing it.
    if (allowed_arms != 3) {
      revoke_at(now);
      return refuse(Refusal::arms_withdrawn);
    }
    return trajectory_point(e, now) ? (e.authorized_arms & arms)
                                    : refuse(Refusal::not_trajectory_point);
  }
  if (
    !restates_session(e, grant, generation) ||
    !detail::equals_i64(grant.at("stamp_ns"), detail::raw_stamp_ns(e.header.stamp)) ||
    !no_upstream(e) || e.arm_rearm_ns[0] != 0 || e.arm_rearm_ns[1] != 0) {
    return refuse(Refusal::not_restated);
  }
  const json & seed = grant.at("seed");
  if (
    !within_seed_and_target(e.left_positions, seed, 0, grant.at("left")) ||
    !within_seed_and_target(e.right_positions, seed, 7, grant.at("right"))) {
    return refuse(Refusal::outside_seed_and_target);
  }
  // The overlap of what the command asks for and what is left of the grant: 3 asked with 1 left
  // gives 1.
  return e.authorized_arms & arms;
}

bool SourceAction::trajectory() const
{
  return is_trajectory_kind(grant);
}

// Tests that a command is the path's own position at the command's stamp. It reads the grant but
// changes nothing, so callers check live() first and record the refusal themselves.
bool SourceAction::trajectory_point(
  const tobrin_msgs::msg::JointCommandEnvelope & e, std::int64_t now) const
{
  if (
    e.header.frame_id != "base_link" || e.source != 4 ||
    !detail::equals_text(grant.at("epoch"), e.owner_epoch) ||
    !detail::equals_u64(grant.at("revision"), e.selection_revision) ||
    e.input_sequence != generation || e.sequence == 0 || e.valid_groups != 3 ||
    e.authorized_arms > 3 || !no_upstream(e) || e.arm_rearm_ns[0] != 0 || e.arm_rearm_ns[1] != 0 ||
    e.arm_sample_ns[0] != 0 || e.arm_sample_ns[1] != 0) {
    return false;
  }
  const std::int64_t start = detail::read_i64(grant.at("stamp_ns"));
  const std::int64_t stamp = detail::raw_stamp_ns(e.header.stamp);
  if (
    stamp < start || !detail::within(now, stamp, kFreshnessWindowNs) ||
    !all_zero(e.body_positions) || !all_zero(e.head_positions)) {
    return false;
  }
  // Subtracted as integers first, because nanosecond times of today exceed what a double holds
  // exactly. A start of 2,000,000,000 and a stamp of 2,250,000,000 give 0.25 s.
  const double t = static_cast<double>(detail::difference(stamp, start)) / 1e9;
  const std::array<double, 14> expected = trajectory_positions(grant.at("trajectory"), t);
  for (std::size_t i = 0; i < 7; ++i) {
    const double left = e.left_positions[i];
    const double right = e.right_positions[i];
    // The path is computed again here, so a difference of up to 1e-10 is accepted. The left arm
    // takes entries 0 to 6 and the right arm 7 to 13.
    if (
      !std::isfinite(left) || !(std::abs(left - expected[i]) <= 1e-10) || !std::isfinite(right) ||
      !(std::abs(right - expected[7 + i]) <= 1e-10)) {
      return false;
    }
  }
  return true;
}

// Closes a generation by storing the request as an inactive record. If 5 is held and 7 is retired,
// 5, 6 and 7 can no longer be adopted under that epoch, and 8 is the next that can. JSON errors
// are not caught here: a missing field throws to the caller, before grant, arms or generation have
// changed.
bool SourceAction::retire(
  const json & request, const std::string & epoch, std::uint64_t revision, std::int32_t source,
  std::int64_t now)
{
  refusal_ = Refusal::none;
  if (source != 2 && source != 3) { return refuse(Refusal::other_session); }
  const json & requested_generation = request.at("generation");
  if (
    !detail::equals_text(request.at("epoch"), epoch) ||
    !detail::equals_u64(request.at("revision"), revision) ||
    !detail::equals_i64(request.at("source"), source)) {
    return refuse(Refusal::other_session);
  }
  if (!requested_generation.is_number_integer()) { return refuse(Refusal::not_an_integer); }
  // Only 1 .. 2^63 - 1: a generation must also read as a positive signed value.
  if (
    requested_generation.is_number_unsigned()
      ? requested_generation.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
      : requested_generation.get<std::int64_t>() < 1) {
    return refuse(Refusal::invalid_generation);
  }
  const std::uint64_t g = detail::read_u64(requested_generation);
  // Zero is stored as unsigned by the parser and passes the upper bound above, so it needs this
  // test.
  if (g == 0) { return refuse(Refusal::invalid_generation); }
  // An equal generation is let through, since retiring the grant now held is the normal case.
  if (
    !grant.empty() && grant.is_object() && grant.contains("epoch") &&
    detail::equals_text(grant.at("epoch"), epoch) && g < generation) {
    return refuse(Refusal::old_generation);
  }
  detail::require_keepable(request);
  json retired = request;
  // Set here whatever the request says, because observe_with_seed_proof relies on the record not
  // being an active grant.
  retired["active"] = false;
  if (now < last_now) {
    arms = 0;
    // A clock that went back is replaced by the latest time seen, so last_now does not decrease.
    now = last_now;
    revoked_until = std::max(revoked_until, last_now);
  }
  last_now = now;
  grant = std::move(retired);
  arms = 0;
  generation = g;
  return true;
}

// Stable texts for the refusal reasons; a value outside the enumerators gives "unknown".
const char * to_string(SourceAction::Refusal refusal)
{
  using R = SourceAction::Refusal;
  switch (refusal) {
    case R::none:
      return "none";
    case R::unreadable:
      return "unreadable";
    case R::not_an_integer:
      return "not_an_integer";
    case R::other_session:
      return "other_session";
    case R::old_generation:
      return "old_generation";
    case R::repeat:
      return "repeat";
    case R::generation_changed:
      return "generation_changed";
    case R::not_allowed:
      return "not_allowed";
    case R::invalid_generation:
      return "invalid_generation";
    case R::inactive:
      return "inactive";
    case R::invalid_arms:
      return "invalid_arms";
    case R::other_version:
      return "other_version";
    case R::other_kind:
      return "other_kind";
    case R::other_profile:
      return "other_profile";
    case R::other_clock_domain:
      return "other_clock_domain";
    case R::fenced_stamp:
      return "fenced_stamp";
    case R::stale_stamp:
      return "stale_stamp";
    case R::invalid_positions:
      return "invalid_positions";
    case R::invalid_trajectory:
      return "invalid_trajectory";
    case R::wrong_expiry:
      return "wrong_expiry";
    case R::seed_unproven:
      return "seed_unproven";
    case R::not_live:
      return "not_live";
    case R::not_restated:
      return "not_restated";
    case R::not_trajectory_point:
      return "not_trajectory_point";
    case R::outside_seed_and_target:
      return "outside_seed_and_target";
    case R::arms_withdrawn:
      return "arms_withdrawn";
  }
  return "unknown";
}

}  // namespace hesk
