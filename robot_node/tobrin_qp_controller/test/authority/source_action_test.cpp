// Joint source action grants: adoption, freshness, inputs, authorization,
// trajectory points and retirement.
#include <cmath>
#include <deque>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "authority_fixtures.hpp"
#include "hesk/source_action.hpp"
#include "trajectory_fixtures.hpp"

namespace
{

using namespace authority_test;
using hesk::SourceAction;
using tobrin_msgs::msg::JointCommandEnvelope;
using tobrin_msgs::msg::Jointfeedback;

constexpr std::int64_t kMs = 1000000;
// The grant is 100 ms old on the wall clock and, with kSteadyStamp, equally old on the steady
// clock. The seed sample was taken 100 ms before the grant.
constexpr std::int64_t kStamp = kNow - 100 * kMs;
constexpr std::int64_t kSteadyStamp = kSteadyNow - 100 * kMs;
constexpr std::int64_t kSeedStamp = kNow - 200 * kMs;

// Fourteen arm positions from -0.35 to 0.95 in steps of 0.1; the first seven are the left arm and
// the last seven the right.
std::vector<double> seed()
{
  std::vector<double> s(14);
  for (int i = 0; i < 14; ++i) { s[i] = 0.1 * i - 0.35; }
  return s;
}

// Two samples with the same positions, 10 ms apart. The newer one carries kSeedStamp, so a grant
// proves its seed by matching both the stamp and the positions of a sample. A seed stamp 1 ns off
// finds none.
std::deque<Jointfeedback> history()
{
  Jointfeedback f;
  f.header.stamp = stamp_of(kSeedStamp);
  const auto s = seed();
  std::copy(s.begin(), s.end(), f.arm_positions.begin());
  Jointfeedback older = f;
  older.header.stamp = stamp_of(kSeedStamp - 10 * kMs);
  return {older, f};
}

// A grant that observe() accepts for epoch "joint-epoch" and revision 4. Source 2 goes with kind
// vla_joint and source 3 with replay_joint; expires_ns must be exactly stamp_ns plus 500 ms.
json joint_action(std::uint64_t generation, int source = 2)
{
  const auto s = seed();
  std::vector<double> left(s.begin(), s.begin() + 7);
  std::vector<double> right(s.begin() + 7, s.end());
  // Left targets lie above the seed and right targets below it, so both directions of the interval
  // between seed and target occur. Left joint 0 goes from -0.35 to -0.15.
  for (auto & v : left) v += 0.2;
  for (auto & v : right) v -= 0.2;
  return {
    {"version", 1},
    {"epoch", "joint-epoch"},
    {"revision", 4},
    {"source", source},
    {"generation", generation},
    {"active", true},
    {"kind", source == 2 ? "vla_joint" : "replay_joint"},
    {"arms", 3},
    {"stamp_ns", kStamp},
    {"steady_stamp_ns", kSteadyStamp},
    {"expires_ns", kStamp + 500 * kMs},
    {"clock_domain", hesk::comparable_clock_domain()},
    {"profile_id", "zun-a"},
    {"model_digest", std::string(64, 'a')},
    {"seed", s},
    {"seed_stamp_ns", kSeedStamp},
    {"left", left},
    {"right", right}};
}

// Turns the joint grant into a trajectory grant under source 3. The trajectory has to agree with
// the grant around it: it starts at the seed and at kStamp.
json trajectory_action(std::uint64_t generation, int arms = 3)
{
  json a = joint_action(generation, 3);
  a["kind"] = "replay_trajectory";
  a["arms"] = arms;
  json t = trajectory_moving(0.5, kStamp);
  t["start"] = a["seed"];
  std::vector<double> target = seed();
  // Two joints move, left joint 0 by 0.5 and right joint 2 (index 9) by -0.25; the other twelve
  // stay at the seed.
  target[0] += 0.5;
  target[9] -= 0.25;
  t["target"] = target;
  // Computed after start and target are replaced, because the duration has to belong to the final
  // trajectory; the expiry below is built from it in turn.
  t["duration_sec"] = hesk::trajectory_duration(t);
  a["trajectory"] = t;
  // A trajectory grant lives for its duration plus 5 s, cut to whole nanoseconds. A duration of
  // 1.5 s would give kStamp + 6,500,000,000.
  a["expires_ns"] =
    kStamp + static_cast<std::int64_t>(std::trunc((5.0 + t["duration_sec"].get<double>()) * 1e9));
  return a;
}

class SourceActionTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Grants carry the clock domain and are refused when it differs. With no domain to name, none
    // of these tests could say anything, so they are skipped.
    if (hesk::comparable_clock_domain().empty()) {
      GTEST_SKIP() << "no clock domain on this kernel";
    }
    // The action reads its steady time from this clock, so a test ages a grant with steady.set()
    // instead of waiting.
    action.steady_clock = steady.clock();
  }

  // Session epoch, revision, profile and history are fixed to what joint_action() carries; a test
  // varies the session's source, the permission and the wall time.
  bool observe(const json & a, int session_source = 2, bool allowed = true, std::int64_t now = kNow)
  {
    return action.observe(
      a, "joint-epoch", 4, session_source, zun_profile(), history(), allowed, now);
  }

  ManualSteadyClock steady;
  SourceAction action;
};

