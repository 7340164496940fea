/*
 * Admits or refuses IK inputs for the selected source, decides session requests, and builds and
 * checks the JSON exchanged around a selection switch. InputGate holds the only lasting state:
 * call switched after an accepted switch, so that sequences restart and older stamps are refused,
 * then pass inputs through admit_legacy or admit_envelope with the matching SelectionView. The
 * free functions keep nothing between calls; the operation id made by fence_request is what
 * fence_accepted looks for in the reply.
 */
#include "ik_mux_rules.hpp"

#include <cmath>
#include <exception>

#include "command_snapshot.hpp"
#include "ik_mux_texts.hpp"
#include "request_json.hpp"
#include "selection_protocol.hpp"
#include "tobrin_qp_controller/finite_checks.hpp"

namespace tobrin_qp_controller::ik_mux
{
namespace
{

using joint_mux::read_integer;
using joint_mux::read_text;
using joint_mux::read_unsigned;
using nlohmann::json;

std::int64_t stamp_or_zero(const builtin_interfaces::msg::Time & stamp)
{
  return joint_mux::stamp_ns(stamp);
}

// A stamp usable for the current selection: positive, not before the last
// switch, not ahead of now and at most 499,999,999 ns old.
bool fresh_since_switch(std::int64_t stamp, std::int64_t switch_ns, std::int64_t now)
{
  // Since now >= stamp is tested before the subtraction, the age is never negative. A stamp equal
  // to the switch time still passes.
  return stamp > 0 && stamp >= switch_ns && now >= stamp && now - stamp <= kInputFreshNs;
}

bool unit_quaternion(const geometry_msgs::msg::Quaternion & q)
{
  const double norm2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  // The tolerance applies to the squared length: (0, 0, 0, 1.001) gives 1.002001 and fails. A NaN
  // component fails too, as its comparison is false.
  return std::abs(norm2 - 1.0) <= 1e-8;
}

}  // namespace

// The watermark, last input time and legacy stamps are kept, so a switch does not readmit inputs
// those rule out. With the envelope sequence back at 0, the first envelope must carry at least 1.
void InputGate::switched(std::int64_t now_ns)
{
  switch_ns_ = now_ns;
  last_envelope_sequence_ = 0;
  legacy_sequence_ = 0;
  replay_envelope_.reset();
}

bool InputGate::admit_legacy(
  std::size_t source, const tobrin_msgs::msg::IKRequest & request, const SelectionView & selection,
  std::int64_t now_ns, tobrin_msgs::msg::IKInputEnvelope & out)
{
  if (!finite_request(request) || !selection.ready) { return false; }
  if (source == kReplaySource && !selection.session_owned) { return false; }
  if (source != selection.active_source) { return false; }
  const std::int64_t stamp = stamp_or_zero(request.header.stamp);
  if (stamp <= legacy_stamps_.last(now_ns) || !fresh_since_switch(stamp, switch_ns_, now_ns)) {
    return false;
  }
  legacy_stamps_.admitted(stamp);
  ++legacy_sequence_;
  out.request = request;
  out.target_semantics = 0;
  out.source = static_cast<std::int32_t>(source);
  out.owner_epoch = selection.epoch;
  out.selection_revision = selection.revision;
  out.sequence = legacy_sequence_;
  out.provenance_verified = false;
  return true;
}

bool valid_base_frame_request(
  const tobrin_msgs::msg::IKRequest & request, std::uint64_t expected_joint_count)
{
  const auto & joints = request.joint_state;
  const std::size_t n = joints.position.size();
  // Without the zero test, an empty position list would match the count of 0 that stands for no
  // selection. Positions must be complete, while names, velocities and efforts may each be left
  // out, but not in part.
  if (
    request.header.frame_id != "base_link" || expected_joint_count == 0 ||
    n != expected_joint_count) {
    return false;
  }
  if (
    (!joints.name.empty() && joints.name.size() != n) ||
    (!joints.velocity.empty() && joints.velocity.size() != n) ||
    (!joints.effort.empty() && joints.effort.size() != n) || !finite_values(joints.velocity) ||
    !finite_values(joints.effort)) {
    return false;
  }
  for (std::size_t k = 2; k < request.available.size(); ++k) {
    if (request.available[k]) { return false; }
  }
  if (request.available[0] && !unit_quaternion(request.left_hand_pose.orientation)) {
    return false;
  }
  return !request.available[1] || unit_quaternion(request.right_hand_pose.orientation);
}

bool InputGate::admit_envelope(
  std::size_t source, tobrin_msgs::msg::IKInputEnvelope & envelope, const SelectionView & selection,
  std::int64_t now_ns)
{
  envelope.provenance_verified = false;
  // Runs even for inputs refused below. If the last input came at 1000 and the clock now reads
  // 400, the watermark becomes 1000; a stamp must exceed it yet not lie ahead of now, so nothing
  // passes until the clock is beyond 1000 again.
  if (now_ns < last_input_ns_) {
    clock_watermark_ns_ = std::max(clock_watermark_ns_, last_input_ns_);
  }
  last_input_ns_ = now_ns;
  const bool base_frame = (source == 2 || source == 3) && envelope.target_semantics == 1;
  if (
    !selection.ready || source != selection.active_source ||
    envelope.source != static_cast<std::int32_t>(source) ||
    envelope.owner_epoch != selection.epoch || envelope.selection_revision != selection.revision ||
    !finite_request(envelope.request)) {
    return false;
  }
  if (envelope.sequence < last_envelope_sequence_) { return false; }
  // Gaps are accepted, so 9 may follow 5, but a repeated number passes only on the replay source
  // and only if the whole message equals the stored one. Such a repeat must still meet the stamp
  // checks below.
  if (
    envelope.sequence == last_envelope_sequence_ &&
    !(envelope.source == static_cast<std::int32_t>(kReplaySource) && replay_envelope_ &&
      *replay_envelope_ == envelope)) {
    return false;
  }
  if (envelope.target_semantics != 0 && !base_frame) { return false; }
  if (base_frame && !valid_base_frame_request(envelope.request, selection.expected_joint_count)) {
    return false;
  }
  const std::int64_t stamp = stamp_or_zero(envelope.request.header.stamp);
  if (!(stamp > clock_watermark_ns_) || !fresh_since_switch(stamp, switch_ns_, now_ns)) {
    return false;
  }
  last_envelope_sequence_ = envelope.sequence;
  // Copied before provenance_verified becomes true: a resend has its flag cleared on entry, so a
  // copy holding true would never equal it.
  if (source == kReplaySource) { replay_envelope_ = envelope; }
  envelope.provenance_verified = true;
  return true;
}

SessionDecision decide_session_request(
  const std::string & command_json, const std::string & epoch, std::uint64_t revision,
  const std::string & session_owner, std::size_t source_count, std::int64_t system_now_ns)
{
  SessionDecision d;
  try {
    const json request = joint_mux::parse_request_object(command_json);
    d.op = read_text(request, "op");
    d.owner = read_text(request, "owner");
    const std::int64_t source = read_integer(request, "source");
    // The sign is tested before the cast, which would turn a negative source into a huge index.
    // Refusing an empty owner here also means that update and release cannot match when
    // session_owner is empty.
    if (
      d.owner.empty() || d.owner.size() > joint_mux::kMaxOwnerBytes || source < 0 ||
      static_cast<std::uint64_t>(source) >= source_count) {
      d.refusal = texts::kSessionInvalid;
      return d;
    }
    d.source = static_cast<std::size_t>(source);
    if (d.op == "acquire") {
      // deadline > now: the difference is exact in unsigned arithmetic.
      const std::int64_t deadline = read_integer(request, "deadline_ns");
      if (
        deadline <= system_now_ns ||
        static_cast<std::uint64_t>(deadline) - static_cast<std::uint64_t>(system_now_ns) >
          static_cast<std::uint64_t>(joint_mux::kMaxDeadlineAheadNs) ||
        !session_owner.empty()) {
        d.refusal = texts::kSessionExpiredOrOwned;
        return d;
      }
    } else if (d.op != "update" && d.op != "release") {
      d.refusal = texts::kSessionUnknownOp;
      return d;
    } else if (d.owner != session_owner) {
      d.refusal = texts::kSessionSuperseded;
      return d;
    }
    // Naming an epoch is optional. When it is given, the revision must match as well; without it,
    // revision is not looked at.
    if (request.contains("epoch")) {
      const std::string & named = read_text(request, "epoch");
      if (named != epoch || read_unsigned(request, "revision") != revision) {
        d.refusal = texts::kSessionSuperseded;
      }
    }
    return d;
  } catch (const std::exception & e) {
    // Fields read before the error stay filled in d, so a caller has to look at refusal before
    // using them.
    d.refusal = e.what();
    return d;
  }
}

std::string selection_json(
  const std::string & epoch, bool ready, std::uint64_t revision, std::size_t source)
{
  return joint_mux::compact_text(
    json{{"epoch", epoch}, {"ready", ready}, {"revision", revision}, {"source", source}});
}

JointSelection read_joint_selection(const std::string & text)
{
  const json message = joint_mux::parse_request_object(text);
  JointSelection out;
  // For example, 12 body and 2 head joints give 12 + 2 + 14 = 28.
  out.expected_joint_count =
    read_unsigned(message, "body_joint_count") + read_unsigned(message, "head_joint_count") + 14;
  out.epoch = read_text(message, "epoch");
  if (message.contains("upstream_ik_epoch")) {
    out.upstream_ik_epoch = read_text(message, "upstream_ik_epoch");
  }
  if (message.contains("upstream_ik_revision")) {
    out.upstream_ik_revision = read_unsigned(message, "upstream_ik_revision");
  }
  return out;
}

FenceRequest fence_request(
  const std::string & joint_epoch, const std::string & expected_ik_epoch,
  std::uint64_t expected_ik_revision, const std::string & epoch, std::uint64_t revision,
  std::size_t source, std::int64_t system_now_ns)
{
  FenceRequest out;
  // Epoch "a" at revision 7 gives "a:7", so the same selection yields the same id on each call.
  out.operation_id = epoch + ":" + std::to_string(revision);
  out.command_json = joint_mux::compact_text(json{
    {"deadline_ns", system_now_ns + kFenceDeadlineNs},
    {"expected_previous_ik_epoch", expected_ik_epoch},
    {"expected_previous_ik_revision", expected_ik_revision},
    {"joint_epoch", joint_epoch},
    {"new_ik_epoch", epoch},
    {"new_ik_revision", revision},
    {"operation_id", out.operation_id},
    {"source", source},
    {"version", 1}});
  return out;
}

bool fence_accepted(
  bool success, const std::string & result_json, const std::string & operation_id,
  const std::string & epoch, std::uint64_t revision)
{
  if (!success) { return false; }
  try {
    const json result = joint_mux::parse_request_object(result_json);
    // A missing key makes at throw, which the catch turns into false. The type test means that a
    // number such as 1 does not count as success.
    const json & ok = result.at("success");
    return ok.is_boolean() && ok.get<bool>() && read_text(result, "error_code") == "OK" &&
           read_text(result, "operation_id") == operation_id &&
           read_text(result, "accepted_ik_epoch") == epoch &&
           read_unsigned(result, "accepted_ik_revision") == revision;
  } catch (const std::exception &) {
    return false;
  }
}

}  // namespace tobrin_qp_controller::ik_mux
