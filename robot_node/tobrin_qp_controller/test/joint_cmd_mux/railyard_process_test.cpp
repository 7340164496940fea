// railyard as a separate process with test sources and a robot feedback
// publisher: what late joiners see, the switch blend, selection sessions, the
// IK epoch fence, legacy output gated on the robot state, and malformed
// requests that must leave the selection alone.
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include <tobrin_msgs/msg/jointfeedback.hpp>
#include <tobrin_test/parameters_match_help.hpp>

#include "hesk/clock_domain.hpp"
#include "hesk/trajectory.hpp"
#include "published_profile.hpp"
#include "railyard_probe.hpp"

namespace railyard_test
{
namespace
{

const char * kSession = "control/joint_cmd_mux/select/session";
const char * kSelect = "control/joint_cmd_mux/select";
const char * kFence = "control/joint_mux/fence_ik";

// An acquire opens a session and carries a deadline; its selection argument goes unused. Update
// and release must instead name the selection they act on, by the epoch and revision of the last
// reply. A selection lacking either key makes at() throw.
json session_request(
  const char * op, const char * owner, std::int64_t source, const json & selection)
{
  json r{{"op", op}, {"owner", owner}, {"source", source}};
  if (std::string(op) == "acquire") {
    r["deadline_ns"] = system_now_ns() + 500000000;
  } else {
    r["epoch"] = selection.at("epoch");
    r["revision"] = selection.at("revision");
  }
  return r;
}

// The request works as a compare-and-swap: the new IK pair is accepted only if the expected
// previous pair is the one railyard holds. Going from ("ik-a", 5) to ("ik-a", 6) therefore passes
// 6 as the revision and 5 as the previous one.
json fence_request(
  const std::string & op, const std::string & joint_epoch, const std::string & epoch,
  std::uint64_t revision, int source, const std::string & prev_epoch, std::uint64_t prev_revision)
{
  return {
    {"version", 1},
    {"operation_id", op},
    {"joint_epoch", joint_epoch},
    {"deadline_ns", system_now_ns() + 500000000},
    {"source", source},
    {"new_ik_epoch", epoch},
    {"new_ik_revision", revision},
    {"expected_previous_ik_epoch", prev_epoch},
    {"expected_previous_ik_revision", prev_revision}};
}

TEST_F(RailyardTest, LateJoinersGetSelectionAndActiveSourceAtOnce)
{
  ChildProcess railyard(
    railyard_command({"active_source:=-1", "compat_set_input_service:=control/set_joint_input"}));
  ASSERT_TRUE(railyard.started());
  {
    // The inner scope destroys the first probe before the second exists, so what the second one
    // reads has to come from railyard's stored message.
    Probe first("late_joiner_1");
    ASSERT_TRUE(first.spin_until([&] { return first.has_selection() && first.active_seen; }));
    EXPECT_EQ(first.selection.at("source"), -1);
    EXPECT_EQ(first.selection.at("revision"), 0);
    EXPECT_EQ(first.selection.at("prefix"), "");
    EXPECT_EQ(first.selection.at("valid_groups"), 15);
    EXPECT_EQ(first.active_source, -1);
    // Selecting idle while idle is still an accepted switch: the source stays -1, but the revision
    // goes from 0 to 1.
    const auto reply = first.call_int(kSelect, -1);
    EXPECT_TRUE(reply.success) << "idle needs no feedback";
    EXPECT_EQ(reply.message, "Active joint command source set to -1 (idle)");
    EXPECT_EQ(first.call_int(kSelect, 4294967296LL).message, "Invalid source")
      << "2^32 is not source 0";
    // The compatibility service counts from 1, 0 being idle.
    const auto compat = first.call_int("control/set_joint_input", 4);
    // Counting from 1, input 4 would be source 3, one past the last configured source 2. The reply
    // lists the accepted inputs and uses the same numbering, so idle appears as 0 and not as -1.
    EXPECT_FALSE(compat.success);
    EXPECT_EQ(compat.error_code, 0);
    EXPECT_EQ(
      compat.message,
      "Invalid input. Valid values: 0=idle 1=teleop_ik 2=model 3=replay. Active input remains 0 "
      "(idle)");
    // The reply and the topic message travel separately, so the new revision is waited for rather
    // than read at once.
    ASSERT_TRUE(first.spin_until([&] { return first.selection.at("revision") == 1; }));
  }
  // A probe that joins after the switch gets the new selection without
  // waiting for another change.
  Probe second("late_joiner_2");
  ASSERT_TRUE(second.spin_until([&] { return second.has_selection(); }));
  // Three requests were made and the revision is 1: the idle switch counted, the source 2^32 and
  // the compatibility input 4 did not.
  EXPECT_EQ(second.selection.at("revision"), 1) << "refused requests do not count";
}

TEST_F(RailyardTest, AnInitialSourceOutOfRangeStartsIdle)
{
  // 2^32 narrowed to 32 bits would be source 0.
  ChildProcess railyard(railyard_command({"active_source:=4294967296"}), true);
  ASSERT_TRUE(railyard.started());
  Probe probe("initial_source_probe");
  ASSERT_TRUE(probe.spin_until([&] { return probe.has_selection() && probe.active_seen; }));
  EXPECT_EQ(probe.active_source, -1);
  EXPECT_EQ(probe.selection.at("source"), -1);
  // The logged number must be the whole 4294967296. A value narrowed before the range check would
  // fail here even if the program ended up idle.
  EXPECT_TRUE(railyard.wait_for_output(
    "Invalid initial active_source 4294967296, falling back to idle (-1)", 10s))
    << railyard.output();
}

// The feedback arm rests at 0.0 and the sources hold 1.0 and 2.0, so every output value tells how
// far a blend has come. The 1 s transition leaves time to collect the steps in between.
TEST_F(RailyardTest, SwitchBlendsFromTheOldSourceToTheNew)
{
  ChildProcess railyard(railyard_command(
    {"source_prefixes:=[test/a, test/b, test/c]", "source_modes:=[explicit, explicit, explicit]",
     "transition_duration:=1.0"}));
  ChildProcess feedback(peer_command({"feedback", "arm=0.0"}));
  ChildProcess one(peer_command({"batches", "index=1", "prefix=test/b", "value=1.0"}));
  ChildProcess two(peer_command({"batches", "index=2", "prefix=test/c", "value=2.0"}));
  Probe probe("blend_probe");
  ASSERT_TRUE(probe.spin_until([&] { return probe.has_selection(); }));
  ASSERT_TRUE(probe.switch_to(1).success);
  // The first blend must be over before the second begins, otherwise the second would start
  // somewhere below 1.0 and the lower bound checked later would not hold. Exact comparison works
  // because the blend finishes on the source's own value.
  ASSERT_TRUE(probe.spin_until([&] { return !probe.left.empty() && probe.left.back() == 1.0; }))
    << "the first blend ends on source 1";

  // Drops the samples of the first blend, which rise from the feedback position and would fail the
  // lower bound. Steady 1.0 samples sent before the switch takes effect may still follow; they fit
  // the checks, since is_sorted accepts equal neighbours.
  probe.left.clear();
  const auto reply = probe.switch_to(2);
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(reply.message, "Active joint command source set to 2 (replay)");
  ASSERT_TRUE(probe.spin_until([&] { return !probe.left.empty() && probe.left.back() == 2.0; }))
    << "the blend ends exactly on the new source";
  const std::vector<double> samples(probe.left.begin(), probe.left.end());
  EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end())) << "the blend never turns back";
  EXPECT_GE(samples.front(), 1.0 - 1e-12);
  // Loose bounds: on a loaded machine ticks may come late, but a 1 s blend
  // at 100 Hz never jumps across its midpoint in one step.
  EXPECT_TRUE(
    std::any_of(samples.begin(), samples.end(), [](double v) { return std::abs(v - 1.5) < 0.1; }))
    << "a step near the midpoint";
  // One second at 100 Hz gives about 100 steps averaging 0.01 each. Asking for more than 10
  // samples, and for one within 1.4 to 1.6, leaves wide room for late ticks and still rules out a
  // jump.
  EXPECT_GT(samples.size(), 10u) << "many steps, not a jump";

