/*
 * Turns a parsed body tracking packet into a checked sample and fits its keypoints to the robot's
 * size. decode_body_packet gathers positions, orientations and an optional user height, and throws
 * on a bad number so that the caller drops the packet as a whole. The height feeds
 * next_height_scale, whose result drives retarget_uniform, while retarget_per_segment works from a
 * table of factors. The functions keep no state between packets, so the caller must hold the
 * current scale and pass it in.
 */
#include "body_packet.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "json_fields.hpp"

namespace tobrin_teleop
{
namespace
{

// Possible parents, nearest first, so a missing elbow parent falls back from shoulder to torso to
// pelvis. The hands have no entry and are therefore scaled about the origin.
const std::map<std::string, std::vector<std::string>> & parent_candidates()
{
  static const std::map<std::string, std::vector<std::string>> table = {
    {"pelvis", {}},
    {"torso", {"pelvis"}},
    {"head", {"torso", "pelvis"}},
    {"left_hip", {"pelvis"}},
    {"right_hip", {"pelvis"}},
    {"left_knee", {"left_hip", "pelvis"}},
    {"right_knee", {"right_hip", "pelvis"}},
    {"left_foot", {"left_knee"}},
    {"right_foot", {"right_knee"}},
    {"left_shoulder", {"torso", "pelvis"}},
    {"right_shoulder", {"torso", "pelvis"}},
    {"left_elbow", {"left_shoulder", "torso", "pelvis"}},
    {"right_elbow", {"right_shoulder", "torso", "pelvis"}},
  };
  return table;
}

// A keypoint without an entry keeps its size, with a factor of 1.
double factor(const std::map<std::string, double> & table, const std::string & name)
{
  const auto it = table.find(name);
  return it == table.end() ? 1.0 : it->second;
}

double finite_or_throw(double v)
{
  if (!std::isfinite(v)) { throw std::invalid_argument("body keypoint value is not finite"); }
  return v;
}

}  // namespace

BodySample decode_body_packet(const nlohmann::json & packet)
{
  BodySample out;
  // Gives an empty sample rather than an error, with no keypoints and no height.
  if (!packet.is_object()) { return out; }
  const auto height = packet.find("user_height");
  if (height != packet.end() && height->is_number()) {
    const double h = height->get<double>();
    if (std::isfinite(h) && h > BodyConstants::kMinUserHeight) { out.user_height = h; }
  }
  for (const char * name : kTrackedKeypoints) {
    const auto it = packet.find(name);
    if (it == packet.end() || !it->is_object()) { continue; }
    out.raw[name] = {
      finite_or_throw(json_number(*it, "px", 0.0)), finite_or_throw(json_number(*it, "py", 0.0)),
      finite_or_throw(json_number(*it, "pz", 0.0))};
  }
  if (!keypoints_within_tracking_volume(out.raw)) {
    throw std::invalid_argument("body keypoint outside the tracking volume");
  }
  // Filled by kBodyKeypoints index, with the identity rotation for a keypoint that is not in the
  // packet.
  for (size_t i = 0; i < kBodyKeypoints.size(); ++i) {
    out.orientation[i] = {0.0, 0.0, 0.0, 1.0};
    const auto it = packet.find(kBodyKeypoints[i]);
    if (it == packet.end() || !it->is_object()) { continue; }
    out.orientation[i] = {
      finite_or_throw(json_number(*it, "qx", 0.0)), finite_or_throw(json_number(*it, "qy", 0.0)),
      finite_or_throw(json_number(*it, "qz", 0.0)), finite_or_throw(json_number(*it, "qw", 1.0))};
  }
  return out;
}

bool keypoints_within_tracking_volume(const KeypointMap & keypoints)
{
  for (const auto & entry : keypoints) {
    for (double v : entry.second) {
      // Written as a negated <= so that NaN, for which each comparison is false, is refused too.
      if (!(std::fabs(v) <= BodyConstants::kMaxKeypointCoordinate)) { return false; }
    }
  }
  return true;
}

// Without a height the current scale stays. A robot of 1.6 and a user of 2.0 give 0.8; a user of
// 1.0 gives 1.6, cut to 1.5.
double next_height_scale(
  double current, const std::optional<double> & user_height, double robot_height)
{
  if (!user_height) { return current; }
  return std::max(
    std::min(robot_height / *user_height, BodyConstants::kMaxHeightScale),
    BodyConstants::kMinHeightScale);
}

KeypointMap retarget_per_segment(
  const KeypointMap & human, const std::map<std::string, double> & scale_table)
{
  KeypointMap out;
  const auto scaled = [&](const std::string & k) {
    const Point3 & p = human.at(k);
    const double s = factor(scale_table, k);
    return Point3{s * p[0], s * p[1], s * p[2]};
  };
  if (human.count("pelvis")) { out["pelvis"] = scaled("pelvis"); }
  for (const char * name : kTrackedKeypoints) {
    const std::string k(name);
    if (k == "pelvis" || !human.count(k)) { continue; }
    const auto parents = parent_candidates().find(k);
    const std::string * parent = nullptr;
    if (parents != parent_candidates().end()) {
      for (const auto & p : parents->second) {
        // The parent must have been retargeted already, which the order of kTrackedKeypoints
        // ensures.
        if (human.count(p) && out.count(p)) {
          parent = &p;
          break;
        }
      }
    }
    if (parent == nullptr) {
      out[k] = scaled(k);
      continue;
    }
    const double s = factor(scale_table, k);
    const Point3 & h = human.at(k);
    const Point3 & hp = human.at(*parent);
    const Point3 & op = out.at(*parent);
    // On one axis, with a parent at 1.0 moved to 0.9, a child at 1.4 and a factor of 1.1, the
    // result is 0.9 + 1.1 * 0.4 = 1.34.
    out[k] = {op[0] + s * (h[0] - hp[0]), op[1] + s * (h[1] - hp[1]), op[2] + s * (h[2] - hp[2])};
  }
  return out;
}

// The pelvis itself does not move: with it at height 1.0, a head at 1.6 and a scale of 0.9 end up
// at 1.54.
KeypointMap retarget_uniform(const KeypointMap & human, double height_scale)
{
  KeypointMap out;
  const auto pelvis = human.find("pelvis");
  for (const auto & [name, p] : human) {
    if (pelvis != human.end()) {
      const Point3 & c = pelvis->second;
      out[name] = {
        c[0] + height_scale * (p[0] - c[0]), c[1] + height_scale * (p[1] - c[1]),
        c[2] + height_scale * (p[2] - c[2])};
    } else {
      out[name] = {height_scale * p[0], height_scale * p[1], height_scale * p[2]};
    }
  }
  return out;
}

}  // namespace tobrin_teleop
