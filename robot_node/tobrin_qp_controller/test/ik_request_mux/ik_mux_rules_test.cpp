// The IK multiplexer's rules: input forwarding checks, sessions, the joint
// multiplexer's selection as read here, and the fence request and reply.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "ik_mux_rules.hpp"

namespace
{

using nlohmann::json;
using namespace tobrin_qp_controller::ik_mux;
using tobrin_msgs::msg::IKInputEnvelope;
using tobrin_msgs::msg::IKRequest;

// The whole seconds, 1700000000, still fit the signed 32-bit sec field of a ROS stamp.
constexpr std::int64_t kSwitch = 1700000000000000000;
constexpr std::int64_t kNow = kSwitch + 1000000000;

void stamp(IKRequest & r, std::int64_t ns)
{
  // Splits into seconds and remainder: kNow - 1000 becomes 1700000000 s and 999999000 ns. ns must
  // not be negative, as the remainder would then be negative and the nanosec field is unsigned.
  r.header.stamp.sec = static_cast<std::int32_t>(ns / 1000000000);
  r.header.stamp.nanosec = static_cast<std::uint32_t>(ns % 1000000000);
}

// The view under which envelope() passes: epoch and revision are the same in both, and the 14
// joints match base_frame(). A change to one of these values has to be made in its partner too.
SelectionView open_on(std::size_t source)
{
  SelectionView v;
  v.active_source = source;
  v.ready = true;
  v.epoch = "ik-1";
  v.revision = 4;
  v.session_owned = true;
  v.expected_joint_count = 14;
  return v;
}

IKInputEnvelope envelope(std::size_t source, std::uint64_t sequence, std::int64_t at = kNow - 1000)
{
  IKInputEnvelope e;
  e.source = static_cast<std::int32_t>(source);
  e.owner_epoch = "ik-1";
  e.selection_revision = 4;
  e.sequence = sequence;
  stamp(e.request, at);
  return e;
}

// Returns a whole new envelope, so a case that assigns it also discards the provenance flag set
// before its change ran.
IKInputEnvelope base_frame(std::size_t source)
{
  IKInputEnvelope e = envelope(source, 1);
  e.target_semantics = 1;
  e.request.header.frame_id = "base_link";
  e.request.joint_state.position.assign(14, 0.0);
  e.request.available[0] = true;
  return e;
}

// The time bounds are tested to the nanosecond: an age of 499,999,999 passes, 500,000,000 does
// not, and a stamp 1 ns ahead of now is refused.
TEST(InputGate, EnvelopeTable)
{
  struct Case
  {
    const char * name;
    std::size_t source;
    std::function<void(IKInputEnvelope &, SelectionView &)> change;
    bool forwarded;
  };
  const Case cases[] = {
    {"a fresh envelope of the active source", 1, [](auto &, auto &) {}, true},
    {"output blocked", 1, [](auto &, SelectionView & v) { v.ready = false; }, false},
    {"not the active source", 2, [](auto &, auto &) {}, false},
    {"source field of another source", 1, [](IKInputEnvelope & e, auto &) { e.source = 2; }, false},
    {"another epoch", 1, [](IKInputEnvelope & e, auto &) { e.owner_epoch = "ik-0"; }, false},
    {"an old revision", 1, [](IKInputEnvelope & e, auto &) { e.selection_revision = 3; }, false},
    {"sequence 0 right after a switch", 1, [](IKInputEnvelope & e, auto &) { e.sequence = 0; },
     false},
    {"a NaN pose", 1, [](IKInputEnvelope & e, auto &) { e.request.head_pose.position.x = NAN; },
     false},
    {"499,999,999 ns old", 1,
     [](IKInputEnvelope & e, auto &) { stamp(e.request, kNow - 499999999); }, true},
    {"500,000,000 ns old", 1,
     [](IKInputEnvelope & e, auto &) { stamp(e.request, kNow - 500000000); }, false},
    {"in the future", 1, [](IKInputEnvelope & e, auto &) { stamp(e.request, kNow + 1); }, false},
    {"stamp 0", 1, [](IKInputEnvelope & e, auto &) { stamp(e.request, 0); }, false},
    {"before the switch", 1, [](IKInputEnvelope & e, auto &) { stamp(e.request, kSwitch - 1); },
     false},
    {"base frame from teleop", 1, [](IKInputEnvelope & e, auto &) { e = base_frame(1); }, false},
    {"base frame from policy", 2, [](IKInputEnvelope & e, auto &) { e = base_frame(2); }, true},
    {"base frame in map", 2,
     [](IKInputEnvelope & e, auto &) {
       e = base_frame(2);
       e.request.header.frame_id = "map";
     },
     false},
    {"base frame, joint state too short", 2,
     [](IKInputEnvelope & e, auto &) {
       e = base_frame(2);
       e.request.joint_state.position.resize(13);
     },
     false},
    {"base frame before any joint selection", 2,
     [](IKInputEnvelope & e, SelectionView & v) {
       e = base_frame(2);
       // A count of 0 stands for no joint selection so far. The request is then refused even
       // though its 14 positions would otherwise be the right length.
       v.expected_joint_count = 0;
     },
     false},
    {"base frame with an elbow", 2,
     [](IKInputEnvelope & e, auto &) {
       e = base_frame(2);
       e.request.available[2] = true;
     },
     false},
    {"base frame, quaternion norm 1 + 2e-8", 2,
     [](IKInputEnvelope & e, auto &) {
       e = base_frame(2);
       // With x, y and z at 0 the squared norm is 1.00000002, and that deviation of 2e-8 is
       // already too much for a base-frame target.
       e.request.left_hand_pose.orientation.w = std::sqrt(1.0 + 2e-8);
     },
     false},
    {"target semantics 2", 2, [](IKInputEnvelope & e, auto &) { e.target_semantics = 2; }, false},
  };
  for (const auto & c : cases) {
    // A gate remembers what it has forwarded, so with a shared one the sequence 1 of an earlier
    // case would get in the way of the next case's sequence 1.
    InputGate gate;
    gate.switched(kSwitch);
    // The view opens on the case's own source, except for one case picked by its name, where
    // source 2 meets a view on source 1. If that case is renamed, this line must follow, or its
    // envelope is forwarded.
    SelectionView view =
      open_on(c.source == 2 && std::string(c.name) == "not the active source" ? 1 : c.source);
    IKInputEnvelope e = envelope(c.source, 1);
    // Set before the gate runs, so the check below shows that a refusal clears the flag and that a
    // value set by the sender does not count.
    e.provenance_verified = true;
    c.change(e, view);
    EXPECT_EQ(gate.admit_envelope(c.source, e, view, kNow), c.forwarded) << c.name;
    EXPECT_EQ(e.provenance_verified, c.forwarded)
      << c.name << ": only forwarded envelopes are verified";
  }
}

TEST(InputGate, SequencesAndReplayRetransmissions)
{
  InputGate gate;
  gate.switched(kSwitch);
  for (std::size_t source : {std::size_t{2}, std::size_t{3}}) {
    // A switch starts the sequences afresh, so source 3 can begin at 5 although source 2 has just
    // used that number.
    gate.switched(kSwitch);
    auto first = envelope(source, 5);
    ASSERT_TRUE(gate.admit_envelope(source, first, open_on(source), kNow));
    // A separate object, since admit_envelope() writes the provenance flag into the envelope it is
    // given.
    auto again = envelope(source, 5);
    EXPECT_EQ(gate.admit_envelope(source, again, open_on(source), kNow), source == 3)
      << "an identical retransmission passes on the replay source only";
    auto changed = envelope(source, 5);
    // One coordinate differs under the same sequence number, so the replay source's leave to
    // retransmit depends on the content and not on the number alone.
    changed.request.left_hand_pose.position.x = 0.1;
    EXPECT_FALSE(gate.admit_envelope(source, changed, open_on(source), kNow))
      << "same sequence, other content";
    auto older = envelope(source, 4);
    EXPECT_FALSE(gate.admit_envelope(source, older, open_on(source), kNow));
  }
}

TEST(InputGate, EnvelopesWaitOutAStepBackOfRosTime)
{
  InputGate gate;
  gate.switched(kSwitch);
  auto e = envelope(1, 1);
  ASSERT_TRUE(gate.admit_envelope(1, e, open_on(1), kNow));
  const std::int64_t back = kNow - 200000000;
  // By the stepped-back clock this envelope is 1000 ns old, and its sequence is new. What refuses
  // it is the newest stamp already forwarded, kNow - 1000.
  auto after_step = envelope(1, 2, back - 1000);
  EXPECT_FALSE(gate.admit_envelope(1, after_step, open_on(1), back))
    << "stamped below the watermark";
  auto later = envelope(1, 3, kNow + 1000);
  EXPECT_TRUE(gate.admit_envelope(1, later, open_on(1), kNow + 2000))
    << "past the time it stepped back from";
}

TEST(InputGate, LegacyRequests)
{
  InputGate gate;
  gate.switched(kSwitch);
  IKRequest r;
  stamp(r, kNow - 1000);
  IKInputEnvelope out;
  SelectionView replay = open_on(3);
  replay.session_owned = false;
  EXPECT_FALSE(gate.admit_legacy(3, r, replay, kNow, out)) << "replay without a session owner";
  ASSERT_TRUE(gate.admit_legacy(3, r, open_on(3), kNow, out));
  // A legacy request brings no sequence, epoch or revision. The gate counts the first itself,
  // takes the other two from the view, and leaves the result unverified.
  EXPECT_EQ(out.sequence, 1u);
  EXPECT_EQ(out.owner_epoch, "ik-1");
  EXPECT_EQ(out.selection_revision, 4u);
  EXPECT_FALSE(out.provenance_verified);
  EXPECT_FALSE(gate.admit_legacy(3, r, open_on(3), kNow, out)) << "the same stamp twice";
  // Without a sequence of its own, a legacy request is told from a repeat by its stamp, here 500
  // ns later than the last one.
  stamp(r, kNow - 500);
  ASSERT_TRUE(gate.admit_legacy(3, r, open_on(3), kNow, out));
  EXPECT_EQ(out.sequence, 2u);
  // ROS time steps back 200 ms: the newest stamp, now ahead of the clock, is
  // forgotten, so fresh requests pass at once.
  const std::int64_t back = kNow - 200000000;
  stamp(r, back - 1000);
  // Envelopes behave differently: after such a step they stay refused until time has passed the
  // old watermark.
  ASSERT_TRUE(gate.admit_legacy(3, r, open_on(3), back, out)) << "after ROS time stepped back";
  EXPECT_FALSE(gate.admit_legacy(3, r, open_on(3), back, out)) << "and again the same stamp twice";
  gate.switched(kNow);
  stamp(r, kNow - 1);
  // At kNow + 20 this stamp is just 21 ns old, so it is the switch at kNow that rules it out.
  EXPECT_FALSE(gate.admit_legacy(3, r, open_on(3), kNow + 20, out)) << "stamped before the switch";
  stamp(r, kNow + 10);
  ASSERT_TRUE(gate.admit_legacy(3, r, open_on(3), kNow + 20, out));
  EXPECT_EQ(out.sequence, 1u) << "sequences restart at a switch";
}

TEST(IkSession, RequestTable)
{
  // source is passed as a JSON value so that a case can hand over 1.0 or 4294967297 unconverted.
  // The owner text is copied into the object during the call, so a pointer into a temporary string
  // is enough.
  const auto req = [](const char * op, const char * owner, json source, std::int64_t deadline) {
    return json{
      {"op", op}, {"owner", owner}, {"source", std::move(source)}, {"deadline_ns", deadline}};
  };
  const std::int64_t now = kNow;
  struct Case
  {
    const char * name;
    json request;
    std::string owner;
    const char * refusal;  // nullptr: the JSON library's text
  };
  // An acquire needs a free session and a deadline after now but at most one second ahead: now is
  // refused, now + 1000000000 accepted, one nanosecond more refused. The owner's update passes
  // with deadline 0, so the deadline does not limit updates.
  const Case cases[] = {
    {"acquire", req("acquire", "player", 3, now + 1), "", ""},
    {"acquire at the deadline", req("acquire", "player", 3, now), "",
     "Expired request or input source session already owned"},
    {"acquire while owned", req("acquire", "player", 3, now + 1), "player",
     "Expired request or input source session already owned"},
    {"update by the owner", req("update", "player", 2, 0), "player", ""},
    {"update by another", req("update", "other", 2, 0), "player",
     "Session superseded; current selection preserved"},
    {"update, revision one behind",
     [&] {
       auto j = req("update", "player", 2, 0);
       // An update may leave out epoch and revision, as the owner's plain update does. When given
       // they have to match the current ones, here ik-1 and 4.
       j["epoch"] = "ik-1";
       j["revision"] = 3;
       return j;
     }(),
     "player", "Session superseded; current selection preserved"},
    {"update with an epoch, no revision",
     [&] {
       auto j = req("update", "player", 2, 0);
       // The epoch makes the revision mandatory, so the missing key is reported in the JSON
       // library's own words.
       j["epoch"] = "ik-1";
       return j;
     }(),
     "player", nullptr},
    {"unknown op", req("steal", "player", 2, 0), "player", "Unknown session operation"},
    {"empty owner", req("acquire", "", 2, now + 1), "", "Invalid session owner or source"},
    {"owner of 256 bytes", req("acquire", std::string(256, 'o').c_str(), 2, now + 1), "", ""},
    {"owner of 257 bytes", req("acquire", std::string(257, 'o').c_str(), 2, now + 1), "",
     "Invalid session owner or source"},
    {"acquire, deadline 1 s ahead", req("acquire", "player", 3, now + 1000000000), "", ""},
    {"acquire, deadline past 1 s ahead", req("acquire", "player", 3, now + 1000000001), "",
     "Expired request or input source session already owned"},
    {"acquire, deadline at the end of time",
     req("acquire", "player", 3, std::numeric_limits<std::int64_t>::max()), "",
     "Expired request or input source session already owned"},
    {"source out of range", req("acquire", "player", 4, now + 1), "",
     "Invalid session owner or source"},
    {"source 2^32 + 1 is not source 1", req("acquire", "player", 4294967297LL, now + 1), "",
     "Invalid session owner or source"},
    {"source as float", req("acquire", "player", 1.0, now + 1), "", nullptr},
    {"not JSON", json("text"), "", nullptr},
  };
  for (const auto & c : cases) {
    // dump() yields valid JSON, so a request that is a bare string marks the case where broken
    // text is sent in its place.
    const std::string text = c.request.is_string() ? "{not json" : c.request.dump();
    const SessionDecision d = decide_session_request(text, "ik-1", 4, c.owner, 4, now);
    if (c.refusal == nullptr) {
      // Checks the prefix that the library's exception texts share, leaving the rest of the
      // wording to the library.
      EXPECT_NE(d.refusal.find("[json.exception"), std::string::npos)
        << c.name << ": " << d.refusal;
    } else {
      EXPECT_EQ(d.refusal, c.refusal) << c.name;
    }
  }
}

TEST(JointSelectionMessage, RequiredAndOptionalKeys)
{
  const JointSelection s =
    read_joint_selection(R"({"body_joint_count":6,"epoch":"j","head_joint_count":2})");
  // The 6 body and 2 head joints leave 14 that are counted without being named in the message.
  EXPECT_EQ(s.expected_joint_count, 22u);
  EXPECT_EQ(s.upstream_ik_epoch, "");
  EXPECT_EQ(s.upstream_ik_revision, 0u);
  EXPECT_ANY_THROW(read_joint_selection(R"({"body_joint_count":6,"epoch":"j"})"));
  // An optional key may be absent but not of the wrong type: a number for the epoch throws and is
  // not treated as missing.
  EXPECT_ANY_THROW(read_joint_selection(
    R"({"body_joint_count":0,"epoch":"j","head_joint_count":0,"upstream_ik_epoch":5})"));
}

TEST(FenceClient, RequestTextAndReplyRule)
{
  // The operation id joins the new epoch and revision, and the deadline is now (1000) plus
  // 500,000,000 ns. The exact text can be compared because nlohmann::json writes object keys in
  // sorted order.
  const FenceRequest f = fence_request("j", "ik-0", 2, "ik-1", 4, 1, 1000);
  EXPECT_EQ(f.operation_id, "ik-1:4");
  EXPECT_EQ(
    f.command_json,
    R"({"deadline_ns":500001000,"expected_previous_ik_epoch":"ik-0","expected_previous_ik_revision":2,"joint_epoch":"j","new_ik_epoch":"ik-1","new_ik_revision":4,"operation_id":"ik-1:4","source":1,"version":1})");
  const json ok{
    {"success", true},
    {"error_code", "OK"},
    {"operation_id", "ik-1:4"},
    {"accepted_ik_epoch", "ik-1"},
    {"accepted_ik_revision", 4}};
  // Works on a copy of the good reply, so each refusal below comes from one altered field.
  const auto with = [&](const char * key, json value) {
    json j = ok;
    j[key] = std::move(value);
    return j.dump();
  };
  EXPECT_TRUE(fence_accepted(true, ok.dump(), "ik-1:4", "ik-1", 4));
  EXPECT_FALSE(fence_accepted(false, ok.dump(), "ik-1:4", "ik-1", 4));
  EXPECT_FALSE(fence_accepted(true, with("error_code", "FENCE_STALE"), "ik-1:4", "ik-1", 4));
  EXPECT_FALSE(fence_accepted(true, with("accepted_ik_revision", 3), "ik-1:4", "ik-1", 4));
  EXPECT_FALSE(fence_accepted(true, with("success", "true"), "ik-1:4", "ik-1", 4));
  // Broken text and a missing operation_id both have to come out as false; an exception here would
  // fail the test.
  EXPECT_FALSE(fence_accepted(true, "not json", "ik-1:4", "ik-1", 4));
  json no_id = ok;
  no_id.erase("operation_id");
  EXPECT_FALSE(fence_accepted(true, no_id.dump(), "ik-1:4", "ik-1", 4));
}

}  // namespace
