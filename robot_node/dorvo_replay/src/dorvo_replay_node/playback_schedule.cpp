/*
 * Plays a list of recorded stamps against the steady clock, so changes to the system time do not
 * disturb the pace. run_playback turns each stamp into an offset from the first, waits for it and
 * calls publish with the index. The wait sleeps in short slices and asks `stop` between them; a
 * true `stop` or a false `publish` ends the run.
 */
#include "dorvo_replay/playback_schedule.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace dorvo_replay
{

namespace
{

using Clock = std::chrono::steady_clock;

// False when `stop` ended the wait.
bool wait_until_offset(
  Clock::time_point pass_start, double target_sec, double slice_sec,
  const std::function<bool()> & stop)
{
  for (;;) {
    if (stop()) { return false; }
    const double elapsed = std::chrono::duration<double>(Clock::now() - pass_start).count();
    const double remaining = target_sec - elapsed;
    if (remaining <= 0.0) { return true; }
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(remaining, slice_sec)));
  }
}

}  // namespace

void run_playback(
  const PlaybackSchedule & schedule, const std::function<bool()> & stop,
  const std::function<bool(std::size_t)> & publish)
{
  if (schedule.stamps_ns.empty()) { return; }
  for (;;) {
    if (stop()) { return; }
    const int64_t first = schedule.stamps_ns.front();
    const Clock::time_point pass_start = Clock::now();
    for (std::size_t k = 0; k < schedule.stamps_ns.size(); ++k) {
      // Stamps of 5.0 s and 5.2 s give offsets 0 and 0.2 s. One earlier than the first is clamped
      // to 0 and goes out at once.
      const double target = std::max(0.0, static_cast<double>(schedule.stamps_ns[k] - first) / 1e9);
      if (!wait_until_offset(pass_start, target, schedule.wait_slice_sec, stop)) { return; }
      if (!publish(k)) { return; }
    }
    if (!schedule.loop) { return; }
    // Without a minimum pass length, a looping bag with a single entry would publish without
    // pause.
    if (!wait_until_offset(
          pass_start, schedule.minimum_loop_pass_sec, schedule.wait_slice_sec, stop)) {
      return;
    }
  }
}

}  // namespace dorvo_replay
