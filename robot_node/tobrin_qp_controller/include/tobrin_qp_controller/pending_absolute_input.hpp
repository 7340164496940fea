// A policy or replay IK input that arrived a little before the grant that
// covers it: kept with the selections it arrived under, and re-submitted
// while its stamp is at most 100 ms old.
#pragma once

#include <cstdint>
#include <optional>

#include <tobrin_msgs/msg/ik_input_envelope.hpp>
#include <tobrin_qp_controller/source_session.hpp>
#include <tobrin_qp_controller/vla_action.hpp>

namespace tobrin_qp_controller
{

// How old an absolute input may be, by its own stamp, to be parked or
// re-submitted.
inline constexpr std::int64_t kParkedInputMaxAgeNs = 100'000'000;

// Stamp of an envelope's request in ns; 0 when the stamp is not valid.
std::int64_t envelope_stamp_ns(const tobrin_msgs::msg::IKInputEnvelope & envelope);

// Equal (epoch, revision, source, sequence).
bool same_envelope_identity(
  const tobrin_msgs::msg::IKInputEnvelope & a, const tobrin_msgs::msg::IKInputEnvelope & b);

struct PendingAbsoluteInput
{
  std::optional<tobrin_msgs::msg::IKInputEnvelope> input;  // none: nothing parked
  SourceSession joint_session;   // the joint multiplexer's selection when parked
  SourceSession ik_session;      // the IK multiplexer's selection when parked
  std::int64_t earliest_ns = 0;  // ROS time of parking
  std::int64_t earliest_steady_ns = 0;
  std::int64_t deadline_steady_ns = 0;  // no admission after it

  explicit operator bool() const { return input.has_value(); }
  void clear() { *this = PendingAbsoluteInput{}; }

  // Parks a copy under the given selections; the deadline is the steady time
  // at which the envelope's stamp becomes 100 ms old.
  void park(
    const tobrin_msgs::msg::IKInputEnvelope & envelope, const SourceSession & joint,
    const SourceSession & ik, std::int64_t ros_now, std::int64_t steady_now);

  // True when a parked input was parked under these same selections (each
  // with an epoch), neither clock has gone back since, it is still young
  // enough, and the held grant now admits it.
  bool matches(
    VlaAction & action, const SourceSession & joint, const SourceSession & ik, std::int64_t ros_now,
    std::int64_t steady_now) const;

  // The parked input's selections still equal the current ones.
  bool sessions_current(const SourceSession & joint, const SourceSession & ik) const;
};

}  // namespace tobrin_qp_controller
