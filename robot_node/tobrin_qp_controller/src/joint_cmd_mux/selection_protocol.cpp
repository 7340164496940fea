/*
 * Judges the JSON requests and messages about selections and builds the published selection text,
 * without keeping state of its own. Callers pass in the current selection, owner and IK sessions,
 * and apply the result themselves. Reads go through the checked readers, which throw on missing or
 * mistyped keys. decide_session_request turns such errors into a refusal, while the other readers
 * let them reach the caller, which must catch them.
 */
#include "selection_protocol.hpp"

#include <exception>
#include <limits>

#include "mux_texts.hpp"
#include "request_json.hpp"

namespace tobrin_qp_controller::joint_mux
{
namespace
{

// Checks the range before narrowing. A plain cast would turn 4294967298 into 2 and name a source
// the request never asked for; here it throws the library's out_of_range error.
std::int32_t read_source32(const json & request, const char * key)
{
  const std::int64_t value = read_integer(request, key);
  if (
    value < std::numeric_limits<std::int32_t>::min() ||
    value > std::numeric_limits<std::int32_t>::max()) {
    throw json::out_of_range::create(
      406, "number out of range: " + request.at(key).dump(), &request.at(key));
  }
  return static_cast<std::int32_t>(value);
}

// Takes a copy, so the refused decision still carries the fields read so far.
SessionDecision refuse(SessionDecision decision, const char * code)
{
  decision.refusal = code;
  return decision;
}

}  // namespace

// An empty refusal text means accepted. The source is only checked for being an integer here; its
// range and the robot's readiness are left to apply_switch, so an accepted decision can still
// fail.
SessionDecision decide_session_request(
  const std::string & command_json, const SourceSession & selection,
  const std::string & session_owner, const SourceSession & accepted_ik, std::int64_t system_now_ns)
{
  SessionDecision decision;
  try {
    const json request = parse_request_object(command_json);
    decision.op = read_text(request, "op");
    decision.owner = read_text(request, "owner");
    decision.source = read_integer(request, "source");
    // The length limit counts bytes, not characters, and an empty owner is refused because an
    // empty session_owner means that nobody holds the session.
    if (decision.owner.empty() || decision.owner.size() > kMaxOwnerBytes) {
      return refuse(decision, texts::kOwnerInvalid);
    }
    if (decision.op == "acquire") {
      // An acquire needs a free session and a deadline later than now, but not too far ahead. A
      // deadline equal to now has already expired.
      const std::int64_t deadline = read_integer(request, "deadline_ns");
      // deadline > now: the difference is exact in unsigned arithmetic.
      if (
        !session_owner.empty() || deadline <= system_now_ns ||
        static_cast<std::uint64_t>(deadline) - static_cast<std::uint64_t>(system_now_ns) >
          static_cast<std::uint64_t>(kMaxDeadlineAheadNs)) {
        return refuse(decision, texts::kExpiredOrOwned);
      }
      // Naming the selection is optional for an acquire. Once epoch is given, revision is required
      // too, and a missing one becomes a refusal through the catch below.
      if (request.contains("epoch")) {
        const std::string & epoch = read_text(request, "epoch");
        const std::uint64_t revision = read_unsigned(request, "revision");
        if (epoch != selection.epoch || revision != selection.revision) {
          return refuse(decision, texts::kSessionSuperseded);
        }
      }
    } else if (decision.op != "update" && decision.op != "release") {
      return refuse(decision, texts::kOperationInvalid);
    } else {
      // Update and release must come from the owner and name the current epoch and revision. With
      // no session held, the comparison with the empty owner fails, since an empty request owner
      // was refused above.
      const std::string & epoch = read_text(request, "epoch");
      const std::uint64_t revision = read_unsigned(request, "revision");
      if (
        decision.owner != session_owner || epoch != selection.epoch ||
        revision != selection.revision) {
        return refuse(decision, texts::kSessionSuperseded);
      }
    }
    // The hotkey flag is accepted only on an acquire of source 0 while the fence's accepted IK
    // source is 1; in other combinations the whole request is refused, not just the flag.
    decision.operator_hotkey = read_flag_or(request, "operator_hotkey", false);
    if (
      decision.operator_hotkey &&
      (decision.op != "acquire" || decision.source != 0 || accepted_ik.source != 1)) {
      return refuse(decision, texts::kHotkeyRequiresVrAcquire);
    }
    // Only an update may leave a running planner untouched; an acquire or release goes through the
    // full switch.
    decision.keep_planner = decision.op == "update";
    return decision;
  } catch (const std::exception & e) {
    decision.refusal = e.what();
    return decision;
  }
}

SourceSession read_selection_request(const std::string & command_json)
{
  const json request = parse_request_object(command_json);
  SourceSession named;
  named.epoch = read_text(request, "epoch");
  named.revision = read_unsigned(request, "revision");
  named.source = read_source32(request, "source");
  return named;
}

// An empty current epoch matches nothing, so a request with an empty epoch cannot name a selection
// that has none.
bool names_current_selection(const SourceSession & named, const SourceSession & selection)
{
  return !selection.epoch.empty() && named.epoch == selection.epoch &&
         named.revision == selection.revision && named.source == selection.source;
}

// True only when a session is held and the request carries a different owner. A missing key is no
// conflict, while a value that is not a string counts as another owner.
bool names_another_owner(const nlohmann::json & request, const std::string & session_owner)
{
  const auto owner = request.find("owner");
  return owner != request.end() && !session_owner.empty() &&
         (!owner->is_string() || owner->get_ref<const std::string &>() != session_owner);
}

std::string selection_json(
  const SourceSession & selection, const std::string & active_prefix, int body_joint_count,
  int head_joint_count, const SourceSession & accepted_ik, std::int64_t operator_grip_ns)
{
  json out = selection.json();
  out["prefix"] = active_prefix;
  out["body_joint_count"] = body_joint_count;
  out["head_joint_count"] = head_joint_count;
  out["upstream_ik_epoch"] = accepted_ik.epoch;
  out["upstream_ik_revision"] = accepted_ik.revision;
  // The key is left out when there is no grip time, so readers must treat it as optional.
  if (operator_grip_ns > 0) { out["operator_grip_ns"] = operator_grip_ns; }
  // The value is 3 only if both counts are 0; a body count of 0 with a head count of 2 already
  // gives 15.
  out["valid_groups"] = body_joint_count == 0 && head_joint_count == 0 ? 3 : 15;
  return compact_text(out);
}

// Epoch, revision and source are required and throw when absent, but a missing ready key counts as
// not ready.
IkSelection read_ik_selection(const std::string & text)
{
  const json message = parse_request_object(text);
  IkSelection out;
  out.session.epoch = read_text(message, "epoch");
  out.session.revision = read_unsigned(message, "revision");
  out.session.source = read_source32(message, "source");
  out.ready = read_flag_or(message, "ready", false);
  return out;
}

// The joint selection is compared before the IK keys are read. A request for an outdated joint
// selection therefore returns false even if its IK keys are missing; with a current one, those
// missing keys throw.
bool grant_revocation_names_selections(
  const json & request, const SourceSession & selection, int active_source,
  const SourceSession & observed_ik, const SourceSession & accepted_ik, int grant_source)
{
  const std::uint64_t joint_revision = read_unsigned(request, "joint_revision");
  const std::string & joint_epoch = read_text(request, "joint_epoch");
  if (
    selection.epoch.empty() || selection.epoch != joint_epoch ||
    selection.revision != joint_revision || active_source != 0) {
    return false;
  }
  const std::uint64_t ik_revision = read_unsigned(request, "ik_revision");
  const std::string & ik_epoch = read_text(request, "ik_epoch");
  // The observed and the accepted IK selection must both match the request and the grant's source,
  // so a revocation is refused while the two disagree.
  return observed_ik.matches(ik_epoch, ik_revision, grant_source) && !observed_ik.epoch.empty() &&
         !accepted_ik.epoch.empty() && accepted_ik.matches(ik_epoch, ik_revision, grant_source);
}

}  // namespace tobrin_qp_controller::joint_mux
