/*
 * Turns a YAML script into a list of timed operator states and gives the state at a requested
 * time. parse() carries one running state through the keyframes and stores a full copy for each,
 * so a keyframe needs to name only what changes. That lets at() work from just the two frames
 * around the requested time, without searching back for older values. Strictly increasing times,
 * enforced while parsing, are what its search and its division rely on.
 */
#include "operator_script.hpp"

#include <cmath>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

#include "default_operator_script.hpp"

namespace headset_sim
{
namespace
{

double lerp(double a, double b, double f)
{
  return a + (b - a) * f;
}

// Starts from the hand of the keyframe before, so a missing key keeps its earlier value. A hand
// that is left out carries over whole, while one written with an empty value is defined but not a
// map, and throws.
HandState read_hand(const YAML::Node & n, const HandState & before)
{
  HandState h = before;
  if (!n) { return h; }
  if (!n.IsMap()) { throw std::runtime_error("a hand must be a map"); }
  h.px = n["px"].as<double>(h.px);
  h.py = n["py"].as<double>(h.py);
  h.pz = n["pz"].as<double>(h.pz);
  h.qx = n["qx"].as<double>(h.qx);
  h.qy = n["qy"].as<double>(h.qy);
  h.qz = n["qz"].as<double>(h.qz);
  h.qw = n["qw"].as<double>(h.qw);
  h.grip = n["grip"].as<bool>(h.grip);
  h.trigger = n["trigger"].as<double>(h.trigger);
  if (n["joystick"]) {
    const auto j = n["joystick"].as<std::vector<double>>();
    if (j.size() != 2) { throw std::runtime_error("joystick must be [x, y]"); }
    h.has_joystick = true;
    h.joystick_x = j[0];
    h.joystick_y = j[1];
  }
  // A click alone also marks the thumb-stick as present, with its axes left at their earlier
  // values, 0 at first. The mark carries over to the keyframes after it.
  if (n["click"]) {
    h.has_joystick = true;
    h.click = n["click"].as<bool>();
  }
  return h;
}

HandState blend(const HandState & a, const HandState & b, double f)
{
  HandState h = a;
  h.px = lerp(a.px, b.px, f);
  h.py = lerp(a.py, b.py, f);
  h.pz = lerp(a.pz, b.pz, f);
  h.qx = lerp(a.qx, b.qx, f);
  h.qy = lerp(a.qy, b.qy, f);
  h.qz = lerp(a.qz, b.qz, f);
  h.qw = lerp(a.qw, b.qw, f);
  // Blending component by component shortens a quaternion: halfway between no turn and 90 degrees
  // about z the length is about 0.924, so it is scaled back to 1. Opposite quaternions cancel to
  // zero halfway, and the check below avoids dividing by that.
  const double norm = std::sqrt(h.qx * h.qx + h.qy * h.qy + h.qz * h.qz + h.qw * h.qw);
  if (norm > 1e-9) {
    h.qx /= norm;
    h.qy /= norm;
    h.qz /= norm;
    h.qw /= norm;
  }
  h.trigger = lerp(a.trigger, b.trigger, f);
  h.joystick_x = lerp(a.joystick_x, b.joystick_x, f);
  h.joystick_y = lerp(a.joystick_y, b.joystick_y, f);
  return h;
}

}  // namespace

OperatorScript OperatorScript::parse(const std::string & text)
{
  OperatorScript script;
  try {
    const YAML::Node root = YAML::Load(text);
    if (
      !root.IsMap() || !root["keyframes"] || !root["keyframes"].IsSequence() ||
      root["keyframes"].size() == 0) {
      throw std::runtime_error("the script needs a non-empty 'keyframes' list");
    }
    script.loop_ = root["loop"].as<bool>(false);
    script.hands_from_feedback_ = root["hands_from_feedback"].as<bool>(false);
    OperatorState state;
    // Below zero so that a first keyframe at 0 passes the check.
    double last_t = -1.0;
    for (const auto & k : root["keyframes"]) {
      const double t = k["t"].as<double>();
      // NaN would slip through the comparison alone, hence the finite check. Equal times are
      // refused because at() divides by the difference.
      if (!std::isfinite(t) || t <= last_t) {
        throw std::runtime_error("keyframe times must increase");
      }
      last_t = t;
      state.left = read_hand(k["left"], state.left);
      state.right = read_hand(k["right"], state.right);
      // A body block replaces the earlier one completely: keypoints it does not name are dropped,
      // and the height returns to 0 unless given. Without a block the earlier body stays.
      if (const auto body = k["body"]) {
        state.has_body = true;
        state.body.clear();
        state.user_height = 0.0;
        for (const auto & entry : body) {
          const std::string name = entry.first.as<std::string>();
          if (name == "user_height") {
            state.user_height = entry.second.as<double>();
            continue;
          }
          const auto p = entry.second.as<std::vector<double>>();
          if (p.size() != 3) {
            throw std::runtime_error("keypoint " + name + " must be [x, y, z]");
          }
          state.body[name] = {p[0], p[1], p[2]};
        }
      }
      if (const auto b = k["buttons"]) {
        const auto v = b.as<std::vector<bool>>();
        if (v.size() != 4) { throw std::runtime_error("buttons must be [X, Y, A, B]"); }
        state.buttons = {v[0], v[1], v[2], v[3]};
      }
      script.frames_.emplace_back(t, state);
    }
  } catch (const YAML::Exception & e) {
    throw std::runtime_error(std::string("script: ") + e.what());
  }
  return script;
}

OperatorScript OperatorScript::builtin()
{
  return parse(kDefaultOperatorScript);
}

OperatorState OperatorScript::at(double t) const
{
  if (frames_.empty()) { return {}; }
  // With a duration of 5, t = 12.5 becomes 2.5 and t = 5 becomes 0. Negative times are clamped
  // first because fmod keeps the sign, and a zero duration would give NaN.
  if (loop_ && duration() > 0.0) { t = std::fmod(std::max(t, 0.0), duration()); }
  if (t <= frames_.front().first) { return frames_.front().second; }
  for (size_t i = 1; i < frames_.size(); ++i) {
    const auto & [t1, b] = frames_[i];
    // Stops at the first frame not before t, so t0 < t <= t1. Exactly on a keyframe f is 1, yet
    // the flags still come from the frame before: a grip set at 1.0 reads as open at t = 1.0 and
    // closed just after.
    if (t > t1) { continue; }
    const auto & [t0, a] = frames_[i - 1];
    const double f = (t - t0) / (t1 - t0);
    OperatorState s = a;
    s.left = blend(a.left, b.left, f);
    s.right = blend(a.right, b.right, f);
    for (auto & [name, p] : s.body) {
      const auto other = b.body.find(name);
      // A keypoint missing from the later frame holds its position; one found only there does not
      // appear until that frame has passed.
      if (other == b.body.end()) { continue; }
      for (size_t j = 0; j < 3; ++j) { p[j] = lerp(p[j], other->second[j], f); }
    }
    return s;
  }
  return frames_.back().second;
}

}  // namespace headset_sim
