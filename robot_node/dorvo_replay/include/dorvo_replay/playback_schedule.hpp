// The timing of a playback as plain code: entry k of a pass goes out once
// the monotonic time since the pass start reaches max(0, stamp_k - stamp_0);
// late or out-of-order entries go out at once, one after the other. No ROS;
// the caller publishes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace dorvo_replay
{

struct PlaybackSchedule
{
  // Recorded stamps (ns) in list order; never empty.
  std::vector<int64_t> stamps_ns;
  // Repeat the list until stopped, each pass from offset 0 again.
  bool loop = false;
  // A looping pass lasts at least this long, so that a list whose stamps
  // are all equal does not republish in a tight loop.
  double minimum_loop_pass_sec = 0.1;
  // The longest sleep of a wait: bounds the reaction to `stop`.
  double wait_slice_sec = 0.01;
};

// Runs the passes. `stop` is asked before each entry and while waiting;
// `publish(k)` sends entry k and returns false to end the playback (it
// re-checks its own stop condition under its lock). Returns when the list
// ends without looping, `stop` holds or `publish` refuses; an exception of
// `publish` is passed on to the caller.
void run_playback(
  const PlaybackSchedule & schedule, const std::function<bool()> & stop,
  const std::function<bool(std::size_t)> & publish);

}  // namespace dorvo_replay