// Builds the envelope that input() accepts for a joint grant: source one above the grant's,
// generation as input_sequence, the same stamp, and positions copied without rounding.
JointCommandEnvelope restating(const json & grant)
{
  JointCommandEnvelope e;
  e.header.stamp = stamp_of(grant["stamp_ns"].get<std::int64_t>());
  e.header.frame_id = "base_link";
  e.source = grant["source"].get<int>() + 1;
  e.owner_epoch = grant["epoch"];
  e.selection_revision = grant["revision"];
  e.sequence = 1;
  e.valid_groups = 3;
  e.authorized_arms = grant["arms"];
  e.input_sequence = grant["generation"];
  for (int i = 0; i < 7; ++i) {
    e.left_positions[i] = grant["left"][i];
    e.right_positions[i] = grant["right"][i];
  }
  return e;
}

TEST_F(SourceActionTest, ObserveAdoptsOnlyAValidNewerGeneration)
{
  // Three outcomes for a grant already held. Adopted replaces it; kept leaves it in force with the
  // floor still 0; revoked withdraws both arms and raises revoked_until to the current time.
  enum class After
  {
    adopted,
    kept,
    revoked
  };
  struct Case
  {
    const char * name;
    // The document observed while generation 4 is held.
    json action;
    After after;
    SourceAction::Refusal refusal;
    int session_source = 2;
    bool allowed = true;
  };
  using R = SourceAction::Refusal;
  const json next = joint_action(5);
  const json held = joint_action(4);
  json deep = next;
  // Steps into the array just created on each pass, so the null ends up inside 40 nested arrays.
  json * level = &deep["extra"];
  for (int i = 0; i < 40; ++i) {
    *level = json::array({nullptr});
    level = &(*level)[0];
  }
  // The innermost value of "extra" sits at depth 2 + levels (the action is
  // depth 1); a kept document may reach depth 32.
  const auto nested = [&next](int levels) {
    // With 30 levels the innermost null sits at depth 32 and the grant is adopted; with 31 it sits
    // at depth 33 and the held grant is revoked.
    json document = next;
    json * inner = &document["extra"];
    for (int i = 0; i < levels; ++i) {
      *inner = json::array({nullptr});
      inner = &(*inner)[0];
    }
    return document;
  };
  // A document that cannot be read revokes the held grant, and so does a changed document under
  // the same generation. One that can be read but does not qualify leaves it in force. Rows that
  // move stamp_ns usually move expires_ns as well, to keep the expiry rule satisfied: a stamp
  // 499,999,999 ns old expires at kNow + 1.
  const Case cases[] = {
    {"newer generation", next, After::adopted, R::none},
    {"stamp 499,999,999 ns old",
     with(
       with(next, "/stamp_ns"_json_pointer, kNow - kFreshnessWindowNs), "/expires_ns"_json_pointer,
       kNow + 1),
     After::adopted, R::none},
    {"stamp 500,000,000 ns old",
     with(with(next, "/stamp_ns"_json_pointer, kNow - 500 * kMs), "/expires_ns"_json_pointer, kNow),
     After::kept, R::stale_stamp},
    {"stamp in the future",
     with(
       with(next, "/stamp_ns"_json_pointer, kNow + 1), "/expires_ns"_json_pointer,
       kNow + 1 + 500 * kMs),
     After::kept, R::stale_stamp},
    {"stamp as a float", with(next, "/stamp_ns"_json_pointer, 2.5e17), After::kept,
     R::not_an_integer},
    {"stamp beyond 64 bits signed",
     with(next, "/stamp_ns"_json_pointer, std::numeric_limits<std::uint64_t>::max()),
     After::revoked, R::unreadable},
    {"stamp at the largest time",
     with(next, "/stamp_ns"_json_pointer, std::numeric_limits<std::int64_t>::max()), After::kept,
     R::stale_stamp},
    {"seed_stamp_ns missing", without(next, "seed_stamp_ns"), After::revoked, R::unreadable},
    {"not an object", json::array({1}), After::revoked, R::unreadable},
    {"nested too deeply", deep, After::revoked, R::unreadable},
    {"nested to the depth limit", nested(30), After::adopted, R::none},
    {"nested one level past the limit", nested(31), After::revoked, R::unreadable},
    {"negative generation", with(next, "/generation"_json_pointer, -5), After::revoked,
     R::unreadable},
    {"other epoch", with(next, "/epoch"_json_pointer, "other"), After::kept, R::other_session},
    {"other revision", with(next, "/revision"_json_pointer, 5), After::kept, R::other_session},
    {"source not the session's", with(next, "/source"_json_pointer, 3), After::kept,
     R::other_session},
    {"vla_joint under source 3", with(next, "/source"_json_pointer, 3), After::kept, R::other_kind,
     3},
    {"replay_joint under source 3", joint_action(5, 3), After::adopted, R::none, 3},
    {"replay_trajectory under source 2", with(next, "/kind"_json_pointer, "replay_trajectory"),
     After::kept, R::other_kind},
    {"older generation", joint_action(3), After::kept, R::old_generation},
    {"identical repeat", held, After::kept, R::repeat},
    {"same generation changed", with(held, "/left/0"_json_pointer, 0.0), After::revoked,
     R::generation_changed},
    {"same generation inactive", with(held, "/active"_json_pointer, false), After::revoked,
     R::generation_changed},
    {"newer generation inactive", with(next, "/active"_json_pointer, false), After::kept,
     R::inactive},
    {"not allowed", next, After::kept, R::not_allowed, 2, false},
    {"arms 4", with(next, "/arms"_json_pointer, 4), After::kept, R::invalid_arms},
    {"version 2", with(next, "/version"_json_pointer, 2), After::kept, R::other_version},
    {"version as float", with(next, "/version"_json_pointer, 1.0), After::kept, R::not_an_integer},
    {"other kind", with(next, "/kind"_json_pointer, "joint"), After::kept, R::other_kind},
    {"other profile", with(next, "/profile_id"_json_pointer, "zun-b"), After::kept,
     R::other_profile},
    {"other digest", with(next, "/model_digest"_json_pointer, std::string(64, 'b')), After::kept,
     R::other_profile},
    {"other clock domain", with(next, "/clock_domain"_json_pointer, "clock-v2:other"), After::kept,
     R::other_clock_domain},
    {"steady stamp 0", with(next, "/steady_stamp_ns"_json_pointer, 0), After::kept, R::stale_stamp},
    {"steady stamp ahead", with(next, "/steady_stamp_ns"_json_pointer, kSteadyNow + 1), After::kept,
     R::stale_stamp},
    {"steady stamp 500 ms old", with(next, "/steady_stamp_ns"_json_pointer, kSteadyNow - 500 * kMs),
     After::kept, R::stale_stamp},
    {"steady stamp 499,999,999 ns old",
     with(next, "/steady_stamp_ns"_json_pointer, kSteadyNow - kFreshnessWindowNs), After::adopted,
     R::none},
    {"six left targets", with(next, "/left"_json_pointer, std::vector<double>(6, 0.0)), After::kept,
     R::invalid_positions},
    {"non-finite seed", with(next, "/seed/3"_json_pointer, std::nan("")), After::kept,
     R::invalid_positions},
    {"seed element as text", with(next, "/seed/3"_json_pointer, "0.1"), After::kept,
     R::invalid_positions},
    {"expires_ns off by one", with(next, "/expires_ns"_json_pointer, kStamp + 500 * kMs + 1),
     After::kept, R::wrong_expiry},
    {"seed differs in the last bit",
     with(next, "/seed/13"_json_pointer, std::nextafter(seed()[13], 2.0)), After::kept,
     R::seed_unproven},
    {"seed stamp not in the history", with(next, "/seed_stamp_ns"_json_pointer, kSeedStamp + 1),
     After::kept, R::seed_unproven},
  };
  for (const auto & c : cases) {
    // A new action for each row, since a revocation in one row would fence the stamps of the next.
    // The new object has no manual clock, so it is set again.
    action = SourceAction{};
    action.steady_clock = steady.clock();
    ASSERT_TRUE(observe(held)) << c.name;
    const bool adopted = observe(c.action, c.session_source, c.allowed);
    EXPECT_EQ(adopted, c.after == After::adopted) << c.name;
    EXPECT_STREQ(to_string(action.last_refusal()), to_string(c.refusal)) << c.name;
    switch (c.after) {
      case After::adopted:
        EXPECT_EQ(action.generation, 5u) << c.name;
        EXPECT_EQ(action.arms, 3u) << c.name;
        // The whole document is kept, including keys such as "extra" that the checks do not use.
        EXPECT_EQ(action.grant, c.action) << c.name;
        break;
      case After::kept:
        EXPECT_EQ(action.generation, 4u) << c.name;
        EXPECT_EQ(action.arms, 3u) << c.name;
        // Keeping must not raise the floor, otherwise a bad grant could shut out good ones stamped
        // earlier.
        EXPECT_EQ(action.revoked_until, 0) << c.name;
        break;
      case After::revoked:
        EXPECT_EQ(action.arms, 0u) << c.name;
        EXPECT_EQ(action.revoked_until, kNow) << c.name;
        break;
    }
  }
}

