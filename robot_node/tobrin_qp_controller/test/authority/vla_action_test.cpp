// Policy and replay grants: adoption, freshness, inputs, bindings and
// authorization of joint commands.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "vla_fixtures.hpp"

namespace
{

using namespace authority_test;

// The holder reads its steady time from a manual clock, which stands still until a test sets it.
// ROS time is passed in as an argument, so each test can move the two clocks together or apart.
class VlaActionTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // A grant that names another clock domain is refused, so on a kernel that offers none the
    // tests are skipped. GTEST_SKIP in SetUp also keeps the test body from running.
    if (hesk::comparable_clock_domain().empty()) {
      GTEST_SKIP() << "no clock domain on this kernel";
    }
    holder.steady_clock = steady.clock();
  }

  // The defaults describe a policy: source 2, ready, with the usual joint selection. Replay tests
  // pass source 3 to holder.observe themselves.
  void observe(
    const json & action, std::int64_t now = kNow, bool ready = true, int source = 2,
    const SourceSession & joint = joint_session())
  {
    holder.observe(action, joint, ik_session(source), ready, now, source);
  }

  ManualSteadyClock steady;
  VlaAction holder;
};

// With the arms' workspace known, a target beyond an arm's reach is refused
// and the refusal states the bound; the bound's edge is inside. Without it
// (radius 0) only finiteness is asked.
TEST_F(VlaActionTest, TargetsBeyondTheArmsReachAreRefused)
{
  using R = VlaAction::Refusal;
  tobrin_qp_controller::TargetWorkspace workspace;
  // The left centre has x = 0 and the radius is 0.5, so the rows that set the left target's x to
  // 0.5 and to the next double above it stand on either side of the bound.
  workspace.center = {{{0.0, 0.2, 0.5}, {0.0, -0.2, 0.5}}};
  workspace.radius_m = {0.5, 0.5};
  const json next = grant(2, 1025);
  struct Case
  {
    const char * name;
    json action;
    R refusal;
    const char * detail;
  };
  // The detail is part of the contract and is empty when nothing is refused. The distance is
  // printed rounded, so a target one step past the bound reads as 0.5 m although it is refused.
  const Case cases[] = {
    {"both targets within reach", next, R::none, ""},
    {"left target on the bound", with(next, "/targets/left/0"_json_pointer, 0.5), R::none, ""},
    {"left target 1e300 m out", with(next, "/targets/left/0"_json_pointer, 1e300),
     R::invalid_targets, "left target 1e+300 m from the arm's base, beyond its reach of 0.500 m"},
    {"right target 1000 km below", with(next, "/targets/right/2"_json_pointer, -1e6),
     R::invalid_targets, "right target 1e+06 m from the arm's base, beyond its reach of 0.500 m"},
    {"left target just past the bound",
     with(next, "/targets/left/0"_json_pointer, std::nextafter(0.5, 1.0)), R::invalid_targets,
     "left target 0.5 m from the arm's base, beyond its reach of 0.500 m"},
    {"a task-frame replay target is not in the base frame",
     with(with(next, "/target_semantics"_json_pointer, "zun1172_task"),
          "/targets/left/0"_json_pointer, 3.0),
     R::none, ""},
  };
  for (const auto & c : cases) {
    // Assigning a new VlaAction clears the grant, the fence and the last refusal of the previous
    // row. It also drops the clock and the workspace, which must be set again before observing.
    holder = VlaAction{};
    holder.steady_clock = steady.clock();
    holder.workspace = workspace;
    // Task-frame targets are accepted from the replay source but refused for a policy, so this row
    // must come in as source 3 to reach the reach check at all.
    const int source = c.action.value("target_semantics", "") == "zun1172_task" ? 3 : 2;
    holder.observe(c.action, joint_session(), ik_session(source), true, kNow, source);
    EXPECT_STREQ(to_string(holder.last_refusal()), to_string(c.refusal)) << c.name;
    EXPECT_EQ(holder.refusal_detail(), c.detail) << c.name;
    // No grant was held before, so a refusal leaves the mask at 0. Bit 0 stands for the left arm
    // and bit 1 for the right, hence 3 for both.
    EXPECT_EQ(holder.mask, c.refusal == R::none ? 3u : 0u) << c.name;
  }
  holder = VlaAction{};
  holder.steady_clock = steady.clock();
  observe(with(next, "/targets/left/0"_json_pointer, 1e300));
  EXPECT_EQ(holder.mask, 3u) << "no workspace known: finite targets pass";
}