  // The size is tested before the index, because the first message may be shorter or not have
  // arrived yet. Nothing spins between this wait and the next check, so positions 8 and 0 come
  // from the same message.
  ASSERT_TRUE(probe.spin_until([&] {
    return probe.latest_seen && probe.latest.position.size() == 22 &&
           probe.latest.position[8] == 2.0;
  }));
  EXPECT_EQ(probe.latest.position[0], 2.0) << "body first";
}

// The steps build on each other. `held` always mirrors the selection railyard last returned,
// because the next update or release has to quote its epoch and revision.
TEST_F(RailyardTest, SelectionSessionTable)
{
  ChildProcess railyard(railyard_command({}));
  ChildProcess feedback(peer_command({"feedback"}));
  Probe probe("session_probe");
  ASSERT_TRUE(probe.spin_until([&] { return probe.has_selection(); }));
  // Wait for feedback: the first acquire leaves idle.
  Probe::JsonCommand::Response r;
  // The loop stops at the first success and must do so: the holder cannot acquire a second time,
  // as the table below shows.
  ASSERT_TRUE(probe.spin_until([&] {
    r = probe.call_json(kSession, session_request("acquire", "player", 1, probe.selection).dump());
    if (!r.success) { probe.spin_for(100ms); }
    return r.success;
  }));
  json held = json::parse(r.result_json);
  EXPECT_EQ(held.at("source"), 1);

  struct Step
  {
    const char * name;
    json request;
    bool success;
    const char * message;
  };
  // The acquire counted as a change from revision 0, so the held revision is at least 1 and
  // subtracting 1 from the unsigned value does not wrap.
  const json stale = {
    {"epoch", held.at("epoch")}, {"revision", held.at("revision").get<std::uint64_t>() - 1}};
  // Each row departs from a valid request in one respect: the owner, the revision, the epoch, or
  // the fact that a session is already held. A bad acquire and a bad update or release get
  // different messages.
  const Step refused[] = {
    {"acquire by another owner", session_request("acquire", "other", 2, held), false,
     "EXPIRED_OR_OWNED"},
    {"acquire again by the holder", session_request("acquire", "player", 2, held), false,
     "EXPIRED_OR_OWNED"},
    {"update by another owner", session_request("update", "other", 2, held), false,
     "SESSION_SUPERSEDED"},
    {"update with an old revision",
     [&] {
       auto j = session_request("update", "player", 2, held);
       j["revision"] = stale.at("revision");
       return j;
     }(),
     false, "SESSION_SUPERSEDED"},
    {"release with another epoch",
     [&] {
       auto j = session_request("release", "player", -1, held);
       j["epoch"] = "another";
       return j;
     }(),
     false, "SESSION_SUPERSEDED"},
  };
  for (const auto & s : refused) {
    r = probe.call_json(kSession, s.request.dump());
    EXPECT_EQ(r.success, s.success) << s.name;
    EXPECT_EQ(r.message, s.message) << s.name;
    // A refusal still returns the current selection. It must equal `held` exactly, revision
    // included, which also keeps the prepared requests of the following rows meaningful.
    EXPECT_EQ(json::parse(r.result_json), held) << s.name << ": the selection stays";
  }

  // Uses the same epoch and revision as before the refusals, so its success shows once more that
  // they changed nothing. The accepted update yields a new selection, which replaces `held` before
  // the release.
  r = probe.call_json(kSession, session_request("update", "player", 2, held).dump());
  ASSERT_TRUE(r.success) << r.message;
  held = json::parse(r.result_json);
  EXPECT_EQ(held.at("source"), 2);
  r = probe.call_json(kSession, session_request("release", "player", -1, held).dump());
  ASSERT_TRUE(r.success) << r.message;
  held = json::parse(r.result_json);
  EXPECT_EQ(held.at("source"), -1);

  // The session was just released, so ownership cannot be the reason for the two refusals that
  // follow. Only the deadline differs from an acquire that works: 1 ns in the past, then 3 s
  // ahead, against the usual 500 ms.
  auto late = session_request("acquire", "player", 1, held);
  late["deadline_ns"] = system_now_ns() - 1;
  EXPECT_EQ(probe.call_json(kSession, late.dump()).message, "EXPIRED_OR_OWNED")
    << "deadline passed";
  late["deadline_ns"] = system_now_ns() + 3000000000LL;
  EXPECT_EQ(probe.call_json(kSession, late.dump()).message, "EXPIRED_OR_OWNED")
    << "deadline too far ahead";

  // A switch through the Int service frees a held session.
  r = probe.call_json(kSession, session_request("acquire", "player", 1, held).dump());
  ASSERT_TRUE(r.success) << r.message;
  held = json::parse(r.result_json);
  // The Int request names no owner and no revision, yet it overrides the held session. The
  // player's next update quotes a selection that is gone, and the refusal hands back the current
  // one with source 2.
  ASSERT_TRUE(probe.call_int(kSelect, 2).success);
  r = probe.call_json(kSession, session_request("update", "player", 1, held).dump());
  EXPECT_EQ(r.message, "SESSION_SUPERSEDED");
  EXPECT_EQ(json::parse(r.result_json).at("source"), 2);

  // The selection revoke hands back to idle once, then is superseded.
  const std::string current = r.result_json;
  r = probe.call_json("control/joint_cmd_mux/revoke", current);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(json::parse(r.result_json).at("source"), -1);
  // The text is the same as in the first revoke. That one moved the selection on, so the epoch and
  // revision quoted here no longer name the current selection, and a repeated revoke cannot undo a
  // later choice.
  r = probe.call_json("control/joint_cmd_mux/revoke", current);
  EXPECT_EQ(r.message, "SESSION_SUPERSEDED");
}

