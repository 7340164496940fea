// The simulated operator's line-up with the robot's hands.
#include "operator_alignment.hpp"

#include <cmath>
#include <cstdio>

namespace headset_sim
{

namespace
{

struct Quaternion
{
  double x = 0.0, y = 0.0, z = 0.0, w = 1.0;
};

// Hamilton product: the result applies b's rotation first, then a's. The order matters, because
// line_up() and anchored() cancel each other only while both put the anchor on the left. Nothing
// is normalised here.
Quaternion multiply(const Quaternion & a, const Quaternion & b)
{
  return {
    a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
    a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

double distance(const HandPose & a, const HandPose & b)
{
  return std::hypot(a.px - b.px, a.py - b.py, a.pz - b.pz);
}

// The anchor that puts the scripted hand `hand` exactly on `robot`.
HandPose line_up(const HandPose & robot, const HandState & hand)
{
  // Inverts anchored() for this one hand. Positions are added there without being rotated, so
  // plain subtraction undoes them: robot px 0.415 and scripted px 0.02 give an anchor of 0.395,
  // and 0.395 + 0.02 is 0.415 again.
  HandPose a = robot;
  a.px -= hand.px;
  a.py -= hand.py;
  a.pz -= hand.pz;
  const double n = hand.qx * hand.qx + hand.qy * hand.qy + hand.qz * hand.qz + hand.qw * hand.qw;
  // Dividing the conjugate by the squared length gives the true inverse even of a quaternion that
  // is not unit length. An all-zero one has no inverse, so the anchor then keeps the robot's own
  // orientation.
  if (n > 0.0) {
    const Quaternion inverse{-hand.qx / n, -hand.qy / n, -hand.qz / n, hand.qw / n};
    const Quaternion q = multiply({robot.qx, robot.qy, robot.qz, robot.qw}, inverse);
    a.qx = q.x;
    a.qy = q.y;
    a.qz = q.z;
    a.qw = q.w;
  }
  return a;
}

std::string pose_line(const char * what, int side, const HandPose & p)
{
  char line[128];
  std::snprintf(
    line, sizeof line, "%s %s %.4f %.4f %.4f", what, side == 0 ? "left" : "right", p.px, p.py,
    p.pz);
  return line;
}

}  // namespace

HandState anchored(const HandState & hand, const HandPose & anchor)
{
  HandState out = hand;
  out.px = anchor.px + hand.px;
  out.py = anchor.py + hand.py;
  out.pz = anchor.pz + hand.pz;
  const Quaternion q =
    multiply({anchor.qx, anchor.qy, anchor.qz, anchor.qw}, {hand.qx, hand.qy, hand.qz, hand.qw});
  out.qx = q.x;
  out.qy = q.y;
  out.qz = q.z;
  out.qw = q.w;
  return out;
}

// Only a reference to the script is kept, so the script must outlive this object.
OperatorAlignment::OperatorAlignment(const OperatorScript & script, AlignmentSettings settings)
: script_(script), settings_(settings)
{
}

void OperatorAlignment::feedback(int side, const HandPose & pose, double now)
{
  latest_[side] = pose;
  // Compares with where the hand came to rest, not with the previous sample, so slow drift adds
  // up: at 0.0005 m a sample and a limit of 0.002 m, the fifth step restarts the clock. Turning in
  // place does not restart it.
  if (!rest_[side] || distance(pose, *rest_[side]) > settings_.still_metres) {
    rest_[side] = pose;
    rest_since_[side] = now;
  }
}

bool OperatorAlignment::still(double now) const
{
  for (int side = 0; side < 2; ++side) {
    if (!latest_[side] || now - rest_since_[side] < settings_.settle_seconds) { return false; }
  }
  return true;
}

// Needs a pose from both hands, since the anchors are dereferenced; still() ensures that. Clearing
// the grip flags makes a grip in the script's first state count as a new one.
void OperatorAlignment::start_cycle(double now)
{
  running_ = true;
  start_ = now;
  for (int side = 0; side < 2; ++side) {
    anchor_[side] = latest_[side];
    gripped_[side] = false;
    events.push_back(pose_line("anchored", side, *anchor_[side]));
  }
}

std::optional<OperatorState> OperatorAlignment::at(double now)
{
  if (running_) {
    const double t = now - start_;
    const OperatorState s = script_.at(t);
    const bool released = !s.left.grip && !s.right.grip;
    // A robot hand that moved far from the operator's while neither grips:
    // the robot went home or another source moved it.
    const auto moved_away = [&](int side) {
      return latest_[side] && distance(*latest_[side], *anchor_[side]) > settings_.realign_metres;
    };
    const bool cycle_over = script_.loops() && t >= script_.duration();
    // A cycle ends only with both hands released. If the script still grips at its end, it wraps
    // round and plays on until it lets go. A script that does not loop ends a cycle only through
    // moved_away().
    if (released && (cycle_over || moved_away(0) || moved_away(1))) { running_ = false; }
  }
  // Runs after the check above, so a finished cycle is followed by the next within the same call
  // if the hands are already still.
  if (!running_ && still(now)) { start_cycle(now); }
  if (!running_) {
    // Both anchors are first set by start_cycle(), so an empty one means that no cycle has started
    // yet.
    if (!anchor_[0]) { return std::nullopt; }
    // Between cycles: open hands resting on the robot's.
    OperatorState s = script_.at(0.0);
    HandState * hands[2] = {&s.left, &s.right};
    for (int side = 0; side < 2; ++side) {
      HandState open = *hands[side];
      open.px = open.py = open.pz = 0.0;
      open.qx = open.qy = open.qz = 0.0;
      open.qw = 1.0;
      open.grip = false;
      *hands[side] = anchored(open, latest_[side] ? *latest_[side] : *anchor_[side]);
    }
    return s;
  }
  // Sampled afresh because start_cycle() may just have changed start_.
  OperatorState s = script_.at(now - start_);
  HandState * hands[2] = {&s.left, &s.right};
  for (int side = 0; side < 2; ++side) {
    const bool grip = hands[side]->grip;
    // Lines up only when the grip closes. The anchor then stays fixed while the grip lasts, so the
    // scripted motion shows as motion away from that point instead of being cancelled at each
    // call.
    if (grip && !gripped_[side] && latest_[side]) {
      anchor_[side] = line_up(*latest_[side], *hands[side]);
      events.push_back(pose_line("grip", side, *latest_[side]));
    }
    gripped_[side] = grip;
    *hands[side] = anchored(*hands[side], *anchor_[side]);
  }
  return s;
}

}  // namespace headset_sim
