// The joint output stages: smoother, ramp, round-off snapping, validity, the
// go-home envelope and speed budget, and the 14-joint teleop step limit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "joint_output_stages.hpp"

namespace tobrin_qp_controller
{
namespace
{

TEST(PolicyOutputFilter, StartsUnchangedThenMovesByTheCutoffFraction)
{
  PolicyOutputFilter f;
  const double dt = 1.0 / 250.0;
  // No earlier command of this length: the first step returns the input.
  EXPECT_EQ(f.step({0.0, 1.0}, std::vector<double>{5.0}, 8.0, dt), (std::vector<double>{0.0, 1.0}));
  const double fraction = 1.0 - std::exp(-2.0 * M_PI * 8.0 / 250.0);
  const auto out = f.step({1.0, 1.0}, std::nullopt, 8.0, dt);
  EXPECT_NEAR(out[0], fraction, 1e-15);
  EXPECT_DOUBLE_EQ(out[1], 1.0);
  // Deactivated, it starts again from the last published command.
  f.deactivate();
  EXPECT_NEAR(f.step({1.0, 1.0}, std::vector<double>{0.0, 0.0}, 8.0, dt)[0], fraction, 1e-15);
}

TEST(JointSmoother, FirstStepFromRestFollowsTheSecondOrderLaw)
{
  JointSmoother s;
  s.w = 30.0;
  s.z = 1.0;
  s.dt = 0.004;
  s.reset({0.0});
  const auto out = s.step({0.1});
  EXPECT_NEAR(out[0], 0.004 * 0.004 * 900.0 * 0.1, 1e-15);
  EXPECT_NEAR((*s.v)[0], 0.004 * 900.0 * 0.1, 1e-15);
}

TEST(JointSmoother, OffOrUnsizedPassesTheTargetThrough)
{
  JointSmoother off;
  off.w = 0.0;
  EXPECT_EQ(off.step({0.3, 0.4}), (std::vector<double>{0.3, 0.4}));
  EXPECT_FALSE(off.x.has_value());

  JointSmoother fresh;  // no state of this size yet: seeded by the first target
  EXPECT_EQ(fresh.step({0.5}), std::vector<double>{0.5});
  EXPECT_EQ(*fresh.x, std::vector<double>{0.5});
}

TEST(OutputRamp, BlendsBySmoothstepAndEnds)
{
  OutputRamp ramp;
  ramp.start({0.0}, 0);
  EXPECT_DOUBLE_EQ(ramp.apply({1.0}, 2.0, 1'000'000'000)[0], 0.5);  // s = 0.5
  EXPECT_TRUE(ramp.start_q.has_value());
  EXPECT_DOUBLE_EQ(ramp.apply({1.0}, 2.0, 2'000'000'000)[0], 1.0);
  EXPECT_FALSE(ramp.start_q.has_value());
  EXPECT_DOUBLE_EQ(ramp.apply({0.7}, 2.0, 3'000'000'000)[0], 0.7);
  ramp.start({0.0}, 0);
  EXPECT_DOUBLE_EQ(ramp.apply({0.7}, 0.0, 1)[0], 0.7);  // no duration: no ramp
}

TEST(RoundOff, SnapsOnlyWithinRoundOffOfALimit)
{
  const std::vector<double> lo = {-1.0, -1.0}, hi = {1.0, 1.0};
  JointSmoother s;
  s.reset({1.0 + 1e-15, 0.0});
  (*s.v)[0] = 0.2;
  std::vector<double> out = {1.0 + 1e-15, -1.0 - 1e-12};
  snap_roundoff_to_limits(out, lo, hi, &s);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ((*s.x)[0], 1.0);
  EXPECT_EQ((*s.v)[0], 0.0);        // no velocity pushing back out
  EXPECT_EQ(out[1], -1.0 - 1e-12);  // too far: left for the validity check
  EXPECT_FALSE(within_position_limits(out, lo, hi));
  out[1] = -1.0;
  EXPECT_TRUE(within_position_limits(out, lo, hi));
}

TEST(RoundOff, ValidityRefusesSizeAndNonFinite)
{
  const std::vector<double> lo = {-1.0, -1.0}, hi = {1.0, 1.0};
  EXPECT_FALSE(within_position_limits({0.0}, lo, hi));
  EXPECT_FALSE(within_position_limits({0.0, std::nan("")}, lo, hi));
  EXPECT_FALSE(within_position_limits({0.0, std::numeric_limits<double>::infinity()}, lo, hi));
}

// Home envelope [-1, 1] on both joints, budgets of 0.5 and 2 rad/s over a
// 4 ms period (2 mm and 8 mm), from the previous command (0, 0).
TEST(HomeBudget, EnvelopeAndSpeedFromThePreviousCommand)
{
  const std::vector<double> lower{-1.0, -1.0}, upper{1.0, 1.0}, speed{0.5, 2.0};
  const double dt = 0.004;
  const double r = std::ldexp(1.0, -48);  // round-off at magnitude 1
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case
  {
    const char * what;
    std::vector<double> out, previous;
    bool ok;
  };
  const Case cases[] = {
    {"standing still", {0.0, 0.0}, {0.0, 0.0}, true},
    {"each joint at its budget", {0.002, -0.008}, {0.0, 0.0}, true},
    {"within round-off over the budget", {0.002 + 0.5 * r, 0.0}, {0.0, 0.0}, true},
    {"past the slower joint's budget", {0.0021, 0.0}, {0.0, 0.0}, false},
    {"past the faster joint's budget", {0.0, 0.0081}, {0.0, 0.0}, false},
    {"on the envelope's edge", {1.0, -1.0}, {0.999, -0.999}, true},
    {"outside the envelope", {1.001, 0.0}, {0.9995, 0.0}, false},
    {"not finite", {nan, 0.0}, {0.0, 0.0}, false},
    {"previous command of another size", {0.0, 0.0}, {0.0}, false},
    {"command of another size", {0.0}, {0.0, 0.0}, false},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(within_home_budget(c.out, c.previous, lower, upper, speed, dt), c.ok);
  }
  // The envelope may reach past the model limits: a go-home from outside them
  // runs inside its own envelope.
  EXPECT_TRUE(within_home_budget({1.4, 0.0}, {1.401, 0.0}, {-1.5, -1.0}, {1.5, 1.0}, speed, dt));
}

TEST(TeleopStepLimit, ClampsAroundTheReferenceAndLeavesUnlimitedJointsFree)
{
  std::vector<double> target = {1.0, -1.0, 1.0};
  const std::vector<double> reference = {0.0, 0.0, 0.0};
  const std::vector<double> limits = {1.0, 2.0, 0.0};  // the last joint has no limit
  const auto outcome = TeleopStepLimit::apply(target, reference, limits, 0.01, &reference, 0.15);
  EXPECT_EQ(outcome, TeleopStepLimit::Outcome::kLimited);
  EXPECT_DOUBLE_EQ(target[0], 0.01);
  EXPECT_DOUBLE_EQ(target[1], -0.02);
  EXPECT_DOUBLE_EQ(target[2], 1.0);  // a zero limit does not pin the joint
}

TEST(TeleopStepLimit, FeedbackFarFromTheLastOutputIsLostTracking)
{
  const std::vector<double> reference = {0.0, 0.0};
  const std::vector<double> limits = {1.0, 1.0};
  for (const double lag : {0.149, 0.151}) {
    std::vector<double> target = {0.5, 0.5};
    const std::vector<double> feedback = {0.0, lag};
    const auto outcome = TeleopStepLimit::apply(target, reference, limits, 0.004, &feedback, 0.15);
    EXPECT_EQ(outcome == TeleopStepLimit::Outcome::kTrackingLost, lag > 0.15) << lag;
  }
  std::vector<double> target = {0.5, 0.5};
  const std::vector<double> nan_feedback = {0.0, std::nan("")};
  EXPECT_EQ(
    TeleopStepLimit::apply(target, reference, limits, 0.004, &nan_feedback, 0.15),
    TeleopStepLimit::Outcome::kTrackingLost);
}

}  // namespace
}  // namespace tobrin_qp_controller
