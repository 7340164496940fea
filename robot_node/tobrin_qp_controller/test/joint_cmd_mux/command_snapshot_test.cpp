// Complete snapshots, the blend law and the joint-state layout of the
// published command.
#include <gtest/gtest.h>

#include <cmath>

#include "command_snapshot.hpp"
#include "switch_blend.hpp"

namespace
{

using namespace tobrin_qp_controller::joint_mux;

// Joint i holds 0.1 * i on the left arm and its negative on the right, so index 6 reads 0.6 and
// -0.6 and a swapped side or shifted index shows in the layout test. Body and head stay absent.
SourceState arms_only_state()
{
  SourceState s;
  // Both arms have to be engaged before the loop writes through them.
  s.left.emplace();
  s.right.emplace();
  for (std::size_t i = 0; i < 7; ++i) {
    s.left->positions[i] = 0.1 * static_cast<double>(i);
    s.right->positions[i] = -0.1 * static_cast<double>(i);
  }
  return s;
}

TEST(CommandSnapshot, CompletenessFollowsTheJointCounts)
{
  SourceState s = arms_only_state();
  EXPECT_TRUE(make_complete_snapshot(s, 0, 0));
  // The counts are body joints, then head joints; a count of 0 lets that group be absent.
  EXPECT_FALSE(make_complete_snapshot(s, 6, 0)) << "body required";
  EXPECT_FALSE(make_complete_snapshot(s, 0, 2)) << "head required";
  s.body.emplace();
  s.body->positions[5] = 4.0;
  s.head.emplace();
  const auto full = make_complete_snapshot(s, 6, 2);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->body[5], 4.0);
  // Body and head are still present here and not even asked for, so the missing right arm alone
  // makes the state incomplete.
  s.right.reset();
  EXPECT_FALSE(make_complete_snapshot(s, 0, 0));
}

TEST(SwitchBlend, SmoothstepOverTheDuration)
{
  struct Case
  {
    double elapsed;
    double weight;
    bool finished;
  };
  // With u = elapsed / 2 the weight is u * u * (3 - 2u): elapsed 0.5 gives u = 0.25 and 0.0625 *
  // 2.5 = 5/32. Times past the end clamp to 1, while negative and NaN times hold the weight at 0
  // and leave the blend unfinished.
  const Case cases[] = {
    {0.5, 5.0 / 32.0, false}, {1.0, 0.5, false}, {1.5, 27.0 / 32.0, false}, {2.0, 1.0, true},
    {7.0, 1.0, true},         {0.0, 0.0, false}, {-1.0, 0.0, false},        {NAN, 0.0, false},
  };
  for (const auto & c : cases) {
    const BlendStep step = blend_step(c.elapsed, 2.0);
    EXPECT_DOUBLE_EQ(step.weight, c.weight) << c.elapsed;
    EXPECT_EQ(step.finished, c.finished) << c.elapsed;
  }
  EXPECT_TRUE(blend_step(0.0, 0.0).finished) << "no duration finishes at once";
  EXPECT_EQ(blend_step(0.0, 0.0).weight, 1.0);
}

TEST(SwitchBlend, MidpointIsHalfwayAndCarriesTheTargetEnvelope)
{
  CommandSnapshot from;
  CommandSnapshot to;
  to.left.fill(1.0);
  to.head.fill(-2.0);
  to.envelope.emplace();
  to.envelope->sequence = 9;
  to.kinematics_generation = 3;
  // The weight here is 0.5, so left goes from 0 to 1 and reads 0.5. The envelope and the
  // generation cannot be averaged and come from the target.
  const CommandSnapshot mid = blend_snapshots(from, to, blend_step(1.0, 2.0).weight);
  EXPECT_DOUBLE_EQ(mid.left[3], 0.5);
  EXPECT_DOUBLE_EQ(mid.head[2], -1.0);
  EXPECT_DOUBLE_EQ(mid.right[0], 0.0);
  ASSERT_TRUE(mid.envelope);
  EXPECT_EQ(mid.envelope->sequence, 9u);
  EXPECT_EQ(mid.kinematics_generation, 3u);
}

TEST(CommandSnapshot, JointStateLayoutIsBodyHeadLeftRight)
{
  SourceState s = arms_only_state();
  EXPECT_EQ(joint_state_positions(s, 0, 0).size(), 14u);
  // 6 + 2 + 7 + 7 = 22 entries, so the left arm starts at 8 and the right at 15.
  const auto full = joint_state_positions(s, 6, 2);
  ASSERT_EQ(full.size(), 22u);
  EXPECT_EQ(full[0], 0.0) << "missing body reads 0";
  EXPECT_DOUBLE_EQ(full[8 + 6], 0.6) << "left arm after body and head";
  EXPECT_DOUBLE_EQ(full[15 + 6], -0.6);
  // A missing body is filled with zeros, but a missing arm empties the whole result.
  s.left.reset();
  EXPECT_TRUE(joint_state_positions(s, 6, 2).empty());
}

TEST(CommandSnapshot, FeedbackSnapshotAndFiniteness)
{
  tobrin_msgs::msg::Jointfeedback fb;
  // The feedback holds both arms in one array: entry 6 is the last left joint and entry 7 the
  // first right one.
  fb.arm_positions[6] = 1.5;
  fb.arm_positions[7] = -1.5;
  const CommandSnapshot s = snapshot_from_feedback(fb);
  EXPECT_EQ(s.left[6], 1.5);
  EXPECT_EQ(s.right[0], -1.5);
  EXPECT_FALSE(s.envelope);
  EXPECT_TRUE(finite_snapshot(s));
  fb.head_positions[1] = INFINITY;
  EXPECT_FALSE(finite_snapshot(snapshot_from_feedback(fb)));
}

}  // namespace
