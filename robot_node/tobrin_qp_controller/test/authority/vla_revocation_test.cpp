// Withdrawing policy and replay grants: the exact grant, the policy fence and
// the replay fence.
#include <gtest/gtest.h>

#include "vla_fixtures.hpp"

namespace
{

using namespace authority_test;

// Installs a grant in a VlaAction with observe, withdraws it through a revocation call, then reads
// the holder's fields to see what changed. A held grant shows as mask 3; a successful revocation
// clears the mask and raises floor_ns to the time passed in, while a refused request leaves the
// mask at 3. Policy cases use source 2 and replay cases source 3. The steady clock must be
// attached before observe, and table tests rebuild the holder for each row so that no fence
// carries over.
class VlaRevocationTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // grant() writes this domain into its JSON, so without one the grants could not name a clock.
    // Skipping in SetUp also keeps the test body from running.
    if (hesk::comparable_clock_domain().empty()) {
      GTEST_SKIP() << "no clock domain on this kernel";
    }
    // Steady time comes from the manual clock, so a test moves it only through set() and does not
    // depend on its own running time.
    holder.steady_clock = steady.clock();
  }

  // Sets the sequence apart from the generation, which grant() would otherwise copy, so that the
  // two can be tested independently. The range is still begin to begin + 1023.
  json replay_grant(std::uint64_t generation, std::uint64_t begin, std::int64_t sequence)
  {
    json g = grant(generation, begin);
    g["producer"] = "replay-a";
    g["sequence"] = sequence;
    return g;
  }

  ManualSteadyClock steady;
  VlaAction holder;
};

TEST_F(VlaRevocationTest, PolicyExactAndFenceForms)
{
  const json held = grant(3, 1);
  // Generation 5 is above the held 3, and the range 2049 to 3072 starts after the held end of
  // 1024. The gap between the ranges does not prevent acceptance.
  json fence = with(grant(5, 2049), "/active"_json_pointer, false);
  struct Case
  {
    const char * name;
    json request;
    bool revoked;
    // An accepted fence moves the holder to its own generation, 3 to 5 here, while an exact
    // revocation keeps 3.
    std::uint64_t generation_after;
  };
  // The exact form is accepted whether active or not, but a fence must be inactive. Refused rows
  // start from the accepted fence, so the altered field explains the result. The range row moves
  // both ends, to 1000 and 2023, which keeps the width at 1023 but overlaps the held 1 to 1024.
  // The array in the huge row alone takes about 200,000 characters as text.
  const Case cases[] = {
    {"the held grant, inactive", with(held, "/active"_json_pointer, false), true, 3},
    {"the held grant, still active", held, true, 3},
    {"fence through a newer generation", fence, true, 5},
    {"fence still active", with(fence, "/active"_json_pointer, true), false, 3},
    {"fence of version 2", with(fence, "/version"_json_pointer, 2), false, 3},
    {"fence not above the held generation",
     with(with(fence, "/generation"_json_pointer, 3), "/input_begin"_json_pointer, 2049), false, 3},
    {"fence range not after the held one",
     with(with(fence, "/input_begin"_json_pointer, 1000), "/input_end"_json_pointer, 2023), false,
     3},
    {"fence of another profile", with(fence, "/profile_id"_json_pointer, "zun-b"), false, 3},
    {"fence with other frames", with(fence, "/frames"_json_pointer, json::array()), false, 3},
    {"fence of another producer", with(fence, "/producer"_json_pointer, "policy-b"), false, 3},
    {"fence with a negative sequence", with(fence, "/sequence"_json_pointer, -1), false, 3},
    {"fence without a session id", without(fence, "session_id"), false, 3},
    {"other joint selection", with(fence, "/joint_revision"_json_pointer, 5), false, 3},
    {"IK selection given as text", with(fence, "/ik_revision"_json_pointer, "9"), false, 3},
    {"not an object", json::array(), false, 3},
    {"huge fence", with(fence, "/note"_json_pointer, std::vector<int>(100000, 1)), false, 3},
  };
  for (const auto & c : cases) {
    // An accepted row changes the generation and floor, so each row needs a new holder. The
    // assignment also drops the clock attached in SetUp, which is why it is set again before
    // observe.
    holder = VlaAction{};
    holder.steady_clock = steady.clock();
    holder.observe(held, joint_session(), ik_session(), true, kNow, 2);
    // Refused rows expect mask 3 at the end, which says nothing about the refusal unless the grant
    // was taken first. A failure here ends the whole test, not just the row.
    ASSERT_EQ(holder.mask, 3u);
    // The offset of 7 differs from the other times used, so the floor check proves that floor_ns
    // comes from this argument.
    const bool revoked =
      holder.revoke_vla_through(c.request, joint_session(), ik_session(), kNow + 7);
    EXPECT_EQ(revoked, c.revoked) << c.name;
    EXPECT_EQ(holder.generation, c.generation_after) << c.name;
    EXPECT_EQ(holder.mask, c.revoked ? 0u : 3u) << c.name;
    EXPECT_EQ(holder.floor_ns, c.revoked ? kNow + 7 : 0) << c.name;
  }
}

