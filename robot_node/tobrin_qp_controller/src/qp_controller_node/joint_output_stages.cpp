// Smoother, output ramp, round-off snapping, validity and the teleop limit.
#include "joint_output_stages.hpp"

#include <algorithm>
#include <cmath>

namespace tobrin_qp_controller
{

// Shapes joint vectors between the solver and the published command, and decides whether a result
// may go out. The smoother, the ramp and the policy filter carry state from cycle to cycle; the
// limit and validity checks keep none. Snapping has to run before within_position_limits, which
// allows no round-off at all. roundoff_tolerance is shared by snapping and the home budget, so
// both forgive the same error.
double smoothstep(double x)
{
  // Written as a negated comparison so that NaN also gives 0.
  if (!(x > 0.0)) { return 0.0; }
  if (x > 1.0) { return 1.0; }
  return (3.0 - 2.0 * x) * x * x;
}

void JointSmoother::reset(const std::vector<double> & positions)
{
  x = positions;
  v = std::vector<double>(positions.size(), 0.0);
}

std::vector<double> JointSmoother::step(const std::vector<double> & target)
{
  if (w <= 0.0 || target.empty()) { return target; }
  // The first call, or a change of length, starts at rest on the target instead of moving from
  // stale state.
  if (!x || !v || x->size() != target.size() || v->size() != target.size()) {
    reset(target);
    return target;
  }
  auto & xs = *x;
  auto & vs = *v;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const double a = w * w * (target[i] - xs[i]) - 2.0 * z * w * vs[i];
    // Velocity is updated before position, and the position uses the new velocity. With w = 30, z
    // = 1 and dt = 0.004, a joint at rest 0.1 from its target gets a = 90, v = 0.36 and moves
    // 0.00144.
    vs[i] += dt * a;
    xs[i] += dt * vs[i];
  }
  return xs;
}

std::vector<double> OutputRamp::apply(
  const std::vector<double> & target, double duration_s, std::int64_t now_ns)
{
  if (duration_s <= 0.0 || !start_q || !start_ns || start_q->size() != target.size()) {
    return target;
  }
  // For a 2 s ramp, 0.5 s after the start s is 0.25 and c is 0.15625. A time before the start
  // gives a negative s, which holds the start position.
  const double s = static_cast<double>(now_ns - *start_ns) / 1e9 / duration_s;
  const double c = smoothstep(s);
  std::vector<double> out(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    out[i] = (*start_q)[i] + c * (target[i] - (*start_q)[i]);
  }
  // Cleared only after the loop, which still reads start_q. Later calls then return the target
  // unchanged.
  if (s >= 1.0) { clear(); }
  return out;
}

double roundoff_tolerance(double a, double b)
{
  // The floor of 1 keeps the tolerance from vanishing for values near zero; it is then about
  // 3.6e-15.
  return std::ldexp(1.0, -48) * std::max({std::abs(a), std::abs(b), 1.0});
}

void snap_roundoff_to_limits(
  std::vector<double> & out, const std::vector<double> & lower, const std::vector<double> & upper,
  JointSmoother * smoother)
{
  if (out.size() != lower.size() || out.size() != upper.size()) { return; }
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double o = out[i];
    if (!std::isfinite(o) || (lower[i] <= o && o <= upper[i])) { continue; }
    const bool above = o > upper[i];
    const double b = above ? upper[i] : lower[i];
    const double tol = roundoff_tolerance(o, b);
    if (!(std::abs(o - b) <= tol)) { continue; }
    out[i] = b;
    if (smoother != nullptr && smoother->x && smoother->v && smoother->x->size() == out.size()) {
      auto & xs = *smoother->x;
      auto & vs = *smoother->v;
      // The smoother position moves only if it lies at the same limit, since the output may differ
      // from it, for example during a ramp.
      if (std::abs(xs[i] - b) <= tol) { xs[i] = b; }
      // Only outward velocity is removed; a joint already moving back inside keeps its speed.
      if (above && vs[i] > 0.0) { vs[i] = 0.0; }
      if (!above && vs[i] < 0.0) { vs[i] = 0.0; }
    }
  }
}

bool within_position_limits(
  const std::vector<double> & out, const std::vector<double> & lower,
  const std::vector<double> & upper)
{
  if (out.size() != lower.size() || out.size() != upper.size()) { return false; }
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!std::isfinite(out[i]) || !(lower[i] <= out[i] && out[i] <= upper[i])) { return false; }
  }
  return true;
}

bool within_home_budget(
  const std::vector<double> & out, const std::vector<double> & previous,
  const std::vector<double> & lower, const std::vector<double> & upper,
  const std::vector<double> & max_speed, double dt)
{
  const std::size_t n = out.size();
  // Lengths are compared first because the loop below indexes every vector by n.
  if (
    previous.size() != n || lower.size() != n || upper.size() != n || max_speed.size() != n ||
    !within_position_limits(out, lower, upper)) {
    return false;
  }
  for (std::size_t j = 0; j < n; ++j) {
    const double tol = roundoff_tolerance(out[j], previous[j]);
    const bool inside = out[j] >= std::min(previous[j], lower[j]) - tol &&
                        out[j] <= std::max(previous[j], upper[j]) + tol;
    // At 0.3 rad/s and a 4 ms period a joint may move 0.0012 rad. The negated comparison also
    // refuses a NaN.
    if (!inside || !(std::abs(out[j] - previous[j]) <= dt * max_speed[j] + tol)) { return false; }
  }
  return true;
}

TeleopStepLimit::Outcome TeleopStepLimit::apply(
  std::vector<double> & target, const std::vector<double> & reference,
  const std::vector<double> & velocity_limits, double dt, const std::vector<double> * feedback,
  double tracking_limit)
{
  const std::size_t n = std::min({target.size(), reference.size(), velocity_limits.size()});
  if (feedback != nullptr && feedback->size() >= n) {
    for (std::size_t i = 0; i < n; ++i) {
      // Tracking is checked for all joints before any clamping, so on loss the target is returned
      // untouched. A NaN feedback value counts as lost.
      if (!(std::abs((*feedback)[i] - reference[i]) <= tracking_limit)) {
        return Outcome::kTrackingLost;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double vmax = velocity_limits[i];
    // A negative or NaN step would hand std::clamp invalid bounds, which is undefined behaviour.
    if (!(vmax > 0.0) || !std::isfinite(vmax)) { continue; }
    const double step = vmax * dt;
    // With vmax 0.6 and dt 0.004 a joint may move 0.0024 from its reference: a target of 1.5
    // against 1.0 becomes 1.0024.
    target[i] = std::clamp(target[i], reference[i] - step, reference[i] + step);
  }
  return Outcome::kLimited;
}

std::vector<double> PolicyOutputFilter::step(
  const std::vector<double> & input, const std::optional<std::vector<double>> & last_published,
  double cutoff_hz, double dt)
{
  if (!state || state->size() != input.size()) {
    // Starting from the last published command avoids a jump when the filter takes over.
    state = (last_published && last_published->size() == input.size()) ? *last_published : input;
  }
  // An 8 Hz cutoff at 4 ms gives a gain of about 0.18. The exponential form keeps the gain from
  // exceeding 1 even for a long period.
  const double gain = 1.0 - std::exp(-2.0 * M_PI * cutoff_hz * dt);
  for (std::size_t i = 0; i < input.size(); ++i) { (*state)[i] += (input[i] - (*state)[i]) * gain; }
  return *state;
}

}  // namespace tobrin_qp_controller
