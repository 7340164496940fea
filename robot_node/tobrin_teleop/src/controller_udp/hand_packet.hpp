// One hand controller datagram, decoded and made safe to publish: position
// clamped to the robot's workspace box, orientation a unit quaternion,
// gripper and thumb-stick values in their ranges.  No ROS.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tobrin_teleop
{

using Point3 = std::array<double, 3>;
using KeypointMap = std::map<std::string, Point3>;

// Largest coordinate the headset's tracking can report, in metres from the
// tracking origin on any axis.  A value further out is no hand or body
// position but a corrupt datagram.
inline constexpr double kMaxTrackedCoordinate = 10.0;

// Bounds of a hand position and of a hand target in the tracking frame
// (metres).  A hand that leaves them is held on the boundary: its datagram
// is still published, so its grip state is never lost.
struct HandBounds
{
  static constexpr double kZeroEpsilon = 1e-6;
  static constexpr double kMinX = -0.15;
  static constexpr double kMaxX = 1.8;
  static constexpr double kMinY = -1.8;
  static constexpr double kMaxY = 1.8;
  static constexpr double kMinZ = 0.0;
  static constexpr double kMaxZ = 2.2;
};

// A quaternion whose norm is this far from 1 is not an orientation.
inline constexpr double kQuaternionNormTolerance = 0.05;

struct HandSample
{
  Point3 raw_position{};  // as received, for the all-zero rule
  bool all_zero = false;
  // Why the pose may not be published (nullptr: it may): a position that is
  // not finite or beyond kMaxTrackedCoordinate, or an orientation that is
  // not (close to) a unit quaternion.  grip is read whatever it says.
  const char * refusal = nullptr;
  Point3 position{};                                      // within HandBounds
  std::array<double, 4> orientation{0.0, 0.0, 0.0, 1.0};  // x, y, z, w; unit
  bool grip = false;
  float trigger = 0.0F;       // [0, 1]
  bool has_joystick = false;  // the packet holds a thumb-stick key
  float joystick_x = 0.0F;    // [-1, 1]
  float joystick_y = 0.0F;
  bool joystick_click = false;
};

// An all-zero position is returned with all_zero set and nothing else read;
// any other position is clamped to HandBounds unless it is refused.
HandSample decode_hand_packet(const nlohmann::json & packet);

// Each coordinate of a finite point onto HandBounds.
Point3 clamp_to_hand_bounds(const Point3 & p);

// Reference keypoint of a hand: the first of elbow, shoulder, torso, pelvis
// of that side held by both maps.
std::optional<std::string> hand_reference(
  bool is_left, const KeypointMap & human, const KeypointMap & retargeted);

// Robot target of a hand position, body-relative when a reference keypoint
// exists: retargeted[r] + scale (p - human[r]), else scale p.  The caller
// clamps the result to HandBounds.
Point3 map_hand_position(
  const Point3 & bounded, double scale, const std::optional<std::string> & ref,
  const KeypointMap & human, const KeypointMap & retargeted);

}  // namespace tobrin_teleop
