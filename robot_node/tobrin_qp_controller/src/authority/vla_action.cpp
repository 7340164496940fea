/*
 * Holds one grant that lets a producer command one or both arms, and checks inputs and joint
 * commands against it. observe decides whether an offered grant replaces the held one, input
 * matches an inverse kinematics request to the grant or, for a stream grant, records it as a
 * binding, and authorize turns a joint command into the set of arms it may move. A nonzero mask
 * means that the grant is active, and floor_ns is a fence that moves only forward: grants stamped
 * at or before it are refused. Revocation clears the mask but keeps the producer, generation and
 * range, so that old grants stay recognisable. The functions that check grants, inputs and
 * commands leave the reason for a refusal in refusal_.
 */
#include "tobrin_qp_controller/vla_action.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "hesk/clock_domain.hpp"
#include "json_read.hpp"
#include "tobrin_qp_controller/authority_windows.hpp"
#include "tobrin_qp_controller/bounded_json.hpp"
#include "tobrin_qp_controller/finite_checks.hpp"
#include "tobrin_qp_controller/json_equality.hpp"

namespace tobrin_qp_controller
{
namespace
{

using json = nlohmann::json;
using detail::equals_text;
using detail::equals_u64;
using detail::read_i64;
using detail::read_string;
using detail::read_u64;

// The widths are end minus begin with both ends included, so a normal range holds 1024 sequence
// numbers, such as 1 to 1024, and a stream range 1048576.
constexpr std::uint64_t kRangeWidth = 1023;
constexpr std::uint64_t kStreamRangeWidth = 1048575;
constexpr std::size_t kMaxSessionIdBytes = 128;
constexpr double kUnitTolerance = 1e-8;

// A missing key or a non-object counts as false, but a value of another type throws.
bool flag(const json & j, const char * key)
{
  return j.is_object() && j.value(key, false);
}

// A grant that does not state its semantics is in the base frame, and is therefore held to the
// workspace bound in observe_unguarded.
std::string target_semantics(const json & j)
{
  return j.value("target_semantics", std::string("base_absolute"));
}

// The tolerance applies to the squared norm, so the norm itself may be off by about 5e-9. A NaN or
// infinite component makes norm2 non-finite and fails.
bool unit_quaternion(double x, double y, double z, double w)
{
  const double norm2 = x * x + y * y + z * z + w * w;
  return std::isfinite(norm2) && std::abs(norm2 - 1.0) <= kUnitTolerance;
}

// A pose announced for an armed side: 7 finite numbers with a unit
// quaternion. A non-number element is a read error.
bool announced_pose(const json & pose)
{
  if (!pose.is_array() || pose.size() != 7) { return false; }
  double v[7];
  for (std::size_t k = 0; k < 7; ++k) {
    v[k] = detail::read_double(pose[k]);
    if (!std::isfinite(v[k])) { return false; }
  }
  return unit_quaternion(v[3], v[4], v[5], v[6]);
}

// An announced position within the arm's workspace ball; otherwise says how
// far it lies and what the bound is.
bool within_workspace(
  const json & pose, const TargetWorkspace & workspace, std::size_t arm, const char * side,
  std::string & why)
{
  const double radius = workspace.radius_m[arm];
  // A radius that is zero, negative or NaN sets no bound for this arm.
  if (!(radius > 0.0)) { return true; }
  double d[3];
  for (std::size_t k = 0; k < 3; ++k) {
    d[k] = detail::read_double(pose[k]) - workspace.center[arm][k];
  }
  const double distance = std::hypot(d[0], d[1], d[2]);  // no overflow for huge offsets
  if (distance <= radius) { return true; }
  char text[160];
  std::snprintf(
    text, sizeof text, "%s target %.6g m from the arm's base, beyond its reach of %.3f m", side,
    distance, radius);
  why = text;
  return false;
}

// The arms bits and the targets must agree: with arms = 1, "left" must hold a pose and "right"
// must be present and null. A missing side throws.
bool valid_targets(
  const json & targets, std::uint64_t arms, const TargetWorkspace * workspace,
  std::string & why)
{
  const struct
  {
    std::uint64_t bit;
    const char * side;
  } sides[] = {{1, "left"}, {2, "right"}};
  for (std::size_t arm = 0; arm < 2; ++arm) {
    const auto & s = sides[arm];
    const json & pose = targets.at(s.side);
    if ((arms & s.bit) != 0 ? !announced_pose(pose) : !pose.is_null()) { return false; }
    if (
      (arms & s.bit) != 0 && workspace != nullptr &&
      !within_workspace(pose, *workspace, arm, s.side, why)) {
      return false;
    }
  }
  return true;
}

// Changes as soon as the epoch, revision or source of either session changes, which is how
// observe_unguarded and revoke_replay_outcome notice a new selection.
std::string session_key_of(const SourceSession & joint_session, const SourceSession & ik_session)
{
  return joint_session.json().dump() + ik_session.json().dump();
}

// The request must name the current joint session, and that session must have source 0.
bool joint_selection_named(const json & request, const SourceSession & joint_session)
{
  const std::uint64_t revision = read_u64(request.at("joint_revision"));
  const std::string & epoch = read_string(request.at("joint_epoch"));
  return !joint_session.epoch.empty() && joint_session.matches(epoch, revision, 0);
}

// The caller gives the source that the session must have, because the request is not asked for it
// here.
bool ik_selection_named(const json & request, const SourceSession & ik_session, std::int32_t source)
{
  const std::uint64_t revision = read_u64(request.at("ik_revision"));
  const std::string & epoch = read_string(request.at("ik_epoch"));
  return !ik_session.epoch.empty() && ik_session.matches(epoch, revision, source);
}

}  // namespace

// ---------------------------------------------------------------------------
// Grant adoption and freshness

void VlaAction::revoke(std::int64_t now_ns)
{
  // The fence moves only if a grant was active. Revoking when nothing is active therefore does not
  // shut out a grant that was stamped earlier and is still on its way.
  if (mask != 0) { floor_ns = std::max(floor_ns, now_ns); }
  mask = 0;
  bindings.clear();
}

// Unlike revoke, raises the fence even when no grant is active.
void VlaAction::invalidate(std::int64_t now_ns)
{
  mask = 0;
  floor_ns = std::max(floor_ns, now_ns);
  bindings.clear();
}

// Also takes now_ns as the latest time seen, because live calls this instead of setting
// last_now_ns itself.
void VlaAction::expire(std::int64_t now_ns)
{
  floor_ns = std::max(floor_ns, now_ns);
  mask = 0;
  bindings.clear();
  last_now_ns = now_ns;
}

// Not a plain query: it ends a grant that has become too old and moves last_now_ns on. A grant
// must be fresh on both the ROS clock and the steady clock, so halting or adjusting ROS time
// cannot stretch its life.
bool VlaAction::live(std::int64_t now_ns)
{
  if (last_now_ns > now_ns) {
    // ROS time stepped back: fence at the latest time seen, not at now.
    mask = 0;
    // If the last time was 100 and now is 90, the fence becomes 100. Grants stamped 91 to 100 are
    // then refused although they lie ahead of the new time.
    floor_ns = std::max(floor_ns, last_now_ns);
    bindings.clear();
    last_now_ns = now_ns;
    return false;
  }
  if (mask == 0) {
    last_now_ns = now_ns;
    return false;
  }
  if (sample_ns <= 0 || !detail::within(now_ns, sample_ns, kFreshnessWindowNs)) {
    expire(now_ns);
    return false;
  }
  if (detail::difference(steady_clock(), steady_sample_ns) <= kFreshnessWindowNs) {
    last_now_ns = now_ns;
    return true;
  }
  expire(now_ns);
  return false;
}

// For a stream grant the poses arrive with the inputs, not with the grant.
bool VlaAction::stream() const
{
  return source == 2 && grant.is_object() && grant.value("vla_stream", false);
}

bool VlaAction::valid_range(const json & action, std::uint64_t begin, std::uint64_t end)
{
  const std::uint64_t width = action.value("vla_stream", false) ? kStreamRangeWidth : kRangeWidth;
  // end >= begin is tested before the subtraction, which would otherwise wrap around in unsigned
  // arithmetic.
  return begin != 0 && end >= begin && end - begin == width;
}

// The 0 reads as false in input and as "no arms" in authorize.
std::uint32_t VlaAction::refuse(Refusal refusal)
{
  refusal_ = refusal;
  return 0;
}

// An offer that cannot be read ends the held grant, since anything thrown leads to revoke. A plain
// refusal leaves the held grant active, except where observe_unguarded revokes it itself.
void VlaAction::observe(
  const json & action, const SourceSession & joint_session, const SourceSession & ik_session,
  bool ready, std::int64_t now_ns, std::int32_t offered_source)
{
  // Has to come before the offer is judged, so that its stamp is compared with the raised fence.
  if (last_now_ns > now_ns) { invalidate(last_now_ns); }
  refusal_detail_.clear();
  try {
    refusal_ = observe_unguarded(action, joint_session, ik_session, ready, now_ns, offered_source);
  } catch (...) {
    revoke(now_ns);
    refusal_ = Refusal::unreadable;
  }
}

// Runs from identity and selection through generation, sequence, range and freshness to the
// targets, and returns the first reason that applies. The grant members are replaced only after
// the last check; before that, only revoke and live change state.
VlaAction::Refusal VlaAction::observe_unguarded(
  const json & action, const SourceSession & joint_session, const SourceSession & ik_session,
  bool ready, std::int64_t now, std::int32_t offered_source)
{
  detail::require_keepable(action);
  // These fields are read before any decision, so a malformed one throws even if the offer would
  // have been refused anyway.
  const std::string & action_producer = read_string(action.at("producer"));
  const std::uint64_t action_generation = read_u64(action.at("generation"));
  const std::uint64_t begin = read_u64(action.at("input_begin"));
  const std::uint64_t end = read_u64(action.at("input_end"));
  const std::int64_t stamp = read_i64(action.at("stamp_ns"));
  const std::int64_t steady_stamp = read_i64(action.at("steady_stamp_ns"));
  const std::int64_t steady_now = steady_clock();

  if (action_producer.empty()) { return Refusal::invalid_identity; }
  // Refuses the offer without touching the held grant; authorize revokes the grant if it finds the
  // controller not ready.
  if (!ready) { return Refusal::not_ready; }
  if (joint_session.source != 0 || ik_session.source != offered_source) {
    return Refusal::other_selection;
  }
  if (
    !joint_selection_named(action, joint_session) ||
    !ik_selection_named(action, ik_session, offered_source)) {
    return Refusal::other_selection;
  }

  const std::string key = session_key_of(joint_session, ik_session);
  // The claim of a producer lasts as long as the session key. After a new epoch or revision
  // another producer may start.
  if (key == session_key && !producer.empty() && producer != action_producer) {
    return Refusal::
      other_producer;  // a second producer cannot take over sessions that already have one
  }
  // A replay stream may send further grants under one generation, provided the held grant is still
  // live, session, arms and semantics are unchanged, and the sequence grows. The order of the
  // terms matters: flag(grant, ...) proves that the grant is an object before its fields are read.
  const bool continuation = key == session_key && offered_source == 3 &&
                            action_producer == producer && action_generation == generation &&
                            flag(action, "replay_stream") && flag(grant, "replay_stream") &&
                            detail::is_true(action.at("active")) && live(now) &&
                            json_equal(action.at("session_id"), grant.at("session_id")) &&
                            json_equal(action.at("arms"), grant.at("arms")) &&
                            target_semantics(action) == target_semantics(grant) &&
                            read_i64(grant.at("sequence")) < read_i64(action.at("sequence"));

  // Each generation of a producer is good for one grant, apart from a continuation. With
  // generation 5 held, 4 is refused as old, 5 is a repeat or ends the grant, and 6 goes on to the
  // checks below.
  if (action_producer == producer && generation >= action_generation && !continuation) {
    if (generation > action_generation) { return Refusal::old_generation; }
    const json & active = action.at("active");
    if (!active.is_boolean()) {
      throw json::type_error::create(302, "type must be boolean", &active);
    }
    if (!active.get<bool>()) {
      revoke(now);  // the producer ended this generation
      return Refusal::generation_ended;
    }
    if (!json_equal(action, grant)) {
      revoke(now);  // changed under a used generation
      return Refusal::generation_ended;
    }
    // An identical copy changes nothing: it neither renews the stamps nor reactivates a grant that
    // has been revoked.
    return Refusal::repeat;
  }

  const std::string & session_id = read_string(action.at("session_id"));
  const std::int64_t sequence = read_i64(action.at("sequence"));
  const std::uint64_t arms = read_u64(action.at("arms"));
  // arms is a bit set: 1 is left, 2 is right, 3 is both.
  if (
    action_generation == 0 || session_id.empty() || session_id.size() > kMaxSessionIdBytes ||
    arms < 1 || arms > 3 || sequence < 0) {
    return Refusal::invalid_identity;
  }
  // The expiry must be exactly the stamp plus kGrantWindowNs, so a producer cannot claim a longer
  // life. A sum without a value is refused below.
  const std::optional<std::int64_t> expires = detail::checked_add(stamp, kGrantWindowNs);
  const json & profile_id = action.at("profile_id");
  const json & model_digest = action.at("model_digest");
  if (
    !detail::equals_i64(action.at("version"), 1) || !detail::is_true(action.at("active")) ||
    !expires || !detail::equals_i64(action.at("expires_ns"), *expires) || !profile_id.is_string() ||
    profile_id.get_ref<const std::string &>().empty() || !model_digest.is_string() ||
    model_digest.get_ref<const std::string &>().empty()) {
    return Refusal::invalid_grant;
  }
  // Within one session the sequence must grow even across generations. Revoked grants count too,
  // because revoke leaves grant in place.
  if (
    action_producer == producer && !grant.empty() && grant.is_object() &&
    grant.contains("session_id") && json_equal(grant.at("session_id"), action.at("session_id")) &&
    !(read_i64(grant.at("sequence")) < sequence)) {
    return Refusal::old_sequence;
  }
  if (!valid_range(action, begin, end)) { return Refusal::invalid_range; }
  // If 1 to 1024 is held, the next range must begin at 1025 or later. This applies to
  // continuations as well, so a sequence number belongs to at most one grant of a producer.
  if (action_producer == producer && !(input_end < begin)) {
    return Refusal::range_not_forward;  // one producer's ranges only move forward
  }
  // A stamp equal to floor_ns is refused, so a grant issued at the very moment of a revocation
  // does not get through.
  if (stamp <= 0 || !detail::within(now, stamp, kFreshnessWindowNs) || !(floor_ns < stamp)) {
    return Refusal::stale_stamp;
  }
  const std::string & domain = hesk::comparable_clock_domain();
  const std::optional<std::int64_t> steady_expires =
    detail::checked_add(steady_stamp, kGrantWindowNs);
  // Steady stamps mean something only when both sides read the same clock. Without a comparable
  // domain of its own, the controller accepts no grant.
  if (domain.empty() || !equals_text(action.at("clock_domain"), domain)) {
    return Refusal::other_clock_domain;
  }
  // The same exact expiry rule as for the ROS stamp, here on the steady clock.
  if (
    steady_stamp <= 0 || !detail::within(steady_now, steady_stamp, kFreshnessWindowNs) ||
    !steady_expires || !detail::equals_i64(action.at("steady_expires_ns"), *steady_expires)) {
    return Refusal::stale_steady_stamp;
  }
  // Source 2 may send absolute or delta grants in the base frame; source 3 sends absolute ones
  // only, but may use task-frame targets.
  if (offered_source != 2 && offered_source != 3) { return Refusal::wrong_source; }
  const std::string & mode = read_string(action.at("action_mode"));
  if (!(mode == "absolute" || (mode == "delta" && offered_source == 2))) {
    return Refusal::wrong_mode;
  }
  const std::string semantics = target_semantics(action);
  if (!(semantics == "base_absolute" || (semantics == "zun1172_task" && offered_source == 3))) {
    return Refusal::wrong_semantics;
  }
  const json & targets = action.at("targets");
  const bool vla_stream = action.value("vla_stream", false);
  // Task-frame targets ("zun1172_task") are not in the base frame: only
  // base-frame targets are held to the arms' workspace.
  const TargetWorkspace * bound = semantics == "base_absolute" ? &workspace : nullptr;
  // For a stream grant targets need only be an object, since input checks each pose as it arrives.
  if (
    !targets.is_object() || (!vla_stream && !valid_targets(targets, arms, bound, refusal_detail_))) {
    return Refusal::invalid_targets;
  }
  // A stream has no announced poses and continues no earlier grant, so its anchor must be null.
  if (vla_stream && (offered_source == 3 || mode != "absolute" || !action.at("anchor").is_null())) {
    return Refusal::invalid_stream;
  }
  if (mode == "delta") {
    // A delta grant only continues a live grant of the same producer and
    // session, under an anchor issued for the held generation.
    if (
      action_producer != producer || grant.empty() || !grant.is_object() ||
      !grant.contains("session_id") ||
      !json_equal(grant.at("session_id"), action.at("session_id")) || !live(now) ||
      detail::difference(steady_now, steady_sample_ns) > kDeltaFreshnessWindowNs) {
      return Refusal::delta_not_anchored;
    }
    // The anchor's session_id is itself JSON text. It must name the generation still held in this
    // object, not the newer one that the action carries.
    const json anchor = parse_network_json(read_string(action.at("anchor").at("session_id")));
    if (
      !equals_u64(anchor.at("vla_generation"), generation) ||
      !equals_text(anchor.at("vla_producer"), producer)) {
      return Refusal::delta_not_anchored;
    }
  }

  // Adopt. Copies are made before any member changes, so a failed copy leaves
  // the holder as it was (and the caller revokes).
  json adopted = action;
  // The previous grant of a replay stream stays usable as a binding, so that inputs and commands
  // from its range still match. Any other new grant discards the old bindings, and beyond
  // kMaxVlaBindings the oldest goes first.
  if (continuation) {
    json previous = grant;
    bindings.push_back(std::move(previous));
    while (bindings.size() > kMaxVlaBindings) { bindings.pop_front(); }
  } else {
    bindings.clear();
  }
  source = offered_source;
  session_key = key;
  producer = action_producer;
  mask = 0;
  generation = action_generation;
  // From here on, later offers are compared with this full copy, and input and authorize read the
  // epochs and revisions from it.
  grant = std::move(adopted);
  sample_ns = stamp;
  input_begin = begin;
  input_end = end;
  // Activate: the producer's steady stamp is trusted because the clock domains
  // are equal.
  mask = static_cast<std::uint32_t>(arms);
  steady_sample_ns = steady_stamp;
  last_now_ns = now;
  return Refusal::none;
}

// ---------------------------------------------------------------------------
// Inputs, bindings and joint-command authorization

bool VlaAction::covers(
  const json & j, std::int64_t stamp, std::uint64_t sequence, std::int64_t now,
  std::int64_t steady_now) const
{
  // Works on grants and on recorded inputs alike, as both use the same keys. The stamp must be
  // equal, not merely close, both clocks must be fresh, and the sequence may lie on either end of
  // the range.
  const std::int64_t steady_stamp = read_i64(j.at("steady_stamp_ns"));
  return detail::equals_i64(j.at("stamp_ns"), stamp) && stamp > 0 &&
         detail::within(now, stamp, kFreshnessWindowNs) &&
         detail::within(steady_now, steady_stamp, kFreshnessWindowNs) &&
         read_u64(j.at("input_begin")) <= sequence && sequence <= read_u64(j.at("input_end"));
}

// Finds the grant or binding that an input or command belongs to, or null. The pointer leads into
// grant or bindings and must not be kept once either changes. A stream grant itself is skipped,
// because its poses are found only in the recorded inputs.
const json * VlaAction::binding(std::int64_t stamp, std::uint64_t sequence, std::int64_t now) const
{
  const std::int64_t steady_now = steady_clock();
  const bool policy_stream = source == 2 && grant.is_object() && grant.value("vla_stream", false);
  if (!policy_stream && !grant.empty() && covers(grant, stamp, sequence, now, steady_now)) {
    return &grant;
  }
  // Without an active mask the older bindings no longer count. A non-stream grant of source 2 has
  // no older bindings to search.
  if (!(source == 3 || policy_stream) || mask == 0) { return nullptr; }
  // Newest first, so the latest binding wins if several cover the same stamp and sequence.
  for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
    if (covers(*it, stamp, sequence, now, steady_now)) { return &*it; }
  }
  return nullptr;
}

