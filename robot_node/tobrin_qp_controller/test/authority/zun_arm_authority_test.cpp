// Per-arm authority: enable freshness, arm state, re-arm marks and floors.
#include <limits>

#include <gtest/gtest.h>

#include "authority_fixtures.hpp"
#include "tobrin_qp_controller/zun_arm_authority.hpp"

namespace
{

using namespace authority_test;
using tobrin_msgs::msg::JointCommandEnvelope;
using tobrin_qp_controller::ZunArmAuthority;

constexpr std::int64_t kMs = 1000000;

// Both arms get the same mark and sample; a test that needs them to differ edits one element
// afterwards. In arms, 1 is the left arm (index 0) and 2 the right arm (index 1), so 3 requests
// both.
JointCommandEnvelope command(
  std::uint8_t arms, std::uint64_t mark, std::uint64_t sample, std::int64_t stamp)
{
  JointCommandEnvelope e;
  e.header.stamp = stamp_of(stamp);
  e.authorized_arms = arms;
  e.arm_rearm_ns = {mark, mark};
  e.arm_sample_ns = {sample, sample};
  return e;
}

// Both arms ready and enabled 10 ms ago, an arming candidate 100 ms ago.
ZunArmAuthority armed(std::int64_t now)
{
  ZunArmAuthority a;
  // States 1 and 3 both count as ready, so each is covered by one arm; the table below uses 2 as a
  // state that is refused.
  a.arm_state = {1, 3};
  a.enabled = {true, true};
  a.enabled_ns = {now - 10 * kMs, now - 10 * kMs};
  a.candidate_ns = {now - 100 * kMs, now - 100 * kMs};
  return a;
}

// The owner's handling of an operator releasing an arm's enable.
void release(ZunArmAuthority & a, int i, std::int64_t now)
{
  // Has to be read before the fields below change. Read later, it would be true on every release
  // and dropped_ns would never be set.
  const bool already_released = !a.enabled[i] && a.rearm_required[i];
  a.enabled[i] = false;
  a.enabled_ns[i] = now;
  a.authority &= ~(i == 0 ? 1u : 2u);
  // The used mark becomes the floor before it is zeroed, so the same mark cannot authorize again.
  // On a repeated release the mark is already 0, and max keeps the floor from falling.
  a.rearm_floor[i] = std::max(a.rearm_floor[i], a.rearm_mark[i]);
  a.rearm_mark[i] = 0;
  a.candidate_ns[i] = 0;
  // If repeated releases moved the drop time forward, a mark taken between two of them would fall
  // before the drop and no longer prove the re-arm.
  if (!already_released) { a.dropped_ns[i] = now; }
  a.rearm_required[i] = true;
}

TEST(ZunArmAuthority, FirstAuthorizationNeedsEveryProof)
{
  std::int64_t now = kNow;  // not a constant: the cases capture it
  // The passing order is candidate (100 ms ago), mark (50 ms), sample (10 ms), then stamp and now.
  // Several cases below break one link of it.
  const std::uint64_t mark = now - 50 * kMs;
  const std::uint64_t sample = now - 10 * kMs;
  struct Case
  {
    const char * name;
    std::function<void(ZunArmAuthority &, JointCommandEnvelope &)> change;
    bool allowed;
    std::uint32_t authority;
    // The reason tells apart cases with equal authority: arm state 2 and an enable in the future
    // both leave 2.
    std::array<ZunArmAuthority::Refusal, 2> refusal;  // left, right
  };
  using R = ZunArmAuthority::Refusal;
  const Case cases[] = {
    {"all proofs", [](ZunArmAuthority &, JointCommandEnvelope &) {}, true, 3, {R::none, R::none}},
    {"not allowed",
     [](ZunArmAuthority &, JointCommandEnvelope &) {},
     false,
     0,
     {R::not_allowed, R::not_allowed}},
    {"left arm state 2",
     [](ZunArmAuthority & a, JointCommandEnvelope &) { a.arm_state[0] = 2; },
     true,
     2,
     {R::arm_not_ready, R::none}},
    {"enable 499,999,999 ns old",
     [now](ZunArmAuthority & a, JointCommandEnvelope &) {
       // The oldest enable still accepted; the next case is refused at 500 ms. The candidate lies
       // one nanosecond later, so it is inside the window too.
       a.enabled_ns = {now - kFreshnessWindowNs, now - kFreshnessWindowNs};
       a.candidate_ns = {now - kFreshnessWindowNs + 1, now - kFreshnessWindowNs + 1};
     },
     true,
     3,
     {R::none, R::none}},
    {"enable 500 ms old",
     [now](ZunArmAuthority & a, JointCommandEnvelope &) { a.enabled_ns[1] = now - 500 * kMs; },
     true,
     1,
     {R::none, R::stale_enable}},
    {"enable in the future",
     [now](ZunArmAuthority & a, JointCommandEnvelope &) { a.enabled_ns[0] = now + 1; },
     true,
     2,
     {R::stale_enable, R::none}},
    {"only the right arm requested",
     [](ZunArmAuthority &, JointCommandEnvelope & e) { e.authorized_arms = 2; },
     true,
     2,
     {R::not_requested, R::none}},
    {"no candidate",
     [](ZunArmAuthority & a, JointCommandEnvelope &) {
       a.candidate_ns = {0, 0};
     },
     true,
     0,
     {R::rearm_not_proven, R::rearm_not_proven}},
    {"candidate 500 ms old",
     [now](ZunArmAuthority & a, JointCommandEnvelope &) { a.candidate_ns[0] = now - 500 * kMs; },
     true,
     2,
     {R::rearm_not_proven, R::none}},
    {"candidate not before the mark",
     [mark](ZunArmAuthority & a, JointCommandEnvelope &) {
       // Equality is refused: the candidate has to be strictly older than the mark.
       a.candidate_ns[0] = static_cast<std::int64_t>(mark);
     },
     true,
     2,
     {R::rearm_not_proven, R::none}},
    {"no enable since the last drop",
     [now](ZunArmAuthority & a, JointCommandEnvelope &) { a.dropped_ns[0] = now - 5 * kMs; },
     true,
     2,
     {R::awaiting_enable, R::none}},
    {"released, no enable since the drop",
     [now](ZunArmAuthority & a, JointCommandEnvelope &) {
       // Without this flag the same drop is refused as awaiting_enable. With it, a mark newer than
       // the drop could have proved the re-arm, so the reason becomes rearm_not_proven.
       a.rearm_required[0] = true;
       a.dropped_ns[0] = now - 5 * kMs;  // after the mark: only the candidate could prove it
     },
     true,
     2,
     {R::rearm_not_proven, R::none}},
    {"released, enabled since the drop",
     [now](ZunArmAuthority & a, JointCommandEnvelope &) {
       a.rearm_required[0] = true;
       // The enable, 10 ms old, follows the drop, 20 ms old, so the candidate counts even though
       // the 50 ms old mark precedes the drop.
       a.dropped_ns[0] = now - 20 * kMs;
     },
     true,
     3,
     {R::none, R::none}},
    {"enable value false",
     [](ZunArmAuthority & a, JointCommandEnvelope &) { a.enabled[0] = false; },
     true,
     2,
     {R::not_enabled, R::none}},
    {"mark at the floor",
     [mark](ZunArmAuthority & a, JointCommandEnvelope &) { a.rearm_floor[1] = mark; },
     true,
     1,
     {R::none, R::rearm_not_proven}},
    {"mark 0",
     [](ZunArmAuthority &, JointCommandEnvelope & e) {
       e.arm_rearm_ns = {0, 0};
     },
     true,
     0,
     {R::invalid_sample, R::invalid_sample}},
    {"sample before the mark",
     [mark](ZunArmAuthority &, JointCommandEnvelope & e) { e.arm_sample_ns[0] = mark - 1; },
     true,
     2,
     {R::invalid_sample, R::none}},
    {"sample after now",
     [now](ZunArmAuthority &, JointCommandEnvelope & e) { e.arm_sample_ns[0] = now + 1; },
     true,
     2,
     {R::invalid_sample, R::none}},
    {"sample after the stamp",
     [now](ZunArmAuthority &, JointCommandEnvelope & e) {
       e.header.stamp = stamp_of(now - 20 * kMs);
     },
     true,
     0,
     {R::invalid_sample, R::invalid_sample}},
    {"negative stamp seconds",
     [](ZunArmAuthority &, JointCommandEnvelope & e) { e.header.stamp.sec = -1; },
     true,
     0,
     {R::invalid_sample, R::invalid_sample}},
    {"sample 500 ms old",
     [now](ZunArmAuthority & a, JointCommandEnvelope & e) {
       // The mark moves back with the sample, as a 500 ms old sample under the 50 ms old mark
       // would already be refused for preceding it.
       e.arm_rearm_ns[1] = now - 600 * kMs;
       e.arm_sample_ns[1] = now - 500 * kMs;
       // This candidate is outside the window as well, yet the expected reason is invalid_sample:
       // the sample is judged before the re-arm proof.
       a.candidate_ns[1] = now - 700 * kMs + 1;
     },
     true,
     1,
     {R::none, R::invalid_sample}},
  };
  for (const auto & c : cases) {
    // Rebuilt for each case because validate() changes the state it is called on.
    ZunArmAuthority a = armed(now);
    JointCommandEnvelope e = command(3, mark, sample, now);
    c.change(a, e);
    EXPECT_EQ(a.validate(e, now, c.allowed), c.authority) << c.name;
    EXPECT_EQ(a.authority, c.authority) << c.name;
    EXPECT_STREQ(to_string(a.last_refusal(0)), to_string(c.refusal[0])) << c.name;
    EXPECT_STREQ(to_string(a.last_refusal(1)), to_string(c.refusal[1])) << c.name;
    for (int i = 0; i < 2; ++i) {
      // An authorized arm has stored the command's mark and used up its candidate, so a later new
      // mark needs a proof of its own.
      if (a.authority & (i == 0 ? 1u : 2u)) {
        EXPECT_EQ(a.rearm_mark[i], e.arm_rearm_ns[i]) << c.name;
        EXPECT_EQ(a.candidate_ns[i], 0) << c.name;
      }
    }
  }
}

TEST(ZunArmAuthority, NotAllowedDropsBothArms)
{
  ZunArmAuthority a = armed(kNow);
  ASSERT_EQ(a.validate(command(3, kNow - 50 * kMs, kNow - 10 * kMs, kNow), kNow, true), 3u);
  // The same command as before, one nanosecond later and not allowed: both arms drop at the time
  // of this call, and the mark they held becomes the floor.
  EXPECT_EQ(a.validate(command(3, kNow - 50 * kMs, kNow - 10 * kMs, kNow), kNow + 1, false), 0u);
  EXPECT_EQ(a.dropped_ns[0], kNow + 1);
  EXPECT_EQ(a.dropped_ns[1], kNow + 1);
  EXPECT_EQ(a.rearm_floor[0], static_cast<std::uint64_t>(kNow - 50 * kMs));
}

TEST(ZunArmAuthority, RepeatedMarkKeepsAuthorityUntilReleased)
{
  const std::int64_t start = kNow;
  const std::uint64_t mark = start - 50 * kMs;
  struct Case
  {
    const char * name;
    bool old_mark_first;      // a command repeating the used-up mark comes first
    bool fresh_candidate;     // the owner set a new arming candidate meanwhile
    std::uint32_t authority;  // after the command with the new mark
  };
  const Case cases[] = {
    {"new mark after the release authorizes without a candidate", false, false, 3},
    {"after a refused old mark the arm is no longer released", true, false, 2},
    {"... and then needs a fresh candidate", true, true, 3},
  };
  for (const auto & c : cases) {
    std::int64_t now = start;
    ZunArmAuthority a = armed(now);
    ASSERT_EQ(a.validate(command(3, mark, now - 10 * kMs, now), now, true), 3u);
    // Later commands repeat the mark; no fresh candidate is needed.
    now += 300 * kMs;
    // The mark is now 350 ms old and the first command used up the candidate, so authority rests
    // on the held mark; enable and sample still have to be recent.
    a.enabled_ns = {now - 10 * kMs, now - 10 * kMs};
    ASSERT_EQ(a.validate(command(3, mark, now - 10 * kMs, now), now, true), 3u) << c.name;

    // The operator lets go of the left arm and grips again.
    release(a, 0, now);
    now += 20 * kMs;
    a.enabled[0] = true;
    a.enabled_ns[0] = now;
    a.enabled_ns[1] = now;
    if (c.old_mark_first) {
      // The old mark equals the floor set by release(), so the left arm is refused while the right
      // arm, still holding that mark, keeps its bit. The refusal also clears rearm_required, which
      // closes the way back without a candidate.
      EXPECT_EQ(a.validate(command(3, mark, now - 1 * kMs, now), now, true), 2u) << c.name;
      EXPECT_EQ(a.rearm_floor[0], mark) << c.name;
      EXPECT_FALSE(a.rearm_required[0]) << c.name;
      now += 1 * kMs;  // the operator's enable keeps arriving
      a.enabled_ns = {now, now};
    }
    if (c.fresh_candidate) { a.candidate_ns[0] = now - 5 * kMs; }
    // With the release at t, this is t + 18 ms, or t + 19 ms after a refused old mark, so it is
    // later than the drop in all three cases. A fresh candidate lies 3 ms before it.
    const std::uint64_t new_mark = now - 2 * kMs;  // after the release and above the floor
    JointCommandEnvelope e = command(3, new_mark, now - 1 * kMs, now);
    // The right arm was not released and has no candidate, so it goes on repeating the mark it
    // holds.
    e.arm_rearm_ns[1] = mark;
    e.arm_sample_ns[1] = now - 1 * kMs;
    EXPECT_EQ(a.validate(e, now, true), c.authority) << c.name;
    if (c.authority == 3u) {
      EXPECT_EQ(a.rearm_mark[0], new_mark) << c.name;
      EXPECT_FALSE(a.rearm_required[0]) << c.name;
    }
  }
}

TEST(ZunArmAuthority, ExtremeTimesAndMarksDoNotOverflow)
{
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  ZunArmAuthority a = armed(kNow);
  // The arms sit at opposite ends of the time range. A plain difference such as kMin - kMax leaves
  // the signed 64-bit range, and the mark below is too large for a signed time.
  a.enabled_ns = {kMax, kMin};
  a.candidate_ns = {kMax, kMin};
  a.dropped_ns = {kMin, kMax};
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(a.validate(command(3, huge, huge, kMax), kMin, true), 0u);
  EXPECT_EQ(a.validate(command(3, huge, huge, kMax), kMax, true), 0u);
}

TEST(ZunArmAuthority, UnrequestedArmUsesUpItsMark)
{
  const std::int64_t now = kNow;
  ZunArmAuthority a = armed(now);
  const std::uint64_t mark = now - 50 * kMs;
  EXPECT_EQ(a.validate(command(1, mark, now - 10 * kMs, now), now, true), 1u);
  // Though the right arm was not requested, the command's mark counts as seen and raises its
  // floor.
  EXPECT_EQ(a.rearm_floor[1], mark);
  // With a candidate in place again, the used-up mark is what holds the right arm back.
  a.candidate_ns[1] = now - 100 * kMs;
  EXPECT_EQ(a.validate(command(3, mark, now - 10 * kMs, now), now, true), 1u);
}

TEST(ZunArmAuthority, ResetNeedsANewMarkAndAnEnable)
{
  std::int64_t now = kNow;
  ZunArmAuthority a = armed(now);
  const std::uint64_t mark = now - 50 * kMs;
  ASSERT_EQ(a.validate(command(3, mark, now - 10 * kMs, now), now, true), 3u);
  a.reset(now);
  EXPECT_EQ(a.authority, 0u);
  EXPECT_EQ(a.rearm_floor[0], mark);
  EXPECT_EQ(a.rearm_mark[1], 0u);
  EXPECT_EQ(a.arm_state[0], 1);
  EXPECT_TRUE(a.enabled[0]);

  // A fresh candidate but no enable since the reset: left untouched.
  now += 10 * kMs;
  a.candidate_ns = {now - 5 * kMs, now - 5 * kMs};
  // Counted from the reset, the candidate is at 5 ms and the mark at 8 ms, but the enable is at
  // -10 ms and so does not follow the drop.
  a.enabled_ns = {now - 20 * kMs, now - 20 * kMs};
  const std::uint64_t new_mark = now - 2 * kMs;
  EXPECT_EQ(a.validate(command(3, new_mark, now - 1 * kMs, now), now, true), 0u);
  // A refusal for a missing enable uses up neither the candidate nor the mark, which is why the
  // same new_mark passes below.
  EXPECT_EQ(a.candidate_ns[0], now - 5 * kMs);

  // The enable arrives: the new mark above the floor and the candidate authorizes.
  a.enabled_ns = {now - 1 * kMs, now - 1 * kMs};
  EXPECT_EQ(a.validate(command(3, new_mark, now - 1 * kMs, now), now, true), 3u);
  // The old mark cannot come back.
  ZunArmAuthority b = a;
  // This reset makes new_mark the floor. The first mark lies 58 ms below it, so a fresh enable
  // does not bring it back.
  b.reset(now);
  b.candidate_ns = {now - 1, now - 1};
  b.enabled_ns = {now, now};
  EXPECT_EQ(b.validate(command(3, mark, now - 1 * kMs, now), now, true), 0u);
}

}  // namespace