TEST_F(SourceActionTest, RevokedUntilFencesOlderStamps)
{
  ASSERT_TRUE(observe(joint_action(4)));
  // Generation 4 comes back changed to inactive, which revokes it and puts the floor at kNow.
  ASSERT_FALSE(observe(with(joint_action(4), "/active"_json_pointer, false)));
  ASSERT_EQ(action.revoked_until, kNow);
  // Stamped exactly at the floor: refused; 1 ns later: adopted.
  json at_floor = with(
    with(joint_action(5), "/stamp_ns"_json_pointer, kNow), "/expires_ns"_json_pointer,
    kNow + 500 * kMs);
  // Observed 10 ns later, so the stamp is neither in the future nor old, and generation 5 is
  // newer. The floor alone refuses it, because a stamp must be strictly later than revoked_until.
  EXPECT_FALSE(observe(at_floor, 2, true, kNow + 10));
  EXPECT_EQ(action.last_refusal(), SourceAction::Refusal::fenced_stamp);
  json after = with(
    with(joint_action(5), "/stamp_ns"_json_pointer, kNow + 1), "/expires_ns"_json_pointer,
    kNow + 1 + 500 * kMs);
  EXPECT_TRUE(observe(after, 2, true, kNow + 10));
}

TEST_F(SourceActionTest, LiveExpiresOnAgeStepBackOrRefusal)
{
  ASSERT_TRUE(observe(joint_action(4)));
  // The last nanosecond of the window on the wall clock; the next lines bring the steady clock to
  // the same age, and the grant still lives.
  EXPECT_TRUE(action.live(kStamp + kFreshnessWindowNs, true));
  steady.set(kSteadyStamp + kFreshnessWindowNs);
  EXPECT_TRUE(action.live(kStamp + kFreshnessWindowNs, true));
  EXPECT_FALSE(action.live(kStamp + 500 * kMs, true));
  // Expiry raises the floor to the time at which it was noticed, so grants stamped up to then
  // cannot bring the arms back.
  EXPECT_EQ(action.revoked_until, kStamp + 500 * kMs);

  SourceAction stepped;
  stepped.steady_clock = steady.clock();
  // Puts the steady clock back to the moment that matches kNow before a second action is tried.
  steady.set(kSteadyNow);
  ASSERT_TRUE(
    stepped.observe(joint_action(4), "joint-epoch", 4, 2, zun_profile(), history(), true, kNow));
  // The wall clock steps back by 1 ns. The grant is still young, but a clock running backwards
  // ends it.
  EXPECT_FALSE(stepped.live(kNow - 1, true));
  EXPECT_EQ(stepped.arms, 0u);
  // The floor takes the later time, kNow, and not the stepped-back one; last_now does not go back
  // either.
  EXPECT_EQ(stepped.revoked_until, kNow);
  EXPECT_EQ(stepped.last_now, kNow);

  SourceAction refused;
  refused.steady_clock = steady.clock();
  ASSERT_TRUE(
    refused.observe(joint_action(4), "joint-epoch", 4, 2, zun_profile(), history(), true, kNow));
  // Withdrawn permission ends the grant at once, although it is only 100 ms old.
  EXPECT_FALSE(refused.live(kNow + 1, false));
  EXPECT_EQ(refused.revoked_until, kNow + 1);
}

