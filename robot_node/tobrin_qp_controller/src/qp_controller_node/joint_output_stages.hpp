// The stages that shape the QP configuration into a joint command, as plain
// functions and small state holders (no ROS, no lock, `now` passed in).
// Real-time: called in the control step on vectors of at most 23 values.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tobrin_qp_controller
{

// s(x) = (3 - 2x) x^2, 0 below 0 and 1 above 1.
double smoothstep(double x);

// Second-order smoother per joint: a = w^2 (target - x) - 2 z w v,
// v += a dt, x += v dt (semi-implicit Euler).
struct JointSmoother
{
  double w = 30.0;  // natural frequency, rad/s; <= 0 passes targets through
  double z = 1.0;   // damping ratio
  double dt = 0.004;
  std::optional<std::vector<double>> x, v;  // absent until the first reset

  void reset(const std::vector<double> & positions);
  std::vector<double> step(const std::vector<double> & target);
};

// Output ramp from start positions: out = start + s((now - start_ns) / duration) (target - start).
struct OutputRamp
{
  std::optional<std::vector<double>> start_q;
  std::optional<std::int64_t> start_ns;

  void start(const std::vector<double> & q, std::int64_t now_ns)
  {
    start_q = q;
    start_ns = now_ns;
  }
  void clear()
  {
    start_q.reset();
    start_ns.reset();
  }
  // Ends the ramp once its fraction reaches 1.
  std::vector<double> apply(
    const std::vector<double> & target, double duration_s, std::int64_t now_ns);
};

// First-order low-pass of the policy joint output: state += (input - state)
// (1 - exp(-2 pi cutoff dt)). It starts from the last published command when
// that has the input's length, else from the input itself.
struct PolicyOutputFilter
{
  std::optional<std::vector<double>> state;  // absent while inactive

  void deactivate() { state.reset(); }
  std::vector<double> step(
    const std::vector<double> & input, const std::optional<std::vector<double>> & last_published,
    double cutoff_hz, double dt);
};

// 2^-48 x max(|a|, |b|, 1): the round-off allowed at a position limit.
double roundoff_tolerance(double a, double b);

// Snaps values within round-off outside [lower, upper] onto the limit; the
// smoother state follows so that it does not push back out. Values further
// outside are left for the validity check to refuse.
void snap_roundoff_to_limits(
  std::vector<double> & out, const std::vector<double> & lower, const std::vector<double> & upper,
  JointSmoother * smoother);

// nq finite values, each inside its limits.
bool within_position_limits(
  const std::vector<double> & out, const std::vector<double> & lower,
  const std::vector<double> & upper);

// A go-home command: finite, inside the Home envelope [lower, upper], no
// further outside a limit than the previous command, and within one period
// of each joint's speed (`max_speed`, rad/s) of the previous command, all
// up to round-off. Every vector has the command's length.
bool within_home_budget(
  const std::vector<double> & out, const std::vector<double> & previous,
  const std::vector<double> & lower, const std::vector<double> & upper,
  const std::vector<double> & max_speed, double dt);

// Per-cycle limit of the 14-joint teleop output.
struct TeleopStepLimit
{
  enum class Outcome
  {
    kLimited,
    kTrackingLost
  };
  // Clamps target into reference +- vmax dt per joint. A joint without a
  // positive, finite limit is not limited here (the core gives it no
  // velocity row either). Tracking counts as lost when a feedback position
  // lies further than `tracking_limit` from the last limited output.
  static Outcome apply(
    std::vector<double> & target, const std::vector<double> & reference,
    const std::vector<double> & velocity_limits, double dt, const std::vector<double> * feedback,
    double tracking_limit);
};

}  // namespace tobrin_qp_controller
