// End-effector proofs: remembering submitted commands and proving anchors.
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "authority_fixtures.hpp"
#include "tobrin_qp_controller/eef_proof.hpp"
#include "tobrin_qp_controller/finite_checks.hpp"

namespace
{

using namespace authority_test;
using tobrin_msgs::msg::EefCommand;
using tobrin_qp_controller::anchor_proven;
using tobrin_qp_controller::AnchorRefusal;
using tobrin_qp_controller::EefProof;
using tobrin_qp_controller::EefProofQueue;
using tobrin_qp_controller::pose_values;
using tobrin_qp_controller::remember_eef;

constexpr std::int64_t kMs = 1000000;
// The proof is 100 ms old on both clocks, so an unchanged case is well inside the delta window and
// a test can age one clock without the other.
constexpr std::int64_t kProofStamp = kNow - 100 * kMs;
constexpr std::int64_t kReceived = kSteadyNow - 100 * kMs;
// Sine and cosine of 45 degrees, the two nonzero components of a quaternion for a 90 degree turn.
const double kHalf = std::sqrt(0.5);

// Component order x, y, z, w matches elements 3 to 6 of the pose and delta arrays.
struct Quaternion
{
  double x, y, z, w;
};

// Hamilton product a * b.
Quaternion product(const Quaternion & a, const Quaternion & b)
{
  return {
    a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
    a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// The attribution that a command carries as JSON text in its session_id. Generation 3 is one below
// the action's 4, because an anchor from the action's own generation is refused.
json proof_text(std::uint64_t generation = 3)
{
  return {
    {"proof_level", "sdk_submitted"},
    {"epoch", "joint-epoch"},
    {"revision", 4},
    {"ik", {{"epoch", "ik-epoch"}, {"revision", 9}}},
    {"vla_producer", "policy-a"},
    {"vla_generation", generation},
    {"profile_id", "zun-a"},
    {"model_digest", "digest"},
    {"frames", json::array({"base_link", "tool"})}};
}

// A command that proves the anchor as it stands. The three headers share one stamp and frame, and
// cases below show that a pose stamped apart is refused.
EefCommand proof_command(const std::string & session_id = proof_text().dump())
{
  EefCommand c;
  c.header.stamp = stamp_of(kProofStamp);
  c.header.frame_id = "base_link";
  c.session_id = session_id;
  c.joint_source = 1;
  c.ik_source = 2;
  c.left.header = c.header;
  c.right.header = c.header;
  c.left.pose.position.x = 0.3;
  c.left.pose.position.y = 0.2;
  c.left.pose.position.z = 0.5;
  // Left anchor turned 90 degrees about y, so a delta about z does not commute with it.
  c.left.pose.orientation.y = kHalf;
  c.left.pose.orientation.w = kHalf;
  c.right.pose.position.x = 0.3;
  c.right.pose.position.y = -0.2;
  c.right.pose.position.z = 0.45;
  c.valid = {true, true};
  return c;
}

// Computes the target expected from an anchor and a delta: positions add, and the delta rotation
// is normalised before composing, since the left delta used below has norm 2. The delta quaternion
// must not be zero, as its norm is a divisor.
json target_of(const geometry_msgs::msg::Pose & anchor, const json & delta, bool delta_first = true)
{
  const double n = std::sqrt(
    delta[3].get<double>() * delta[3].get<double>() +
    delta[4].get<double>() * delta[4].get<double>() +
    delta[5].get<double>() * delta[5].get<double>() +
    delta[6].get<double>() * delta[6].get<double>());
  const Quaternion d{
    delta[3].get<double>() / n, delta[4].get<double>() / n, delta[5].get<double>() / n,
    delta[6].get<double>() / n};
  const Quaternion a{
    anchor.orientation.x, anchor.orientation.y, anchor.orientation.z, anchor.orientation.w};
  // Delta times anchor is the accepted order. For the left arm, 90 degrees about z on 90 degrees
  // about y gives (-0.5, 0.5, 0.5, 0.5), while the other order gives (0.5, 0.5, 0.5, 0.5), so the
  // two can be told apart.
  const Quaternion q = delta_first ? product(d, a) : product(a, d);
  return json::array(
    {anchor.position.x + delta[0].get<double>(), anchor.position.y + delta[1].get<double>(),
     anchor.position.z + delta[2].get<double>(), q.x, q.y, q.z, q.w});
}

// An action that agrees with the given proof field by field, apart from the later generation. The
// joint revision is written as 4.0 against the proof's integer 4 and must still match. In arms,
// bit 0 is left and bit 1 is right, so 3 asks for both.
json delta_action(const EefCommand & proof = proof_command())
{
  // Left: 90 degrees about z, given unnormalised; right: a pure shift.
  const json left_delta = json::array({0.01, 0.0, -0.02, 0.0, 0.0, 2.0 * kHalf, 2.0 * kHalf});
  const json right_delta = json::array({0.0, 0.03, 0.0, 0.0, 0.0, 0.0, 1.0});
  return {
    {"action_mode", "delta"},
    {"anchor",
     {{"session_id", proof.session_id},
      {"stamp_ns", kProofStamp},
      {"left", pose_values(proof.left.pose)},
      {"right", pose_values(proof.right.pose)}}},
    {"joint_epoch", "joint-epoch"},
    {"joint_revision", 4.0},
    {"ik_epoch", "ik-epoch"},
    {"ik_revision", 9},
    {"producer", "policy-a"},
    {"generation", 4},
    {"profile_id", "zun-a"},
    {"model_digest", "digest"},
    {"frames", json::array({"base_link", "tool"})},
    {"arms", 3},
    {"delta", {{"left", left_delta}, {"right", right_delta}}},
    {"targets",
     {{"left", target_of(proof.left.pose, left_delta)},
      {"right", target_of(proof.right.pose, right_delta)}}}};
}

// Runs a table of changes against a valid action and proof. The expected refusal names the check
// that must catch the change, so a case that fails for another reason is noticed too.
TEST(AnchorProven, DeltaNeedsAFreshAttributedProofAndExactTargets)
{
  using Change = std::function<void(json &, EefCommand &, std::int64_t &, std::int64_t &)>;
  struct Case
  {
    const char * name;
    // Receives the action, the command, the ROS time and the steady time by reference, and edits
    // them before the proof queue is built.
    Change change;
    AnchorRefusal refusal;
  };
  using R = AnchorRefusal;
  // Sets one value in the action and leaves the proof alone, so the two disagree in that place.
  const auto action_at = [](const char * pointer, json value) -> Change {
    return [pointer, value](json & a, EefCommand &, std::int64_t &, std::int64_t &) {
      a[json::json_pointer(pointer)] = value;
    };
  };
  // Drops a top-level key, to show that a missing field is refused as unreadable.
  const auto remove = [](const char * key) -> Change {
    return [key](json & a, EefCommand &, std::int64_t &, std::int64_t &) { a.erase(key); };
  };
  // Edits the command and then copies its session_id into the anchor. Without the copy, a changed
  // proof text would no longer be the one the anchor names, and the case would end as no_proof
  // instead of reaching the check it is meant for.
  const auto proof = [](std::function<void(EefCommand &)> f) -> Change {
    return [f](json & a, EefCommand & c, std::int64_t &, std::int64_t &) {
      f(c);
      a["anchor"]["session_id"] = c.session_id;
    };
  };
  // Shifts one number by a small amount, to find the tolerance from both sides: 5e-9 passes and
  // 2e-8 does not.
  const auto nudge = [](const char * pointer, double by) -> Change {
    return [pointer, by](json & a, EefCommand &, std::int64_t &, std::int64_t &) {
      const json::json_pointer p(pointer);
      a[p] = a[p].get<double>() + by;
    };
  };
  // Among the arms values, 4294967296 is 2^32, whose low 32 bits are zero. Cut to 32 bits it would
  // look like the accepted case with no arm bit, so it has to be refused as unreadable.
  const Case cases[] = {
    {"valid", [](json &, EefCommand &, std::int64_t &, std::int64_t &) {}, R::none},
    {"ROS age 249,999,999 ns",
     [](json &, EefCommand &, std::int64_t & ros, std::int64_t &) {
       // An age equal to the window is still fresh, and one nanosecond more is stale. The steady
       // time stays at its 100 ms age, so the ROS stamp alone decides.
       ros = kProofStamp + kDeltaFreshnessWindowNs;
     },
     R::none},
    {"ROS age 250,000,000 ns",
     [](json &, EefCommand &, std::int64_t & ros, std::int64_t &) {
       ros = kProofStamp + kDeltaFreshnessWindowNs + 1;
     },
     R::stale_proof},
    {"proof stamped after now",
     [](json &, EefCommand &, std::int64_t & ros, std::int64_t &) { ros = kProofStamp - 1; },
     R::stale_proof},
    {"steady age 249,999,999 ns",
     [](json &, EefCommand &, std::int64_t &, std::int64_t & steady) {
       // The same edge on the steady clock, with the ROS age left at 100 ms: both ages must be
       // within the window.
       steady = kReceived + kDeltaFreshnessWindowNs;
     },
     R::none},
    {"steady age 250,000,000 ns",
     [](json &, EefCommand &, std::int64_t &, std::int64_t & steady) {
       steady = kReceived + kDeltaFreshnessWindowNs + 1;
     },
     R::stale_proof},
    {"received after steady now",
     [](json &, EefCommand &, std::int64_t &, std::int64_t & steady) { steady = kReceived - 1; },
     R::stale_proof},
    {"anchor from the same generation",
     proof([](EefCommand & c) { c.session_id = proof_text(4).dump(); }), R::unattributed},
    {"target position off by 2e-8", nudge("/targets/left/1", 2e-8), R::target_mismatch},
    {"target position off by 5e-9", nudge("/targets/left/1", 5e-9), R::none},
    {"target quaternion of norm 1 + 2e-8",
     [](json & a, EefCommand &, std::int64_t &, std::int64_t &) {
       // Scaling the four components alike keeps the rotation but moves the norm off 1. The right
       // target's w becomes 1.00000002, which a comparison of directions alone would let through.
       for (int k = 3; k < 7; ++k) {
         a["targets"]["right"][k] = a["targets"]["right"][k].get<double>() * (1.0 + 2e-8);
       }
     },
     R::target_mismatch},
    {"composed in the wrong order",
     [](json & a, EefCommand & c, std::int64_t &, std::int64_t &) {
       // The position stays correct here; only the sign of the quaternion's x differs from the
       // accepted target.
       a["targets"]["left"] = target_of(c.left.pose, a["delta"]["left"], false);
     },
     R::target_mismatch},
    {"zero delta quaternion", action_at("/delta/right", json::array({0, 0.03, 0, 0, 0, 0, 0})),
     R::arm_not_anchored},
    {"anchor differs in the last bit",
     [](json & a, EefCommand &, std::int64_t &, std::int64_t &) {
       // The next double above 0.3, about 5.6e-17 away. The anchor has to equal the proof exactly,
       // unlike the targets, which have a tolerance.
       a["anchor"]["left"][0] = std::nextafter(0.3, 1.0);
     },
     R::arm_not_anchored},
    {"anchor stamp differs", action_at("/anchor/stamp_ns", kProofStamp + 1), R::no_proof},
    {"anchor names another session", action_at("/anchor/session_id", "other"), R::no_proof},
    {"proof level missing", proof([](EefCommand & c) {
       json t = proof_text();
       t.erase("proof_level");
       c.session_id = t.dump();
     }),
     R::not_submitted},
    {"proof text is not JSON", proof([](EefCommand & c) { c.session_id = "{not json"; }),
     R::unreadable},
    {"proof text is not an object", proof([](EefCommand & c) { c.session_id = "[1,2]"; }),
     R::unreadable},
    {"joint source 2", proof([](EefCommand & c) { c.joint_source = 2; }), R::no_proof},
    {"frame world", proof([](EefCommand & c) {
       // The three frames change together, so they still agree with each other and the refusal
       // comes from the name itself.
       c.header.frame_id = c.left.header.frame_id = c.right.header.frame_id = "world";
     }),
     R::no_proof},
    {"left pose stamped apart", proof([](EefCommand & c) { c.left.header.stamp.nanosec += 1; }),
     R::no_proof},
    {"another revision", action_at("/joint_revision", 5), R::unattributed},
    {"other frames", action_at("/frames", json::array({"base_link"})), R::unattributed},
    {"left invalid", proof([](EefCommand & c) { c.valid[0] = false; }), R::arm_not_anchored},
    {"left invalid, right arm only",
     [](json & a, EefCommand & c, std::int64_t &, std::int64_t &) {
       // With arms set to 2 the action asks for the right arm alone, so the invalid left pose no
       // longer matters.
       c.valid[0] = false;
       a["arms"] = 2;
     },
     R::none},
    {"no arm bit: attribution alone", action_at("/arms", 0), R::none},
    {"arms beyond 32 bits", action_at("/arms", 4294967296LL), R::unreadable},
    {"negative arms", action_at("/arms", -1), R::unreadable},
    {"delta with six numbers", action_at("/delta/left", json::array({0, 0, 0, 0, 0, 1})),
     R::arm_not_anchored},
    {"delta element as text", action_at("/delta/left/0", "0.01"), R::unreadable},
    {"frames missing", remove("frames"), R::unreadable},
    {"generation as text", action_at("/generation", "4"), R::unreadable},
    {"anchor missing", remove("anchor"), R::unreadable},
    {"other mode", action_at("/action_mode", "relative"), R::wrong_mode},
  };
  for (const auto & c : cases) {
    // The action is built from the unedited command, so an edit made by the change does not reach
    // the action's anchor poses or targets unless the change writes them there.
    EefCommand command = proof_command();
    json action = delta_action(command);
    std::int64_t now_ros = kNow;
    std::int64_t now_steady = kSteadyNow;
    c.change(action, command, now_ros, now_steady);
    EefProofQueue proofs{EefProof{command, kReceived}};
    // Both overloads are called on the same input, so the plain answer and the reported refusal
    // cannot drift apart.
    EXPECT_EQ(anchor_proven(action, proofs, now_ros, now_steady), c.refusal == R::none) << c.name;
    AnchorRefusal refusal = R::none;
    anchor_proven(action, proofs, now_ros, now_steady, refusal);
    // Compared as text, so a failure prints the names of the refusals.
    EXPECT_STREQ(to_string(refusal), to_string(c.refusal)) << c.name;
  }
}

// An absolute action needs no proof, so the queue is empty throughout. Its anchor must be null,
// and even an empty object is refused.
TEST(AnchorProven, AbsoluteNeedsANullAnchor)
{
  const EefProofQueue none;
  EXPECT_TRUE(
    anchor_proven(json{{"action_mode", "absolute"}, {"anchor", nullptr}}, none, kNow, kSteadyNow));
  AnchorRefusal refusal = AnchorRefusal::none;
  EXPECT_FALSE(anchor_proven(
    json{{"action_mode", "absolute"}, {"anchor", json::object()}}, none, kNow, kSteadyNow,
    refusal));
  EXPECT_EQ(refusal, AnchorRefusal::anchor_not_null);
  // An action that is an array rather than an object must be reported as unreadable instead of
  // throwing.
  EXPECT_FALSE(anchor_proven(json::array(), none, kNow, kSteadyNow, refusal));
  EXPECT_EQ(refusal, AnchorRefusal::unreadable);
}

TEST(AnchorProven, LaterProofMayProveIt)
{
  EefCommand stale = proof_command();
  // Both proofs carry the same session and stamp, but joint source 0 disqualifies the first. The
  // search must go on to the second rather than stop at the first match by name.
  stale.joint_source = 0;
  const EefCommand good = proof_command();
  const EefProofQueue proofs{EefProof{stale, kReceived}, EefProof{good, kReceived}};
  EXPECT_TRUE(anchor_proven(delta_action(good), proofs, kNow, kSteadyNow));
}

// Checks what enters the queue, which arrival time is kept and which entries are dropped when it
// is full.
TEST(RememberEef, KeepsFirstArrivalAndAtMost256)
{
  EefProofQueue proofs;
  EefCommand invalid = proof_command();
  // With neither arm valid the command can anchor nothing, so it is not stored.
  invalid.valid = {false, false};
  remember_eef(proofs, invalid, 1);
  EXPECT_TRUE(proofs.empty());

  const EefCommand command = proof_command();
  remember_eef(proofs, command, 100);
  remember_eef(proofs, command, 200);  // re-sent: no fresher proof
  ASSERT_EQ(proofs.size(), 2u);
  // The repeat takes an entry of its own but keeps arrival time 100, not 200. Otherwise sending an
  // old command again would make its proof look fresh.
  EXPECT_EQ(proofs.back().received_ns, 100);

  // Distinct session texts make these new commands. With the two entries already there, 258 have
  // been added, so the oldest two must go and session-0 moves to the front.
  for (int i = 0; i < 256; ++i) {
    EefCommand other = proof_command("session-" + std::to_string(i));
    remember_eef(proofs, other, 300 + i);
  }
  ASSERT_EQ(proofs.size(), 256u);
  EXPECT_EQ(proofs.front().command.session_id, "session-0");
  EXPECT_EQ(proofs.back().command.session_id, "session-255");
}

}  // namespace