TEST_F(SourceActionTest, InputMustRestateTheGrant)
{
  ASSERT_TRUE(observe(joint_action(4)));
  const JointCommandEnvelope good = restating(action.grant);
  struct Case
  {
    const char * name;
    std::function<void(JointCommandEnvelope &)> change;
    SourceAction::Refusal refusal;
  };
  using R = SourceAction::Refusal;
  // The comparison is exact and covers fields that must be unset. Re-arm marks and the upstream
  // identity have to be empty, authorized_arms has to equal the grant's arms, and a body position
  // of 1e-12 is already too much.
  const Case cases[] = {
    {"restates", [](JointCommandEnvelope &) {}, R::none},
    {"other frame", [](JointCommandEnvelope & e) { e.header.frame_id = "world"; }, R::not_restated},
    {"source without offset", [](JointCommandEnvelope & e) { e.source = 2; }, R::not_restated},
    {"sequence 0", [](JointCommandEnvelope & e) { e.sequence = 0; }, R::not_restated},
    {"input sequence not the generation", [](JointCommandEnvelope & e) { e.input_sequence = 5; },
     R::not_restated},
    {"one arm only", [](JointCommandEnvelope & e) { e.authorized_arms = 1; }, R::not_restated},
    {"re-arm mark", [](JointCommandEnvelope & e) { e.arm_rearm_ns[1] = 1; }, R::not_restated},
    {"upstream identity", [](JointCommandEnvelope & e) { e.upstream_ik_epoch = "ik"; },
     R::not_restated},
    {"other stamp", [](JointCommandEnvelope & e) { e.header.stamp.nanosec += 1; }, R::not_restated},
    {"position off in the last bit",
     [](JointCommandEnvelope & e) {
       // Moves one position to the next double, so a comparison with a tolerance would wrongly
       // pass.
       e.left_positions[2] = std::nextafter(e.left_positions[2], 10.0);
     },
     R::not_restated},
    {"body position", [](JointCommandEnvelope & e) { e.body_positions[0] = 1e-12; },
     R::not_restated},
  };
  for (const auto & c : cases) {
    JointCommandEnvelope e = good;
    c.change(e);
    EXPECT_EQ(action.input(e, kNow), c.refusal == R::none) << c.name;
    EXPECT_STREQ(to_string(action.last_refusal()), to_string(c.refusal)) << c.name;
  }
}

