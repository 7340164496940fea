// A receiver's hold on the grant of a policy (source 2) or replay (source 3)
// producer: adoption of grants, their 500 ms freshness, the inputs and joint
// commands admitted under them, and their revocation.
//
// Only `mask` says whether authority is held. The grant, producer and
// generation of a revoked or expired grant stay and keep deciding which later
// grants are taken. Nothing here locks, logs or throws out of observe().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include <nlohmann/json.hpp>
#include <tobrin_msgs/msg/ik_input_envelope.hpp>
#include <tobrin_msgs/msg/joint_command_envelope.hpp>

#include "hesk/clock_domain.hpp"
#include "tobrin_qp_controller/source_session.hpp"

namespace tobrin_qp_controller
{

inline constexpr std::size_t kMaxVlaBindings = 256;

// Where an armed side's target position may lie in the base frame: per arm
// (left, right) a ball about the arm's base holding all its tool frame can
// reach, from the robot's model (see arm_workspace.hpp). A radius of 0
// bounds nothing.
struct TargetWorkspace
{
  std::array<std::array<double, 3>, 2> center{};
  std::array<double, 2> radius_m{};
};

// What a revocation request came to: the grant was withdrawn, the request
// named no grant held here (another selection, producer or generation), or
// the request could not be read (a missing or mistyped key, a number out of
// range, a document too large to keep).
enum class RevocationOutcome
{
  revoked,
  superseded,
  malformed,
};

class VlaAction
{
public:
  // Why the last observe(), input() or authorize() call refused, in the order
  // of the checks.
  enum class Refusal : std::uint8_t
  {
    none,
    // grants
    unreadable,        // a key missing, a value of the wrong kind, too deep or too large (revokes)
    not_ready,         // the caller's verdict
    other_selection,   // the joint or IK selection named is not the current one
    other_producer,    // the sessions already have another producer
    old_generation,    // older than the held generation
    repeat,            // the held grant again
    generation_ended,  // the held generation ended or changed (revokes)
    invalid_identity,  // producer empty, generation 0, session id empty or too long, arms, negative sequence
    invalid_grant,      // version, active, expiry, profile id or model digest
    old_sequence,       // a grant's or stream input's sequence does not move forward
    invalid_range,      // input range not begin >= 1 and of the grant's width
    range_not_forward,  // the producer's range does not start after the held one
    stale_stamp,        // stamp unset, in the future, too old or at or before the floor
    other_clock_domain,
    stale_steady_stamp,  // steady stamp or steady expiry
    wrong_source,        // not 2 or 3, or (joint command) not from the IK path
    wrong_mode,          // action_mode not one the source may use
    wrong_semantics,     // target_semantics not one the source may use
    invalid_targets,  // an armed side's pose missing, not finite or not unit; a pose for an unarmed side
    invalid_stream,      // a stream grant for replay, in delta mode or with an anchor
    delta_not_anchored,  // a delta grant that does not continue the held live grant
    // inputs and joint commands
    not_live,          // no authority is held now
    unverified_input,  // provenance, upstream, semantics, source or frame
    outside_range,     // sequence outside the grant's input range
    non_finite,        // a number of the request is NaN or infinite
    invalid_pose,      // a hand quaternion is not unit
    clock_overflow,    // the stream input's stamp cannot be carried to the steady clock
    no_binding,        // no grant or binding covers the stamp and sequence
    target_mismatch,   // a pose differs from the announced target
    arms_mismatch,     // the hands offered are not the grant's arms
    rearm_mark_set,    // a joint command under a grant carries a re-arm mark
  };

  nlohmann::json grant;                 // adopted grant (null before the first)
  std::deque<nlohmann::json> bindings;  // oldest first, at most kMaxVlaBindings
  std::string producer;
  std::string session_key;  // joint session JSON text + IK session JSON text
  std::uint64_t generation = 0;
  std::uint64_t input_begin = 0;
  std::uint64_t input_end = 0;
  std::int64_t sample_ns = 0;         // ROS time of the grant
  std::int64_t steady_sample_ns = 0;  // steady time of the grant
  std::int64_t last_now_ns = 0;       // latest ROS time seen by live() or an adoption
  std::int64_t floor_ns = 0;          // grants and inputs stamped at or before it are refused
  std::uint32_t mask = 0;             // authority held: 0 none, 1 left, 2 right, 3 both
  std::int32_t source = 2;            // 2 policy, 3 replay
  hesk::SteadyClock steady_clock = hesk::steady_now_ns;
  // Bounds the "base_absolute" targets of grants; set by the owner from its
  // model of the robot.
  TargetWorkspace workspace;

