// End-effector feedback to the headset without ROS: the pose moved into the
// tracking frame, mapped back into the operator's space (the inverse of the
// hand mapping) and written as the feedback datagram.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "hand_packet.hpp"

namespace tobrin_teleop
{

using Quaternion = std::array<double, 4>;  // x, y, z, w

struct PoseXyzQuat
{
  Point3 position{};
  Quaternion orientation{0.0, 0.0, 0.0, 1.0};
};

// p' = R p + T and q' = R Q, with the rotations of orocos-kdl.
PoseXyzQuat transform_pose(
  const Point3 & translation, const Quaternion & rotation, const PoseXyzQuat & pose);

// Below this magnitude a scale factor would divide by almost zero: the
// position is then sent unmapped.
inline constexpr double kMinInvertibleScale = 1e-6;

// Inverse of map_hand_position for the same reference and scale.
Point3 operator_space_position(
  const Point3 & tracking_position, double scale, const std::optional<std::string> & ref,
  const KeypointMap & human, const KeypointMap & retargeted);

// {"px":..,"py":..,"pz":..,"qx":..,"qy":..,"qz":..,"qw":..,"vibration":0.0,
//  "base_x":..,"base_y":..,"base_yaw":..}, compact, non-finite as null.
std::string feedback_datagram(
  const Point3 & position, const Quaternion & orientation, double base_x, double base_y,
  double base_yaw);

}  // namespace tobrin_teleop
