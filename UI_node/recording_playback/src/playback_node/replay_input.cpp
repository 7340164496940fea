/*
 * Thins out a stream of replayed IK requests without losing its changes of state. offer returns
 * true for a boundary sample, which it does not queue, and keeps any other sample as the single
 * pending one, where a newer sample replaces it. take_due hands out the pending sample at most
 * once per period, and clear makes the next sample a boundary again.
 */
#include "recording_playback/replay_input.hpp"

namespace hesk
{

bool replay_release_only(const tobrin_msgs::msg::IKRequest & request)
{
  if (!request.header.frame_id.empty()) { return false; }
  for (const bool available : request.available) {
    if (available) { return false; }
  }
  const auto & js = request.joint_state;
  return js.name.empty() && js.position.empty() && js.velocity.empty() && js.effort.empty();
}

void ReplayInputScheduler::clear()
{
  pending.reset();
  last.reset();
  next_due_ns = 0;
}

bool ReplayInputScheduler::offer(const ReplayInputSample & sample)
{
  bool boundary = !last.has_value() || replay_release_only(sample.request) ||
                  last->request.header.frame_id != sample.request.header.frame_id;
  if (!boundary) {
    for (std::size_t i = 0; i < sample.request.available.size(); ++i) {
      if (sample.request.available[i] != last->request.available[i]) {
        boundary = true;
        break;
      }
    }
  }
  // Updated for every sample, so each is compared with its direct predecessor even if that one was
  // never handed out.
  last = sample;
  if (boundary) {
    // Drops the older waiting sample, which would otherwise come out after the boundary.
    pending.reset();
    ++ik_boundary_events;
    return true;
  }
  if (pending) { ++coalesced_ik_frames; }
  pending = sample;
  return false;
}

std::optional<ReplayInputSample> ReplayInputScheduler::take_due(
  std::int64_t steady_now, std::int64_t period_ns)
{
  if (!pending || period_ns <= 0 || steady_now < next_due_ns) { return std::nullopt; }
  // A moved-from optional still counts as filled, hence the reset; without it the same slot would
  // be handed out again.
  std::optional<ReplayInputSample> due = std::move(pending);
  pending.reset();
  next_due_ns = steady_now + period_ns;
  return due;
}

}  // namespace hesk
