// Admission of a whole joint command envelope under the consumer's session.
#pragma once

#include <cstdint>

#include <tobrin_msgs/msg/joint_command_envelope.hpp>

#include "tobrin_qp_controller/source_session.hpp"

namespace tobrin_qp_controller
{

// Why accept_joint_batch() refused an envelope, in the order of its checks.
enum class JointBatchRefusal : std::uint8_t
{
  none,
  other_session,    // no session, another epoch, revision or source
  other_source,     // the envelope's source is not the session's source + 1
  other_groups,     // valid_groups is not the groups asked for
  old_sequence,     // sequence not above the last accepted one
  stale_stamp,      // below min_stamp, unset, in the future or too old
  non_finite,       // a position is NaN or infinite
  arms_only_moves,  // an arms-only batch with a non-zero body or head position
};

// The enumerator's name, for logs and counters.
const char * to_string(JointBatchRefusal refusal);

// True when the envelope belongs to `session` selecting `source`, carries
// source + 1 and exactly `groups`, has a sequence above `last_sequence`, a
// stamp in [min_stamp, now] at most kFreshnessWindowNs old, finite positions and,
// for arms-only batches (groups 3), zero body and head positions. On true
// `last_sequence` takes the envelope's sequence; on false nothing changes.
bool accept_joint_batch(
  const tobrin_msgs::msg::JointCommandEnvelope & envelope, std::int32_t source,
  const SourceSession & session, std::uint8_t groups, std::int64_t now, std::int64_t min_stamp,
  std::uint64_t & last_sequence);

// The same check, giving the reason of a refusal (none on acceptance).
bool accept_joint_batch(
  const tobrin_msgs::msg::JointCommandEnvelope & envelope, std::int32_t source,
  const SourceSession & session, std::uint8_t groups, std::int64_t now, std::int64_t min_stamp,
  std::uint64_t & last_sequence, JointBatchRefusal & refusal);

}  // namespace tobrin_qp_controller