// Each row offers one grant while generation 1 is held. A grant that can be read but breaks a rule
// is ignored and the held one goes on. One that cannot be read, or that changes or ends the held
// generation, revokes the held one.
TEST_F(VlaActionTest, ObserveTakesOnlyValidGrants)
{
  enum class After
  {
    adopted,
    ignored,
    revoked
  };
  struct Case
  {
    const char * name;
    json action;
    After after;
    // The refusal is compared as well as the outcome, so a row cannot pass because some other rule
    // happened to refuse it.
    VlaAction::Refusal refusal;
    bool ready = true;
    SourceSession joint = joint_session();
  };
  using R = VlaAction::Refusal;
  // The held grant covers sequences 1 to 1024 and the next one starts at 1025, directly after it.
  // Ranges of later grants must lie beyond the held one.
  const json held = grant(1, 1);
  const json next = grant(2, 1025);
  json deep = next;
  json * level = &deep["bag_timestamp_ns"];
  // Wraps 40 arrays around each other by replacing the innermost null with a new array each time.
  // The field's content is otherwise of no interest; the depth alone makes the grant unreadable.
  for (int i = 0; i < 40; ++i) {
    *level = json::array({nullptr});
    level = &(*level)[0];
  }
  json delta = next;
  delta["action_mode"] = "delta";
  // The anchor's session_id is itself JSON text naming the generation and producer that the delta
  // builds on. It has to be the live grant: generation 1 is accepted here, while an anchor naming
  // 2 is refused.
  delta["anchor"] = {
    {"session_id", json{{"vla_generation", 1}, {"vla_producer", "policy-a"}}.dump()}};
  // Ages the stamp while both clocks stay put. An age of 499,999,999 ns is the last fresh one, and
  // a negative age gives a stamp in the future.
  const auto aged = [&](std::int64_t age) { return grant(2, 1025, kNow, kSteadyNow, age); };
  // Several rows are built so that a single rule can refuse them. The range 1000 to 2023 has the
  // right width of 1024 but overlaps the held range, while 1025 to 2047 lies ahead but is one
  // short. A stamp at the largest int64 leaves no room to add the 500 ms of its expiry, and is
  // refused as invalid. The row that is both not ready and unreadable revokes, so being unready
  // does not shield the held grant from an unreadable one.
  const Case cases[] = {
    {"newer generation", next, After::adopted, R::none},
    {"stamp 499,999,999 ns old", aged(kFreshnessWindowNs), After::adopted, R::none},
    {"stamp 500,000,000 ns old", aged(kFreshnessWindowNs + 1), After::ignored, R::stale_stamp},
    {"stamp in the future", aged(-1), After::ignored, R::stale_stamp},
    {"identical repeat", held, After::ignored, R::repeat},
    {"same generation, new stamp", with(held, "/stamp_ns"_json_pointer, kNow - 5 * kMs),
     After::revoked, R::generation_ended},
    {"same generation inactive", with(held, "/active"_json_pointer, false), After::revoked,
     R::generation_ended},
    {"older generation", grant(0, 1025), After::ignored, R::old_generation},
    {"not ready", next, After::ignored, R::not_ready, false},
    {"not ready and unreadable", without(next, "steady_stamp_ns"), After::revoked, R::unreadable,
     false},
    {"joint selection of another source", next, After::ignored, R::other_selection, true,
     SourceSession{"joint-epoch", 4, 1}},
    {"joint selection of another revision", next, After::ignored, R::other_selection, true,
     SourceSession{"joint-epoch", 5, 0}},
    {"another producer", with(next, "/producer"_json_pointer, "policy-b"), After::ignored,
     R::other_producer},
    {"range not after the held one",
     with(with(next, "/input_begin"_json_pointer, 1000), "/input_end"_json_pointer, 2023),
     After::ignored, R::range_not_forward},
    {"range one short", with(next, "/input_end"_json_pointer, 1025 + 1022), After::ignored,
     R::invalid_range},
    // Integers only: a float, whole or not, would let two texts name one generation.
    {"generation with a fraction", with(next, "/generation"_json_pointer, 2.7), After::revoked,
     R::unreadable},
    {"generation as a whole float", with(next, "/generation"_json_pointer, 2.0), After::revoked,
     R::unreadable},
    {"joint revision as a whole float", with(next, "/joint_revision"_json_pointer, 4.0),
     After::revoked, R::unreadable},
    {"range as floats",
     with(with(next, "/input_begin"_json_pointer, 1025.0), "/input_end"_json_pointer, 2048.0),
     After::revoked, R::unreadable},
    {"session id empty", with(next, "/session_id"_json_pointer, ""), After::ignored,
     R::invalid_identity},
    {"session id of 128 bytes", with(next, "/session_id"_json_pointer, std::string(128, 's')),
     After::adopted, R::none},
    {"session id of 129 bytes", with(next, "/session_id"_json_pointer, std::string(129, 's')),
     After::ignored, R::invalid_identity},
    {"arms 0", with(next, "/arms"_json_pointer, 0), After::ignored, R::invalid_identity},
    {"negative sequence", with(next, "/sequence"_json_pointer, -1), After::ignored,
     R::invalid_identity},
    {"sequence not above the held one", with(next, "/sequence"_json_pointer, 1), After::ignored,
     R::old_sequence},
    {"version 2", with(next, "/version"_json_pointer, 2), After::ignored, R::invalid_grant},
    {"version 1.0", with(next, "/version"_json_pointer, 1.0), After::adopted, R::none},
    {"expires_ns off", with(next, "/expires_ns"_json_pointer, kNow), After::ignored,
     R::invalid_grant},
    {"steady_expires_ns off", with(next, "/steady_expires_ns"_json_pointer, kSteadyNow),
     After::ignored, R::stale_steady_stamp},
    {"empty profile id", with(next, "/profile_id"_json_pointer, ""), After::ignored,
     R::invalid_grant},
    {"digest as a number", with(next, "/model_digest"_json_pointer, 7), After::ignored,
     R::invalid_grant},
    {"another clock domain", with(next, "/clock_domain"_json_pointer, "clock-v2:x"), After::ignored,
     R::other_clock_domain},
    {"steady stamp 500 ms old", with(next, "/steady_stamp_ns"_json_pointer, kSteadyNow - 500 * kMs),
     After::ignored, R::stale_steady_stamp},
    {"task targets for a policy", with(next, "/target_semantics"_json_pointer, "zun1172_task"),
     After::ignored, R::wrong_semantics},
    {"unit quaternion off by 2e-8",
     with(next, "/targets/left/6"_json_pointer, std::sqrt(1.0 + 2e-8)), After::ignored,
     R::invalid_targets},
    {"pose for an unarmed side", with(next, "/arms"_json_pointer, 1), After::ignored,
     R::invalid_targets},
    {"null for an unarmed side",
     with(with(next, "/arms"_json_pointer, 1), "/targets/right"_json_pointer, nullptr),
     After::adopted, R::none},
    {"pose element as text", with(next, "/targets/left/0"_json_pointer, "0.3"), After::revoked,
     R::unreadable},
    {"stream grant with the narrow range", with(next, "/vla_stream"_json_pointer, true),
     After::ignored, R::invalid_range},
    {"stream grant", stream_grant(2, 1025), After::adopted, R::none},
    {"stream grant with an anchor",
     with(stream_grant(2, 1025), "/anchor"_json_pointer, json::object()), After::ignored,
     R::invalid_stream},
    {"delta continuing the live grant", delta, After::adopted, R::none},
    {"delta under another generation's anchor",
     with(
       delta, "/anchor/session_id"_json_pointer,
       json{{"vla_generation", 2}, {"vla_producer", "policy-a"}}.dump()),
     After::ignored, R::delta_not_anchored},
    {"delta anchor not JSON", with(delta, "/anchor/session_id"_json_pointer, "{"), After::revoked,
     R::unreadable},
    {"stamp as a huge float", with(next, "/stamp_ns"_json_pointer, 1e300), After::revoked,
     R::unreadable},
    {"stamp at the largest time",
     with(next, "/stamp_ns"_json_pointer, std::numeric_limits<std::int64_t>::max()), After::ignored,
     R::invalid_grant},
    {"negative generation", with(next, "/generation"_json_pointer, -1), After::revoked,
     R::unreadable},
    {"nested too deeply", deep, After::revoked, R::unreadable},
    {"huge document", with(next, "/bag_timestamp_ns"_json_pointer, std::string(100000, 'x')),
     After::revoked, R::unreadable},
    {"not an object", json("grant"), After::revoked, R::unreadable},
  };
  for (const auto & c : cases) {
    holder = VlaAction{};
    holder.steady_clock = steady.clock();
    // The held grant is adopted 5 ms before the row's grant arrives, so time moves forward between
    // the two and last_now_ns can show which call set it.
    observe(held, kNow - 5 * kMs);
    // Without a held grant, "ignored" and "revoked" could not be told apart, so the test stops
    // here if the setup failed.
    ASSERT_EQ(holder.mask, 3u) << c.name;
    holder.observe(c.action, c.joint, ik_session(2), c.ready, kNow, 2);
    EXPECT_STREQ(to_string(holder.last_refusal()), to_string(c.refusal)) << c.name;
    switch (c.after) {
      case After::adopted:
        // The new mask is the grant's own arms, so a grant for the left arm alone replaces a mask
        // of 3 with 1 and does not merge with it.
        EXPECT_EQ(holder.mask, c.action["arms"].get<std::uint32_t>()) << c.name;
        EXPECT_EQ(holder.generation, 2u) << c.name;
        EXPECT_EQ(holder.last_now_ns, kNow) << c.name;
        break;
      case After::ignored:
        EXPECT_EQ(holder.mask, 3u) << c.name;
        EXPECT_EQ(holder.generation, 1u) << c.name;
        break;
      case After::revoked:
        EXPECT_EQ(holder.mask, 0u) << c.name;
        // Revoking puts the fence at the current time, so a later grant must be stamped after it.
        // The generation stays at 1, so the old one cannot come back either.
        EXPECT_EQ(holder.floor_ns, kNow) << c.name;
        EXPECT_EQ(holder.generation, 1u) << c.name;
        break;
    }
  }
}