// No feedback peer runs here: a fence only records which IK selection is accepted and does not
// switch the joint source.
TEST_F(RailyardTest, FenceAnswersAckStaleAndInvalid)
{
  ChildProcess railyard(railyard_command({}));
  Probe probe("fence_probe");
  ASSERT_TRUE(probe.spin_until([&] { return probe.has_selection(); }));
  // Every fence must quote this epoch, which ties it to the running railyard process whose
  // selection was read.
  const std::string joint_epoch = probe.selection.at("epoch");
  auto r = probe.call_json(kFence, fence_request("op-1", joint_epoch, "ik-a", 5, 1, "", 0).dump());
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.message, "FENCE_ACK");
  EXPECT_EQ(json::parse(r.result_json).at("error_code"), "OK");
  ASSERT_TRUE(probe.spin_until([&] { return probe.selection.at("upstream_ik_epoch") == "ik-a"; }))
    << "the accepted IK selection is republished";
  EXPECT_EQ(probe.selection.at("upstream_ik_revision"), 5);

  // The expected previous pair is already out of date at this point. The request is acknowledged
  // because it repeats operation "op-1" with the same content, so a client that lost the reply can
  // simply send it again.
  r = probe.call_json(kFence, fence_request("op-1", joint_epoch, "ik-a", 5, 1, "", 0).dump());
  EXPECT_EQ(r.message, "FENCE_ACK") << "a retry";
  // Same content under a new operation id: it counts as a new request, and the expected previous
  // pair no longer matches the accepted ("ik-a", 5).
  r = probe.call_json(kFence, fence_request("op-2", joint_epoch, "ik-a", 5, 1, "", 0).dump());
  EXPECT_EQ(r.message, "FENCE_STALE");
  EXPECT_EQ(json::parse(r.result_json).at("error_code"), "FENCE_STALE");
  r = probe.call_json(kFence, fence_request("op-3", joint_epoch, "ik-a", 6, 4, "ik-a", 5).dump());
  EXPECT_EQ(r.message, "FENCE_INVALID_OR_EXPIRED") << "source beyond the IK table";
  r = probe.call_json(
    kFence, fence_request("op-3", "other-joint-epoch", "ik-a", 6, 2, "ik-a", 5).dump());
  EXPECT_EQ(r.message, "FENCE_INVALID_OR_EXPIRED");
  // The id "op-3" was refused twice above and is accepted now, so a refused operation does not use
  // up its id. The request names the accepted pair ("ik-a", 5) as the previous one and a source
  // within range.
  r = probe.call_json(kFence, fence_request("op-3", joint_epoch, "ik-a", 6, 2, "ik-a", 5).dump());
  EXPECT_EQ(r.message, "FENCE_ACK");
  EXPECT_EQ(json::parse(r.result_json).at("source"), 2);
}

