// Grants, sessions and inputs for the policy and replay grant tests.
#pragma once

#include <cmath>
#include <string>

#include "authority_fixtures.hpp"
#include "tobrin_qp_controller/finite_checks.hpp"
#include "tobrin_qp_controller/vla_action.hpp"

namespace authority_test
{

using tobrin_qp_controller::SourceSession;
using tobrin_qp_controller::VlaAction;

// Builds test data whose parts agree with each other: sessions, hand poses, JSON grants, IK inputs
// and joint commands repeat the same epochs and revisions (joint-epoch at 4, ik-epoch at 9). A
// test takes a matching set and changes a field to produce the mismatch it wants, so a value
// changed here must change in each builder that repeats it. Times are integer nanoseconds, and kMs
// converts from milliseconds. The stream form starts from the ordinary grant and overrides a few
// fields.
constexpr std::int64_t kMs = 1000000;
// About 0.7071, the sine and cosine of 45 degrees, not one half.
const double kHalf = std::sqrt(0.5);

inline SourceSession joint_session()
{
  return {"joint-epoch", 4, 0};
}
inline SourceSession ik_session(int source = 2)
{
  return {"ik-epoch", 9, source};
}

inline geometry_msgs::msg::Pose left_pose()
{
  geometry_msgs::msg::Pose p;
  p.position.x = 0.3;
  p.position.y = 0.2;
  p.position.z = 0.5;
  return p;
}

inline geometry_msgs::msg::Pose right_pose()
{
  geometry_msgs::msg::Pose p;
  p.position.x = 0.3;
  p.position.y = -0.2;
  p.position.z = 0.5;
  // A quarter turn about y: both components are 0.7071 and their squares add up to 1, so the
  // quaternion stays normalised. The left pose keeps the message's default orientation, so the two
  // targets differ in rotation as well as in y.
  p.orientation.y = kHalf;
  p.orientation.w = kHalf;
  return p;
}

// A policy grant stamped `age` before `now` (on both clocks), covering
// input_begin .. input_begin + 1023.
inline json grant(
  std::uint64_t generation, std::uint64_t input_begin, std::int64_t now = kNow,
  std::int64_t steady_now = kSteadyNow, std::int64_t age = 10 * kMs)
{
  // Both clocks go back by the same age. With the default 10 ms, the expiry 500 ms after the stamp
  // falls 490 ms after now; an age above 500 ms yields a grant that has already expired.
  const std::int64_t stamp = now - age;
  const std::int64_t steady = steady_now - age;
  // The sequence copies the generation, so a test that needs them apart must overwrite it. A begin
  // of 1 gives an end of 1024.
  return {
    {"version", 1},
    {"producer", "policy-a"},
    {"generation", generation},
    {"session_id", "s1"},
    {"sequence", static_cast<std::int64_t>(generation)},
    {"active", true},
    {"arms", 3},
    {"stamp_ns", stamp},
    {"expires_ns", stamp + 500 * kMs},
    {"steady_stamp_ns", steady},
    {"steady_expires_ns", steady + 500 * kMs},
    {"clock_domain", hesk::comparable_clock_domain()},
    {"input_begin", input_begin},
    {"input_end", input_begin + 1023},
    {"joint_epoch", "joint-epoch"},
    {"joint_revision", 4},
    {"ik_epoch", "ik-epoch"},
    {"ik_revision", 9},
    {"profile_id", "zun-a"},
    {"model_digest", "digest"},
    {"frames", json::array({"base_link"})},
    {"action_mode", "absolute"},
    {"targets",
     {{"left", tobrin_qp_controller::pose_values(left_pose())},
      {"right", tobrin_qp_controller::pose_values(right_pose())}}},
    {"anchor", nullptr}};
}

inline json stream_grant(
  std::uint64_t generation, std::uint64_t input_begin, std::int64_t now = kNow,
  std::int64_t steady_now = kSteadyNow)
{
  json g = grant(generation, input_begin, now, steady_now);
  g["vla_stream"] = true;
  // Replaces the narrow range from grant(): a begin of 1 now ends at 1048576 instead of 1024. The
  // targets become an empty object, not null.
  g["input_end"] = input_begin + 1048575;
  g["targets"] = json::object();
  return g;
}

// An IK input of the producer with both hands, stamped `stamp`.
inline tobrin_msgs::msg::IKInputEnvelope ik_input(
  std::uint64_t sequence, std::int64_t stamp, int source = 2)
{
  tobrin_msgs::msg::IKInputEnvelope e;
  e.request.header.stamp = stamp_of(stamp);
  e.request.header.frame_id = "base_link";
  e.request.left_hand_pose = left_pose();
  e.request.right_hand_pose = right_pose();
  e.request.available[0] = true;
  e.request.available[1] = true;
  e.target_semantics = 1;
  e.source = source;
  // Must equal the epoch and revision in ik_session() and grant(), or the input no longer belongs
  // to the granted selection.
  e.owner_epoch = "ik-epoch";
  e.selection_revision = 9;
  e.sequence = sequence;
  e.provenance_verified = true;
  return e;
}

// A joint command computed from the input with that stamp and sequence.
inline tobrin_msgs::msg::JointCommandEnvelope joint_command(
  std::uint64_t input_sequence, std::int64_t stamp)
{
  tobrin_msgs::msg::JointCommandEnvelope e;
  e.header.stamp = stamp_of(stamp);
  e.source = 1;
  e.owner_epoch = "joint-epoch";
  e.selection_revision = 4;
  e.upstream_verified = true;
  // The upstream fields repeat the identity that ik_input() carries, while owner_epoch and
  // selection_revision above belong to the joint side. Swapping the pairs would break the link to
  // the input.
  e.upstream_ik_epoch = "ik-epoch";
  e.upstream_ik_revision = 9;
  e.authorized_arms = 3;
  e.input_sequence = input_sequence;
  return e;
}

}  // namespace authority_test