TEST_F(VlaRevocationTest, ExactRevocationRepeatsAndFencesAfterwards)
{
  const json held = grant(3, 1);
  holder.observe(held, joint_session(), ik_session(), true, kNow, 2);
  const json request = with(held, "/active"_json_pointer, false);
  EXPECT_TRUE(holder.revoke_vla_through(request, joint_session(), ik_session(), kNow + 1));
  // The mask is already 0, yet the same request succeeds again and moves the floor from kNow + 1
  // to kNow + 2, so a sender can repeat it.
  EXPECT_TRUE(holder.revoke_vla_through(request, joint_session(), ik_session(), kNow + 2));
  EXPECT_EQ(holder.floor_ns, kNow + 2);
  // revoke_current throws on a missing field, whereas revoke_vla_through returns false for a
  // request it cannot use, so callers of the two need different handling.
  EXPECT_THROW(holder.revoke_current(without(request, "input_end"), kNow), json::exception);
}

TEST_F(VlaRevocationTest, AfterAFenceOnlyLaterGrantsAreTaken)
{
  holder.observe(grant(3, 1), joint_session(), ik_session(), true, kNow, 2);
  const json fence = with(grant(5, 2049), "/active"_json_pointer, false);
  ASSERT_TRUE(holder.revoke_vla_through(fence, joint_session(), ik_session(), kNow));
  const std::int64_t later = kNow + 20 * kMs;
  // Both clocks advance by 20 ms together, so the grants offered below have matching ages on each.
  steady.set(kSteadyNow + 20 * kMs);
  // A refused offer leaves the mask at 0, so the next one meets the same fence. The accepted offer
  // has to come last.
  const auto offer = [&](const json & g) {
    holder.observe(g, joint_session(), ik_session(), true, later, 2);
    return holder.mask != 0;
  };
  // The range 4097 to 5120 lies past the fence; only the generation, equal to 5, is too low.
  EXPECT_FALSE(offer(grant(5, 4097, later, kSteadyNow + 20 * kMs))) << "the fence's generation";
  EXPECT_FALSE(offer(grant(6, 2049, later, kSteadyNow + 20 * kMs))) << "inside the fenced range";
  // The stamp is kNow + 20 ms - 30 ms, 10 ms before the floor at kNow. The grant has not expired,
  // since it runs until kNow + 490 ms, so its stamp alone rules it out. The next offer differs
  // only in its age of 10 ms, which puts the stamp at kNow + 10 ms.
  EXPECT_FALSE(offer(grant(6, 4097, later, kSteadyNow + 20 * kMs, 30 * kMs)))
    << "stamped before the revocation";
  EXPECT_TRUE(offer(grant(6, 4097, later, kSteadyNow + 20 * kMs)));
}

TEST_F(VlaRevocationTest, NothingToRevokeWithoutAGrant)
{
  // No observe came first, so even a well-formed request has no grant to match, and the refusal
  // must not leave a floor behind.
  EXPECT_FALSE(holder.revoke_vla_through(
    with(grant(3, 1), "/active"_json_pointer, false), joint_session(), ik_session(), kNow));
  EXPECT_EQ(holder.floor_ns, 0);
}

TEST_F(VlaRevocationTest, ReplayRevocationRecordsAFence)
{
  const json held = replay_grant(4, 1, 20);
  struct Case
  {
    const char * name;
    json request;
    SourceSession joint;
    bool recorded;
    // The end and the sequence only move forward: a request at sequence 3 leaves 20 in place,
    // while one covering 5001 to 6024 at sequence 30 raises both.
    std::uint64_t end_after;
    std::int64_t sequence_after;
  };
  // Another producer is refused under the held joint selection but recorded once the request and
  // the current session both carry revision 5. The second row is still active and is recorded too,
  // so a replay request need not be inactive.
  const Case cases[] = {
    {"the held generation, an earlier range",
     with(
       with(replay_grant(4, 1, 3), "/input_end"_json_pointer, 1024), "/active"_json_pointer, false),
     joint_session(), true, 1024, 20},
    {"a later range and position", replay_grant(4, 5001, 30), joint_session(), true, 6024, 30},
    {"another producer", with(held, "/producer"_json_pointer, "replay-b"), joint_session(), false,
     1024, 20},
    {"another producer after the selections changed",
     with(with(held, "/producer"_json_pointer, "replay-b"), "/joint_revision"_json_pointer, 5),
     SourceSession{"joint-epoch", 5, 0}, true, 1024, 20},
    {"an older generation", replay_grant(3, 1, 20), joint_session(), false, 1024, 20},
    {"the stream range width", with(held, "/input_end"_json_pointer, 1 + 1048575), joint_session(),
     false, 1024, 20},
    {"range beginning at 0",
     with(with(held, "/input_begin"_json_pointer, 0), "/input_end"_json_pointer, 1023),
     joint_session(), false, 1024, 20},
    {"no sequence", without(held, "sequence"), joint_session(), false, 1024, 20},
    {"generation 0", with(held, "/generation"_json_pointer, 0), joint_session(), false, 1024, 20},
    {"empty producer", with(held, "/producer"_json_pointer, ""), joint_session(), false, 1024, 20},
    {"policy IK selection", held, joint_session(), false, 1024, 20},
  };
  for (const auto & c : cases) {
    holder = VlaAction{};
    holder.steady_clock = steady.clock();
    holder.observe(held, joint_session(), ik_session(3), true, kNow, 3);
    ASSERT_EQ(holder.mask, 3u);
    // The table has no column for the IK session, so this row is found by its name; renaming it in
    // one place only would run it with the replay session. Its request is the held grant itself,
    // leaving the session as the sole reason for refusal.
    const SourceSession ik =
      std::string(c.name) == "policy IK selection" ? ik_session(2) : ik_session(3);
    EXPECT_EQ(holder.revoke_replay(c.request, c.joint, ik, kNow + 9), c.recorded) << c.name;
    EXPECT_EQ(holder.input_end, c.end_after) << c.name;
    // The sequence is read from the stored grant, which therefore has to survive a revocation even
    // though the mask is cleared.
    EXPECT_EQ(holder.grant["sequence"], c.sequence_after) << c.name;
    EXPECT_EQ(holder.mask, c.recorded ? 0u : 3u) << c.name;
    if (c.recorded) {
      EXPECT_EQ(holder.floor_ns, kNow + 9) << c.name;
      EXPECT_EQ(holder.source, 3) << c.name;
    }
  }
}