TEST_F(RailyardTest, LegacyOutputIsGatedOnTheRobotState)
{
  // Without smoothing or a transition the output takes the source's value directly, so the test
  // can wait for exactly 0.5. The feedback arm sits at 0.25, which keeps a held robot position
  // from being mistaken for the source.
  ChildProcess railyard(railyard_command(
    {"require_robot_movable:=true", "smooth_initial_output:=false", "transition_duration:=0.0"}));
  ChildProcess feedback(peer_command({"feedback", "arm=0.25"}));
  ChildProcess source(
    peer_command({"legacy", "prefix=control/teleop_ik", "value=0.5", "rate=100"}));
  Probe probe("legacy_probe");
  ASSERT_TRUE(probe.spin_until([&] { return probe.has_selection(); }));
  // This state and the one sent by `movable` differ only in the first word, 1 here and 2 there, so
  // the gate depends on that word alone.
  probe.publish_robot_state({1, 2, 0, 1});
  probe.spin_for(300ms);
  const auto refused = probe.call_int(kSelect, 0);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message, "Movable robot and fresh feedback required to select joint input");

  // Called again on every poll, because the state topic keeps no message for a subscriber that has
  // not been matched yet. A single publication could be lost.
  const auto movable = [&] { probe.publish_robot_state({2, 2, 0, 1}); };
  movable();
  Probe::Int::Response reply;
  ASSERT_TRUE(probe.spin_until([&] {
    movable();
    reply = probe.call_int(kSelect, 0);
    return reply.success;
  }));
  ASSERT_TRUE(probe.spin_until([&] {
    movable();
    return !probe.left.empty() && probe.left.back() == 0.5;
  }))
    << "legacy groups reach the output while movable";

  // The first 300 ms let the state arrive and let outputs already under way drain. Only then is
  // the queue cleared and watched for another 500 ms; clearing it at once would leave stray
  // samples that look like a broken gate.
  probe.publish_robot_state({1, 2, 0, 1});
  probe.spin_for(300ms);
  probe.left.clear();
  probe.spin_for(500ms);
  EXPECT_TRUE(probe.left.empty()) << "no output while the robot is not movable";

  // No new select request is made: the gate holds back the output but keeps the selection, so a
  // movable state alone is enough to resume.
  ASSERT_TRUE(probe.spin_until([&] {
    movable();
    return !probe.left.empty() && probe.left.back() == 0.5;
  }))
    << "output resumes once movable again";
}

TEST_F(RailyardTest, MalformedRequestsLeaveTheSelectionUnchanged)
{
  ChildProcess railyard(railyard_command({"body_joint_count:=0", "head_joint_count:=0"}));
  ChildProcess feedback(peer_command({"feedback"}));
  Probe probe("malformed_probe");
  ASSERT_TRUE(probe.spin_until([&] { return probe.has_selection(); }));
  // A full copy taken before the first request, revision included. Even a change that was later
  // reversed would show in it.
  const json before = probe.selection;
  const std::string epoch = before.at("epoch");
  struct Case
  {
    const char * name;
    const char * service;
    std::string text;
    const char * message;  // nullptr: the JSON library's error text
  };
  // The source is taken as a JSON value so that a case can pass a float, a text or a boolean where
  // an integer belongs. The rest of the request is valid, leaving the source as the only reason
  // for refusal.
  const auto acquire = [&](json source) {
    return json{
      {"op", "acquire"},
      {"owner", "p"},
      {"source", std::move(source)},
      {"deadline_ns", system_now_ns() + 800000000}}
      .dump();
  };
  // Complete and correctly typed keys, in contrast to the REQUEST_INVALID cases. The request is
  // understood and answered ACTION_SUPERSEDED because it does not match what is active.
  const json revoke_keys{
    {"joint_epoch", epoch}, {"joint_revision", 0}, {"ik_epoch", "ik"}, {"ik_revision", 1}};
  // The values are chosen so that a loose conversion would yield a usable source: 0.0 and false
  // would become 0, 2^32 cut to 32 bits is 0, and 2^64-1 read as a signed number is -1, which is
  // idle. Rows without a message expect the JSON library's own exception text.
  const Case cases[] = {
    {"session: not JSON", kSession, "{op:", nullptr},
    {"session: an array", kSession, "[]", nullptr},
    {"session: source 2^32 does not wrap to 0", kSession, acquire(4294967296LL),
     "Invalid source. Valid range is -1 idle or 0..2. Active source remains -1 (idle)"},
    {"session: source as float", kSession, acquire(0.0), nullptr},
    {"session: source as text", kSession, acquire("0"), nullptr},
    {"session: source as boolean", kSession, acquire(false), nullptr},
    {"session: source above int64", kSession, acquire(18446744073709551615ULL), nullptr},
    {"session: deadline as float", kSession,
     json{{"op", "acquire"}, {"owner", "p"}, {"source", 0}, {"deadline_ns", 1e18}}.dump(), nullptr},
    {"session: owner as number", kSession,
     json{{"op", "acquire"}, {"owner", 1}, {"source", 0}, {"deadline_ns", 1}}.dump(), nullptr},
    {"revoke: source as boolean", "control/joint_cmd_mux/revoke",
     json{{"epoch", epoch}, {"revision", 0}, {"source", false}}.dump(), nullptr},
    {"revoke: negative revision", "control/joint_cmd_mux/revoke",
     json{{"epoch", epoch}, {"revision", -1}, {"source", -1}}.dump(), nullptr},
    {"revoke: missing source", "control/joint_cmd_mux/revoke",
     json{{"epoch", epoch}, {"revision", 0}}.dump(), nullptr},
    {"fence: revision as text", kFence,
     [&] {
       auto j = fence_request("op", epoch, "ik", 1, 1, "", 0);
       j["new_ik_revision"] = "1";
       return j.dump();
     }(),
     nullptr},
    {"fence: huge source", kFence,
     [&] {
       auto j = fence_request("op", epoch, "ik", 1, 1, "", 0);
       // 4294967297 is 2^32+1, which cut to 32 bits would be 1, the very source the unmodified
       // fence carries.
       j["source"] = 4294967297LL;
       return j.dump();
     }(),
     "FENCE_INVALID_OR_EXPIRED"},
    {"policy revoke: no joint revision", "control/vla/mux_revoke",
     json{{"joint_epoch", epoch}}.dump(), "REQUEST_INVALID"},
    {"policy revoke: not JSON", "control/vla/mux_revoke", "nonsense", "REQUEST_INVALID"},
    {"replay revoke: negative joint revision", "control/replay/mux_revoke",
     json{{"joint_epoch", epoch}, {"joint_revision", -1}, {"ik_epoch", "ik"}, {"ik_revision", 1}}
       .dump(),
     "REQUEST_INVALID"},
    {"policy revoke: another joint selection", "control/vla/mux_revoke", revoke_keys.dump(),
     "ACTION_SUPERSEDED"},
  };
  for (const auto & c : cases) {
    const auto r = probe.call_json(c.service, c.text);
    EXPECT_FALSE(r.success) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(r.message, c.message) << c.name;
    } else {
      EXPECT_NE(r.message.find("[json.exception"), std::string::npos)
        << c.name << ": " << r.message;
    }
  }
  // A wrongly accepted request would show up on the topic only after its reply, so the probe
  // listens a little longer before comparing.
  probe.spin_for(300ms);
  EXPECT_EQ(probe.selection, before) << "no request moved the selection";
  // Equality alone would miss a republication of the same text. The count of 1 is the stored
  // message received at the start.
  EXPECT_EQ(probe.selections, 1) << "nothing was republished";
}

