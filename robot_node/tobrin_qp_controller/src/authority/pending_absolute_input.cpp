// The parked absolute input and the envelope identity it is matched by.
#include <tobrin_qp_controller/pending_absolute_input.hpp>

namespace tobrin_qp_controller
{

namespace
{

bool same_nonempty(const SourceSession & held, const SourceSession & current)
{
  // An unset session has an empty epoch and would otherwise match another unset one.
  return !held.epoch.empty() && held.matches(current.epoch, current.revision, current.source);
}

}  // namespace

std::int64_t envelope_stamp_ns(const tobrin_msgs::msg::IKInputEnvelope & envelope)
{
  const auto & stamp = envelope.request.header.stamp;
  if (stamp.sec < 0 || stamp.nanosec > 999'999'999u) { return 0; }
  return static_cast<std::int64_t>(stamp.sec) * 1'000'000'000 +
         static_cast<std::int64_t>(stamp.nanosec);
}

// Stamps and poses are left out: two envelopes with the same epoch, revision, source and sequence
// count as the same input even if their contents differ.
bool same_envelope_identity(
  const tobrin_msgs::msg::IKInputEnvelope & a, const tobrin_msgs::msg::IKInputEnvelope & b)
{
  return a.owner_epoch == b.owner_epoch && a.selection_revision == b.selection_revision &&
         a.source == b.source && a.sequence == b.sequence;
}

void PendingAbsoluteInput::park(
  const tobrin_msgs::msg::IKInputEnvelope & envelope, const SourceSession & joint,
  const SourceSession & ik, std::int64_t ros_now, std::int64_t steady_now)
{
  input = envelope;
  joint_session = joint;
  ik_session = ik;
  earliest_ns = ros_now;
  earliest_steady_ns = steady_now;
  // The age already used up in ROS time is taken off the allowance. An input stamped 30 ms before
  // ros_now gets a steady deadline 30 ms short of the full maximum age.
  deadline_steady_ns = steady_now - (ros_now - envelope_stamp_ns(envelope)) + kParkedInputMaxAgeNs;
}

bool PendingAbsoluteInput::sessions_current(
  const SourceSession & joint, const SourceSession & ik) const
{
  return same_nonempty(joint_session, joint) && same_nonempty(ik_session, ik);
}

bool PendingAbsoluteInput::matches(
  VlaAction & action, const SourceSession & joint, const SourceSession & ik, std::int64_t ros_now,
  std::int64_t steady_now) const
{
  if (!input || ros_now < earliest_ns) { return false; }
  // The steady clock bounds the wait even when ROS time stands still or is set back.
  if (steady_now < earliest_steady_ns || steady_now > deadline_steady_ns) { return false; }
  if (!sessions_current(joint, ik)) { return false; }
  const std::int64_t stamp = envelope_stamp_ns(*input);
  if (ros_now < stamp || ros_now - stamp > kParkedInputMaxAgeNs) { return false; }
  // Asked last, because action is not const and input() may change it. The parked input itself
  // stays in place whatever the answer.
  return action.input(*input, ros_now);
}

}  // namespace tobrin_qp_controller
