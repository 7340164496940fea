// A receiver's copy of the current joint source action: the grant under which
// a policy ("vla_joint", session source 2) or replay ("replay_joint",
// "replay_trajectory", source 3) producer may move the arms in joint space.
// Envelopes under a grant carry source = grant "source" + 1.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>
#include <tobrin_msgs/msg/joint_command_envelope.hpp>
#include <tobrin_msgs/msg/jointfeedback.hpp>

#include "hesk/clock_domain.hpp"

namespace hesk
{

struct SourceAction
{
  // Why the last observe, input, authorize or retire call refused, in the
  // order of the checks.
  enum class Refusal : std::uint8_t
  {
    none,
    unreadable,          // a key missing, a value of the wrong kind, too deep or too large
    not_an_integer,      // a number that must be an integer is not
    other_session,       // epoch, revision or source not the receiver's, or source not 2 or 3
    old_generation,      // older than the held generation
    repeat,              // the held grant again
    generation_changed,  // the held generation ended or changed (revokes)
    not_allowed,         // the receiver's verdict
    invalid_generation,  // 0, or (retire) not in 1 .. 2^63 - 1
    inactive,
    invalid_arms,  // not 1, 2 or 3
    other_version,
    other_kind,     // a kind the session's source does not produce
    other_profile,  // profile_id or model_digest not the receiver's
    other_clock_domain,
    fenced_stamp,          // stamped at or before revoked_until
    stale_stamp,           // ROS or steady stamp in the future or too old
    invalid_positions,     // left, right or seed not 7, 7 and 14 finite numbers
    invalid_trajectory,    // malformed, beyond the planner limits, or not from the seed and stamp
    wrong_expiry,          // expires_ns is not stamp + the grant's window
    seed_unproven,         // no feedback message shows the seed at its stamp
    not_live,              // no grant holds now
    not_restated,          // the envelope does not restate the grant
    not_trajectory_point,  // not the grant's trajectory at the envelope's stamp
    outside_seed_and_target,
    arms_withdrawn,  // a trajectory grant lost one of its arms and ended
  };

  nlohmann::json grant;            // adopted action; null when there is none
  std::uint64_t generation = 0;    // "generation" of the adopted action
  std::int64_t revoked_until = 0;  // ROS ns; actions stamped at or before it are refused
  std::int64_t last_now = 0;       // highest ROS time seen, to detect a step back
  std::uint32_t arms = 0;          // arms the grant allows now; 0: no live grant
  SteadyClock steady_clock = steady_now_ns;

  // Validates an action against the receiver's session (epoch, revision,
  // source), its robot profile JSON and its recent feedback messages (any
  // range of Jointfeedback); true when it was adopted. `allowed` is the
  // receiver's verdict that a grant may be taken now. Never throws: an
  // unreadable action revokes the current grant.
  template <typename FeedbackRange>
  bool observe(
    const nlohmann::json & action, const std::string & epoch, std::uint64_t revision,
    std::int32_t source, const nlohmann::json & profile, const FeedbackRange & feedback,
    bool allowed, std::int64_t now)
  {
    return observe_with_seed_proof(
      action, epoch, revision, source, profile,
      [&feedback](std::int64_t seed_stamp_ns, const nlohmann::json & seed) {
        for (const auto & message : feedback) {
          if (seed_matches(message, seed_stamp_ns, seed)) { return true; }
        }
        return false;
      },
      allowed, now);
  }

  using SeedProof = std::function<bool(std::int64_t seed_stamp_ns, const nlohmann::json & seed)>;
  bool observe_with_seed_proof(
    const nlohmann::json & action, const std::string & epoch, std::uint64_t revision,
    std::int32_t source, const nlohmann::json & profile, const SeedProof & seed_proven,
    bool allowed, std::int64_t now);

  // True while the grant holds; expires it otherwise (`allowed` false at once).
  bool live(std::int64_t now, bool allowed);

  // Admits a producer envelope that exactly restates the grant.
  bool input(const tobrin_msgs::msg::JointCommandEnvelope & envelope, std::int64_t now);

  // The arms the envelope may drive, within `allowed_arms` (arms whose state
  // permits motion); grant arms outside it are cut off for good.
  std::uint32_t authorize(
    const tobrin_msgs::msg::JointCommandEnvelope & envelope, std::int64_t now,
    std::uint32_t allowed_arms, bool allowed);

  // The grant is an object whose "kind" is "replay_trajectory".
  bool trajectory() const;

  // The envelope is a valid replayed point of the grant's trajectory.
  bool trajectory_point(
    const tobrin_msgs::msg::JointCommandEnvelope & envelope, std::int64_t now) const;

  // Ends the producer's action for the generation the request names (and every
  // older one of that epoch) by holding the request as an inactive grant.
  // False for another selection, a source other than 2 or 3, a generation of
  // 0 or above 2^63 - 1, or one older than the held one of the same epoch.
  // Throws the JSON library's error when a key is missing or the request is
  // too large or too deeply nested to keep.
  bool retire(
    const nlohmann::json & request, const std::string & epoch, std::uint64_t revision,
    std::int32_t source, std::int64_t now);

  // One feedback message proves the seed: its header stamp is seed_stamp_ns and
  // its 14 arm positions equal `seed` exactly.
  static bool seed_matches(
    const tobrin_msgs::msg::Jointfeedback & feedback, std::int64_t seed_stamp_ns,
    const nlohmann::json & seed);

  Refusal last_refusal() const { return refusal_; }

private:
  void revoke_at(std::int64_t t);
  // Records the reason; returns 0 (false, no arms) for the caller to pass on.
  std::uint32_t refuse(Refusal refusal);

  Refusal refusal_ = Refusal::none;
};

const char * to_string(SourceAction::Refusal refusal);

}  // namespace hesk
