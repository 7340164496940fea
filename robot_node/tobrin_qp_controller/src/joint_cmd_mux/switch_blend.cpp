/*
 * Computes how far a blend has come and mixes two command snapshots by the resulting weight. Both
 * functions are pure: the caller keeps the start time and passes the weight from one to the other.
 */
#include "switch_blend.hpp"

namespace tobrin_qp_controller::joint_mux
{

BlendStep blend_step(double elapsed_s, double duration_s)
{
  BlendStep step;
  // Written as a negation so that a NaN duration also finishes at once.
  if (!(duration_s > 0.0)) {
    step.progress = 1.0;
    step.weight = 1.0;
    step.finished = true;
    return step;
  }
  const double s = elapsed_s / duration_s;
  if (s > 1.0) {
    step.progress = 1.0;
    step.weight = 1.0;
  } else if (s > 0.0) {
    step.progress = s;
    // Starts and ends with zero slope, so the blend adds no velocity jump: s = 0.25 gives 2.5 *
    // 0.0625 = 0.15625.
    step.weight = (3.0 - 2.0 * s) * s * s;
  }
  step.finished = step.progress >= 1.0;
  return step;
}

CommandSnapshot blend_snapshots(const CommandSnapshot & from, const CommandSnapshot & to, double w)
{
  CommandSnapshot out;
  out.envelope = to.envelope;
  out.kinematics_generation = to.kinematics_generation;
  out.received = to.received;
  const auto mix = [w](const auto & a, const auto & b, auto & result) {
    for (std::size_t i = 0; i < result.size(); ++i) { result[i] = (b[i] - a[i]) * w + a[i]; }
  };
  mix(from.left, to.left, out.left);
  mix(from.right, to.right, out.right);
  mix(from.body, to.body, out.body);
  mix(from.head, to.head, out.head);
  return out;
}

}  // namespace tobrin_qp_controller::joint_mux
