// Fixed texts of the VR arm teleoperation node: start-up failures, hook
// decisions, service replies and the log lines tests compare.
#pragma once

namespace armsteer::texts
{

// The limits are written out as text and appear again in the parameter table's note, so a change
// of range must reach both.
inline constexpr const char * kScaleRange =
  "incremental_hand_translation_scale must be finite and between 0.1 and 3.0";
inline constexpr const char * kHookSides =
  "absolute_hand_hook_relative_to_torso requires [left, right]";
inline constexpr const char * kZunLayout = "zun_arm_hooks requires the Zun14 body/head-free layout";
inline constexpr const char * kInvalidEefFrame = "invalid end-effector frame name";
inline constexpr const char * kTorsoFrameMissing =
  "absolute hand hook torso frame is missing from the model";

// Reasons of a refused standard-variant press.
inline constexpr const char * kRejectGates = "teleop source or VR connection is inactive";
// Given while release_pending_ is set, that is after a full re-arm whose releases have not been
// confirmed.
inline constexpr const char * kRejectRelease = "fresh release is required";
// Checked after the gates and the pending release, so it is reported only when those two are in
// order.
inline constexpr const char * kRejectFeedback = "robot feedback or FK is not ready";
// Given when the hand has no stored target or the stored target has aged out of the window.
inline constexpr const char * kRejectPose = "controller pose is stale or invalid";
// Given while the hand's rearm_required is set, for example after a hooked hand lost its pose. A
// release message that is processed to the end clears it.
inline constexpr const char * kRejectRecovery =
  "controller tracking recovery requires a fresh release";

// Logged once the required releases have been seen; a new press is still needed to hook.
inline constexpr const char * kReleaseConfirmed =
  "Teleop source selected: fresh release confirmed; waiting for grip";
inline constexpr const char * kVrDisconnected =
  "VR disconnected: cleared hooks and all cached body targets";
// Connecting by itself hooks nothing, which is what this line tells the operator.
inline constexpr const char * kVrConnected =
  "VR connected: teleop remains disarmed until fresh enable input arrives";
inline constexpr const char * kBothHooked = "Teleoperation hooked by both hands";

// The numbers and names repeat those of teleop_mode_name() and the 0 to 3 check in the service;
// change them together.
inline constexpr const char * kInvalidTeleopMode =
  "Invalid teleop mode. Valid: 0=full_body, 1=arms_only, 2=arms_head, 3=arms_body";
inline constexpr const char * kTeleopModeBusy =
  "Teleop mode switch rejected: release both enable controls first";
// A prefix: the service appends the mode name, as in "Teleop mode set to arms_only", so the
// trailing space is needed.
inline constexpr const char * kTeleopModeSet = "Teleop mode set to ";
inline constexpr const char * kInvalidBodyMode =
  "Invalid body pose mode. Valid: 0=skeleton, 1=neck_head_pose";
inline constexpr const char * kBodyModeBusy =
  "Body pose mode switch rejected: release both enable controls first";
// Also a prefix with a needed trailing space; body_pose_mode_name() supplies the rest.
inline constexpr const char * kBodyModeSet = "Body pose mode set to ";

// Reasons that cancel a neck calibration.
inline constexpr const char * kNeckHeadMissing = "VrBody head_pose is unavailable";
inline constexpr const char * kNeckTorsoMissing = "VrBody skeleton torso_pose is unavailable";
inline constexpr const char * kNeckHeadTransform = "head_pose transform failed";
inline constexpr const char * kNeckTorsoTransform = "skeleton torso_pose transform failed";
inline constexpr const char * kNeckJump = "head_pose position jump exceeded the configured limit";
inline constexpr const char * kNeckTimeout = "head_pose or skeleton torso_pose timed out";

// Returns a string literal, so the caller owns nothing. Mode 0 and any value outside 1 to 3 read
// as full_body, so range checks must come before this call.
inline const char * teleop_mode_name(long mode)
{
  switch (mode) {
    case 1:
      return "arms_only";
    case 2:
      return "arms_head";
    case 3:
      return "arms_body";
    default:
      return "full_body";
  }
}

// Anything but 1 reads as skeleton, including values outside the valid range.
inline const char * body_pose_mode_name(long mode)
{
  return mode == 1 ? "neck_head_pose" : "skeleton";
}

}  // namespace armsteer::texts
