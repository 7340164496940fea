// Admission of a whole joint command envelope under the consumer's session.
#pragma once

#include <cstdint>

#include <tobrin_msgs/msg/joint_command_envelope.hpp>

#include "tobrin_qp_controller/source_session.hpp"

namespace tobrin_qp_controller
{

// True when the envelope belongs to `session` selecting `source`, carries
// source + 1 and exactly `groups`, has a sequence above `last_sequence`, a
// stamp in [min_stamp, now] at most kFreshnessWindowNs old, finite positions and,
// for arms-only batches (groups 3), zero body and head positions. On true
// `last_sequence` takes the envelope's sequence; on false nothing changes.
bool accept_joint_batch(
  const tobrin_msgs::msg::JointCommandEnvelope & envelope, std::int32_t source,
  const SourceSession & session, std::uint8_t groups, std::int64_t now, std::int64_t min_stamp,
  std::uint64_t & last_sequence);

}  // namespace tobrin_qp_controller
