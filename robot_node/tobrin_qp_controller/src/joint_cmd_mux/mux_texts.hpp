// The joint command multiplexer's fixed texts: service replies, refusal codes
// and log formats, compared byte for byte by the tests.
#pragma once

namespace tobrin_qp_controller::joint_mux::texts
{

// Selection sessions and the selection revoke service.
inline constexpr const char * kGrantWithoutKinematics =
  "Active %s grant ignored: no final-command kinematics loaded";
// The refusal codes in this group hold no placeholders, so they can be used as they are and need
// no arguments.
inline constexpr const char * kOwnerInvalid = "OWNER_INVALID";
inline constexpr const char * kExpiredOrOwned = "EXPIRED_OR_OWNED";
inline constexpr const char * kSessionSuperseded = "SESSION_SUPERSEDED";
inline constexpr const char * kOperationInvalid = "OPERATION_INVALID";
inline constexpr const char * kHotkeyRequiresVrAcquire = "OPERATOR_HOTKEY_REQUIRES_VR_ACQUIRE";

// IK epoch fence.
inline constexpr const char * kFenceAck = "FENCE_ACK";
inline constexpr const char * kFenceOk = "OK";
inline constexpr const char * kFenceStale = "FENCE_STALE";
inline constexpr const char * kFenceInvalid = "FENCE_INVALID_OR_EXPIRED";

// Grant revocations.
inline constexpr const char * kRevoked = "REVOKED";
inline constexpr const char * kActionSuperseded = "ACTION_SUPERSEDED";
inline constexpr const char * kRequestInvalid = "REQUEST_INVALID";

// Source switching.
inline constexpr const char * kInvalidSource = "Invalid source";
// A plain text without placeholders, unlike the log formats further down.
inline constexpr const char * kMovableRequired =
  "Movable robot and fresh feedback required to select joint input";
inline constexpr const char * kFreshFeedbackToLeaveIdle =
  "Fresh robot feedback required to leave idle";
inline constexpr const char * kPlannerUnchanged = "Planner session unchanged";
// Ends in a space because it is the first part of a longer text.
inline constexpr const char * kSourceSetPrefix = "Active joint command source set to ";

// Log formats.
inline constexpr const char * kTraceRequest =
  "[control_trace] event=joint_switch_request service=%s %s data=%lld normalized_source=%lld "
  "old_source=%d(%s)";
// The flags success, changed, waiting and blending are %s, so they must be passed as text, not as
// bool. returned_code needs a long long, and old_source and new_source need an int.
inline constexpr const char * kTraceResult =
  "[control_trace] event=joint_switch_result service=%s %s success=%s old_source=%d "
  "new_source=%d(%s) changed=%s returned_code=%lld waiting=%s blending=%s message='%s'";
// Takes the value as requested, before any narrowing, so the caller casts it to long long: a
// request of 4294967296 is shown in full.
inline constexpr const char * kInvalidInitialSource =
  "Invalid initial active_source %lld, falling back to idle (-1)";
// Takes the source number, its name and the cleaned prefix. An idle start reads "source -1
// (idle)".
inline constexpr const char * kStartLine =
  "joint_cmd_mux active source %d (%s), output prefix '%s'";
// Used as the text of an exception, which ends the construction of the node, so it has no
// placeholders.
inline constexpr const char * kModesInvalid =
  "source_modes must bind exactly one legacy/explicit mode per source";
// Takes the duration as a double in seconds, then the label of the blend, such as "initial
// output"; 0.25 is shown as 0.250.
inline constexpr const char * kBlendStart = "Blending joint command mux output for %.3f s (%s)";
inline constexpr const char * kBlendFinished = "Finished joint command mux blend (%s)";
// Takes the source number, the source name and the blend's label, in that order.
inline constexpr const char * kBlendWaiting =
  "Waiting for complete joint command from source %d (%s) before %s blend";
// Takes two strings, the blend's label and what is waited for. The next format starts with the
// same words but takes the label alone, so the two cannot be swapped without changing the
// arguments.
inline constexpr const char * kBlendNoStartWaiting =
  "No previous joint command or feedback available for %s blend; waiting for %s";
inline constexpr const char * kBlendNoStartDirect =
  "No previous joint command or feedback available for %s blend; publishing target source directly";
// The argument is the feedback topic's name, so the log shows which topic is silent.
inline constexpr const char * kInitialWaiting =
  "Waiting for %s before initial joint command mux blend";
// Has no placeholders and is logged through "%s". The target goes out without a blend in this
// case.
inline constexpr const char * kInitialNoStart =
  "No joint feedback or previous command available for initial blend; seeding mux output from "
  "active source";
// Takes the source number as an int, then its name.
inline constexpr const char * kNoSeed =
  "No complete latest joint command available to seed source %d (%s)";

}  // namespace tobrin_qp_controller::joint_mux::texts