// Takes one of two paths. For a stream grant the input brings its own poses and is recorded as a
// binding; otherwise it must repeat the poses that the grant or an older binding announced.
// Commands derived from a stream input can be authorized only after it has been recorded here.
bool VlaAction::input(const tobrin_msgs::msg::IKInputEnvelope & envelope, std::int64_t now)
{
  refusal_ = Refusal::none;
  if (!live(now)) { return refuse(Refusal::not_live); }
  const auto & request = envelope.request;
  const std::int64_t stamp = detail::stamp_ns(request.header.stamp);
  const struct
  {
    std::uint32_t bit;
    const char * side;
    bool available;
    const geometry_msgs::msg::Pose * pose;
  } sides[] = {
    {1u, "left", request.available[0], &request.left_hand_pose},
    {2u, "right", request.available[1], &request.right_hand_pose}};

  if (stream()) {
    // All of this is required before the poses are used: a stream input must come verified from
    // source 2, in absolute form relative to base_link.
    if (
      !envelope.provenance_verified || envelope.target_semantics != 1 || envelope.source != 2 ||
      request.header.frame_id != "base_link") {
      return refuse(Refusal::unverified_input);
    }
    if (
      !equals_text(grant.at("ik_epoch"), envelope.owner_epoch) ||
      !equals_u64(grant.at("ik_revision"), envelope.selection_revision)) {
      return refuse(Refusal::other_selection);
    }
    // The input must lie in the stream's own range, both ends included.
    if (envelope.sequence < input_begin || envelope.sequence > input_end) {
      return refuse(Refusal::outside_range);
    }
    if (!finite_request(request)) { return refuse(Refusal::non_finite); }
    // Stamps from the future are turned away first, so the age computed below is not negative.
    if (stamp == 0 || now < stamp) { return refuse(Refusal::stale_stamp); }
    // Inputs move forward in time: none before the grant, none before the
    // newest recorded input.
    if (
      detail::difference(now, stamp) > kFreshnessWindowNs || !(floor_ns < stamp) ||
      stamp < read_i64(grant.at("stamp_ns")) ||
      (!bindings.empty() && stamp < read_i64(bindings.back().at("stamp_ns")))) {
      return refuse(Refusal::stale_stamp);
    }
    std::uint32_t arms = 0;
    json poses[2];
    for (std::size_t s = 0; s < 2; ++s) {
      // An unavailable side is neither checked nor recorded, and its bit stays clear in arms.
      if (!sides[s].available) { continue; }
      const auto & q = sides[s].pose->orientation;
      if (!unit_quaternion(q.x, q.y, q.z, q.w)) { return refuse(Refusal::invalid_pose); }
      poses[s] = pose_values(*sides[s].pose);
      arms |= sides[s].bit;
    }
    // A recorded input covers a single sequence number, so input_end here is the newest sequence
    // taken. If that is 7, sequence 6 is refused, and 7 passes only with the same stamp, arms and
    // poses.
    if (!bindings.empty() && read_u64(bindings.back().at("input_end")) >= envelope.sequence) {
      // Only an exact repeat of the newest binding is taken again.
      const json & newest = bindings.back();
      if (
        !equals_u64(newest.at("input_begin"), envelope.sequence) ||
        !detail::equals_i64(newest.at("stamp_ns"), stamp) || !equals_u64(newest.at("arms"), arms)) {
        return refuse(Refusal::old_sequence);
      }
      for (std::size_t s = 0; s < 2; ++s) {
        if (
          (arms & sides[s].bit) != 0 &&
          !json_equal(newest.at("targets").at(sides[s].side), poses[s])) {
          return refuse(Refusal::old_sequence);
        }
      }
      // The repeat is accepted without a second record, so it does not push older bindings out.
      return true;
    }
    // The binding lives 500 ms from the input's stamp, carried over to the
    // steady clock. The grant is not renewed by its inputs: it ends at its own
    // expiry, as at every other receiver, unless the producer sends a new one.
    const detail::int128 steady =
      static_cast<detail::int128>(steady_clock()) - detail::difference(now, stamp);
    // Computed in 128 bits and bounded with a margin of kGrantWindowNs, so that neither the
    // narrowing nor the expiry sum below can overflow.
    if (
      steady < INT64_MIN + static_cast<detail::int128>(kGrantWindowNs) ||
      steady > INT64_MAX - static_cast<detail::int128>(kGrantWindowNs)) {
      return refuse(Refusal::clock_overflow);
    }
    // An input that is 100 ms old when the steady clock reads 10 s gets the steady stamp 9.9 s.
    // Time spent on the way thus counts against its life.
    const auto input_steady = static_cast<std::int64_t>(steady);
    const std::int64_t steady_expires = input_steady + kGrantWindowNs;
    // Starting from a copy keeps the epochs, revisions and semantics of the grant, so covers and
    // authorize can read the record just like a grant.
    json record = grant;
    record["input_end"] = envelope.sequence;
    record["input_begin"] = envelope.sequence;
    record["stamp_ns"] = stamp;
    record["expires_ns"] = stamp + kGrantWindowNs;
    // These are the arms the input carries, which may differ from those of the grant. authorize
    // still intersects them with mask, which comes from the grant.
    record["arms"] = arms;
    // A side without a pose stays null, the same form that announced grants use.
    record["targets"] = json{{"left", nullptr}, {"right", nullptr}};
    for (std::size_t s = 0; s < 2; ++s) {
      if ((arms & sides[s].bit) != 0) { record["targets"][sides[s].side] = poses[s]; }
    }
    record["steady_stamp_ns"] = input_steady;
    record["steady_expires_ns"] = steady_expires;
    bindings.push_back(std::move(record));
    while (bindings.size() > kMaxVlaBindings) { bindings.pop_front(); }
    return true;
  }

  // Without a stream the input must belong to a grant announced earlier, with exactly the same
  // stamp.
  const json * b = binding(stamp, envelope.sequence, now);
  if (b == nullptr) { return refuse(Refusal::no_binding); }
  // Taken from the binding found, not from mask, because the input is compared with what that
  // grant announced.
  const std::uint64_t arms = read_u64(b->at("arms"));
  for (const auto & s : sides) {
    // The poses must be equal, without a tolerance: an input that deviates from its announcement
    // is refused.
    if ((arms & s.bit) != 0 && !json_equal(pose_values(*s.pose), b->at("targets").at(s.side))) {
      return refuse(Refusal::target_mismatch);
    }
  }
  if (!envelope.provenance_verified || envelope.source != source) {
    return refuse(Refusal::unverified_input);
  }
  if (
    !equals_text(b->at("ik_epoch"), envelope.owner_epoch) ||
    !equals_u64(b->at("ik_revision"), envelope.selection_revision)) {
    return refuse(Refusal::other_selection);
  }
  const std::string & frame = request.header.frame_id;
  // Task-frame targets need source 3, envelope semantics 0 and an empty or "world" frame.
  // Base-frame targets need envelope semantics 1 and "base_link".
  if (target_semantics(*b) == "zun1172_task") {
    if (source != 3 || envelope.target_semantics != 0 || !(frame.empty() || frame == "world")) {
      return refuse(Refusal::unverified_input);
    }
  } else if (envelope.target_semantics != 1 || frame != "base_link") {
    return refuse(Refusal::unverified_input);
  }
  // Both directions count: an extra side is refused just like a missing one. With arms = 1 only {
  // true, false } passes.
  if (request.available[0] != ((arms & 1) != 0) || request.available[1] != ((arms & 2) != 0)) {
    return refuse(Refusal::arms_mismatch);
  }
  return true;
}

