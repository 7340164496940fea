// The parked absolute input: re-submitted only under the selections it was
// parked under, on clocks that did not go back, while at most 100 ms old,
// and only when the grant admits it.
#include <gtest/gtest.h>

#include <tobrin_qp_controller/pending_absolute_input.hpp>
#include "vla_fixtures.hpp"

namespace
{

using namespace authority_test;
using tobrin_qp_controller::PendingAbsoluteInput;

class PendingAbsoluteInputTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    holder.steady_clock = steady.clock();
    holder.observe(grant(1, 1), joint_session(), ik_session(), true, kNow, 2);
    ASSERT_EQ(holder.mask, 3u);
  }

  bool matches_after(
    std::int64_t elapsed, const SourceSession & joint = joint_session(),
    const SourceSession & ik = ik_session())
  {
    steady.set(kSteadyNow + elapsed);
    return parked.matches(holder, joint, ik, kNow + elapsed, kSteadyNow + elapsed);
  }

  ManualSteadyClock steady;
  VlaAction holder;
  PendingAbsoluteInput parked;
};

TEST_F(PendingAbsoluteInputTest, ResubmittedWhileAtMostOneHundredMillisecondsOld)
{
  EXPECT_FALSE(matches_after(0)) << "nothing parked";
  // The input the grant announced (same stamp), parked when 10 ms old: 90 ms
  // left on both clocks.
  parked.park(ik_input(5, kNow - 10 * kMs), joint_session(), ik_session(), kNow, kSteadyNow);
  EXPECT_EQ(parked.deadline_steady_ns, kSteadyNow + 90 * kMs);
  EXPECT_TRUE(matches_after(0));
  EXPECT_TRUE(matches_after(90 * kMs)) << "exactly 100 ms old";
  EXPECT_FALSE(matches_after(90 * kMs + 1)) << "100,000,001 ns old";
}

TEST_F(PendingAbsoluteInputTest, RefusedUnderOtherSelectionsClocksOrGrant)
{
  parked.park(ik_input(5, kNow - 10 * kMs), joint_session(), ik_session(), kNow, kSteadyNow);
  SourceSession newer_joint = joint_session();
  newer_joint.revision += 1;
  SourceSession other_source = ik_session(3);
  EXPECT_FALSE(matches_after(10 * kMs, newer_joint));
  EXPECT_FALSE(matches_after(10 * kMs, joint_session(), other_source));
  EXPECT_FALSE(parked.matches(holder, joint_session(), ik_session(), kNow - 1, kSteadyNow))
    << "ROS time went back";
  EXPECT_FALSE(parked.matches(holder, joint_session(), ik_session(), kNow, kSteadyNow - 1))
    << "steady time went back";

  // ROS time stepped back after parking (still at or after the parking
  // time, and the stamp looks young again): the steady deadline still ends it.
  steady.set(kSteadyNow + 200 * kMs);
  EXPECT_FALSE(
    parked.matches(holder, joint_session(), ik_session(), kNow + 5 * kMs, kSteadyNow + 200 * kMs))
    << "past its steady deadline";
  steady.set(kSteadyNow);

  PendingAbsoluteInput outside;
  outside.park(ik_input(2000, kNow - 10 * kMs), joint_session(), ik_session(), kNow, kSteadyNow);
  EXPECT_FALSE(outside.matches(holder, joint_session(), ik_session(), kNow, kSteadyNow))
    << "a sequence the grant does not cover";

  PendingAbsoluteInput unselected;
  unselected.park(ik_input(5, kNow - 10 * kMs), SourceSession{}, ik_session(), kNow, kSteadyNow);
  EXPECT_FALSE(unselected.matches(holder, SourceSession{}, ik_session(), kNow, kSteadyNow))
    << "parked without a joint selection epoch";

  parked.clear();
  EXPECT_FALSE(parked);
  EXPECT_FALSE(matches_after(10 * kMs));
}

}  // namespace
