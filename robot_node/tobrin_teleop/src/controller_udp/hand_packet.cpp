/*
 * Turns one controller's JSON into a HandSample and works out the robot target for that hand.
 * decode_hand_packet fills the sample in stages and returns at the first one that fails, so a
 * caller must look at all_zero and refusal before it uses the pose. hand_reference then picks the
 * keypoint that map_hand_position measures from; both must see the same unchanged keypoint maps.
 */
#include "hand_packet.hpp"

#include <algorithm>
#include <cmath>

#include "json_fields.hpp"

namespace tobrin_teleop
{
namespace
{

// The finite test has to come first, since NaN would pass through std::max and std::min unchanged.
double clamp_finite(double v, double lo, double hi, double fallback)
{
  if (!std::isfinite(v)) { return fallback; }
  return std::min(std::max(v, lo), hi);
}

}  // namespace

HandSample decode_hand_packet(const nlohmann::json & packet)
{
  HandSample s;
  // Missing coordinates read as 0, so a packet without a position counts as all zero.
  s.raw_position = {
    json_number(packet, "px", 0.0), json_number(packet, "py", 0.0), json_number(packet, "pz", 0.0)};
  s.all_zero = std::all_of(s.raw_position.begin(), s.raw_position.end(), [](double v) {
    return std::fabs(v) <= HandBounds::kZeroEpsilon;
  });
  if (s.all_zero) { return s; }
  // Read ahead of the refusals below, because listen_udp_arm acts on a released grip even when the
  // pose is refused.
  s.grip = json_bool(packet, "grip");
  for (double v : s.raw_position) {
    if (!std::isfinite(v)) {
      s.refusal = "position is not finite";
      return s;
    }
    if (std::fabs(v) > kMaxTrackedCoordinate) {
      s.refusal = "position outside the tracking volume";
      return s;
    }
  }
  s.position = clamp_to_hand_bounds(s.raw_position);

  const double qx = json_number(packet, "qx", 0.0);
  const double qy = json_number(packet, "qy", 0.0);
  const double qz = json_number(packet, "qz", 0.0);
  const double qw = json_number(packet, "qw", 1.0);
  const double norm = std::sqrt(qx * qx + qy * qy + qz * qz + qw * qw);
  // A norm of 1.04 is accepted and scaled to 1, while 0.9 is refused. The division below therefore
  // has a divisor of at least 0.95.
  if (!std::isfinite(norm) || std::fabs(norm - 1.0) > kQuaternionNormTolerance) {
    s.refusal = "orientation is not a unit quaternion";
    return s;
  }
  s.orientation = {qx / norm, qy / norm, qz / norm, qw / norm};

  s.trigger =
    static_cast<float>(clamp_finite(json_number(packet, "triggerValue", 0.0), 0.0, 1.0, 0.0));
  s.has_joystick =
    packet.is_object() && (packet.contains("joystickX") || packet.contains("joystickY") ||
                           packet.contains("joystickClick"));
  s.joystick_x =
    static_cast<float>(clamp_finite(json_number(packet, "joystickX", 0.0), -1.0, 1.0, 0.0));
  s.joystick_y =
    static_cast<float>(clamp_finite(json_number(packet, "joystickY", 0.0), -1.0, 1.0, 0.0));
  s.joystick_click = json_bool(packet, "joystickClick");
  return s;
}

Point3 clamp_to_hand_bounds(const Point3 & p)
{
  return {
    std::clamp(p[0], HandBounds::kMinX, HandBounds::kMaxX),
    std::clamp(p[1], HandBounds::kMinY, HandBounds::kMaxY),
    std::clamp(p[2], HandBounds::kMinZ, HandBounds::kMaxZ)};
}

std::optional<std::string> hand_reference(
  bool is_left, const KeypointMap & human, const KeypointMap & retargeted)
{
  static const char * const kLeft[] = {"left_elbow", "left_shoulder", "torso", "pelvis"};
  static const char * const kRight[] = {"right_elbow", "right_shoulder", "torso", "pelvis"};
  for (const char * name : is_left ? kLeft : kRight) {
    // Both maps must hold the name, since map_hand_position reads them with at(), which throws on
    // a missing key.
    if (human.count(name) && retargeted.count(name)) { return std::string(name); }
  }
  return std::nullopt;
}

Point3 map_hand_position(
  const Point3 & bounded, double scale, const std::optional<std::string> & ref,
  const KeypointMap & human, const KeypointMap & retargeted)
{
  Point3 out{};
  for (size_t i = 0; i < 3; ++i) {
    // With scale 0.8, a hand at 0.9, human keypoint at 0.4 and retargeted keypoint at 0.3, the
    // target is 0.3 + 0.8 * 0.5 = 0.7.
    out[i] =
      ref ? retargeted.at(*ref)[i] + scale * (bounded[i] - human.at(*ref)[i]) : scale * bounded[i];
  }
  return out;
}

}  // namespace tobrin_teleop