// The held grant is 270 ms old, still within its 500 ms life, so it stays in force. A delta builds
// on the held pose and asks for a fresher one than that: the same kind of delta is accepted in the
// table above, where the held stamp is 10 ms old.
TEST_F(VlaActionTest, DeltaNeedsAFreshHeldSteadyStamp)
{
  observe(grant(1, 1), kNow);
  json delta = grant(2, 1025, kNow + 260 * kMs, kSteadyNow + 260 * kMs);
  delta["action_mode"] = "delta";
  // The anchor names the held grant correctly, so a wrong anchor cannot be what stops the delta.
  delta["anchor"] = {
    {"session_id", json{{"vla_generation", 1}, {"vla_producer", "policy-a"}}.dump()}};
  steady.set(kSteadyNow + 260 * kMs);  // the held steady stamp is now 270 ms old
  observe(delta, kNow + 260 * kMs);
  EXPECT_EQ(holder.generation, 1u);
  EXPECT_EQ(holder.mask, 3u);
}

TEST_F(VlaActionTest, LiveEndsAt500MillisecondsByEitherClock)
{
  // Stamped 499,999,999 ns ago, the grant has its last live nanosecond at kNow.
  observe(grant(1, 1, kNow, kSteadyNow, kFreshnessWindowNs));
  ASSERT_EQ(holder.mask, 3u);
  EXPECT_TRUE(holder.live(kNow));
  EXPECT_FALSE(holder.live(kNow + 1));
  // live() does more than answer: on finding the grant expired it also ends it and moves the fence
  // to the time it was asked.
  EXPECT_EQ(holder.floor_ns, kNow + 1);

  // A second holder keeps ROS time fixed at kNow, so only the steady clock can end its grant. The
  // steady stamp is 10 ms before kSteadyNow, and the life ends exactly 500 ms after that stamp.
  VlaAction steady_expiry;
  steady_expiry.steady_clock = steady.clock();
  steady_expiry.observe(grant(1, 1), joint_session(), ik_session(), true, kNow, 2);
  ASSERT_EQ(steady_expiry.mask, 3u);
  steady.set(kSteadyNow - 10 * kMs + kFreshnessWindowNs);
  EXPECT_TRUE(steady_expiry.live(kNow));
  steady.set(kSteadyNow - 10 * kMs + 500 * kMs);
  EXPECT_FALSE(steady_expiry.live(kNow));
}