// The shipped arms-only file puts the QP controller at source 0: its batches
// need the accepted IK selection, which must be the one the IK multiplexer
// announced, and a batch that claims arms is refused while its IK input has
// not been observed here.
TEST_F(RailyardTest, ArmsOnlyFileTakesQpControllerBatchesOnSourceZero)
{
  // Smoothing is off, so a batch value reaches the output unblended. Feedback 0.1, the refused
  // batch 0.7 and the accepted one 0.3 are distinct, and every output can be traced to its origin.
  ChildProcess railyard(railyard_with_file(
    "joint_cmd_mux_arms_only.yaml", {"smooth_initial_output:=false", "smooth_on_switch:=false"}));
  ChildProcess feedback(peer_command({"feedback", "arm=0.1"}));
  Probe probe("arms_only_probe");
  ASSERT_TRUE(probe.spin_until([&] { return probe.has_selection(); }));
  EXPECT_EQ(probe.selection.at("valid_groups"), 3);
  const std::string joint_epoch = probe.selection.at("epoch");
  // The probe announces ("ik-a", 1) and fences the same pair. The two refusals that follow quote
  // the right previous pair and are wrong only in the new one.
  ASSERT_TRUE(probe.announce_and_fence(joint_epoch, "ik-a", 1, 1).success);
  // Only the selection the IK multiplexer announced can be fenced.
  EXPECT_EQ(
    probe.call_json(kFence, fence_request("op-x", joint_epoch, "made-up", 1, 1, "ik-a", 1).dump())
      .message,
    "FENCE_INVALID_OR_EXPIRED");
  // The epoch is the announced one but revision 2 was not announced, so both halves of the pair
  // have to match.
  EXPECT_EQ(
    probe.call_json(kFence, fence_request("op-y", joint_epoch, "ik-a", 2, 1, "ik-a", 1).dump())
      .message,
    "FENCE_INVALID_OR_EXPIRED");
  const auto reply = probe.switch_to(0);
  ASSERT_TRUE(reply.success);
  EXPECT_EQ(reply.message, "Active joint command source set to 0 (qp_controller)");
  ASSERT_TRUE(
    probe.spin_until([&] { return probe.selection.at("prefix") == "control/qp_controller"; }));

  {
    // The scope ends this peer before the next one starts on the same prefix, so batches of the
    // two do not mix.
    ChildProcess claims(peer_command(
      {"batches", "index=0", "prefix=control/qp_controller", "groups=3", "value=0.7", "arms=3",
       "input_sequence=10", "verified=1"}));
    // Absence can only be shown by waiting. The time has to cover the peer's start and discovery,
    // otherwise an empty queue would prove nothing.
    probe.spin_for(1500ms);
    EXPECT_TRUE(probe.batches.empty()) << "arms claimed without an observed IK input";
    EXPECT_TRUE(
      std::none_of(probe.left.begin(), probe.left.end(), [](double v) { return v == 0.7; }));
  }
  // The same batch with arms=0 and another value. Its arrival shows that the route works and that
  // the silence before was due to the claimed arms.
  ChildProcess unarmed(peer_command(
    {"batches", "index=0", "prefix=control/qp_controller", "groups=3", "value=0.3", "arms=0",
     "input_sequence=10", "verified=1"}));
  ASSERT_TRUE(probe.spin_until(
    [&] { return !probe.batches.empty() && probe.batches.back().left_positions[0] == 0.3; }))
    << "a batch without arms still reaches the explicit output";
  const auto out = probe.batches.back();
  EXPECT_EQ(out.authorized_arms, 0);
  EXPECT_EQ(out.owner_epoch, joint_epoch);
  EXPECT_EQ(out.upstream_ik_epoch, "ik-a");
  // The batch appears on the explicit topic while the per-arm topic stays without it: with
  // authorized_arms at 0 there is no arm for which a command may go out.
  EXPECT_TRUE(std::none_of(probe.left.begin(), probe.left.end(), [](double v) { return v == 0.3; }))
    << "no arm group for an arm without authority";
}

TEST_F(RailyardTest, FullBodyFileHearsTheQpControllerGroups)
{
  // With a transition of 0 s the switch does not blend, so the source's 0.4 is expected exactly.
  ChildProcess railyard(railyard_with_file(
    "joint_cmd_mux_full_body.yaml", {"smooth_initial_output:=false", "transition_duration:=0.0"}));
  ChildProcess feedback(peer_command({"feedback"}));
  ChildProcess qp(
    peer_command({"legacy", "prefix=control/qp_controller", "value=0.4", "rate=100"}));
  Probe probe("full_body_probe");
  ASSERT_TRUE(probe.spin_until([&] { return probe.has_selection(); }));
  EXPECT_EQ(probe.selection.at("body_joint_count"), 6);
  ASSERT_TRUE(probe.switch_to(0).success);
  ASSERT_TRUE(probe.spin_until([&] { return !probe.left.empty() && probe.left.back() == 0.4; }));
}

