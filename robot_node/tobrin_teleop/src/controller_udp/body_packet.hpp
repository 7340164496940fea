// The headset's body tracking datagram: keypoint tables, decoding and the
// retargeting of the operator's keypoints to the robot's proportions.  No ROS.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "hand_packet.hpp"

namespace tobrin_teleop
{

// Order of the poses and flags of a VrBody message.
inline constexpr std::array<const char *, 9> kBodyKeypoints = {
  "left_elbow", "right_elbow", "torso",     "head",      "pelvis",
  "left_foot",  "right_foot",  "left_knee", "right_knee"};

// Every keypoint read from a packet; each parent precedes its children, so
// the per-segment chain resolves in one pass.
inline constexpr std::array<const char *, 15> kTrackedKeypoints = {
  "pelvis",         "torso",     "left_hip",   "right_hip",  "left_shoulder",
  "right_shoulder", "head",      "left_knee",  "right_knee", "left_elbow",
  "right_elbow",    "left_hand", "right_hand", "left_foot",  "right_foot"};

// Skeleton lines of the marker view.
inline constexpr std::array<std::pair<const char *, const char *>, 8> kBodySkeletonEdges = {
  {{"pelvis", "torso"},
   {"torso", "head"},
   {"pelvis", "left_knee"},
   {"left_knee", "left_foot"},
   {"pelvis", "right_knee"},
   {"right_knee", "right_foot"},
   {"torso", "left_elbow"},
   {"torso", "right_elbow"}}};

struct BodyConstants
{
  static constexpr double kMinUserHeight = 0.5;
  static constexpr double kMinHeightScale = 0.8;
  static constexpr double kMaxHeightScale = 1.5;
  // A packet with a keypoint further out is corrupt and refused whole.
  static constexpr double kMaxKeypointCoordinate = kMaxTrackedCoordinate;
};

struct BodySample
{
  std::optional<double> user_height;  // only a number above kMinUserHeight
  KeypointMap raw;                    // every tracked keypoint given as an object
  // Orientation (x, y, z, w) of each kBodyKeypoints entry, as received.
  std::array<std::array<double, 4>, kBodyKeypoints.size()> orientation{};
};

// Throws std::invalid_argument when a position or orientation read is not
// finite, or a position lies further than kMaxKeypointCoordinate from the
// tracking origin on some axis.
BodySample decode_body_packet(const nlohmann::json & packet);

double next_height_scale(
  double current, const std::optional<double> & user_height, double robot_height);

// Each segment keeps the operator's direction, scaled by the keypoint's own
// factor, and hangs from its parent's retargeted position.
KeypointMap retarget_per_segment(
  const KeypointMap & human, const std::map<std::string, double> & scale_table);
// Scaling about the pelvis (about the origin without one).
KeypointMap retarget_uniform(const KeypointMap & human, double height_scale);

// Every coordinate finite and within kMaxKeypointCoordinate.
bool keypoints_within_tracking_volume(const KeypointMap & keypoints);

}  // namespace tobrin_teleop
