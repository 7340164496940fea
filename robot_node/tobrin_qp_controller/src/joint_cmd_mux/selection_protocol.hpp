// The selection protocol of the joint command multiplexer, as plain
// decisions: selection sessions (acquire, update, release), the selection
// revoke request, the published selection JSON and the IK multiplexer's
// selection as this side reads it. Times are system-clock ns since the Unix
// epoch where a request carries a deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tobrin_qp_controller/source_session.hpp"

namespace tobrin_qp_controller::joint_mux
{

inline constexpr std::size_t kMaxOwnerBytes = 256;
inline constexpr std::int64_t kMaxDeadlineAheadNs = 1000000000;

// A session request read and checked up to the switch it asks for.
struct SessionDecision
{
  std::string refusal;  // empty: go on with the switch below
  std::string op;
  std::string owner;
  std::int64_t source = -1;   // as requested; the switch range-checks it
  bool keep_planner = false;  // an "update"
  bool operator_hotkey = false;
};

// Reads `command_json` and applies the owner, deadline, epoch/revision and
// hotkey rules. A JSON error (unreadable text, a missing or mistyped key, a
// number out of range) is a refusal with the library's error text.
SessionDecision decide_session_request(
  const std::string & command_json, const SourceSession & selection,
  const std::string & session_owner, const SourceSession & accepted_ik, std::int64_t system_now_ns);

// The selection named by a revoke request: "epoch" text, "revision"
// unsigned, "source" a 32-bit integer. Throws the library's errors.
SourceSession read_selection_request(const std::string & command_json);

// True when `named` is the current selection (which must have an epoch).
bool names_current_selection(const SourceSession & named, const SourceSession & selection);

// True when a request names an "owner" (of any JSON type) other than the
// holder of the selection session; false while no session is held or when
// the request names none. Requests that act for the selection, not for its
// owner, are refused only for this.
bool names_another_owner(const nlohmann::json & request, const std::string & session_owner);

// Everything published on the selection topic, compact with keys in byte
// order. "operator_grip_ns" only while it is positive.
std::string selection_json(
  const SourceSession & selection, const std::string & active_prefix, int body_joint_count,
  int head_joint_count, const SourceSession & accepted_ik, std::int64_t operator_grip_ns);

// The IK multiplexer's selection message: its session and "ready" (false when
// absent). Throws the library's errors for unreadable or mistyped content.
struct IkSelection
{
  SourceSession session;
  bool ready = false;
};
IkSelection read_ik_selection(const std::string & text);

// A grant revocation names the current joint selection on source 0 and an IK
// selection on `grant_source` that was both observed and fenced here. Reads
// "joint_revision", "joint_epoch", then "ik_revision", "ik_epoch"; throws
// the library's errors for a missing or mistyped key.
bool grant_revocation_names_selections(
  const nlohmann::json & request, const SourceSession & selection, int active_source,
  const SourceSession & observed_ik, const SourceSession & accepted_ik, int grant_source);

}  // namespace tobrin_qp_controller::joint_mux
