#include "tobrin_qp_controller/joint_batch.hpp"

#include <algorithm>

#include "json_read.hpp"
#include "tobrin_qp_controller/authority_windows.hpp"
#include "tobrin_qp_controller/finite_checks.hpp"

namespace tobrin_qp_controller
{

bool accept_joint_batch(
  const tobrin_msgs::msg::JointCommandEnvelope & envelope, std::int32_t source,
  const SourceSession & session, std::uint8_t groups, std::int64_t now, std::int64_t min_stamp,
  std::uint64_t & last_sequence)
{
  const std::int64_t stamp = detail::stamp_ns(envelope.header.stamp);
  if (session.epoch.empty() || envelope.owner_epoch != session.epoch) {
    return false;
  }
  if (envelope.selection_revision != session.revision || source != session.source) {
    return false;
  }
  // source + 1 computed wide: a source index of INT32_MAX must not overflow.
  if (static_cast<std::int64_t>(envelope.source) != static_cast<std::int64_t>(source) + 1) {
    return false;
  }
  if (envelope.valid_groups != groups || envelope.sequence <= last_sequence) {
    return false;
  }
  if (stamp < min_stamp || stamp <= 0 || !detail::within(now, stamp, kFreshnessWindowNs)) {
    return false;
  }
  if (!finite_values(envelope.left_positions) || !finite_values(envelope.right_positions) ||
      !finite_values(envelope.body_positions) || !finite_values(envelope.head_positions)) {
    return false;
  }
  if (groups == 3) {
    const auto zero = [](double v) { return v == 0.0; };
    if (!std::all_of(envelope.body_positions.begin(), envelope.body_positions.end(), zero) ||
        !std::all_of(envelope.head_positions.begin(), envelope.head_positions.end(), zero)) {
      return false;
    }
  }
  last_sequence = envelope.sequence;
  return true;
}

}  // namespace tobrin_qp_controller
