/*
 * Carries an end-effector pose from the robot's side to the headset in three independent steps: a
 * rigid transform, the undoing of the hand scaling, and the JSON text. The functions keep no
 * state, so the caller chains them and supplies matching keypoint maps.
 */
#include "eef_feedback.hpp"

#include <cmath>

#include <kdl/frames.hpp>
#include <nlohmann/json.hpp>

namespace tobrin_teleop
{

PoseXyzQuat transform_pose(
  const Point3 & translation, const Quaternion & rotation, const PoseXyzQuat & pose)
{
  const KDL::Rotation r =
    KDL::Rotation::Quaternion(rotation[0], rotation[1], rotation[2], rotation[3]);
  const KDL::Rotation q = KDL::Rotation::Quaternion(
    pose.orientation[0], pose.orientation[1], pose.orientation[2], pose.orientation[3]);
  // Rotation comes before translation: a quarter turn about z with T = (0, 0, 1) takes (1, 0, 0)
  // to (0, 1, 1).
  const KDL::Vector p = r * KDL::Vector(pose.position[0], pose.position[1], pose.position[2]) +
                        KDL::Vector(translation[0], translation[1], translation[2]);
  PoseXyzQuat out;
  out.position = {p.x(), p.y(), p.z()};
  (r * q).GetQuaternion(
    out.orientation[0], out.orientation[1], out.orientation[2], out.orientation[3]);
  return out;
}

Point3 operator_space_position(
  const Point3 & tracking_position, double scale, const std::optional<std::string> & ref,
  const KeypointMap & human, const KeypointMap & retargeted)
{
  if (std::fabs(scale) < kMinInvertibleScale) { return tracking_position; }
  const double k = 1.0 / scale;
  Point3 out{};
  for (size_t i = 0; i < 3; ++i) {
    // With a reference, scaling is about that keypoint, which must be in both maps. For scale 2,
    // tracking 1.0, retargeted 0.4 and human 0.5, the result is 0.6 * 0.5 + 0.5 = 0.8; without one
    // it is 0.5.
    out[i] = ref ? (tracking_position[i] - retargeted.at(*ref)[i]) * k + human.at(*ref)[i]
                 : tracking_position[i] * k;
  }
  return out;
}

std::string feedback_datagram(
  const Point3 & position, const Quaternion & orientation, double base_x, double base_y,
  double base_yaw)
{
  nlohmann::ordered_json j;
  // JSON has no NaN or infinity, so null marks such a value and the datagram stays parseable.
  const auto number = [](double v) {
    return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(nullptr);
  };
  j["px"] = number(position[0]);
  j["py"] = number(position[1]);
  j["pz"] = number(position[2]);
  j["qx"] = number(orientation[0]);
  j["qy"] = number(orientation[1]);
  j["qz"] = number(orientation[2]);
  j["qw"] = number(orientation[3]);
  j["vibration"] = 0.0;
  j["base_x"] = number(base_x);
  j["base_y"] = number(base_y);
  j["base_yaw"] = number(base_yaw);
  return j.dump();
}

}  // namespace tobrin_teleop