  // Offers a parsed grant from "info/vla_action" (source 2) or
  // "info/replay_action" (source 3). The outcome shows in mask, generation and
  // producer. Errors while reading the grant revoke; none leaves.
  void observe(
    const nlohmann::json & action, const SourceSession & joint_session,
    const SourceSession & ik_session, bool ready, std::int64_t now_ns, std::int32_t source);

  // True while authority is held and fresh; expires it otherwise.
  bool live(std::int64_t now_ns);

  // Drops authority; raises the floor only when authority was held.
  void revoke(std::int64_t now_ns);

  // Drops authority and fences everything stamped up to now_ns.
  void invalidate(std::int64_t now_ns);

  // A policy stream: source 2 and a grant object with "vla_stream" true.
  bool stream() const;

  // begin != 0, end >= begin and end - begin is 1,048,575 for a stream grant
  // ("vla_stream" true), else 1023.
  static bool valid_range(const nlohmann::json & action, std::uint64_t begin, std::uint64_t end);

  // Admits one IK input of the producer under the held grant; a policy stream
  // records the input as a binding (the grant itself still ends 500 ms after
  // its stamp).
  bool input(const tobrin_msgs::msg::IKInputEnvelope & envelope, std::int64_t now_ns);

  // The grant or recorded binding that covers the stamp and input sequence,
  // or nullptr. Valid until this object changes.
  const nlohmann::json * binding(
    std::int64_t stamp_ns, std::uint64_t sequence, std::int64_t now_ns) const;

  // The arms a joint command made from an admitted input may move. `allowed`
  // is the caller's own arm authority for this source; arms outside it are
  // cut from the grant.
  std::uint32_t authorize(
    const tobrin_msgs::msg::JointCommandEnvelope & envelope, std::int64_t now_ns,
    std::uint32_t allowed, bool ready);

  // Revocation of the exact held grant. Lets the JSON library's errors out.
  bool revoke_current(const nlohmann::json & request, std::int64_t now_ns);

  // Policy revocation: the exact grant, or a fence through a newer generation.
  // True only for RevocationOutcome::revoked.
  bool revoke_vla_through(
    const nlohmann::json & request, const SourceSession & joint_session,
    const SourceSession & ik_session, std::int64_t now_ns);
  RevocationOutcome revoke_vla_through_outcome(
    const nlohmann::json & request, const SourceSession & joint_session,
    const SourceSession & ik_session, std::int64_t now_ns);

  // Replay revocation: records the request as an inactive fence.
  // True only for RevocationOutcome::revoked.
  bool revoke_replay(
    const nlohmann::json & request, const SourceSession & joint_session,
    const SourceSession & ik_session, std::int64_t now_ns);
  RevocationOutcome revoke_replay_outcome(
    const nlohmann::json & request, const SourceSession & joint_session,
    const SourceSession & ik_session, std::int64_t now_ns);

  Refusal last_refusal() const { return refusal_; }
  // What a refusal for invalid_targets found outside the workspace, with the
  // bound; empty otherwise.
  const std::string & refusal_detail() const { return refusal_detail_; }

private:
  Refusal observe_unguarded(
    const nlohmann::json & action, const SourceSession & joint_session,
    const SourceSession & ik_session, bool ready, std::int64_t now_ns, std::int32_t source);
  bool covers(
    const nlohmann::json & j, std::int64_t stamp_ns, std::uint64_t sequence, std::int64_t now_ns,
    std::int64_t steady_now) const;
  void expire(std::int64_t now_ns);
  // Records the reason; returns 0 (false, no arms) for the caller to pass on.
  std::uint32_t refuse(Refusal refusal);

  Refusal refusal_ = Refusal::none;
  std::string refusal_detail_;
};

const char * to_string(VlaAction::Refusal refusal);

}  // namespace tobrin_qp_controller
