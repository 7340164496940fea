/*
 * Decides whether the anchor of a delta action is an arm pose that was recently commanded, and
 * whether its targets follow from that pose. remember_eef() fills a bounded queue of commands with
 * their receive times, and anchor_proven() searches it for one that matches the action in session,
 * stamp, age, submission level and attribution. Each armed side is then checked as anchor plus
 * delta. An absolute action needs no proof but must have a null anchor.
 */
#include "tobrin_qp_controller/eef_proof.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Geometry>

#include "json_read.hpp"
#include "tobrin_qp_controller/authority_windows.hpp"
#include "tobrin_qp_controller/bounded_json.hpp"
#include "tobrin_qp_controller/finite_checks.hpp"
#include "tobrin_qp_controller/json_equality.hpp"

namespace tobrin_qp_controller
{
namespace
{

using json = nlohmann::json;
using detail::read_double;

constexpr double kPositionTolerance = 1e-8;
constexpr double kUnitTolerance = 1e-8;
constexpr double kAngleTolerance = 1e-7;  // rad
// A shorter delta quaternion has no usable direction. Longer ones are normalised, so the delta
// need not be unit, whereas the target must be.
constexpr double kMinDeltaNorm = 1e-6;

template <typename Stamp>
bool same_stamp(const Stamp & a, const Stamp & b)
{
  return a.sec == b.sec && a.nanosec == b.nanosec;
}

// Both sides must share the command's stamp and frame, since the search matches and ages the
// command by its top-level stamp alone.
bool consistent_frames(const tobrin_msgs::msg::EefCommand & c)
{
  return c.header.frame_id == "base_link" && same_stamp(c.left.header.stamp, c.header.stamp) &&
         same_stamp(c.right.header.stamp, c.header.stamp) &&
         c.left.header.frame_id == c.header.frame_id &&
         c.right.header.frame_id == c.header.frame_id;
}

// Ties the action to the sessions, producer, profile, model and frames under which the proof was
// made. The proof's generation must be lower than the action's: generation 5 may build on a proof
// from 4, not on one from 5. A missing key throws.
bool attributed(const json & action, const json & proof)
{
  const json & ik = proof.at("ik");
  return json_equal(action.at("joint_epoch"), proof.at("epoch")) &&
         json_equal(action.at("joint_revision"), proof.at("revision")) &&
         json_equal(action.at("ik_epoch"), ik.at("epoch")) &&
         json_equal(action.at("ik_revision"), ik.at("revision")) &&
         json_equal(action.at("producer"), proof.at("vla_producer")) &&
         json_number_less(proof.at("vla_generation"), action.at("generation")) &&
         json_equal(action.at("profile_id"), proof.at("profile_id")) &&
         json_equal(action.at("model_digest"), proof.at("model_digest")) &&
         json_equal(action.at("frames"), proof.at("frames"));
}

// next_proof means this command cannot serve as the arm's anchor or the numbers are unusable;
// failed means the anchor matched but the target is not anchor plus delta.
enum class ArmResult
{
  next_proof,
  failed,
  passed
};

// Targets of one arm are exactly anchor + delta: positions add, the delta
// rotation applies in the base frame (delta on the left).
ArmResult check_arm(
  const json & action, const char * side, bool valid, const geometry_msgs::msg::Pose & pose)
{
  if (!valid) { return ArmResult::next_proof; }
  const json anchor_pose = pose_values(pose);
  // The anchor has to repeat the commanded pose as JSON values; the tolerances above apply only to
  // the target.
  if (!json_equal(action.at("anchor").at(side), anchor_pose)) { return ArmResult::next_proof; }
  const json & d = action.at("delta").at(side);
  const json & t = action.at("targets").at(side);
  if (!d.is_array() || d.size() != 7 || !t.is_array() || t.size() != 7) {
    return ArmResult::next_proof;
  }
  double delta[7];
  double target[7];
  for (std::size_t k = 0; k < 7; ++k) {
    delta[k] = read_double(d[k]);
    target[k] = read_double(t[k]);
  }
  // The arrays hold x, y, z, w from index 3, while Eigen's constructor takes w first.
  Eigen::Quaterniond delta_rotation(delta[6], delta[3], delta[4], delta[5]);
  const double delta_norm = delta_rotation.norm();
  if (!std::isfinite(delta_norm) || delta_norm < kMinDeltaNorm) { return ArmResult::next_proof; }
  delta_rotation.coeffs() /= delta_norm;

  const double a[7] = {pose.position.x,    pose.position.y,    pose.position.z,
                       pose.orientation.x, pose.orientation.y, pose.orientation.z,
                       pose.orientation.w};
  bool ok = true;
  for (std::size_t k = 0; k < 3; ++k) {
    // With anchor 0.40 and delta 0.05, a target of 0.45 passes and 0.451 is off by 1e-3 and fails.
    // A NaN makes the comparison false and fails too.
    ok = ok && std::abs((target[k] - a[k]) - delta[k]) <= kPositionTolerance;
  }

  const Eigen::Quaterniond target_rotation(target[6], target[3], target[4], target[5]);
  const double target_norm = target_rotation.norm();
  ok = ok && std::isfinite(target_norm) && std::abs(target_norm - 1.0) <= kUnitTolerance;

  if (ok) {
    const Eigen::Quaterniond anchor_rotation(a[6], a[3], a[4], a[5]);
    const Eigen::Quaterniond composed = delta_rotation * anchor_rotation;
    // This product is the identity when both rotations agree. Going through matrices makes q and
    // -q equal, as they are the same rotation.
    const Eigen::Matrix3d relative =
      target_rotation.toRotationMatrix().transpose() * composed.toRotationMatrix();
    const Eigen::Quaterniond error(relative);
    double vector_norm = error.vec().norm();
    // Squares of very small components can underflow to zero; stableNorm() scales them first.
    if (vector_norm < std::numeric_limits<double>::epsilon()) {
      vector_norm = error.vec().stableNorm();
    }
    // atan2 stays accurate near zero, where an arccosine of w would lose the small angles being
    // tested. The absolute value of w keeps the angle between 0 and pi.
    const double angle = 2.0 * std::atan2(vector_norm, std::abs(error.w()));
    ok = angle <= kAngleTolerance;
  }
  return ok ? ArmResult::passed : ArmResult::failed;
}

// Tries the proofs from the oldest on and stops at the first that passes. Otherwise it returns the
// furthest stage any proof reached, which tells more than the result of the last one.
AnchorRefusal anchor_refusal(
  const json & action, const EefProofQueue & proofs, std::int64_t now_ros, std::int64_t now_steady)
{
  const std::string & mode = detail::read_string(action.at("action_mode"));
  if (mode == "absolute") {
    return action.at("anchor").is_null() ? AnchorRefusal::none : AnchorRefusal::anchor_not_null;
  }
  if (mode != "delta") { return AnchorRefusal::wrong_mode; }
  const json & anchor = action.at("anchor");
  AnchorRefusal furthest = AnchorRefusal::no_proof;
  // Each stage is recorded before its check runs, so it names the refusal should that check fail.
  // Taking the maximum relies on the enumerators being declared in the order of the checks.
  const auto reached = [&furthest](AnchorRefusal stage) { furthest = std::max(furthest, stage); };
  for (const EefProof & proof : proofs) {
    const auto & c = proof.command;
    if (c.joint_source != 1 || c.ik_source != 2 || !consistent_frames(c)) { continue; }
    if (!detail::equals_text(anchor.at("session_id"), c.session_id)) { continue; }
    const std::int64_t stamp = detail::stamp_ns(c.header.stamp);
    if (!detail::equals_i64(anchor.at("stamp_ns"), stamp)) { continue; }
    reached(AnchorRefusal::stale_proof);
    // Age is tested on both clocks, the stamp against ROS time and the receipt against steady
    // time, so a step in ROS time alone cannot make an old command count as fresh.
    if (stamp <= 0 || !detail::within(now_ros, stamp, kDeltaFreshnessWindowNs)) { continue; }
    if (!detail::within(now_steady, proof.received_ns, kDeltaFreshnessWindowNs)) { continue; }
    reached(AnchorRefusal::not_submitted);
    // The session id is itself a JSON document and carries the proof's level and attribution.
    const json proof_text = parse_network_json(c.session_id);
    if (proof_text.value("proof_level", std::string()) != "sdk_submitted") { continue; }
    reached(AnchorRefusal::unattributed);
    if (!attributed(action, proof_text)) { continue; }
    reached(AnchorRefusal::arm_not_anchored);
    const std::uint32_t arms = detail::read_u32(action.at("arms"));
    bool failed = false;
    bool next_proof = false;
    const struct
    {
      std::uint32_t bit;
      const char * side;
      std::size_t valid_index;
      const geometry_msgs::msg::Pose * pose;
    } sides[] = {{1u, "left", 0, &c.left.pose}, {2u, "right", 1, &c.right.pose}};
    for (const auto & arm : sides) {
      if ((arms & arm.bit) == 0) { continue; }
      const ArmResult result = check_arm(action, arm.side, c.valid[arm.valid_index], *arm.pose);
      if (result == ArmResult::next_proof) {
        next_proof = true;
        break;
      }
      // A mismatch does not end the loop: if the other arm is not anchored on this command, the
      // whole command is passed over instead of being reported as a target mismatch.
      failed = failed || result == ArmResult::failed;
    }
    if (!next_proof) {
      reached(AnchorRefusal::target_mismatch);
      if (!failed) { return AnchorRefusal::none; }
    }
  }
  return furthest;
}

}  // namespace

// A repeat with the same session and stamp inherits the earliest receive time, so sending a
// command again does not renew it: first received at 100 and again at 300, it is stored with 100.
// `now` has to be steady time, as the search compares it with now_steady. Commands without a valid
// arm are not kept, and the oldest entries go first when the queue is full.
void remember_eef(
  EefProofQueue & proofs, const tobrin_msgs::msg::EefCommand & command, std::int64_t now)
{
  if (!command.valid[0] && !command.valid[1]) { return; }
  std::int64_t received = now;
  for (const EefProof & proof : proofs) {
    if (
      proof.command.session_id == command.session_id &&
      same_stamp(proof.command.header.stamp, command.header.stamp)) {
      received = std::min(received, proof.received_ns);
    }
  }
  proofs.push_back(EefProof{command, received});
  while (proofs.size() > kMaxEefProofs) { proofs.pop_front(); }
}

// Missing keys, wrong types and unparsable session ids surface as exceptions during the search;
// they end it and refuse the action as unreadable. `refusal` is set on every path.
bool anchor_proven(
  const json & action, const EefProofQueue & proofs, std::int64_t now_ros, std::int64_t now_steady,
  AnchorRefusal & refusal)
{
  try {
    refusal = anchor_refusal(action, proofs, now_ros, now_steady);
  } catch (...) {
    refusal = AnchorRefusal::unreadable;
  }
  return refusal == AnchorRefusal::none;
}

bool anchor_proven(
  const json & action, const EefProofQueue & proofs, std::int64_t now_ros, std::int64_t now_steady)
{
  AnchorRefusal refusal = AnchorRefusal::none;
  return anchor_proven(action, proofs, now_ros, now_steady, refusal);
}

const char * to_string(AnchorRefusal refusal)
{
  switch (refusal) {
    case AnchorRefusal::none:
      return "none";
    case AnchorRefusal::unreadable:
      return "unreadable";
    case AnchorRefusal::anchor_not_null:
      return "anchor_not_null";
    case AnchorRefusal::wrong_mode:
      return "wrong_mode";
    case AnchorRefusal::no_proof:
      return "no_proof";
    case AnchorRefusal::stale_proof:
      return "stale_proof";
    case AnchorRefusal::not_submitted:
      return "not_submitted";
    case AnchorRefusal::unattributed:
      return "unattributed";
    case AnchorRefusal::arm_not_anchored:
      return "arm_not_anchored";
    case AnchorRefusal::target_mismatch:
      return "target_mismatch";
  }
  return "unknown";
}

}  // namespace tobrin_qp_controller