// Expiry frees the arms but not the history. The same producer must still bring a higher
// generation, a range beyond the old one and a stamp after the fence.
TEST_F(VlaActionTest, AfterExpiryTheProducerMovesForward)
{
  observe(grant(1, 1));
  const std::int64_t expired_at = kNow + 600 * kMs;
  steady.set(kSteadyNow + 600 * kMs);
  // This call is needed, not just a check: it notices the expiry and sets the fence to expired_at,
  // which the offers below are measured against.
  ASSERT_FALSE(holder.live(expired_at));
  const std::int64_t later = expired_at + 100 * kMs;
  steady.set(kSteadyNow + 700 * kMs);
  const auto offer = [&](const json & g) {
    observe(g, later);
    return holder.mask != 0;
  };
  EXPECT_FALSE(offer(grant(1, 1025, later, kSteadyNow + 700 * kMs))) << "same generation";
  EXPECT_FALSE(offer(grant(2, 1, later, kSteadyNow + 700 * kMs))) << "old range";
  // Generation and range are good and the stamp is only 100 ms old. The expiry is moved along with
  // the stamp to keep the two consistent, which leaves the fence as the reason: a stamp equal to
  // it is refused.
  json before_expiry = grant(2, 1025, later, kSteadyNow + 700 * kMs);
  before_expiry["stamp_ns"] = expired_at;
  before_expiry["expires_ns"] = expired_at + 500 * kMs;
  EXPECT_FALSE(offer(before_expiry)) << "stamped at the floor";
  // Generation 2 and its range are still free after the refused offers, because a refusal does not
  // use them up. The default stamp, 10 ms before the offer, lies 90 ms past the fence.
  EXPECT_TRUE(offer(grant(2, 1025, later, kSteadyNow + 700 * kMs)));
}

TEST_F(VlaActionTest, RosTimeSteppingBackFencesTheLatestTimeSeen)
{
  observe(grant(1, 1));
  // Asking at kNow + 50 ms makes that the latest time seen, even though nothing else changes.
  ASSERT_TRUE(holder.live(kNow + 50 * kMs));
  // Going back to kNow + 10 ms would make an ageing grant look younger, so the grant ends instead.
  // The fence is put at the latest time seen, not at the new, earlier one.
  EXPECT_FALSE(holder.live(kNow + 10 * kMs));
  EXPECT_EQ(holder.mask, 0u);
  EXPECT_EQ(holder.floor_ns, kNow + 50 * kMs);
  // Stamped before the fence: refused although fresh by the new clock.
  observe(grant(2, 1025, kNow + 40 * kMs, kSteadyNow, 0), kNow + 40 * kMs);
  EXPECT_EQ(holder.mask, 0u);
  // The stamp lies 10 ms past the fence, so ROS time has caught up and the same generation is now
  // adopted.
  observe(grant(2, 1025, kNow + 60 * kMs, kSteadyNow, 0), kNow + 60 * kMs);
  EXPECT_EQ(holder.mask, 3u);

  // observe() notices the step back too.
  observe(grant(3, 2049, kNow, kSteadyNow, 0), kNow);
  EXPECT_EQ(holder.mask, 0u);
  EXPECT_EQ(holder.floor_ns, kNow + 60 * kMs);
}

