// The blend between two command snapshots after a switch or at the first
// output: a smoothstep in time over the transition duration.
#pragma once

#include <cstdint>
#include <string>

#include "command_snapshot.hpp"

namespace tobrin_qp_controller::joint_mux
{

struct BlendStep
{
  double progress = 0.0;  // s in [0, 1]
  double weight = 0.0;    // w = (3 - 2s) s^2
  bool finished = false;  // s >= 1
};

// e = elapsed seconds, d = duration. d <= 0 finishes at once; s <= 0 or NaN
// gives w = 0.
BlendStep blend_step(double elapsed_s, double duration_s);

// (to - from) * w + from per joint; envelope, generation and receive time
// from `to`.
CommandSnapshot blend_snapshots(
  const CommandSnapshot & from, const CommandSnapshot & to, double weight);

struct Transition
{
  CommandSnapshot from;
  CommandSnapshot to;
  std::int64_t started_steady_ns = 0;
  std::string reason;
  std::string pending_reason;  // kept for a blend waiting to start
};

}  // namespace tobrin_qp_controller::joint_mux
