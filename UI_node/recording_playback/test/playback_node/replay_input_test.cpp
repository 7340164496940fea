// The replay input scheduler: bursts coalesce to the newest sample per
// control period, structural changes go out at once.
#include <gtest/gtest.h>

#include "recording_playback/replay_input.hpp"

namespace
{

// Drives the replay input scheduler with plain numbers for time and period, so no clock or node is
// involved. An offer that returns true is a boundary to be sent at once; one that returns false
// waits in a single pending slot, where a newer sample replaces it until take_due hands it out.
// The tests follow the counters and the next due time through both paths.
hesk::ReplayInputSample sample(const std::string & frame, bool left, bool right, double x)
{
  hesk::ReplayInputSample s;
  s.request.header.frame_id = frame;
  s.request.available[0] = left;
  s.request.available[1] = right;
  s.request.left_hand_pose.position.x = x;
  s.request.joint_state.position.assign(14, 0.0);
  return s;
}

TEST(ReplayInputSchedulerTest, BurstCoalescesToTheNewestOncePerPeriod)
{
  hesk::ReplayInputScheduler scheduler;
  EXPECT_TRUE(scheduler.offer(sample("base_link", true, false, 0.0)));
  // The due time is set by hand, one period of 4 ms after a first send at 1'000 ns.
  scheduler.next_due_ns = 1'000 + 4'000'000;
  for (int i = 1; i < 10; ++i) {
    EXPECT_FALSE(scheduler.offer(sample("base_link", true, false, i)));
  }
  // Nine samples wait in turn: the first fills the slot and the other eight each replace one, so
  // eight are counted.
  EXPECT_EQ(scheduler.coalesced_ik_frames, 8u);
  EXPECT_EQ(scheduler.ik_boundary_events, 1u);
  EXPECT_FALSE(scheduler.take_due(1'000 + 3'999'999, 4'000'000));
  EXPECT_FALSE(scheduler.take_due(1'000 + 4'000'000, 0));  // no period known yet
  const auto due = scheduler.take_due(1'000 + 4'000'000, 4'000'000);
  ASSERT_TRUE(due);
  EXPECT_DOUBLE_EQ(due->request.left_hand_pose.position.x, 9.0);
  // The next due time advances by one period from the old one.
  EXPECT_EQ(scheduler.next_due_ns, 1'000 + 8'000'000);
  // The time is past due again, but the slot was emptied by the previous call.
  EXPECT_FALSE(scheduler.take_due(1'000 + 9'000'000, 4'000'000));
}

TEST(ReplayInputSchedulerTest, StructuralChangesAreBoundaries)
{
  hesk::ReplayInputScheduler scheduler;
  EXPECT_TRUE(scheduler.offer(sample("base_link", true, false, 0)));
  EXPECT_FALSE(scheduler.offer(sample("base_link", true, false, 1)));
  EXPECT_TRUE(scheduler.offer(sample("base_link", true, true, 2)));  // a hand joins
  EXPECT_FALSE(scheduler.pending);                                      // the queued one is dropped
  EXPECT_TRUE(scheduler.offer(sample("world", true, true, 3)));      // another frame
  hesk::ReplayInputSample release;
  EXPECT_TRUE(hesk::replay_release_only(release.request));
  EXPECT_TRUE(scheduler.offer(release));
  EXPECT_TRUE(scheduler.offer(release));  // a release always goes out
  // The five are the first offer, the joining hand, the new frame and both releases; the offer
  // with x = 1 changed nothing structural.
  EXPECT_EQ(scheduler.ik_boundary_events, 5u);
  scheduler.clear();
  EXPECT_FALSE(scheduler.last);
  EXPECT_EQ(scheduler.next_due_ns, 0);
  EXPECT_EQ(scheduler.ik_boundary_events, 5u);  // counters stay
}

TEST(ReplayInputSchedulerTest, ReleaseOnlyNeedsEverythingEmpty)
{
  tobrin_msgs::msg::IKRequest r;
  EXPECT_TRUE(hesk::replay_release_only(r));
  r.joint_state.effort.push_back(0.0);
  EXPECT_FALSE(hesk::replay_release_only(r));
  r = tobrin_msgs::msg::IKRequest();
  // One available flag beyond the two hands is enough to make the request more than a release.
  r.available[10] = true;
  EXPECT_FALSE(hesk::replay_release_only(r));
  r = tobrin_msgs::msg::IKRequest();
  r.header.frame_id = "world";
  EXPECT_FALSE(hesk::replay_release_only(r));
}

}  // namespace