// The first producer keeps its claim for as long as the selection lasts, even after its grant has
// expired. A new selection revision is what clears it.
TEST_F(VlaActionTest, SecondProducerCannotTakeOverTheSessions)
{
  observe(grant(1, 1));
  steady.set(kSteadyNow + kSecond);
  ASSERT_FALSE(holder.live(kNow + kSecond));
  const std::int64_t later = kNow + kSecond + 20 * kMs;
  steady.set(kSteadyNow + kSecond + 20 * kMs);
  json other = grant(1, 1, later, kSteadyNow + kSecond + 20 * kMs);
  other["producer"] = "policy-b";
  observe(other, later);
  EXPECT_EQ(holder.producer, "policy-a");
  EXPECT_EQ(holder.mask, 0u);
  // The selection has moved to revision 5, but a grant carries the revision it was made for and
  // this one still says 4.
  holder.observe(other, SourceSession{"joint-epoch", 5, 0}, ik_session(), true, later, 2);
  EXPECT_EQ(holder.mask, 0u) << "the grant names the old selection";
  other["joint_revision"] = 5;
  // The grant is accepted with generation 1 and range 1 to 1024, the same numbers policy-a had
  // used. A new selection therefore starts the history over as well as the producer.
  holder.observe(other, SourceSession{"joint-epoch", 5, 0}, ik_session(), true, later, 2);
  EXPECT_EQ(holder.producer, "policy-b");
  EXPECT_EQ(holder.mask, 3u);
}

TEST_F(VlaActionTest, ReplayStreamKeepsAtMost256EarlierGrants)
{
  std::int64_t now = kNow;
  std::int64_t steady_now = kSteadyNow;
  // All steps share generation 5, which would normally end the held grant. With replay_stream set,
  // a higher sequence and the next 1024-wide range carry it on: step 0 covers 1 to 1024, step 1
  // covers 1025 to 2048.
  const auto step = [&](int k) {
    json g = grant(5, 1 + 1024 * static_cast<std::uint64_t>(k), now, steady_now, 1 * kMs);
    g["producer"] = "replay-a";
    g["replay_stream"] = true;
    g["target_semantics"] = "zun1172_task";
    g["sequence"] = k;
    return g;
  };
  // After 258 steps the grant with sequence 257 is held and 257 earlier ones, 0 to 256, have been
  // replaced. The cap of 256 drops the oldest, leaving 1 to 256.
  for (int k = 0; k < 258; ++k) {
    steady.set(steady_now);
    holder.observe(step(k), joint_session(), ik_session(3), true, now, 3);
    ASSERT_EQ(holder.mask, 3u) << k;
    ASSERT_EQ(holder.grant["sequence"], k);
    // Both clocks advance together, so each grant is fresh by ROS time and by steady time when it
    // is offered.
    now += 1 * kMs;
    steady_now += 1 * kMs;
  }
  EXPECT_EQ(holder.bindings.size(), 256u);
  EXPECT_EQ(holder.bindings.front()["sequence"], 1);
  EXPECT_EQ(holder.bindings.back()["sequence"], 256);
  EXPECT_EQ(holder.source, 3);
}

