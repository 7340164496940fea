// Every fixed text waypace answers, logs or publishes, in one place so that
// the tests compare them byte for byte.
#pragma once

namespace waypace::texts
{

// Rejections of a start and the other service answers.
inline constexpr const char * kBusy = "BUSY";
inline constexpr const char * kNotReady = "PROFILE_OR_SOURCE_NOT_READY";
inline constexpr const char * kTargetInvalid = "TARGET_INVALID";
inline constexpr const char * kMuxTimeout = "MUX_RESPONSE_TIMEOUT";
inline constexpr const char * kSessionSuperseded = "SESSION_SUPERSEDED";
inline constexpr const char * kFreshFeedbackTimeout = "FRESH_FEEDBACK_TIMEOUT";
inline constexpr const char * kHomeUnavailable = "PROFILE_HOME_UNAVAILABLE";
inline constexpr const char * kNoMotion = "NO_MOTION";
inline constexpr const char * kCanceled = "CANCELED";
inline constexpr const char * kPendingHomeCanceled = "Pending Home canceled";
inline constexpr const char * kHomeAccepted = "Accepted; reaching requires stable fresh feedback.";
// A grant this node cannot stream (followed by ": " and what is wrong).
inline constexpr const char * kGrantInvalid = "GRANT_INVALID";

// Status messages.
inline constexpr const char * kIdleMessage = "Waiting for a new validated request.";
inline constexpr const char * kRunningMessage = "Joint trajectory running.";

inline constexpr const char * kRobotProfileRequired = "robot_profile is required";

// Log lines.
inline constexpr const char * kStartRejectedLog = "Planner start rejected: %s";
inline constexpr const char * kLateGrantLog =
  "Planner session granted motion %llu after the reply time-out; canceling it";
inline constexpr const char * kUnstreamedCancelLog = "Canceling planner motion %llu: %s";
inline constexpr const char * kCancelResultLog = "Cancel of planner motion %llu: %s";

}  // namespace waypace::texts
