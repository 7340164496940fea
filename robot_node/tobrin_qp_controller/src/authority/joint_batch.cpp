/*
 * Decides whether a joint command envelope fits the current session, and names the reason when it
 * does not. The tests run in a fixed order and the first failure gives the reason, so an envelope
 * with several defects reports one of them. The caller keeps last_sequence between calls, and it
 * moves forward only on acceptance.
 */
#include "tobrin_qp_controller/joint_batch.hpp"

#include <algorithm>

#include "json_read.hpp"
#include "tobrin_qp_controller/authority_windows.hpp"
#include "tobrin_qp_controller/finite_checks.hpp"

namespace tobrin_qp_controller
{
namespace
{

JointBatchRefusal joint_batch_refusal(
  const tobrin_msgs::msg::JointCommandEnvelope & envelope, std::int32_t source,
  const SourceSession & session, std::uint8_t groups, std::int64_t now, std::int64_t min_stamp,
  std::uint64_t last_sequence)
{
  const std::int64_t stamp = detail::stamp_ns(envelope.header.stamp);
  // Two empty epochs would compare equal, so a session without an epoch is refused before the
  // comparison.
  if (session.epoch.empty() || envelope.owner_epoch != session.epoch) {
    return JointBatchRefusal::other_session;
  }
  if (envelope.selection_revision != session.revision || source != session.source) {
    return JointBatchRefusal::other_session;
  }
  // source + 1 computed wide: a source index of INT32_MAX must not overflow.
  if (static_cast<std::int64_t>(envelope.source) != static_cast<std::int64_t>(source) + 1) {
    return JointBatchRefusal::other_source;
  }
  if (envelope.valid_groups != groups) { return JointBatchRefusal::other_groups; }
  // Strictly increasing: after 7 has been accepted, 7 and 6 are refused, while 9 is accepted even
  // if 8 was not seen.
  if (envelope.sequence <= last_sequence) { return JointBatchRefusal::old_sequence; }
  // stamp_ns gives 0 for a malformed header stamp, which the test for stamp <= 0 turns into a
  // refusal. within() also refuses a stamp later than now.
  if (stamp < min_stamp || stamp <= 0 || !detail::within(now, stamp, kFreshnessWindowNs)) {
    return JointBatchRefusal::stale_stamp;
  }
  if (
    !finite_values(envelope.left_positions) || !finite_values(envelope.right_positions) ||
    !finite_values(envelope.body_positions) || !finite_values(envelope.head_positions)) {
    return JointBatchRefusal::non_finite;
  }
  // With groups equal to 3 the body and head values must be exactly zero, without a tolerance;
  // -0.0 passes.
  if (groups == 3) {
    const auto zero = [](double v) { return v == 0.0; };
    if (
      !std::all_of(envelope.body_positions.begin(), envelope.body_positions.end(), zero) ||
      !std::all_of(envelope.head_positions.begin(), envelope.head_positions.end(), zero)) {
      return JointBatchRefusal::arms_only_moves;
    }
  }
  return JointBatchRefusal::none;
}

}  // namespace

// The switch has no default, so that a compiler can warn about an enumerator without a text.
const char * to_string(JointBatchRefusal refusal)
{
  switch (refusal) {
    case JointBatchRefusal::none:
      return "none";
    case JointBatchRefusal::other_session:
      return "other_session";
    case JointBatchRefusal::other_source:
      return "other_source";
    case JointBatchRefusal::other_groups:
      return "other_groups";
    case JointBatchRefusal::old_sequence:
      return "old_sequence";
    case JointBatchRefusal::stale_stamp:
      return "stale_stamp";
    case JointBatchRefusal::non_finite:
      return "non_finite";
    case JointBatchRefusal::arms_only_moves:
      return "arms_only_moves";
  }
  return "unknown";
}

bool accept_joint_batch(
  const tobrin_msgs::msg::JointCommandEnvelope & envelope, std::int32_t source,
  const SourceSession & session, std::uint8_t groups, std::int64_t now, std::int64_t min_stamp,
  std::uint64_t & last_sequence, JointBatchRefusal & refusal)
{
  refusal = joint_batch_refusal(envelope, source, session, groups, now, min_stamp, last_sequence);
  if (refusal != JointBatchRefusal::none) { return false; }
  // Stored after the checks, so that a refused envelope does not use up a sequence number.
  last_sequence = envelope.sequence;
  return true;
}

bool accept_joint_batch(
  const tobrin_msgs::msg::JointCommandEnvelope & envelope, std::int32_t source,
  const SourceSession & session, std::uint8_t groups, std::int64_t now, std::int64_t min_stamp,
  std::uint64_t & last_sequence)
{
  JointBatchRefusal refusal = JointBatchRefusal::none;
  return accept_joint_batch(
    envelope, source, session, groups, now, min_stamp, last_sequence, refusal);
}

}  // namespace tobrin_qp_controller