// With the shipped full-body file the running node declares exactly the
// parameters its --help lists.
TEST_F(RailyardTest, DeclaresExactlyWhatItsHelpLists)
{
  ChildProcess railyard(railyard_with_file("joint_cmd_mux_full_body.yaml", {}));
  auto probe = std::make_shared<rclcpp::Node>("railyard_help_probe");
  const auto comparison =
    tobrin_test::compare_parameters_with_help(RAILYARD_PATH, probe, "/joint_cmd_mux");
  // The two lists are opposite differences: a parameter the node declares but its help omits, and
  // one the help lists but the node does not declare. Both must be empty for the sets to be equal.
  EXPECT_EQ(comparison.declared_not_listed, std::vector<std::string>{});
  EXPECT_EQ(comparison.listed_not_declared, std::vector<std::string>{});
}

// An operator's hotkey take-over of the VR source stamps the grip time into
// the selection; when stale feedback withdraws it, the kept selection is
// republished without it.
TEST_F(RailyardTest, HotkeyGripIsPublishedAndWithdrawn)
{
  ChildProcess railyard(railyard_command({"body_joint_count:=0", "head_joint_count:=0"}));
  // Held by pointer so that the test can stop the feedback midway while railyard and the probe
  // keep running.
  auto feedback = std::make_unique<ChildProcess>(peer_command({"feedback", "state=1,1"}));
  Probe probe("hotkey_probe");
  ASSERT_TRUE(probe.spin_until([&] { return probe.has_selection(); }));
  const std::string joint_epoch = probe.selection.at("epoch");
  // Besides fencing the IK selection, this creates the publisher that publish_vr_connected()
  // needs, so it has to come first.
  ASSERT_TRUE(probe.announce_and_fence(joint_epoch, "ik-a", 1, 1).success);
  // The deadline is missing on purpose: each attempt below sets a fresh one.
  json acquire{{"op", "acquire"}, {"owner", "operator"}, {"source", 0}, {"operator_hotkey", true}};
  Probe::JsonCommand::Response r;
  ASSERT_TRUE(probe.spin_until([&] {
    probe.publish_vr_connected(true);
    acquire["deadline_ns"] = system_now_ns() + 500000000;
    r = probe.call_json(kSession, acquire.dump());
    if (!r.success) { probe.spin_for(100ms); }
    return r.success;
  }))
    << r.message;
  // The first hotkey acquire may land before the inputs were all seen; the
  // grip is stamped only when they were ready, so repeat until it is.
  ASSERT_TRUE(probe.spin_until([&] {
    if (probe.selection.contains("operator_grip_ns")) { return true; }
    // The holder cannot acquire twice, so a new attempt has to release first. `r` always keeps the
    // latest acquire reply, which supplies the epoch and revision for that release.
    const json held = json::parse(r.result_json);
    json release{
      {"op", "release"},
      {"owner", "operator"},
      {"source", -1},
      {"epoch", held.at("epoch")},
      {"revision", held.at("revision")}};
    probe.call_json(kSession, release.dump());
    probe.publish_vr_connected(true);
    acquire["deadline_ns"] = system_now_ns() + 500000000;
    r = probe.call_json(kSession, acquire.dump());
    // The grip is read from the topic and not from the reply, so the message gets 200 ms to arrive
    // before the check. Without the pause the loop might release a selection that already had its
    // grip.
    probe.spin_for(200ms);
    return probe.selection.contains("operator_grip_ns");
  }));
  EXPECT_GT(probe.selection.at("operator_grip_ns").get<std::int64_t>(), 0);

  // Destroying the peer ends its feedback. No request is sent afterwards, so the change of the
  // selection comes from railyard alone.
  feedback.reset();
  ASSERT_TRUE(probe.spin_until([&] { return !probe.selection.contains("operator_grip_ns"); }, 5s))
    << "stale feedback withdraws the grip and the selection says so";
  EXPECT_EQ(probe.selection.at("source"), 0) << "the selection itself stays";
  // Checks the stored message as well: a late subscriber must get the selection without the grip,
  // not the earlier one that had it.
  Probe late("hotkey_late_joiner");
  ASSERT_TRUE(late.spin_until([&] { return late.has_selection(); }));
  EXPECT_FALSE(late.selection.contains("operator_grip_ns"));
}

}  // namespace
}  // namespace railyard_test

namespace railyard_test
{
namespace
{

// The source-action service without final-command kinematics: grants cannot
// be submitted, cancels and revokes answer what they did.
TEST_F(RailyardTest, SourceActionServiceWithoutKinematics)
{
  ChildProcess railyard(railyard_with_file("joint_cmd_mux_arms_only.yaml", {}));
  ChildProcess feedback(peer_command({"feedback", "state=1,1"}));
  Probe probe("source_action_probe");
  ASSERT_TRUE(probe.spin_until([&] { return probe.has_selection(); }));
  ASSERT_TRUE(probe.switch_to(3).success);
  // The keys below are copied from the topic, which may lag behind the switch reply. Reading too
  // early would quote the old revision and turn every case into a superseded one.
  ASSERT_TRUE(probe.spin_until([&] { return probe.selection.at("source") == 3; }));
  const json keys{
    {"epoch", probe.selection.at("epoch")}, {"revision", probe.selection.at("revision")}};
  // Starts from valid keys and lets the given fields overwrite them, so a case can replace the
  // revision as well as add an operation.
  const auto with = [&](const json & changes) {
    json r = keys;
    r.update(changes);
    return r;
  };
  struct Case
  {
    const char * name;
    json request;
    bool success;
    const char * message;
  };
  // Cancelling an id that no grant carries succeeds, since afterwards no such grant exists either
  // way. A wrong revision or an oversized id is refused even so. Revoke, by contrast, names a
  // generation and fails when there is no grant.
  const Case cases[] = {
    {"cancel of an id no grant carries",
     with({{"operation", "cancel_request"}, {"request_id", "r1"}}), true, "NO_MATCHING_GRANT"},
    {"cancel under another revision",
     with(
       {{"operation", "cancel_request"},
        {"request_id", "r2"},
        {"revision", keys.at("revision").get<std::uint64_t>() + 1}}),
     false, "ACTION_SUPERSEDED"},
    {"cancel with a 129-byte id",
     with({{"operation", "cancel_request"}, {"request_id", std::string(129, 'x')}}), false,
     "REQUEST_INVALID"},
    {"revoke with no grant", with({{"operation", "revoke"}, {"generation", 1}}), false,
     "ACTION_SUPERSEDED"},
    {"unknown operation", with({{"operation", "status"}}), false, "NOT_READY"},
    {"submission without kinematics",
     with({{"operation", "submit_trajectory"}, {"request_id", "r3"}}), false, "NOT_READY"},
  };
  for (const auto & c : cases) {
    const auto r = probe.call_json("control/source_action/session", c.request.dump());
    EXPECT_EQ(r.success, c.success) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    // An accepted cancel with no grant to show returns JSON null, written out as "null". A refusal
    // returns no text at all, so its result must not be parsed.
    EXPECT_EQ(r.result_json, c.success ? "null" : "") << c.name;
  }
}

}  // namespace
}  // namespace railyard_test