TEST_F(SourceActionTest, AuthorizeKeepsPositionsBetweenSeedAndTarget)
{
  ASSERT_TRUE(observe(joint_action(4)));
  const JointCommandEnvelope good = restating(action.grant);
  const double seed0 = seed()[0];  // left target lies above the seed
  struct Case
  {
    const char * name;
    double left0;
    // Arm mask that authorize() returns: 3 for both arms, 0 when the envelope is refused.
    std::uint32_t arms;
    SourceAction::Refusal refusal;
  };
  using R = SourceAction::Refusal;
  // The interval for left joint 0 runs from -0.35 to -0.15 with a tolerance of about 1e-8 on both
  // ends: 1e-8 outside passes, 2e-8 does not. NaN has to be refused explicitly or by a comparison
  // that fails for it.
  const Case cases[] = {
    {"at the target", good.left_positions[0], 3, R::none},
    {"at the seed", seed0, 3, R::none},
    {"1e-8 below the seed", seed0 - 1e-8, 3, R::none},
    {"2e-8 below the seed", seed0 - 2e-8, 0, R::outside_seed_and_target},
    {"beyond the target", good.left_positions[0] + 2e-8, 0, R::outside_seed_and_target},
    {"NaN", std::nan(""), 0, R::outside_seed_and_target},
  };
  for (const auto & c : cases) {
    JointCommandEnvelope e = good;
    e.left_positions[0] = c.left0;
    // A refused envelope returns 0 but does not end the grant; the calls after this loop still
    // find it in force.
    EXPECT_EQ(action.authorize(e, kNow, 3, true), c.arms) << c.name;
    EXPECT_STREQ(to_string(action.last_refusal()), to_string(c.refusal)) << c.name;
  }

  // An arm whose state no longer permits motion is cut off for good.
  EXPECT_EQ(action.authorize(good, kNow + 1, 1, true), 1u);
  // The held mask 3 is cut down to the permitted mask 1.
  EXPECT_EQ(action.arms, 1u);
  EXPECT_EQ(action.revoked_until, kNow + 1);
  // Both arms are permitted again, but the arm that was cut off does not return; that takes a new
  // grant.
  EXPECT_EQ(action.authorize(good, kNow + 2, 3, true), 1u);
  // Without permission the remaining arm goes as well.
  EXPECT_EQ(action.authorize(good, kNow + 3, 3, false), 0u);
  EXPECT_EQ(action.arms, 0u);
}