// Under a single grant an input must carry the grant's stamp, a sequence in its range, its exact
// arms and bit-identical poses. Nothing is rounded, since the grant speaks for these targets and
// no others.
TEST_F(VlaActionTest, SinglePolicyGrantAdmitsExactlyTheAnnouncedInput)
{
  observe(grant(1, 1));
  // The grant's own stamp, which its default age places 10 ms before kNow.
  const std::int64_t stamp = kNow - 10 * kMs;
  struct Case
  {
    const char * name;
    std::function<void(tobrin_msgs::msg::IKInputEnvelope &)> change;
    VlaAction::Refusal refusal;
  };
  using R = VlaAction::Refusal;
  const Case cases[] = {
    {"announced input", [](auto &) {}, R::none},
    {"last sequence of the range", [](auto & e) { e.sequence = 1024; }, R::none},
    {"beyond the range", [](auto & e) { e.sequence = 1025; }, R::no_binding},
    {"pose differs in one bit",
     [](auto & e) { e.request.left_hand_pose.position.x = std::nextafter(0.3, 1.0); },
     R::target_mismatch},
    {"one side missing", [](auto & e) { e.request.available[1] = false; }, R::arms_mismatch},
    {"other stamp", [](auto & e) { e.request.header.stamp.nanosec += 1; }, R::no_binding},
    {"unverified", [](auto & e) { e.provenance_verified = false; }, R::unverified_input},
    {"other IK revision", [](auto & e) { e.selection_revision = 10; }, R::other_selection},
    {"task-frame semantics", [](auto & e) { e.target_semantics = 0; }, R::unverified_input},
    {"other frame", [](auto & e) { e.request.header.frame_id = "world"; }, R::unverified_input},
  };
  // All rows share one grant. The later ones still get their own specific refusal, not not_live,
  // which shows that a refused input leaves the grant in force.
  for (const auto & c : cases) {
    auto e = ik_input(1, stamp);
    c.change(e);
    EXPECT_EQ(holder.input(e, kNow), c.refusal == R::none) << c.name;
    EXPECT_STREQ(to_string(holder.last_refusal()), to_string(c.refusal)) << c.name;
  }
  // A grant for the left arm only refuses an input offering the right side too.
  VlaAction left_only;
  left_only.steady_clock = steady.clock();
  left_only.observe(
    with(with(grant(1, 1), "/arms"_json_pointer, 1), "/targets/right"_json_pointer, nullptr),
    joint_session(), ik_session(), true, kNow, 2);
  ASSERT_EQ(left_only.mask, 1u);
  // The input offers more than was granted. It is refused as a whole and not cut down to the left
  // arm.
  EXPECT_FALSE(left_only.input(ik_input(1, stamp), kNow));
  EXPECT_EQ(left_only.last_refusal(), R::arms_mismatch);
  auto left_input = ik_input(1, stamp);
  left_input.request.available[1] = false;
  EXPECT_TRUE(left_only.input(left_input, kNow));
}

TEST_F(VlaActionTest, ReplayTaskTargetsComeInTheTaskFrame)
{
  json g = grant(1, 1);
  g["producer"] = "replay-a";
  g["target_semantics"] = "zun1172_task";
  holder.observe(g, joint_session(), ik_session(3), true, kNow, 3);
  ASSERT_EQ(holder.mask, 3u);
  const std::int64_t stamp = kNow - 10 * kMs;
  // Both the named frame and an empty one are accepted for task-frame targets.
  for (const char * frame : {"world", ""}) {
    auto e = ik_input(2, stamp, 3);
    e.target_semantics = 0;
    e.request.header.frame_id = frame;
    EXPECT_TRUE(holder.input(e, kNow)) << frame;
  }
  auto base = ik_input(2, stamp, 3);
  // The unchanged input is in the policy's form, with other semantics and another frame.
  // Correcting the semantics alone is not enough, so both fields have to fit.
  EXPECT_FALSE(holder.input(base, kNow));
  base.target_semantics = 0;
  EXPECT_FALSE(holder.input(base, kNow));
}

