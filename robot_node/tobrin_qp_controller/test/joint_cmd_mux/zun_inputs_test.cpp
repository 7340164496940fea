// Which held source-0 batches an observed IK input releases, and the bounds
// and identity rules of the two queues.
#include <gtest/gtest.h>

#include "zun_inputs.hpp"

namespace
{

using namespace tobrin_qp_controller;
using namespace tobrin_qp_controller::joint_mux;
using Envelope = tobrin_msgs::msg::JointCommandEnvelope;
using Input = tobrin_msgs::msg::IKInputEnvelope;

// Drives ZunInputQueues with hand-built messages: observe records an IK input, remember holds a
// batch, and take_ready hands out a held batch once its input has been observed. The two builders
// agree by default on epoch, revision and stamp, so a batch matches when both use the same input
// sequence, and a case breaks the match by changing a field. No queue outlives its test or table
// case.
Input input(std::uint64_t sequence, bool left = true, bool right = true, std::int32_t sec = 100)
{
  Input in;
  in.request.header.stamp.sec = sec;
  in.request.header.stamp.nanosec = static_cast<std::uint32_t>(sequence);
  in.request.available[0] = left;
  in.request.available[1] = right;
  in.source = 1;
  in.owner_epoch = "ik-a";
  in.selection_revision = 4;
  in.sequence = sequence;
  in.provenance_verified = true;
  return in;
}

// A batch computed from input(input_sequence), numbered `sequence`.
Envelope batch(std::uint64_t sequence, std::uint64_t input_sequence, std::uint8_t arms = 3)
{
  Envelope b;
  b.header.stamp.sec = 100;
  b.header.stamp.nanosec = static_cast<std::uint32_t>(input_sequence);
  // The batch's own owner and revision differ from the upstream pair below, so comparing the wrong
  // pair with the input would fail the matching cases.
  b.owner_epoch = "joint-a";
  b.selection_revision = 2;
  b.upstream_ik_epoch = "ik-a";
  b.upstream_ik_revision = 4;
  b.upstream_verified = true;
  b.input_sequence = input_sequence;
  b.sequence = sequence;
  // Bit 0 is the left arm and bit 1 the right, so the default 3 claims both.
  b.authorized_arms = arms;
  return b;
}

TEST(ZunInputs, InputIdentityAndHandCoverage)
{
  struct Case
  {
    const char * name;
    Input in;
    Envelope b;
    bool observed;
  };
  const auto with = [](Input in, auto change) {
    change(in);
    return in;
  };
  // Each authorised arm needs its hand in the input: mask 3 with only the left hand fails, mask 1
  // passes. input(8) changes the stamp as well as the sequence, so the stamp has cases of its own.
  const Case cases[] = {
    {"same input, both hands", input(7), batch(1, 7), true},
    {"another input sequence", input(8), batch(1, 7), false},
    {"another IK epoch", with(input(7), [](Input & i) { i.owner_epoch = "ik-b"; }), batch(1, 7),
     false},
    {"another IK revision", with(input(7), [](Input & i) { i.selection_revision = 5; }),
     batch(1, 7), false},
    {"stamp seconds differ", with(input(7), [](Input & i) { i.request.header.stamp.sec = 101; }),
     batch(1, 7), false},
    {"stamp nanoseconds differ",
     with(input(7), [](Input & i) { i.request.header.stamp.nanosec = 8; }), batch(1, 7), false},
    {"both arms, only the left hand", input(7, true, false), batch(1, 7, 3), false},
    {"left arm, only the left hand", input(7, true, false), batch(1, 7, 1), true},
    {"right arm, only the left hand", input(7, true, false), batch(1, 7, 2), false},
    {"right arm, only the right hand", input(7, false, true), batch(1, 7, 2), true},
  };
  for (const auto & c : cases) {
    // A fresh object per case, since a matching input left from an earlier case would make later
    // ones pass.
    ZunInputQueues q;
    q.observe(c.in);
    EXPECT_EQ(q.observed(c.b), c.observed) << c.name;
  }
}

TEST(ZunInputs, LateInputReleasesTheNewestObservableBatchOnly)
{
  ZunInputQueues q;
  q.remember(batch(5, 20), 1000);  // same input as the next, older batch
  q.remember(batch(6, 21), 2000);
  q.remember(batch(9, 30), 3000);  // its input comes later
  EXPECT_FALSE(q.take_ready(0)) << "no input observed yet";

  // Batches 5 and 6 both become ready before the next take, which must pick 6 and drop 5.
  q.observe(input(20));
  q.observe(input(21));
  const auto released = q.take_ready(0);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->batch.sequence, 6u) << "the newest observable batch";
  EXPECT_EQ(released->received, 2000) << "with its first arrival time";
  ASSERT_EQ(q.pending().size(), 1u) << "the smaller one is discarded, the greater one stays";
  EXPECT_EQ(q.pending().front().batch.sequence, 9u);

  // Batch 9 is now observable, but the argument is a strict lower bound: 9 refuses it and leaves
  // it queued, so 8 can still release it.
  q.observe(input(30));
  EXPECT_FALSE(q.take_ready(9)) << "nothing above the last admitted sequence";
  EXPECT_TRUE(q.take_ready(8));
  EXPECT_TRUE(q.pending().empty());
}

TEST(ZunInputs, SameIdentityKeepsTheHighestSequenceAndTheFirstArrival)
{
  ZunInputQueues q;
  // All three batches share input 40 and the same owner, so they use one entry. Sequence 5 does
  // not lower 7, 9 replaces it, and the arrival time stays 100.
  q.remember(batch(7, 40), 100);
  q.remember(batch(5, 40), 200);
  q.remember(batch(9, 40), 300);
  ASSERT_EQ(q.pending().size(), 1u);
  EXPECT_EQ(q.pending().front().batch.sequence, 9u);
  EXPECT_EQ(q.pending().front().received, 100);

  Envelope other_selection = batch(10, 40);
  other_selection.selection_revision = 3;
  q.remember(other_selection, 400);
  EXPECT_EQ(q.pending().size(), 2u) << "another owner revision is another identity";
}

TEST(ZunInputs, QueuesAreBoundedAndRetireBySequence)
{
  ZunInputQueues q;
  // Runs one past the capacity to push out one entry from each queue. The batches name inputs from
  // 1001 up, which are not observed here.
  for (std::uint64_t i = 1; i <= ZunInputQueues::kCapacity + 1; ++i) {
    q.observe(input(i));
    q.remember(batch(i, 1000 + i), static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(q.inputs_held(), ZunInputQueues::kCapacity);
  ASSERT_EQ(q.pending().size(), ZunInputQueues::kCapacity);
  EXPECT_EQ(q.pending().front().batch.sequence, 2u) << "the oldest batch went";
  EXPECT_FALSE(q.observed(batch(100, 1))) << "the oldest input went";
  EXPECT_TRUE(q.observed(batch(100, 2)));

  q.retire(0);
  EXPECT_EQ(q.pending().size(), ZunInputQueues::kCapacity)
    << "retiring 0 keeps every positive sequence";
  // Retiring includes the given sequence: 2 to 65 are held, 2 to 40 go, and 41 to 65 leave 25.
  q.retire(40);
  EXPECT_EQ(q.pending().front().batch.sequence, 41u);
  EXPECT_EQ(q.pending().size(), 25u);
}

}  // namespace