TEST_F(SourceActionTest, TrajectoryGrantFollowsTheTrajectory)
{
  const json grant = trajectory_action(7);
  // The session's source must be 3 for the trajectory kind.
  ASSERT_TRUE(observe(grant, 3));
  ASSERT_TRUE(action.trajectory());
  const double duration = grant["trajectory"]["duration_sec"];
  JointCommandEnvelope e;
  e.header.frame_id = "base_link";
  e.source = 4;
  e.owner_epoch = "joint-epoch";
  e.selection_revision = 4;
  e.sequence = 3;
  e.valid_groups = 3;
  e.authorized_arms = 3;
  e.input_sequence = 7;
  // Sets the stamp and the positions the trajectory has at that time, with nanoseconds since
  // kStamp turned into seconds. The error goes on the left arm, so one arm off the path is enough
  // for a refusal.
  const auto place = [&](std::int64_t stamp, double error) {
    e.header.stamp = stamp_of(stamp);
    const auto expected =
      hesk::trajectory_positions(grant["trajectory"], static_cast<double>(stamp - kStamp) / 1e9);
    for (int i = 0; i < 7; ++i) {
      e.left_positions[i] = expected[i] + error;
      e.right_positions[i] = expected[7 + i];
    }
  };
  place(kStamp, 0.0);
  EXPECT_TRUE(action.trajectory_point(e, kNow));
  EXPECT_TRUE(action.input(e, kNow));
  // One nanosecond before the trajectory starts there is no point to match.
  place(kStamp - 1, 0.0);
  EXPECT_FALSE(action.trajectory_point(e, kNow));

  // Midway, within 1e-10 of the model; the grant lives duration + 5 s.
  const std::int64_t mid = kStamp + static_cast<std::int64_t>(duration / 2.0 * 1e9);
  // The steady clock moves along with the wall time used below, so the two stay consistent.
  steady.set(kSteadyStamp + (mid - kStamp));
  place(mid, 5e-11);
  EXPECT_TRUE(action.input(e, mid + 10 * kMs));
  EXPECT_EQ(action.authorize(e, mid + 10 * kMs, 3, true), 3u);
  // An error of 2e-10 is outside the tolerance that 5e-11 met two checks earlier, so the same
  // stamp is now refused.
  place(mid, 2e-10);
  EXPECT_FALSE(action.input(e, mid + 10 * kMs));
  place(mid, 0.0);
  // The positions are correct again, so the refusal comes from the arm sample time, which must be
  // 0 in a trajectory point.
  e.arm_sample_ns[0] = 1;
  EXPECT_FALSE(action.trajectory_point(e, mid + 10 * kMs));
  e.arm_sample_ns[0] = 0;
  // Without both arms the trajectory grant ends.
  EXPECT_EQ(action.authorize(e, mid + 20 * kMs, 1, true), 0u);
  // A joint grant shrinks to the arm that is left; a trajectory grant ends entirely, because its
  // path covers both arms.
  EXPECT_EQ(action.last_refusal(), SourceAction::Refusal::arms_withdrawn);
  EXPECT_EQ(action.arms, 0u);
}