// Returns the bits of the arms this command may move. 0 means none, and refusal_ can still be none
// then, if the sets of arms simply do not overlap.
std::uint32_t VlaAction::authorize(
  const tobrin_msgs::msg::JointCommandEnvelope & envelope, std::int64_t now, std::uint32_t allowed,
  bool ready)
{
  refusal_ = Refusal::none;
  // A controller that is not ready loses the grant here, so the producer must send a new one even
  // if readiness returns at once.
  if (!ready || !live(now)) {
    revoke(now);
    return refuse(ready ? Refusal::not_live : Refusal::not_ready);
  }
  // Losing one arm raises the fence and drops the recorded bindings even if the other arm stays
  // allowed. In a stream, commands then find no binding until a newer input has been recorded.
  if ((mask & ~allowed) != 0) {
    floor_ns = std::max(floor_ns, now);
    bindings.clear();
  }
  // The mask only shrinks here: 3 with allowed = 1 becomes 1 and stays 1 when allowed widens
  // again. An arm comes back only with a newly adopted grant.
  mask &= allowed;
  const std::int64_t stamp = detail::stamp_ns(envelope.header.stamp);
  const json * b = binding(stamp, envelope.input_sequence, now);
  if (b == nullptr) { return refuse(Refusal::no_binding); }
  if (envelope.source != 1) { return refuse(Refusal::wrong_source); }
  if (!envelope.upstream_verified) { return refuse(Refusal::unverified_input); }
  // The command must name both selections, that of the joint owner and that of the upstream
  // inverse kinematics owner, so a command computed before a switch of either is refused.
  if (
    !equals_text(b->at("joint_epoch"), envelope.owner_epoch) ||
    !equals_u64(b->at("joint_revision"), envelope.selection_revision) ||
    !equals_text(b->at("ik_epoch"), envelope.upstream_ik_epoch) ||
    !equals_u64(b->at("ik_revision"), envelope.upstream_ik_revision)) {
    return refuse(Refusal::other_selection);
  }
  if (envelope.arm_rearm_ns[0] != 0 || envelope.arm_rearm_ns[1] != 0) {
    return refuse(Refusal::rearm_mark_set);
  }
  // An arm needs all three: the command, the binding and the mask. For example, 3 & 3 & 1 leaves
  // the left arm only.
  return static_cast<std::uint32_t>(envelope.authorized_arms & read_u64(b->at("arms")) & mask);
}

