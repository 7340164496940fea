// How the simulated operator of a "hands_from_feedback" script lines up with
// the robot's hands as the headset shows them. A cycle of the script starts
// only once both hands have stood still for a while (the robot is not going
// home or being moved by another source), and each grip lines the gripping
// hand up again with where the robot's hand is at that moment, so that a
// grip of a still hand moves nothing, the first one included.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "operator_script.hpp"

namespace headset_sim
{

// A hand pose in the operator's space.
struct HandPose
{
  double px = 0.0, py = 0.0, pz = 0.0, qx = 0.0, qy = 0.0, qz = 0.0, qw = 1.0;
};

// The scripted hand as an offset from `anchor`: position added, the
// script's rotation applied after the anchor's.
HandState anchored(const HandState & hand, const HandPose & anchor);

struct AlignmentSettings
{
  double settle_seconds = 1.0;  // how long both hands must stand still before a cycle
  double still_metres = 0.002;  // a hand within this of where it came to rest stands still
  double realign_metres = 0.1;  // a released robot hand moved this far: line up anew
};

class OperatorAlignment
{
public:
  explicit OperatorAlignment(const OperatorScript & script, AlignmentSettings settings = {});

  // A feedback pose of a hand (0 left, 1 right) at `now` seconds.
  void feedback(int side, const HandPose & pose, double now);

  // The operator's hands at `now` seconds: nothing before the first cycle;
  // between cycles open hands on the robot's. Each line-up adds a line to
  // `events` ("anchored left x y z", "grip left x y z").
  std::optional<OperatorState> at(double now);

  std::vector<std::string> events;

private:
  bool still(double now) const;
  void start_cycle(double now);

  const OperatorScript & script_;
  AlignmentSettings settings_;
  std::optional<HandPose> latest_[2], rest_[2], anchor_[2];
  double rest_since_[2] = {0.0, 0.0};
  bool running_ = false;
  bool gripped_[2] = {false, false};
  double start_ = 0.0;
};

}  // namespace headset_sim