TEST_F(SourceActionTest, TrajectoryGrantForOneArmExpiresOnFirstUse)
{
  // The grant is adopted with one arm, and nothing is wrong with its age or permission. The first
  // call to live() ends it, since a trajectory needs both arms.
  ASSERT_TRUE(observe(trajectory_action(7, 1), 3));
  EXPECT_EQ(action.arms, 1u);
  EXPECT_FALSE(action.live(kNow, true));
  EXPECT_EQ(action.arms, 0u);
}

TEST_F(SourceActionTest, TrajectoryMustStartAtTheSeedAndTheStamp)
{
  json bad_start = trajectory_action(7);
  // The trajectory must start exactly at stamp_ns; 1 ns later is refused.
  bad_start["trajectory"]["start_ns"] = kStamp + 1;
  EXPECT_FALSE(observe(bad_start, 3));
  EXPECT_EQ(action.last_refusal(), SourceAction::Refusal::invalid_trajectory);
  json bad_expiry = trajectory_action(7);
  // The 500 ms expiry is right for a joint grant but not for a trajectory, which needs its
  // duration plus 5 s.
  bad_expiry["expires_ns"] = kStamp + 500 * kMs;
  EXPECT_FALSE(observe(bad_expiry, 3));
  EXPECT_EQ(action.last_refusal(), SourceAction::Refusal::wrong_expiry);
  json too_fast = trajectory_action(7);
  too_fast["trajectory"]["velocity"][0] = 3.0;  // the profile allows 2
  EXPECT_FALSE(observe(too_fast, 3));
  EXPECT_EQ(action.last_refusal(), SourceAction::Refusal::invalid_trajectory);
}

