// Fixed texts of the QP controller node: exceptions, log lines and reasons
// that operators, peers and tests read.
#pragma once

namespace tobrin_qp_controller::texts
{

// Holds the node's messages in one place, as inline constants that several source files can
// include without duplicate definitions. Some are complete sentences, some are prefixes that end
// in a colon and a space, and some are printf formats whose arguments must match in number and
// type. Since others read these texts, a change of wording can break whatever compares them.
inline constexpr const char * kLayoutMismatch =
  "QP model dimensions do not match body/head/left7/right7 layout";
inline constexpr const char * kTeleopLayout =
  "QP teleop requires body/head followed by two 7-DoF arms";
inline constexpr const char * kVlaFilter =
  "VLA output filter requires Zun14 and a finite positive cutoff";
inline constexpr const char * kHeightOnly =
  "body_height_only requires the Brenlo waist layout and torso task";
// Ends in a space so that a detail can be appended directly, as does kViewRequired.
inline constexpr const char * kMissingHandTasks =
  "QP task file defines no left_hand and right_hand tasks: ";
inline constexpr const char * kViewRequired = "Wrapper kinematics view init failed: ";

inline constexpr const char * kSeedSkip =
  "Skipping QP joint command output until robot feedback or IKRequest seed is available";
inline constexpr const char * kWaitGoHome = "Waiting for control/go_home before starting QP output";
// Takes one double, in seconds; the "s" after the number is the unit.
inline constexpr const char * kStreamPaused =
  "No IKRequest received for %.3fs; pausing QP joint command output until stream resumes";
// The %s here and in the formats below needs a C string, so a std::string must be passed through
// c_str().
inline constexpr const char * kCoreStepFailed = "%s core step failed";
inline constexpr const char * kRejectedStages = "QP rejected output stages: %s";
// within_position_limits tests these three causes but returns a single bool, so the text names
// them together.
inline constexpr const char * kRejectedOutput =
  "Rejected complete QP output: invalid dimensions, nonfinite value or model position limit";
// Likewise covers both halves of within_home_budget, which does not say which one failed.
inline constexpr const char * kRejectedHomeOutput =
  "Rejected Home output: recovery envelope or velocity budget";
inline constexpr const char * kTrackingLost =
  "Teleop feedback left output bounds; re-grip required";
inline constexpr const char * kFrameNotFound =
  "IKRequest frame '%s' not found in Pinocchio model; dropping targets in that frame";

inline constexpr const char * kAuthorityLost = "control authority or robot feedback unavailable";
inline constexpr const char * kLostJointAuthority = "QP lost joint command authority";
inline constexpr const char * kIkSourceChanged = "IK input source changed";

}  // namespace tobrin_qp_controller::texts
