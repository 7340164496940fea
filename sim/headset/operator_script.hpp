// The scripted operator of the simulated headset: keyframes of hand poses,
// grips, triggers, thumb-sticks, body keypoints and buttons over time.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

namespace headset_sim
{

struct HandState
{
  double px = 0.0, py = 0.0, pz = 0.0;
  double qx = 0.0, qy = 0.0, qz = 0.0, qw = 1.0;
  bool grip = false;
  double trigger = 0.0;
  bool has_joystick = false;
  double joystick_x = 0.0, joystick_y = 0.0;
  bool click = false;
};

struct OperatorState
{
  HandState left, right;
  bool has_body = false;
  double user_height = 0.0;  // 0: not sent
  std::map<std::string, std::array<double, 3>> body;
  std::array<bool, 4> buttons{};  // X, Y, A, B
};

class OperatorScript
{
public:
  // YAML (or JSON, which YAML reads too); throws std::runtime_error with the
  // reason on a malformed script.
  static OperatorScript parse(const std::string & text);
  static OperatorScript builtin();

  // The state at `t` seconds from the start: numbers interpolated between
  // the keyframes around t, flags of the earlier one.
  OperatorState at(double t) const;
  double duration() const { return frames_.empty() ? 0.0 : frames_.back().first; }
  bool loops() const { return loop_; }
  // With "hands_from_feedback", hand positions are offsets from where the
  // robot's end effectors are and orientations turn from theirs: the
  // operator first lines up with the robot's hands as the headset shows them.
  bool hands_from_feedback() const { return hands_from_feedback_; }

private:
  bool loop_ = false;
  bool hands_from_feedback_ = false;
  std::vector<std::pair<double, OperatorState>> frames_;
};

}  // namespace headset_sim