// A stream grant announces no poses in advance. Each accepted input becomes a binding of its own,
// and commands are later checked against these bindings.
TEST_F(VlaActionTest, PolicyStreamRecordsEachInputOnce)
{
  observe(stream_grant(1, 1));
  ASSERT_TRUE(holder.stream());
  const std::int64_t grant_stamp = kNow - 10 * kMs;
  const std::int64_t stamp = kNow - 5 * kMs;
  ASSERT_TRUE(holder.input(ik_input(7, stamp), kNow));
  ASSERT_EQ(holder.bindings.size(), 1u);
  const json & b = holder.bindings.back();
  // The binding covers a single sequence number, so only commands computed from this very input
  // can use it.
  EXPECT_EQ(b["input_begin"], 7);
  EXPECT_EQ(b["input_end"], 7);
  EXPECT_EQ(b["stamp_ns"], stamp);
  EXPECT_EQ(b["arms"], 3);
  // The input carries ROS time only. Its steady stamp comes from its age: 5 ms old by ROS time, so
  // 5 ms before the current steady time.
  EXPECT_EQ(b["steady_stamp_ns"], kSteadyNow - 5 * kMs);
  EXPECT_EQ(holder.sample_ns, grant_stamp) << "the grant keeps its own stamp";

  // Sending the same input again is harmless: it is accepted, but no second binding is added.
  EXPECT_TRUE(holder.input(ik_input(7, stamp), kNow)) << "exact repeat";
  EXPECT_EQ(holder.bindings.size(), 1u);
  using R = VlaAction::Refusal;
  // A known sequence with any other content is refused, so a recorded binding cannot be rewritten.
  // The lower sequence 6 is refused even with a newer stamp.
  EXPECT_FALSE(holder.input(ik_input(7, stamp + 1), kNow)) << "same sequence, other stamp";
  EXPECT_EQ(holder.last_refusal(), R::old_sequence);
  auto moved = ik_input(7, stamp);
  moved.request.right_hand_pose.position.z += 1e-3;
  EXPECT_FALSE(holder.input(moved, kNow)) << "same sequence, other pose";
  EXPECT_EQ(holder.last_refusal(), R::old_sequence);
  EXPECT_FALSE(holder.input(ik_input(6, stamp + 1), kNow)) << "lower sequence";
  EXPECT_EQ(holder.last_refusal(), R::old_sequence);

  struct Case
  {
    const char * name;
    tobrin_msgs::msg::IKInputEnvelope input;
    std::int64_t now;
    VlaAction::Refusal refusal;
  };
  // Sequence 9 is above the recorded 7, so none of these inputs can fail for its sequence number.
  auto bad_stamp = ik_input(9, stamp);
  // A nanosec field must stay below 1,000,000,000. A full second there would give the same instant
  // a second spelling.
  bad_stamp.request.header.stamp.nanosec = 1000000000u;
  auto nan_pose = ik_input(9, stamp);
  nan_pose.request.pelvis_pose.position.x = std::nan("");
  auto not_unit = ik_input(9, stamp);
  not_unit.request.left_hand_pose.orientation.w = 1.0 + 2e-8;
  // Stamps may not run backwards either, neither past the grant's own stamp nor past that of the
  // latest input.
  const Case refused[] = {
    {"stamped before the grant", ik_input(9, grant_stamp - 1), kNow, R::stale_stamp},
    {"stamped before the latest input", ik_input(9, stamp - 1), kNow, R::stale_stamp},
    {"nanosec of a whole second", bad_stamp, kNow, R::stale_stamp},
    {"NaN in an unused pose", nan_pose, kNow, R::non_finite},
    {"hand quaternion not unit", not_unit, kNow, R::invalid_pose},
  };
  for (const auto & c : refused) {
    EXPECT_FALSE(holder.input(c.input, c.now)) << c.name;
    EXPECT_STREQ(to_string(holder.last_refusal()), to_string(c.refusal)) << c.name;
  }

  // Neither hand available: recorded with no arms, so commands from it move nothing.
  auto empty = ik_input(10, stamp + 1);
  empty.request.available[0] = empty.request.available[1] = false;
  ASSERT_TRUE(holder.input(empty, kNow));
  EXPECT_EQ(holder.bindings.back()["arms"], 0);
  // authorize() looks up the binding by sequence and stamp. Input 10 was recorded with no arms, so
  // its commands get 0, while input 7 keeps its own binding and still gives both arms.
  EXPECT_EQ(holder.authorize(joint_command(10, stamp + 1), kNow, 3, true), 0u);
  EXPECT_EQ(holder.authorize(joint_command(7, stamp), kNow, 3, true), 3u);

  // The floor fences stream inputs too.
  holder.floor_ns = stamp + 10;
  EXPECT_FALSE(holder.input(ik_input(11, stamp + 10), kNow));
  EXPECT_EQ(holder.last_refusal(), R::stale_stamp);
  EXPECT_TRUE(holder.input(ik_input(11, stamp + 11), kNow));

  // An input 500 ms old is refused; by then the grant has lapsed as well.
  EXPECT_FALSE(holder.input(ik_input(12, stamp + 12), stamp + 12 + 500 * kMs));
  EXPECT_EQ(holder.last_refusal(), R::not_live);
  EXPECT_EQ(holder.mask, 0u);
}

// A stream grant ends 500 ms after its own stamp however many inputs it
// took, as the robot node ends it: only a new grant goes on.
TEST_F(VlaActionTest, StreamInputsDoNotRenewTheGrant)
{
  observe(stream_grant(1, 1));
  const std::int64_t grant_stamp = kNow - 10 * kMs;
  // Moves the steady clock by the same amount as ROS time, so both agree on the grant's age.
  const auto at = [&](std::int64_t now) { steady.set(kSteadyNow + (now - kNow)); };
  for (int k = 1; k <= 4; ++k) {
    const std::int64_t now = kNow + k * 100 * kMs;
    at(now);
    ASSERT_TRUE(holder.input(ik_input(k, now - 1 * kMs), now)) << k;
  }
  // The last nanosecond of the grant's life, counted from its own stamp. The newest input, taken
  // at kNow + 400 ms, is far younger and would keep the grant going if inputs renewed it.
  const std::int64_t last_fresh = grant_stamp + 499999999;
  at(last_fresh);
  EXPECT_TRUE(holder.live(last_fresh));
  EXPECT_EQ(holder.authorize(joint_command(4, kNow + 400 * kMs - 1 * kMs), last_fresh, 3, true), 3u)
    << "commands of a recorded input within the grant's life";
  at(last_fresh + 1);
  EXPECT_FALSE(holder.input(ik_input(5, last_fresh), last_fresh + 1));
  EXPECT_EQ(holder.last_refusal(), VlaAction::Refusal::not_live);
  EXPECT_EQ(holder.mask, 0u);
}

