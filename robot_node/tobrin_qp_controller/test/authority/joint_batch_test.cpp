// Admission of joint command envelopes.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "authority_fixtures.hpp"
#include "tobrin_qp_controller/joint_batch.hpp"

namespace
{

using namespace authority_test;
using tobrin_msgs::msg::JointCommandEnvelope;
using tobrin_qp_controller::accept_joint_batch;
using tobrin_qp_controller::JointBatchRefusal;
using tobrin_qp_controller::SourceSession;

// The session selects source 2 at revision 7; envelopes for it must carry source 3, one above.
const SourceSession kSession{"epoch-1", 7, 2};

// An envelope that passes every check against kSession: 1000 ns old, groups 3, finite arm
// positions, and body and head left at zero. Table rows break one thing at a time.
JointCommandEnvelope batch(std::int64_t stamp = kNow - 1000)
{
  JointCommandEnvelope e;
  e.header.stamp = stamp_of(stamp);
  e.source = 3;
  e.owner_epoch = "epoch-1";
  e.selection_revision = 7;
  e.sequence = 11;
  e.valid_groups = 3;
  e.left_positions.fill(0.1);
  e.right_positions.fill(-0.1);
  return e;
}

TEST(AcceptJointBatch, AdmitsOnlyFreshInSessionBatches)
{
  struct Case
  {
    const char * name;
    std::function<void(JointCommandEnvelope &)> change;
    // Groups the caller expects, passed separately from the envelope's valid_groups. The "other
    // groups" row expects 15 while the envelope still says 3.
    std::uint8_t groups;
    JointBatchRefusal refusal;
    // One second back lies outside the freshness window, so by default the window alone decides.
    // The "below min_stamp" row moves it to 300 ms ago, and a stamp 400 ms old is then refused
    // although it is still fresh.
    std::int64_t min_stamp = kNow - kSecond;
  };
  using R = JointBatchRefusal;
  // A positive age lies in the past; -1 gives a stamp 1 ns ahead of kNow, which is refused as
  // stale.
  const auto stamp_age = [](std::int64_t age) {
    return [age](JointCommandEnvelope & e) { e.header.stamp = stamp_of(kNow - age); };
  };
  const Case cases[] = {
    {"valid", [](JointCommandEnvelope &) {}, 3, R::none},
    {"499,999,999 ns old", stamp_age(kFreshnessWindowNs), 3, R::none},
    {"500,000,000 ns old", stamp_age(kFreshnessWindowNs + 1), 3, R::stale_stamp},
    {"stamped now", stamp_age(0), 3, R::none},
    {"1 ns in the future", stamp_age(-1), 3, R::stale_stamp},
    {"below min_stamp", stamp_age(400000000), 3, R::stale_stamp, kNow - 300000000},
    {"nanosec above a second counts as 0",
     [](JointCommandEnvelope & e) {
       // A nanosec field must stay below 1,000,000,000. This one is not carried into the seconds:
       // the stamp counts as time 0 and is therefore stale.
       e.header.stamp.sec = static_cast<std::int32_t>(kNow / kSecond);
       e.header.stamp.nanosec = 1000000000u;
     },
     3, R::stale_stamp},
    {"negative seconds", [](JointCommandEnvelope & e) { e.header.stamp.sec = -1; }, 3,
     R::stale_stamp},
    {"other epoch", [](JointCommandEnvelope & e) { e.owner_epoch = "epoch-2"; }, 3,
     R::other_session},
    {"other revision", [](JointCommandEnvelope & e) { e.selection_revision = 8; }, 3,
     R::other_session},
    {"source not session + 1", [](JointCommandEnvelope & e) { e.source = 2; }, 3, R::other_source},
    {"other groups", [](JointCommandEnvelope &) {}, 15, R::other_groups},
    {"same sequence", [](JointCommandEnvelope & e) { e.sequence = 10; }, 3, R::old_sequence},
    {"NaN head", [](JointCommandEnvelope & e) { e.head_positions[1] = std::nan(""); }, 3,
     R::non_finite},
    {"infinite right",
     [](JointCommandEnvelope & e) {
       e.right_positions[6] = std::numeric_limits<double>::infinity();
     },
     3, R::non_finite},
    {"negative zero body with arms only",
     [](JointCommandEnvelope & e) { e.body_positions[0] = -0.0; }, 3, R::none},
    {"non-zero body with arms only", [](JointCommandEnvelope & e) { e.body_positions[0] = 1e-9; },
     3, R::arms_only_moves},
    {"non-zero head with arms only", [](JointCommandEnvelope & e) { e.head_positions[2] = 1e-9; },
     3, R::arms_only_moves},
    {"body and head with all groups",
     [](JointCommandEnvelope & e) {
       // Body and head values are admitted here because both the envelope and the caller name
       // groups 15. With groups 3 even 1e-9 is refused, while -0.0 passes as zero.
       e.valid_groups = 15;
       e.body_positions.fill(0.4);
       e.head_positions.fill(0.2);
     },
     15, R::none},
  };
  for (const auto & c : cases) {
    JointCommandEnvelope e = batch();
    c.change(e);
    // The baseline sequence 11 is just above this, and the row that sends 10 repeats it.
    std::uint64_t last = 10;
    const bool accepted = c.refusal == R::none;
    EXPECT_EQ(accept_joint_batch(e, 2, kSession, c.groups, kNow, c.min_stamp, last), accepted)
      << c.name;
    // The counter moves to the envelope's sequence on acceptance and stays at 10 on refusal, so a
    // refused batch cannot use up a sequence number.
    EXPECT_EQ(last, accepted ? e.sequence : 10u) << c.name;
    JointBatchRefusal refusal = R::none;
    // The first call may have raised last to 11, and the same envelope would then be refused as an
    // old sequence.
    last = 10;
    accept_joint_batch(e, 2, kSession, c.groups, kNow, c.min_stamp, last, refusal);
    EXPECT_STREQ(to_string(refusal), to_string(c.refusal)) << c.name;
  }
}

TEST(AcceptJointBatch, SessionMustExistAndMatchTheSource)
{
  std::uint64_t last = 0;
  EXPECT_FALSE(accept_joint_batch(batch(), 2, SourceSession{}, 3, kNow, 0, last));
  // The source argument must match the session's own source: 1 against 2 is refused although the
  // envelope itself is good.
  EXPECT_FALSE(accept_joint_batch(batch(), 1, kSession, 3, kNow, 0, last));
  JointCommandEnvelope extreme = batch();
  // The largest int32 plus one would wrap to the smallest if computed in 32 bits and would match
  // this source. The refusal shows that the offset is not allowed to wrap.
  extreme.source = std::numeric_limits<std::int32_t>::min();
  EXPECT_FALSE(accept_joint_batch(
    extreme, std::numeric_limits<std::int32_t>::max(),
    SourceSession{"epoch-1", 7, std::numeric_limits<std::int32_t>::max()}, 3, kNow, 0, last));
  EXPECT_EQ(last, 0u);
}

TEST(AcceptJointBatch, SequenceMustRise)
{
  std::uint64_t last = 0;
  JointCommandEnvelope e = batch();
  EXPECT_TRUE(accept_joint_batch(e, 2, kSession, 3, kNow, 0, last));
  // Sequence 11 was taken by the call above, so the same envelope is a repeat; 12 is then
  // accepted.
  EXPECT_FALSE(accept_joint_batch(e, 2, kSession, 3, kNow, 0, last));
  e.sequence += 1;
  EXPECT_TRUE(accept_joint_batch(e, 2, kSession, 3, kNow, 0, last));
  EXPECT_EQ(last, 12u);
}

}  // namespace