// ---------------------------------------------------------------------------
// Revocation

bool VlaAction::revoke_current(const json & request, std::int64_t now)
{
  // Revokes only if the request names the held grant exactly: producer, generation, range and both
  // selections. It also returns true for a grant that has already ended, since the grant is kept
  // after revocation.
  if (grant.empty()) { return false; }
  if (
    !equals_text(request.at("producer"), producer) ||
    !equals_u64(request.at("generation"), generation) ||
    !equals_u64(request.at("input_begin"), input_begin) ||
    !equals_u64(request.at("input_end"), input_end)) {
    return false;
  }
  for (const char * key : {"joint_epoch", "joint_revision", "ik_epoch", "ik_revision"}) {
    if (!json_equal(request.at(key), grant.at(key))) { return false; }
  }
  revoke(now);
  return true;
}

// First tries to end exactly the held grant, then to set a fence at a newer generation. A request
// that is readable but does not apply gives superseded; anything thrown gives malformed.
RevocationOutcome VlaAction::revoke_vla_through_outcome(
  const json & request, const SourceSession & joint_session, const SourceSession & ik_session,
  std::int64_t now)
{
  try {
    const auto selections_named = [&] {
      const std::uint64_t joint_revision = read_u64(request.at("joint_revision"));
      const std::string & joint_epoch = read_string(request.at("joint_epoch"));
      if (
        joint_session.epoch.empty() || joint_session.epoch != joint_epoch ||
        joint_session.revision != joint_revision || joint_session.source != 0) {
        return false;
      }
      return ik_selection_named(request, ik_session, 2);
    };
    if (!selections_named()) { return RevocationOutcome::superseded; }
    if (revoke_current(request, now)) {
      // revoke moves the fence only for an active grant; this raises it also when the grant had
      // already ended.
      invalidate(now);
      return RevocationOutcome::revoked;
    }
    // Fence form: withdraw everything up to a newer generation.
    const std::uint64_t fence_generation = read_u64(request.at("generation"));
    const std::uint64_t begin = read_u64(request.at("input_begin"));
    const std::uint64_t end = read_u64(request.at("input_end"));
    // The fence must lie wholly ahead of the held grant, in generation as well as range. With
    // generation 4 and inputs 1 to 1024 held, a fence may name generation 6 and 5121 to 6144; the
    // producer's next grant then needs generation 7 and a begin above 6144.
    if (
      grant.empty() || producer.empty() || !equals_text(request.at("producer"), producer) ||
      !detail::equals_i64(request.at("version"), 1) || !detail::is_false(request.at("active")) ||
      generation == 0 || !(fence_generation > generation) || begin == 0 ||
      !valid_range(request, begin, end) || !(input_end < begin)) {
      return RevocationOutcome::superseded;
    }
    const json & session_id = request.at("session_id");
    if (
      !session_id.is_string() || session_id.get_ref<const std::string &>().empty() ||
      read_i64(request.at("sequence")) < 0 || !selections_named()) {
      return RevocationOutcome::superseded;
    }
    // Apart from generation, range and sequence, the fence must describe the same setup as the
    // held grant. A missing key throws and gives malformed.
    for (const char * key :
         {"joint_epoch", "joint_revision", "ik_epoch", "ik_revision", "profile_id", "model_digest",
          "frames"}) {
      if (!json_equal(grant.at(key), request.at(key))) { return RevocationOutcome::superseded; }
    }
    detail::require_keepable(request);
    // The copy, which can throw, is made before any member changes, so a failure leaves the held
    // state intact.
    json fence = request;
    input_end = end;
    generation = fence_generation;
    input_begin = begin;
    // The inactive request takes the grant's place. An active grant of the same generation then
    // differs from it and is refused in observe_unguarded.
    grant = std::move(fence);
    invalidate(now);
    return RevocationOutcome::revoked;
  } catch (...) {
    return RevocationOutcome::malformed;
  }
}