TEST_F(VlaActionTest, StreamInputsDoNotRenewTheGrantOnTheSteadyClock)
{
  observe(stream_grant(1, 1));
  const std::int64_t stamp = kNow + 100 * kMs;
  steady.set(kSteadyNow + 100 * kMs);
  // Accepting an input at 100 ms must not move the steady expiry, just as it must not move the ROS
  // one.
  ASSERT_TRUE(holder.input(ik_input(1, stamp), stamp));
  // ROS time held back, the steady clock past the grant's own steady expiry.
  steady.set(kSteadyNow - 10 * kMs + 500 * kMs);
  EXPECT_FALSE(holder.live(stamp));
  EXPECT_EQ(holder.mask, 0u);
}

TEST_F(VlaActionTest, AuthorizeNarrowsToTheCallersArms)
{
  observe(grant(1, 1));
  const std::int64_t stamp = kNow - 10 * kMs;
  struct Case
  {
    const char * name;
    std::function<void(tobrin_msgs::msg::JointCommandEnvelope &)> change;
    std::uint32_t arms;
    VlaAction::Refusal refusal;
  };
  using R = VlaAction::Refusal;
  // A command gets the arms that the command itself, the grant and the caller all allow. A command
  // that fails a check gets 0, but the grant stays in force for the rows after it.
  const Case cases[] = {
    {"covered command", [](auto &) {}, 3, R::none},
    {"left arm only", [](auto & e) { e.authorized_arms = 1; }, 1, R::none},
    {"re-arm mark set", [](auto & e) { e.arm_rearm_ns[0] = 1; }, 0, R::rearm_mark_set},
    {"upstream unverified", [](auto & e) { e.upstream_verified = false; }, 0, R::unverified_input},
    {"other upstream IK revision", [](auto & e) { e.upstream_ik_revision = 8; }, 0,
     R::other_selection},
    {"not from the IK path", [](auto & e) { e.source = 3; }, 0, R::wrong_source},
    {"input outside the range", [](auto & e) { e.input_sequence = 2000; }, 0, R::no_binding},
    {"other stamp", [](auto & e) { e.header.stamp.nanosec += 1; }, 0, R::no_binding},
  };
  for (const auto & c : cases) {
    auto e = joint_command(5, stamp);
    c.change(e);
    // The last two arguments are the arms the caller allows and whether it is ready.
    EXPECT_EQ(holder.authorize(e, kNow, 3, true), c.arms) << c.name;
    EXPECT_STREQ(to_string(holder.last_refusal()), to_string(c.refusal)) << c.name;
  }
  // The caller now allows only the left arm, and the holder gives up the right one for good: the
  // mask becomes 1 and the fence moves to this time.
  EXPECT_EQ(holder.authorize(joint_command(5, stamp), kNow + 1, 1, true), 1u);
  EXPECT_EQ(holder.mask, 1u);
  EXPECT_EQ(holder.floor_ns, kNow + 1);
  // Asking for both arms again does not bring the right one back; that takes a new grant. The
  // command's stamp lies before the fence and still counts, because the fence holds back new
  // grants and inputs, not what is already bound.
  EXPECT_EQ(holder.authorize(joint_command(6, stamp), kNow + 2, 3, true), 1u)
    << "the grant still covers the left arm";
  // A caller that is not ready ends the whole grant here, whereas observe() when not ready merely
  // ignores the grant on offer.
  EXPECT_EQ(holder.authorize(joint_command(6, stamp), kNow + 3, 3, false), 0u);
  EXPECT_EQ(holder.last_refusal(), R::not_ready);
  EXPECT_EQ(holder.mask, 0u);
  EXPECT_EQ(holder.floor_ns, kNow + 3);
}

// Both ends of a range belong to it, so 1 to 1024 holds exactly 1024 sequences. A stream needs 1
// to 1048576, which is 2^20. Sequence 0 is not allowed even where the width is right.
TEST_F(VlaActionTest, RangeAndStreamTests)
{
  EXPECT_TRUE(VlaAction::valid_range(json::object(), 1, 1024));
  EXPECT_FALSE(VlaAction::valid_range(json::object(), 0, 1023));
  EXPECT_FALSE(VlaAction::valid_range(json::object(), 5, 4));
  EXPECT_TRUE(VlaAction::valid_range(json{{"vla_stream", true}}, 1, 1048576));
  // The flag must be a real JSON boolean. The number 1 throws and does not count as true.
  EXPECT_THROW(VlaAction::valid_range(json{{"vla_stream", 1}}, 1, 1024), json::type_error);
  EXPECT_FALSE(holder.stream());
  // Writes the fields directly and skips observe(), because stream() looks only at the flag and
  // the source. With source 3 it is false even when the flag is set, so replay does not get the
  // policy stream's handling.
  holder.grant = json{{"vla_stream", true}};
  EXPECT_TRUE(holder.stream());
  holder.source = 3;
  EXPECT_FALSE(holder.stream());
}

}  // namespace