TEST_F(SourceActionTest, RetireHoldsTheRequestAsAnInactiveGrant)
{
  // The request has no "active" key; retire() adds it as false when it stores the request as the
  // grant.
  const json request = {
    {"epoch", "joint-epoch"}, {"revision", 4}, {"source", 2}, {"generation", 6}, {"note", "kept"}};
  struct Case
  {
    const char * name;
    json request;
    int source;
    SourceAction::Refusal refusal;
  };
  using R = SourceAction::Refusal;
  // The held generation is 4, so 4 may be retired but 3 is too old. Source 1 is refused even
  // though request and session agree on it. Generations must be positive and fit a signed 64-bit
  // integer, which 2^63 does not.
  const Case cases[] = {
    {"names the held epoch", request, 2, R::none},
    {"source 1", with(request, "/source"_json_pointer, 1), 1, R::other_session},
    {"other epoch", with(request, "/epoch"_json_pointer, "x"), 2, R::other_session},
    {"generation as float", with(request, "/generation"_json_pointer, 6.0), 2, R::not_an_integer},
    {"generation 0", with(request, "/generation"_json_pointer, 0), 2, R::invalid_generation},
    {"negative generation", with(request, "/generation"_json_pointer, -3), 2,
     R::invalid_generation},
    {"generation 2^63", with(request, "/generation"_json_pointer, 9223372036854775808ULL), 2,
     R::invalid_generation},
    {"older than the held", with(request, "/generation"_json_pointer, 3), 2, R::old_generation},
    {"the held generation", with(request, "/generation"_json_pointer, 4), 2, R::none},
  };
  for (const auto & c : cases) {
    action = SourceAction{};
    action.steady_clock = steady.clock();
    ASSERT_TRUE(observe(joint_action(4)));
    const bool retired = c.refusal == R::none;
    EXPECT_EQ(action.retire(c.request, "joint-epoch", 4, c.source, kNow + 5), retired) << c.name;
    EXPECT_STREQ(to_string(action.last_refusal()), to_string(c.refusal)) << c.name;
    if (retired) {
      EXPECT_EQ(action.arms, 0u);
      // The stored grant is the request itself, marked inactive and with its other keys intact.
      EXPECT_FALSE(action.grant["active"].get<bool>());
      EXPECT_EQ(action.grant["note"], "kept");
      EXPECT_EQ(action.revoked_until, 0) << "retiring does not raise the floor";
    } else {
      // A refused request leaves the held grant in force with both arms.
      EXPECT_EQ(action.arms, 3u) << c.name;
    }
  }
  // A missing key is reported by an exception, not by a false return like the refusals in the
  // table.
  EXPECT_THROW(
    action.retire(without(request, "revision"), "joint-epoch", 4, 2, kNow), json::exception);
  // Requests too deep or too large to keep fail the same documented way, so
  // a caller that handles the JSON library's errors survives them.
  json deep = request;
  json * level = &deep["note"];
  for (int i = 0; i < 40; ++i) {
    *level = json::array({nullptr});
    level = &(*level)[0];
  }
  // This request is shallow but 70,000 characters long, so it tests the size limit apart from the
  // depth limit.
  const json large = with(request, "/note"_json_pointer, std::string(70000, 'x'));
  for (const json & refused : {deep, large}) {
    EXPECT_THROW(action.retire(refused, "joint-epoch", 4, 2, kNow), json::exception);
  }

  // After retiring generation 6 only a newer one is adopted.
  action = SourceAction{};
  action.steady_clock = steady.clock();
  // Retiring works on an action that holds no grant yet, and generation 6 then counts as the held
  // one.
  ASSERT_TRUE(action.retire(request, "joint-epoch", 4, 2, kNow));
  EXPECT_FALSE(observe(joint_action(6)));
  // Generation 5 was never seen, but it is older than the retired 6, so a late grant cannot
  // restart the source.
  EXPECT_FALSE(observe(joint_action(5)));
  EXPECT_TRUE(observe(joint_action(7)));
}

}  // namespace
