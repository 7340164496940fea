// Movability from robot state words, the agreement of legacy groups, the
// step-back reset of legacy stamps and the source-0 arrival record.
#include <gtest/gtest.h>

#include <cmath>

#include "intake_rules.hpp"

namespace
{

using namespace tobrin_qp_controller::joint_mux;
// Checks the intake decisions with plain values in place of a running node or clock. The
// movability and legacy stamp checks get their inputs as arguments, so a limit can be hit to the
// exact nanosecond around kNow and kSwitch. LegacyStampGuard and ArrivalRecord instead carry state
// from one call to the next, so the order of the calls in their tests is part of what is tested.
constexpr std::int64_t kNow = 1700000000000000000;
constexpr std::int64_t kSwitch = kNow - 1000000000;

TEST(Movability, RobotStateTable)
{
  MovabilityRules arms;
  MovabilityRules full{false, 6, true, false, {1, 2}, {1}};
  MovabilityRules arms_lift = arms;
  arms_lift.robot_lift_active = true;
  arms_lift.lift_movable_modes = {1};
  struct Case
  {
    const char * name;
    std::vector<std::int16_t> words;
    // Each row only borrows its rules, so the three rule sets above must outlive the table.
    const MovabilityRules & rules;
    bool movable;
  };
  const Case cases[] = {
    {"arms-only, one value", {1}, arms, false},
    {"arms-only, left ready", {1, 0}, arms, true},
    {"arms-only, right 3", {0, 3}, arms, true},
    {"arms-only, neither", {2, 2}, arms, false},
    {"arms-only, lift active without a fifth word", {1, 0}, arms_lift, false},
    {"arms-only, lift in mode 1", {1, 0, 0, 0, 1}, arms_lift, true},
    {"full, both 2 and body mode 1", {2, 2, 0, 1}, full, true},
    {"full, body mode 3", {2, 2, 0, 3}, full, false},
    {"full, left 1", {1, 2, 0, 1}, full, false},
    {"full, no body word", {2, 2}, full, false},
  };
  for (const auto & c : cases) { EXPECT_EQ(robot_movable(c.words, c.rules), c.movable) << c.name; }
}

// All four groups carry one stamp and finite positions, so a test can spoil a single group and
// know what caused the refusal.
SourceState groups(std::int64_t stamp)
{
  SourceState s;
  s.left.emplace();
  s.right.emplace();
  s.body.emplace();
  s.head.emplace();
  set_stamp(s.left->header.stamp, stamp);
  set_stamp(s.right->header.stamp, stamp);
  set_stamp(s.body->header.stamp, stamp);
  set_stamp(s.head->header.stamp, stamp);
  return s;
}

TEST(LegacyIntake, GroupsMustAgreeAndBeFresh)
{
  const std::int64_t d = kNow - 1000;
  EXPECT_EQ(legacy_command_stamp(groups(d), 6, 2, kNow, kSwitch, 0), d);
  EXPECT_EQ(legacy_command_stamp(groups(kSwitch), 6, 2, kNow + 1, kSwitch, 0), 0)
    << "older than 499,999,999 ns";
  EXPECT_EQ(legacy_command_stamp(groups(kSwitch), 6, 2, kSwitch + 499999999, kSwitch, 0), kSwitch)
    << "stamped exactly at the switch";
  // The command is only 2 ns old here, so its age cannot be the reason for the refusal.
  EXPECT_EQ(legacy_command_stamp(groups(kSwitch - 1), 6, 2, kSwitch + 1, kSwitch, 0), 0)
    << "before the switch";
  EXPECT_EQ(legacy_command_stamp(groups(d), 6, 2, kNow, kSwitch, d), 0)
    << "equal to the last legacy stamp";
  EXPECT_EQ(legacy_command_stamp(groups(kNow + 1), 6, 2, kNow, kSwitch, 0), 0) << "ahead of now";
  SourceState right_older = groups(d);
  set_stamp(right_older.right->header.stamp, d - 1);
  // Body and head counts of 0 leave the arms compared with each other, so 1 ns of difference still
  // refuses the command.
  EXPECT_EQ(legacy_command_stamp(right_older, 0, 0, kNow, kSwitch, 0), 0)
    << "the right arm's command of another, older stamp";
  SourceState body_late = groups(d);
  set_stamp(body_late.body->header.stamp, d - 1);
  EXPECT_EQ(legacy_command_stamp(body_late, 6, 2, kNow, kSwitch, 0), 0);
  EXPECT_EQ(legacy_command_stamp(body_late, 0, 2, kNow, kSwitch, 0), d) << "body not commanded";
  SourceState nan_head = groups(d);
  nan_head.head->positions[0] = NAN;
  EXPECT_EQ(legacy_command_stamp(nan_head, 0, 0, kNow, kSwitch, 0), 0)
    << "a held head must be finite";
}

TEST(LegacyIntake, StampsResetAfterRosTimeStepsBack)
{
  LegacyStampGuard guard;
  guard.admitted(kNow);
  EXPECT_EQ(guard.last(kNow + 5), kNow);
  EXPECT_EQ(guard.last(kNow - 60000000000LL), 0) << "time stepped back a minute";
  // The same question gave kNow before the step back. Getting 0 now shows that the earlier call
  // cleared the stored stamp and did not merely hide it.
  EXPECT_EQ(guard.last(kNow + 5), 0);
}

tobrin_msgs::msg::JointCommandEnvelope batch(
  std::uint64_t sequence, const char * epoch = "e", std::uint64_t revision = 1)
{
  tobrin_msgs::msg::JointCommandEnvelope b;
  b.owner_epoch = epoch;
  b.selection_revision = revision;
  b.sequence = sequence;
  return b;
}

TEST(ArrivalRecord, RepeatsKeepTheFirstArrivalAndReusedSequencesAreRefused)
{
  ArrivalRecord record;
  std::int64_t steady = 100;
  ASSERT_TRUE(record.admit(batch(5), steady));
  steady = 200;
  // The time is passed by reference and overwritten on a repeat: it goes in as 200 and comes back
  // as 100.
  ASSERT_TRUE(record.admit(batch(5), steady));
  EXPECT_EQ(steady, 100) << "same batch again: first arrival";
  auto changed = batch(5);
  changed.left_positions[0] = 0.1;
  EXPECT_FALSE(record.admit(changed, steady)) << "another batch with a used sequence";
  steady = 300;
  EXPECT_TRUE(record.admit(batch(9), steady));
  // Gaps are allowed going up, as 5 to 9 shows, but 7 is below the newest sequence and is refused
  // although it was never recorded.
  EXPECT_FALSE(record.admit(batch(7), steady)) << "between recorded sequences";
  steady = 400;
  EXPECT_TRUE(record.admit(batch(1, "e", 2), steady)) << "a new selection restarts the record";
  EXPECT_EQ(record.size(), 1u);
  // Together with sequence 1 this admits 99 batches, yet the size ends at the capacity, so a full
  // record keeps admitting without growing.
  for (std::uint64_t s = 2; s < 100; ++s) { ASSERT_TRUE(record.admit(batch(s, "e", 2), steady)); }
  EXPECT_EQ(record.size(), ArrivalRecord::kCapacity);
}

}  // namespace