// Unlike the other revocation, this needs no held grant: it can set a fence for a replay that has
// not been seen yet, and under a new session key it replaces whatever was held.
RevocationOutcome VlaAction::revoke_replay_outcome(
  const json & request, const SourceSession & joint_session, const SourceSession & ik_session,
  std::int64_t now)
{
  try {
    const std::string & request_producer = read_string(request.at("producer"));
    const std::uint64_t request_generation = read_u64(request.at("generation"));
    const std::string key = session_key_of(joint_session, ik_session);
    if (request_producer.empty() || request_generation == 0) {
      return RevocationOutcome::superseded;
    }
    if (
      !joint_selection_named(request, joint_session) ||
      !ik_selection_named(request, ik_session, 3)) {
      return RevocationOutcome::superseded;
    }
    // Within the same sessions another producer or an older generation cannot set the fence. An
    // equal generation can, which ends a running replay.
    if (
      key == session_key && ((!producer.empty() && producer != request_producer) ||
                             (producer == request_producer && generation > request_generation))) {
      return RevocationOutcome::superseded;
    }
    const std::uint64_t begin = read_u64(request.at("input_begin"));
    const std::uint64_t end = read_u64(request.at("input_end"));
    // A replay has the normal width only; begin > end is ruled out before the subtraction can
    // wrap.
    if (begin == 0 || begin > end || end - begin != kRangeWidth) {
      return RevocationOutcome::superseded;
    }
    std::uint64_t fence_end = end;
    std::int64_t sequence = read_i64(request.at("sequence"));
    if (key == session_key && request_producer == producer && grant.is_object()) {
      // Keep the larger range end and stream position, so that a late grant
      // of the same stream is refused.
      fence_end = std::max(end, input_end);
      // A held grant without a sequence counts as 0, so the request's own sequence stands unless
      // it is smaller.
      const std::int64_t held = grant.contains("sequence") ? read_i64(grant.at("sequence")) : 0;
      sequence = std::max(sequence, held);
    }
    detail::require_keepable(request);
    json fence = request;
    // Changes the copy, not the request, so later grants are measured against the larger sequence.
    fence["sequence"] = sequence;
    session_key = key;
    producer = request_producer;
    source = 3;
    generation = request_generation;
    grant = std::move(fence);
    mask = 0;
    input_begin = begin;
    // If the held range ended at 2048 and the request names 1 to 1024, input_end stays 2048 and
    // the next range must begin at 2049 or later.
    input_end = fence_end;
    bindings.clear();
    floor_ns = std::max(floor_ns, now);
    return RevocationOutcome::revoked;
  } catch (...) {
    return RevocationOutcome::malformed;
  }
}

