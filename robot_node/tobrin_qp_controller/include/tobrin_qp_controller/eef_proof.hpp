// End-effector proofs: the end-effector commands that the robot side really
// submitted, remembered so that a policy "delta" action can be checked
// against the anchor pose it claims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include <nlohmann/json.hpp>
#include <tobrin_msgs/msg/eef_command.hpp>

namespace tobrin_qp_controller
{

inline constexpr std::size_t kMaxEefProofs = 256;

struct EefProof
{
  tobrin_msgs::msg::EefCommand command;
  std::int64_t received_ns = 0;  // receiver's steady time of the first arrival
};

using EefProofQueue = std::deque<EefProof>;  // oldest first, at most kMaxEefProofs

// Appends the command unless both valid flags are false. A re-sent command
// (same session_id and header stamp) keeps the earliest receive time, so
// re-sending never refreshes a proof.
void remember_eef(
  EefProofQueue & proofs, const tobrin_msgs::msg::EefCommand & command, std::int64_t now);

// Why anchor_proven() refused an action. Proofs are tried in turn; a refused
// delta action gives the furthest check any remembered proof reached.
enum class AnchorRefusal : std::uint8_t
{
  none,
  unreadable,       // a key missing or a value of the wrong kind, in the action or a proof text
  anchor_not_null,  // an "absolute" action with an anchor
  wrong_mode,       // action_mode neither "absolute" nor "delta"
  no_proof,         // no remembered base-frame command of the anchor's session and stamp
  stale_proof,      // that command is too old by the ROS or the steady clock
  not_submitted,    // its proof text does not say "sdk_submitted"
  unattributed,  // not issued under the action's selections, producer, profile or an older generation
  arm_not_anchored,  // an arm not valid in the proof, an anchor pose not the proof's, a malformed delta or target
  target_mismatch,  // a target is not exactly anchor + delta
};

const char * to_string(AnchorRefusal refusal);

// Whether an end-effector action's anchor is proven: an "absolute" action
// needs a null anchor; a "delta" action needs a fresh, fully attributed proof
// whose poses are its anchor and whose targets are exactly anchor + delta.
// `now_steady` is on the clock given to remember_eef(). Never throws.
bool anchor_proven(
  const nlohmann::json & action, const EefProofQueue & proofs, std::int64_t now_ros,
  std::int64_t now_steady);

// The same check, giving the reason of a refusal (none when proven).
bool anchor_proven(
  const nlohmann::json & action, const EefProofQueue & proofs, std::int64_t now_ros,
  std::int64_t now_steady, AnchorRefusal & refusal);

}  // namespace tobrin_qp_controller
