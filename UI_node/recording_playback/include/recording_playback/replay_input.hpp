// The replayed end-effector input stream: one recorded IK request as a
// sample with its due times, and the scheduler that spaces samples at the QP
// controller's control period, coalescing bursts and letting structural
// changes (frame, enabled hands, releases) through at once.
#pragma once

#include <cstdint>
#include <optional>

#include "tobrin_msgs/msg/ik_request.hpp"

namespace hesk
{

struct ReplayInputSample
{
  tobrin_msgs::msg::IKRequest request;
  std::int64_t system_ns = 0;         // ROS time given to the sample
  std::int64_t steady_ns = 0;         // steady time at which it is due
  std::int64_t bag_timestamp_ns = 0;  // bag time of the recorded message
};

// True for a request that carries nothing: no frame, no hand or body pose
// available and an empty joint state. Downstream reads it as a release.
bool replay_release_only(const tobrin_msgs::msg::IKRequest & request);

struct ReplayInputScheduler
{
  std::optional<ReplayInputSample> pending;  // waiting for its control-period slot
  std::optional<ReplayInputSample> last;     // last sample offered, for boundary detection
  std::int64_t next_due_ns = 0;              // steady; 0 = no limit
  std::uint64_t coalesced_ik_frames = 0;
  std::uint64_t ik_boundary_events = 0;
  std::uint64_t submitted_ik_targets = 0;

  // Empties both slots and lifts the due time; the counters stay.
  void clear();

  // Takes a new sample. True: it starts a new structure and must be published
  // now (a pending sample is dropped). False: it waits in `pending`, replacing
  // an older pending sample.
  bool offer(const ReplayInputSample & sample);

  // The pending sample once its slot has come (period > 0 and now at or past
  // the due time); the next slot is then one period later.
  std::optional<ReplayInputSample> take_due(std::int64_t steady_now, std::int64_t period_ns);
};

}  // namespace hesk