// There is no default case, so compilers that warn about unhandled enumerators can point out a new
// one. A value outside the enumeration gives "unknown".
const char * to_string(VlaAction::Refusal refusal)
{
  using R = VlaAction::Refusal;
  switch (refusal) {
    case R::none:
      return "none";
    case R::unreadable:
      return "unreadable";
    case R::not_ready:
      return "not_ready";
    case R::other_selection:
      return "other_selection";
    case R::other_producer:
      return "other_producer";
    case R::old_generation:
      return "old_generation";
    case R::repeat:
      return "repeat";
    case R::generation_ended:
      return "generation_ended";
    case R::invalid_identity:
      return "invalid_identity";
    case R::invalid_grant:
      return "invalid_grant";
    case R::old_sequence:
      return "old_sequence";
    case R::invalid_range:
      return "invalid_range";
    case R::range_not_forward:
      return "range_not_forward";
    case R::stale_stamp:
      return "stale_stamp";
    case R::other_clock_domain:
      return "other_clock_domain";
    case R::stale_steady_stamp:
      return "stale_steady_stamp";
    case R::wrong_source:
      return "wrong_source";
    case R::wrong_mode:
      return "wrong_mode";
    case R::wrong_semantics:
      return "wrong_semantics";
    case R::invalid_targets:
      return "invalid_targets";
    case R::invalid_stream:
      return "invalid_stream";
    case R::delta_not_anchored:
      return "delta_not_anchored";
    case R::not_live:
      return "not_live";
    case R::unverified_input:
      return "unverified_input";
    case R::outside_range:
      return "outside_range";
    case R::non_finite:
      return "non_finite";
    case R::invalid_pose:
      return "invalid_pose";
    case R::clock_overflow:
      return "clock_overflow";
    case R::no_binding:
      return "no_binding";
    case R::target_mismatch:
      return "target_mismatch";
    case R::arms_mismatch:
      return "arms_mismatch";
    case R::rearm_mark_set:
      return "rearm_mark_set";
  }
  return "unknown";
}

// False covers both superseded and malformed; a caller that must tell them apart needs the outcome
// form.
bool VlaAction::revoke_vla_through(
  const json & request, const SourceSession & joint_session, const SourceSession & ik_session,
  std::int64_t now)
{
  return revoke_vla_through_outcome(request, joint_session, ik_session, now) ==
         RevocationOutcome::revoked;
}

// As above, a malformed request looks the same as a superseded one here.
bool VlaAction::revoke_replay(
  const json & request, const SourceSession & joint_session, const SourceSession & ik_session,
  std::int64_t now)
{
  return revoke_replay_outcome(request, joint_session, ik_session, now) ==
         RevocationOutcome::revoked;
}

}  // namespace tobrin_qp_controller