namespace railyard_test
{
namespace
{

// railyard confirms the published robot profile with the installed
// description and loads its kinematics, which source actions need; a
// profile the description refutes leaves it without.
TEST_F(RailyardTest, KinematicsOfTheConfirmedProfileMakeSourceActionsReady)
{
  ChildProcess railyard(railyard_with_file("joint_cmd_mux_arms_only.yaml", {}));
  ChildProcess feedback(peer_command({"feedback", "state=1,1"}));
  Probe probe("kinematics_probe");
  // Transient-local, so the profile reaches railyard even if it is published before the two have
  // discovered each other. The publisher has to outlive the test's checks for that to hold.
  auto profile_pub = probe.node().create_publisher<std_msgs::msg::String>(
    "info/robot_profile", rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local());
  const auto publish_profile = [&](const json & profile) {
    std_msgs::msg::String m;
    m.data = profile.dump();
    profile_pub->publish(m);
  };
  ASSERT_TRUE(probe.spin_until([&] { return probe.has_selection(); }));
  ASSERT_TRUE(probe.switch_to(3).success);
  ASSERT_TRUE(probe.spin_until([&] { return probe.selection.at("source") == 3; }));
  // A submission without a request id passes the readiness check only.
  const auto answer = [&] {
    json r{
      {"operation", "submit"},
      {"request_id", ""},
      {"epoch", probe.selection.at("epoch")},
      {"revision", probe.selection.at("revision")}};
    return probe.call_json("control/source_action/session", r.dump()).message;
  };
  EXPECT_EQ(answer(), "NOT_READY") << "no profile yet";

  json profile = published_profile();
  profile["control_verified"] = true;
  publish_profile(profile);
  // Loading takes time after the profile arrives, hence the 30 s limit in place of the default 15
  // s. Any answer other than NOT_READY ends the wait; the exact answer is checked afterwards.
  ASSERT_TRUE(probe.spin_until(
    [&] {
      const bool ready = answer() != "NOT_READY";
      if (!ready) { probe.spin_for(100ms); }
      return ready;
    },
    30s))
    << "the kinematics of the confirmed profile load";
  EXPECT_EQ(answer(), "REQUEST_REPLAY");

  // Only this field changes, and control_verified stays true. The profile is therefore turned down
  // by comparison with the description, not for a missing confirmation.
  profile["active_dof"] = 13;
  publish_profile(profile);
  ASSERT_TRUE(probe.spin_until([&] { return answer() == "NOT_READY"; }, 10s))
    << "a new profile drops the kinematics at once";
  // Right after the change, NOT_READY could also mean that loading is still going on. Two more
  // seconds tell a refuted profile from one that is merely not loaded yet.
  probe.spin_for(2s);
  EXPECT_EQ(answer(), "NOT_READY") << "the description refutes it, so none load";
}

}  // namespace
}  // namespace railyard_test