TEST_F(VlaRevocationTest, ReplayFenceRefusesLateGrantsOfTheStream)
{
  json g = replay_grant(4, 1, 20);
  g["replay_stream"] = true;
  holder.observe(g, joint_session(), ik_session(3), true, kNow, 3);
  ASSERT_TRUE(holder.revoke_replay(
    with(g, "/active"_json_pointer, false), joint_session(), ik_session(3), kNow));
  // Same generation, with the block and sequence directly after the revoked ones: 1025 to 2048 and
  // 21. Its default stamp is 10 ms before kNow, so it also predates the revocation.
  json late = replay_grant(4, 1025, 21);
  late["replay_stream"] = true;
  holder.observe(late, joint_session(), ik_session(3), true, kNow + 1, 3);
  EXPECT_EQ(holder.mask, 0u);
}

// A receiver answers a request it cannot read differently from one that names
// another grant, so the outcome keeps the two apart.
TEST_F(VlaRevocationTest, OutcomeTellsMalformedFromSuperseded)
{
  using tobrin_qp_controller::RevocationOutcome;
  const json policy = grant(3, 1);
  const json replay = replay_grant(4, 1, 20);
  struct Case
  {
    const char * name;
    int source;
    json request;
    RevocationOutcome outcome;
  };
  // Superseded rows are readable but name another selection, producer or generation. Malformed
  // rows lack a field, give it the wrong type or sign, or are not an object. The calls returning
  // bool report false for both kinds.
  const Case cases[] = {
    {"policy: the held grant", 2, with(policy, "/active"_json_pointer, false),
     RevocationOutcome::revoked},
    {"policy: another joint selection", 2, with(policy, "/joint_revision"_json_pointer, 5),
     RevocationOutcome::superseded},
    {"policy: another producer", 2, with(policy, "/producer"_json_pointer, "policy-b"),
     RevocationOutcome::superseded},
    {"policy: no joint revision", 2, without(policy, "joint_revision"),
     RevocationOutcome::malformed},
    {"policy: IK revision as text", 2, with(policy, "/ik_revision"_json_pointer, "9"),
     RevocationOutcome::malformed},
    {"policy: not an object", 2, json::array(), RevocationOutcome::malformed},
    {"replay: the held grant", 3, with(replay, "/active"_json_pointer, false),
     RevocationOutcome::revoked},
    {"replay: an older generation", 3, replay_grant(3, 1, 20), RevocationOutcome::superseded},
    {"replay: no sequence", 3, without(replay, "sequence"), RevocationOutcome::malformed},
    {"replay: negative generation", 3, with(replay, "/generation"_json_pointer, -1),
     RevocationOutcome::malformed},
  };
  for (const auto & c : cases) {
    holder = VlaAction{};
    holder.steady_clock = steady.clock();
    // The source selects the grant, the IK session and, below, the revocation call; all three must
    // agree or the row would test the wrong path.
    holder.observe(
      c.source == 2 ? policy : replay, joint_session(), ik_session(c.source), true, kNow, c.source);
    ASSERT_EQ(holder.mask, 3u) << c.name;
    const RevocationOutcome outcome =
      c.source == 2
        ? holder.revoke_vla_through_outcome(c.request, joint_session(), ik_session(2), kNow + 1)
        : holder.revoke_replay_outcome(c.request, joint_session(), ik_session(3), kNow + 1);
    EXPECT_EQ(outcome, c.outcome) << c.name;
    // Both kinds of refusal leave the grant in force; only a revoked outcome clears the mask.
    EXPECT_EQ(holder.mask, c.outcome == RevocationOutcome::revoked ? 0u : 3u) << c.name;
  }
}

}  // namespace
