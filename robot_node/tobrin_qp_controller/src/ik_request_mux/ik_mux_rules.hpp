// The IK request multiplexer's decisions as plain code: which inputs of
// which source are forwarded, selection sessions, the joint multiplexer's
// selection as read here, and the IK epoch fence request and its reply.
// ROS times are ns of the node clock; deadlines are system-clock ns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <tobrin_msgs/msg/ik_input_envelope.hpp>
#include <tobrin_msgs/msg/ik_request.hpp>

#include "intake_rules.hpp"

namespace tobrin_qp_controller::ik_mux
{

inline constexpr std::int64_t kInputFreshNs = 499999999;
inline constexpr std::int64_t kFenceDeadlineNs = 500000000;
inline constexpr std::size_t kReplaySource = 3;

// The selection as the input rules see it.
struct SelectionView
{
  std::size_t active_source = 0;
  bool ready = false;
  std::string epoch;
  std::uint64_t revision = 0;
  bool session_owned = false;
  std::uint64_t expected_joint_count = 0;  // body + head + 14, 0: no joint selection yet
};

// Per-switch input state and the checks of both input forms. A rejected
// input changes nothing (but the clock step-back record of the envelopes).
class InputGate
{
public:
  // An accepted switch: inputs must be stamped from now on, sequences restart.
  void switched(std::int64_t now_ns);

  // A legacy request of `source`: true with `out` the envelope to publish
  // before the request itself.
  bool admit_legacy(
    std::size_t source, const tobrin_msgs::msg::IKRequest & request,
    const SelectionView & selection, std::int64_t now_ns, tobrin_msgs::msg::IKInputEnvelope & out);

  // An envelope of `source`, marked verified when true (its provenance flag
  // is cleared whatever the producer sent).
  bool admit_envelope(
    std::size_t source, tobrin_msgs::msg::IKInputEnvelope & envelope,
    const SelectionView & selection, std::int64_t now_ns);

  std::int64_t switch_time() const { return switch_ns_; }

private:
  std::int64_t switch_ns_ = 0;
  std::uint64_t last_envelope_sequence_ = 0;
  std::uint64_t legacy_sequence_ = 0;
  joint_mux::LegacyStampGuard legacy_stamps_;  // forgotten when ROS time steps back
  std::int64_t last_input_ns_ = 0;
  std::int64_t clock_watermark_ns_ = 0;
  std::optional<tobrin_msgs::msg::IKInputEnvelope> replay_envelope_;
};

// Base-frame hand targets: frame, joint state shape, only the hands, unit
// quaternions on the hands that are available.
bool valid_base_frame_request(
  const tobrin_msgs::msg::IKRequest & request, std::uint64_t expected_joint_count);

// A session request read and checked up to its switch.
struct SessionDecision
{
  std::string refusal;  // empty: switch to `source`
  std::string op;
  std::string owner;
  std::size_t source = 0;
};
SessionDecision decide_session_request(
  const std::string & command_json, const std::string & epoch, std::uint64_t revision,
  const std::string & session_owner, std::size_t source_count, std::int64_t system_now_ns);

// {"epoch","ready","revision","source"}, compact.
std::string selection_json(
  const std::string & epoch, bool ready, std::uint64_t revision, std::size_t source);

// What the IK side reads of the joint multiplexer's selection. Throws the
// JSON library's errors for unreadable or mistyped content.
struct JointSelection
{
  std::uint64_t expected_joint_count = 0;
  std::string epoch;
  std::string upstream_ik_epoch;
  std::uint64_t upstream_ik_revision = 0;
};
JointSelection read_joint_selection(const std::string & text);

struct FenceRequest
{
  std::string command_json;
  std::string operation_id;
};
FenceRequest fence_request(
  const std::string & joint_epoch, const std::string & expected_ik_epoch,
  std::uint64_t expected_ik_revision, const std::string & epoch, std::uint64_t revision,
  std::size_t source, std::int64_t system_now_ns);

// The fence reply accepts exactly what was sent. Never throws.
bool fence_accepted(
  bool success, const std::string & result_json, const std::string & operation_id,
  const std::string & epoch, std::uint64_t revision);

}  // namespace tobrin_qp_controller::ik_mux
