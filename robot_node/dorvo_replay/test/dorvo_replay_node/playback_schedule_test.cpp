// The playback timing law on the steady clock: offsets from the first stamp,
// late and earlier stamps at once, the stop's reaction, looping with its
// minimum pass time, and a publish failure reaching the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dorvo_replay/playback_schedule.hpp"

namespace
{

using namespace dorvo_replay;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start)
{
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The offsets from the first stamp are 0, 0.3, -0.5 and 0.6 s. The third is already past when its
// turn comes, so it follows the second at about 0.3 s without changing the order.
TEST(PlaybackSchedule, EntriesFollowTheirOffsetsAndEarlierStampsGoAtOnce)
{
  PlaybackSchedule s;
  s.stamps_ns = {1000000000, 1300000000, 500000000, 1600000000};
  std::vector<double> sent;
  const auto start = Clock::now();
  run_playback(
    s, [] { return false; },
    [&](size_t) {
      sent.push_back(since(start));
      return true;
    });
  // Stops the test here on a wrong count, since the next lines index up to sent[3].
  ASSERT_EQ(sent.size(), 4u);
  // Never early; lateness is only bounded loosely (a loaded machine).
  EXPECT_GE(sent[1], 0.3);
  EXPECT_GE(sent[3], 0.6);
  EXPECT_LE(sent[2] - sent[1], 0.2) << "an earlier stamp goes out right after the previous one";
  EXPECT_LT(sent[0], 0.2);
}

// The stop comes at 0.2 s, inside the 30 s wait for the second entry, so only the first is sent.
TEST(PlaybackSchedule, AStopEndsALongWaitPromptly)
{
  PlaybackSchedule s;
  s.stamps_ns = {0, 30000000000};
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  size_t sent = 0;
  const auto start = Clock::now();
  run_playback(
    s, [&] { return stop.load(); }, [&](size_t) { return ++sent, true; });
  // Destroying a thread that was not joined would terminate the test program.
  stopper.join();
  EXPECT_EQ(sent, 1u);
  EXPECT_LT(since(start), 10.0) << "not the 30 s of the second entry";
}

// Equal stamps make a pass of zero length, so only the minimum time paces the loop. In 0.5 s about
// six passes can start at 0.1 s spacing; the limit allows seven, or 21 entries.
TEST(PlaybackSchedule, LoopingPassesOfOneStampKeepTheMinimumPassTime)
{
  PlaybackSchedule s;
  s.stamps_ns = {7, 7, 7};
  s.loop = true;
  s.minimum_loop_pass_sec = 0.1;
  size_t sent = 0;
  const auto start = Clock::now();
  run_playback(
    s, [&] { return since(start) > 0.5; }, [&](size_t) { return ++sent, true; });
  EXPECT_GE(sent, 3u) << "at least one whole pass";
  EXPECT_LE(sent, 3u * 7) << "at most one pass per 0.1 s (with a margin)";
}

// The second call first returns false and then throws. Both must end a looping playback after two
// entries, and the exception must reach the caller.
TEST(PlaybackSchedule, APublishThatRefusesOrThrowsEndsThePlayback)
{
  PlaybackSchedule s;
  s.stamps_ns = {0, 0, 0};
  s.loop = true;
  size_t sent = 0;
  run_playback(
    s, [] { return false; }, [&](size_t) { return ++sent < 2; });
  EXPECT_EQ(sent, 2u);
  sent = 0;
  EXPECT_THROW(
    run_playback(
      s, [] { return false; },
      [&](size_t) -> bool {
        if (++sent == 2) { throw std::runtime_error("publish failed"); }
        return true;
      }),
    std::runtime_error);
  EXPECT_EQ(sent, 2u);
}

}  // namespace