namespace railyard_test
{
namespace
{

// A replay player moves the robot to a recording's start pose under a
// "replay_trajectory" grant, which lives for the trajectory plus 5 s.
TEST_F(RailyardTest, ReplayTrajectoryGrantLivesForItsDurationPlusFiveSeconds)
{
  ChildProcess railyard(railyard_with_file("joint_cmd_mux_arms_only.yaml", {}));
  ChildProcess feedback(peer_command({"feedback", "arm=-0.3", "state=1,1"}));
  Probe probe("replay_probe");
  std::optional<tobrin_msgs::msg::Jointfeedback> sample;
  auto feedback_sub = probe.node().create_subscription<tobrin_msgs::msg::Jointfeedback>(
    "info/joint_feedback", rclcpp::QoS(rclcpp::KeepLast(1)).best_effort(),
    [&](const tobrin_msgs::msg::Jointfeedback & m) { sample = m; });
  auto profile_pub = probe.node().create_publisher<std_msgs::msg::String>(
    "info/robot_profile", rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local());
  const json profile = planning_profile();
  std_msgs::msg::String text;
  text.data = profile.dump();
  profile_pub->publish(text);
  // submit() dereferences `sample`, so a feedback message must have arrived before its first call.
  ASSERT_TRUE(probe.spin_until([&] { return probe.has_selection() && sample.has_value(); }));

  // The session's owner and the owner named in each submission have to agree; the intruder case
  // below relies on this.
  Probe::JsonCommand::Response r = probe.acquire("player", 3);
  ASSERT_TRUE(r.success) << r.message;
  const json selection = json::parse(r.result_json);

  json request;
  // Everything is built anew on each call: measured start, stamps, deadline-free id from the
  // current time, and duration. A repeated attempt would otherwise present old feedback. `request`
  // lives outside the lambda so that later steps can compare with and vary the last one sent.
  const auto submit = [&] {
    // Spins briefly so that `sample` is replaced by a recent message before the start pose is
    // taken from it.
    probe.spin_for(30ms);
    const std::vector<double> start(sample->arm_positions.begin(), sample->arm_positions.end());
    std::vector<double> target = start;
    for (double & v : target) { v += 0.1; }
    json trajectory{
      {"type", "zun1172_sync"},
      {"start", start},
      {"target", target},
      {"velocity", std::vector<double>(14, 0.5)},
      {"acceleration", std::vector<double>(14, 1.0)}};
    // The duration is computed from the finished start, target and limits and then stored in the
    // same object, so it has to come last.
    trajectory["duration_sec"] = hesk::trajectory_duration(trajectory);
    // The 14 target values are split into left (0 to 6) and right (7 to 13). The seconds of the
    // feedback stamp are widened to 64 bits before the multiplication, because in 32 bits 3 s
    // would already overflow: 3000000000 is more than 2147483647.
    request = {
      {"operation", "submit_trajectory"},
      {"request_id", "move-" + std::to_string(system_now_ns())},
      {"epoch", selection.at("epoch")},
      {"revision", selection.at("revision")},
      {"source", 3},
      {"owner", "player"},
      {"stamp_ns", system_now_ns()},
      {"steady_stamp_ns", steady_now_ns()},
      {"clock_domain", hesk::comparable_clock_domain()},
      {"kind", "replay_trajectory"},
      {"arms", 3},
      {"profile_id", profile.at("profile_id")},
      {"model_digest", profile.at("model_digest")},
      {"left", std::vector<double>(target.begin(), target.begin() + 7)},
      {"right", std::vector<double>(target.begin() + 7, target.end())},
      {"trajectory", trajectory},
      {"feedback_stamp_ns", static_cast<std::int64_t>(sample->header.stamp.sec) * 1000000000 +
                              sample->header.stamp.nanosec}};
    return probe.call_json("control/source_action/session", request.dump());
  };
  // The first attempts may come before the profile's kinematics are loaded, so submissions are
  // repeated for up to 30 s.
  ASSERT_TRUE(probe.spin_until(
    [&] {
      r = submit();
      if (!r.success) { probe.spin_for(100ms); }
      return r.success;
    },
    30s))
    << r.message;
  const json grant = json::parse(r.result_json);
  EXPECT_EQ(grant.at("active"), true);
  EXPECT_EQ(grant.at("seed"), request.at("trajectory").at("start"));
  const double duration = grant.at("trajectory").at("duration_sec").get<double>();
  EXPECT_GT(duration, 0.0);
  // The sum is formed in seconds, scaled and then truncated, so the expectation has to round the
  // same way. A 2.0 s trajectory gives (5.0 + 2.0) * 1e9 = 7000000000 ns.
  EXPECT_EQ(
    grant.at("expires_ns").get<std::int64_t>() - grant.at("stamp_ns").get<std::int64_t>(),
    static_cast<std::int64_t>(std::trunc((5.0 + duration) * 1e9)));
  EXPECT_EQ(grant.at("trajectory").at("start_ns"), grant.at("stamp_ns"));

  // Another owner may not submit; a plain submit of a trajectory kind is refused.
  json intruder = request;
  // A copy of the accepted request with a new id, so that it does not count as a repetition and
  // the owner is the one thing wrong with it.
  intruder["request_id"] = "intruder";
  intruder["owner"] = "someone";
  EXPECT_EQ(
    probe.call_json("control/source_action/session", intruder.dump()).message, "REPLAY_NOT_OWNED");
  json plain = request;
  plain["request_id"] = "plain";
  // The kind stays "replay_trajectory" while the operation becomes "submit", and it is this
  // mismatch that is refused.
  plain["operation"] = "submit";
  EXPECT_EQ(
    probe.call_json("control/source_action/session", plain.dump()).message,
    "TRAJECTORY_OPERATION_INVALID");

  // The named grant is withdrawn by its cancel, which says so.
  json cancel{
    {"operation", "cancel_request"},
    {"request_id", request.at("request_id")},
    {"epoch", selection.at("epoch")},
    {"revision", selection.at("revision")}};
  const auto canceled = probe.call_json("control/source_action/session", cancel.dump());
  ASSERT_TRUE(canceled.success) << canceled.message;
  // Message and result carry the same text, the withdrawn grant itself. A cancel that finds
  // nothing answers NO_MATCHING_GRANT instead.
  EXPECT_EQ(canceled.message, canceled.result_json);
  EXPECT_EQ(json::parse(canceled.result_json).at("active"), false);

  // A switch withdraws a running grant, and late joiners of the grant topic
  // learn so at once, not when the grant would have expired.
  ASSERT_TRUE(probe.spin_until(
    [&] {
      // The cancel withdrew the grant but not the selection, so the same epoch and revision still
      // serve for a second one.
      r = submit();
      if (!r.success) { probe.spin_for(100ms); }
      return r.success;
    },
    30s))
    << r.message;
  const json running = json::parse(r.result_json);
  ASSERT_EQ(running.at("active"), true);
  ASSERT_TRUE(probe.switch_to(-1).success);
  Probe late("source_action_late_joiner");
  json announced;
  auto action_sub = late.node().create_subscription<std_msgs::msg::String>(
    "info/source_action", rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local(),
    [&](const std_msgs::msg::String & m) { announced = json::parse(m.data); });
  // The 2 s limit is shorter than the 5 s that any such grant lives at least, so an inactive grant
  // seen here points to the switch and not to expiry.
  ASSERT_TRUE(late.spin_until([&] { return announced.is_object(); }, 2s));
  // The same generation shows that this message is about the grant just withdrawn and not about
  // the one cancelled earlier.
  EXPECT_EQ(announced.at("generation"), running.at("generation"));
  EXPECT_EQ(announced.at("active"), false) << announced.dump();
}

}  // namespace
}  // namespace railyard_test
