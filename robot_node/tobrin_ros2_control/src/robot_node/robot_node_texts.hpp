// Fixed texts of the robot node: construction failures, log lines and
// service replies, compared byte for byte by the tests.
#pragma once

namespace tobrin_robot_node::texts
{

// ---- construction ----
inline constexpr const char * kStartupFailed = "Tobrin Robot Node startup failed: %s";
inline constexpr const char * kInterference =
  "INTERFERENCE_UNSUPPORTED: enabled SDK interference is not qualified";
// Other code relies on this count: the feedback reading takes entries 0 to 6 of the arm vector as
// left and 7 to 13 as right.
inline constexpr const char * kArmJointCount =
  "left_joints and right_joints must each contain 7 joints.";
inline constexpr const char * kHeadJointCount = "head_joints supports at most 3 joints.";
// the controller's head object takes exactly two positions
inline constexpr const char * kHeadJointPair =
  "head_joints must name 0 or 2 joints: the SDK head takes exactly two positions.";
inline constexpr const char * kLiftJointCount = "lift_joints supports at most 2 joints.";
inline constexpr const char * kBodyJointCount = "body_joints supports at most 6 joints.";
// Lift and body joints share six message slots, lift first. Two lift and four body joints fill
// them exactly; two and five pass their separate limits but need seven slots.
inline constexpr const char * kBodyLiftCount =
  "lift_joints + body_joints exceeds JointcmdBody positions size.";
// The parameter table offers two names for the same gains, such as left_pd.k and left_kd.k, and
// its help demands that they agree when both are given.
inline constexpr const char * kConflictingGains =
  "PROFILE_CONFIG: conflicting legacy/shared arm gains";
inline constexpr const char * kSevenGains = "PROFILE_CONFIG: arm gains require seven finite values";
// The values meant are control_rate, joint_states_rate and ff_interval, whose defaults of 500, 100
// and 5 satisfy this.
inline constexpr const char * kZunRates = "PROFILE_CONFIG: Zun rates/ff_interval must be positive";
inline constexpr const char * kControlPeriod = "PROFILE_CONFIG: unrepresentable control period";
// Constants whose names end in Prefix are unfinished texts. They end in ": " or "=" so that the
// detail can be appended directly; trimming that ending would change the full message.
inline constexpr const char * kInitFailedPrefix = "Failed to initialize robot: ";
inline constexpr const char * kInitialFaultReset =
  "Initial fault reset failed (see component diagnostics above)";
inline constexpr const char * kInitialIdlePrefix = "Initial idle mode failed: sdk_error=";
inline constexpr const char * kBodyGains = "SDK body gain configuration failed";
inline constexpr const char * kArmSpeed = "SDK arm speed configuration failed";
inline constexpr const char * kBodySpeed = "SDK body speed configuration failed";
inline constexpr const char * kHeadSpeed = "SDK head speed configuration failed";
// Both tool lists are required parameters without a default, so they have to come from the
// configuration.
inline constexpr const char * kToolCount =
  "left_tool and right_tool must each contain 10 dynamics parameters";
inline constexpr const char * kToolApply =
  "Failed to apply left/right tool dynamics to the controller";

// ---- profile reader ----
inline constexpr const char * kReaderPipeFailed = "PROFILE_READER: pipe failed";
inline constexpr const char * kReaderNullDevice = "PROFILE_READER: null device unavailable";
// Thrown in two cases: the child could not be started, or the lookup of the needed packages failed
// before any child was run.
inline constexpr const char * kReaderSpawnFailed = "PROFILE_READER: spawn failed";
// Shared by several causes: an outcome without a text of its own, an unsuccessful exit, and a
// successful exit with empty output.
inline constexpr const char * kReaderValidationFailed =
  "PROFILE_READER: installed profile/resource/identity validation failed or timed out";
// Starts with the whole general validation text and adds the remedy, so a search for the general
// text finds this case as well.
inline constexpr const char * kReaderNoSingleProfile =
  "PROFILE_READER: installed profile/resource/identity validation failed or timed out "
  "(no single installed profile matches robot_type and the joints; choose one with robot_profile)";
// Covers fewer than three newline-ended lines, an empty first or third line, and a second line
// that is not 64 characters long.
inline constexpr const char * kReaderIncompleteIdentity =
  "PROFILE_READER: incomplete validated identity";
inline constexpr const char * kReaderPayloadIdentity =
  "PROFILE_READER: payload identity differs from the validated identity";
// The count token was unreadable or above 7. A readable count that merely differs from the
// configuration gets kLimitCountMismatch.
inline constexpr const char * kLimitInvalidCount = "PROFILE_LIMIT: invalid count";
// Also used when a bound is missing or is not a finite number, not just when lower exceeds upper.
inline constexpr const char * kLimitInvalidBounds = "PROFILE_LIMIT: invalid bounds";
inline constexpr const char * kLimitCountMismatch =
  "PROFILE_LIMIT: limit counts differ from the configured joints";
// Also thrown when the planner's limits are not an array of 14, so the home pose itself may have
// the right length.
inline constexpr const char * kPlannerHomeCount =
  "PROFILE_PLANNER_HOME: expected 14 joint positions";
// Also thrown when a limit entry is not a pair of numbers.
inline constexpr const char * kPlannerHomeInvalid =
  "PROFILE_PLANNER_HOME: nonfinite or out-of-limit joint position";
// The timing texts carry the home prefix too, though the values they refuse are velocity or
// acceleration limits.
inline constexpr const char * kPlannerTimingLength = "PROFILE_PLANNER_HOME: timing length";
inline constexpr const char * kPlannerTimingInvalid = "PROFILE_PLANNER_HOME: invalid timing limit";

// ---- running ----
inline constexpr const char * kLinkUnavailable =
  "Robot link/feedback unavailable; command authority revoked. was_ready=%s %s";
inline constexpr const char * kSubmissionFailed =
  "SDK target submission failed; explicit ready and new command required.";
// The %zu needs a std::size_t arm index.
inline constexpr const char * kZunArmSubmissionFailed =
  "Zun arm %zu SDK submission failed; fresh Release/Enable/input required.";
// Ends the reading before anything is published. kImuUnavailable below accompanies a reading that
// goes on without the IMU message.
inline constexpr const char * kFeedbackUnavailable =
  "Robot feedback is unavailable. Skipping state publish.";
inline constexpr const char * kImuUnavailable =
  "Base IMU feedback is unavailable. Skipping IMU publish.";
// The arguments must come in this order: joint name, value, lower, upper, unit. %.17g prints
// enough digits to recover the exact double, so a value just past its limit is not rounded onto
// it.
inline constexpr const char * kSoftLimit =
  "Dorvo joint soft limit exceeded; feedback remains available. joint=%s value=%.17g lower=%.17g "
  "upper=%.17g "
  "unit=%s";
// A blocking SDK call held the executor: ticks did not run meanwhile.
inline constexpr const char * kExecutorStall =
  "[robot_tick] event=executor_stall call=%s stalled_ms=%.1f missed_ticks=%lld";

// ---- services ----
inline constexpr const char * kReadyOk = "Robot is ready; new commands required.";
inline constexpr const char * kReadyInvalid = "Robot link/feedback invalid; not ready.";
// Same words as kHomeModeRefused below but a separate constant: a change to one leaves the other
// as it was.
inline constexpr const char * kModeRecoveryActive =
  "Home recovery is active; stop or cancel it before changing mode.";
inline constexpr const char * kModeInvalid = "Invalid mode requested. Valid modes are 0, 1, or 3.";
inline constexpr const char * kModeNotConnected = "Robot not connected. Cannot set mode.";
inline constexpr const char * kModeNotReady = "Robot not ready. Cannot set mode.";
inline constexpr const char * kModeAlreadyActive = "Mode already active.";
inline constexpr const char * kModeFeedbackInvalid = "Robot feedback invalid; not ready.";
inline constexpr const char * kModeArmsMoving =
  "Both Zun arms must be stopped before changing mode.";
// This text and kModeSyncAfter mark the two sides of the mode call: here feedback was missing
// before the switch, there the call had completed first.
inline constexpr const char * kModeSyncBefore =
  "Robot feedback unavailable. Cannot switch mode safely.";
inline constexpr const char * kModeSeedPrefix =
  "Failed to seed the current pose before switching mode: ";
inline constexpr const char * kModeSdkFailed =
  "SDK mode transition failed; explicit ready and new commands required.";
inline constexpr const char * kModeSyncAfter =
  "Mode call completed but link/feedback invalid; not ready.";
inline constexpr const char * kModeSet = "Mode set successfully.";
inline constexpr const char * kFaultsCleared = "Robot faults cleared successfully.";
inline constexpr const char * kFaultsNotCleared = "Failed to clear one or more robot faults.";
inline constexpr const char * kFaultsQueried = "Robot fault status queried successfully.";
inline constexpr const char * kFaultsQueryFailed = "Failed to query robot fault status.";

// ---- shutdown ----
inline constexpr const char * kUnlinkConfirmed = "SDK unlink confirmed by cached link state.";
inline constexpr const char * kUnlinkUnconfirmed =
  "Shutdown incomplete: SDK disconnect unconfirmed.";
inline constexpr const char * kNotConnectedAtShutdown =
  "Robot not connected. No shutdown actions performed.";

// Revocation reason handed to the home recovery and the planner.
inline constexpr const char * kAuthorityRevoked = "Robot command authority revoked";

// ---- policy and replay revocation replies ----
inline constexpr const char * kRevoked = "REVOKED";
// A bare code like its two neighbours, without the spaces and full stop of the sentence replies.
inline constexpr const char * kActionSuperseded = "ACTION_SUPERSEDED";
inline constexpr const char * kRequestInvalid = "REQUEST_INVALID";

// ---- home recovery ----
inline constexpr const char * kHomeModeRefused =
  "Home recovery is active; stop or cancel it before changing mode.";
inline constexpr const char * kHomeNone = "No Home recovery requested";
inline constexpr const char * kHomeActive = "Home recovery is already active";
inline constexpr const char * kHomeNotReady =
  "Home recovery requires a ready robot (control/set_ready)";
// Omitted joints belong here; kHomeUnknownJoint and kHomeDuplicateJoint name the other two ways a
// joint list can be wrong.
inline constexpr const char * kHomeEveryJoint =
  "Home recovery must name every active joint exactly once";
inline constexpr const char * kHomeUnknownJoint = "Unknown Home recovery joint";
inline constexpr const char * kHomeDuplicateJoint = "Duplicate Home recovery joint";
inline constexpr const char * kHomeVelocity =
  "Home recovery velocity limits must be finite and positive";
inline constexpr const char * kHomeNoGroupLimits =
  "Home recovery needs position limits for every active joint group";
inline constexpr const char * kHomeOutsideLimits =
  "Home recovery target is outside normal command limits";
inline constexpr const char * kHomeUnhealthy =
  "Home recovery requires healthy feedback and active SDK motion modes; Idle is not enabled "
  "automatically";
inline constexpr const char * kHomeDimensions = "Invalid Home recovery dimensions/duration";
inline constexpr const char * kHomeFinite =
  "Home recovery requires finite positions and positive velocity limits";
inline constexpr const char * kHomeDurationNotFinite = "Home recovery duration is not finite";
inline constexpr const char * kHomeAccepted = "Home recovery accepted from measured feedback";
inline constexpr const char * kHomeIdMismatch = "Home recovery id no longer matches";
inline constexpr const char * kHomeOtherOwner = "Home recovery is owned by another client";
inline constexpr const char * kHomeCancelledByOwner = "Cancelled by Home owner";
inline constexpr const char * kHomeLeaseExpired = "Home owner lease expired";
inline constexpr const char * kHomeModeLost = "SDK motion mode lost";
inline constexpr const char * kHomeSubmissionFailed = "SDK Home recovery command failed";
inline constexpr const char * kHomeCompleted = "Home target submitted; old commands retired";
inline constexpr const char * kHomeUnknownOperation = "Unknown Home recovery operation";
// %llu needs an unsigned long long, so an id of another integer type has to be cast. A duration of
// 2.5 prints as "2.500s".
inline constexpr const char * kHomeStarted = "Dorvo Home recovery %llu started, duration=%.3fs";
// Takes the id first and the reason text second.
inline constexpr const char * kHomeCancelled = "Dorvo Home recovery %llu cancelled: %s";

}  // namespace tobrin_robot_node::texts
