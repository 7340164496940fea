// The simulated operator's line-up with the robot's hands: no cycle while
// the robot's hands move (going home), every grip starts on the robot's
// hand as it is then, and a cycle that ends while the robot moves waits.
#include "operator_alignment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace headset_sim
{
namespace
{

// Grips both hands at 1 s, holds them still, moves the left 2 cm forward
// from 2 s to 3 s, back by 4 s, lets go at 4.5 s; 5 s a cycle.
const char * const kScript = R"(
loop: true
hands_from_feedback: true
keyframes:
  - {t: 0.0, left: {px: 0.0, py: 0.0, pz: 0.0, grip: false}, right: {px: 0.0, grip: false}}
  - {t: 1.0, left: {grip: true}, right: {grip: true}}
  - {t: 2.0, left: {px: 0.0, grip: true}, right: {grip: true}}
  - {t: 3.0, left: {px: 0.02}}
  - {t: 4.0, left: {px: 0.0}}
  - {t: 4.5, left: {grip: false}, right: {grip: false}}
  - {t: 5.0, left: {px: 0.0}}
)";

constexpr double kStep = 0.02;  // the headset's 50 Hz

// The robot's hands as a function of time, fed as feedback every step.
class Operator
{
public:
  Operator() : script_(OperatorScript::parse(kScript)), alignment_(script_) {}

  std::function<HandPose(int side, double t)> robot = [](int side, double) {
    return HandPose{0.4, side == 0 ? 0.3 : -0.3, 1.2};
  };

  // Runs to `until`; calls `each` with the time and the sent state.
  void run_until(
    double until, const std::function<void(double, const std::optional<OperatorState> &)> & each =
                    [](double, const std::optional<OperatorState> &) {})
  {
    for (; now_ < until; now_ += kStep) {
      for (int side = 0; side < 2; ++side) { alignment_.feedback(side, robot(side, now_), now_); }
      each(now_, alignment_.at(now_));
    }
  }

  std::size_t count(const std::string & prefix) const
  {
    std::size_t n = 0;
    for (const auto & e : alignment_.events) { n += e.rfind(prefix, 0) == 0 ? 1 : 0; }
    return n;
  }

  double now() const { return now_; }

private:
  OperatorScript script_;
  OperatorAlignment alignment_;
  double now_ = 0.0;
};

double gap(const HandState & h, const HandPose & p)
{
  return std::hypot(h.px - p.px, h.py - p.py, h.pz - p.pz);
}

// The robot goes home: its hands move about 0.5 m from 0.5 s to 5 s and
// rest at home from then on. The operator starts no cycle while they move
// and grips on the hands at home; a cycle that started on the first
// feedback would grip during the motion.
TEST(OperatorAlignment, NoCycleWhileTheRobotMovesAndTheFirstGripIsOnTheHandAtHome)
{
  Operator op;
  const auto home = [](int side, double t) {
    const double f = std::clamp((t - 0.5) / 4.5, 0.0, 1.0);
    return HandPose{0.4 + 0.1 * f, (side == 0 ? 0.6 : -0.6) - 0.3 * f * (side == 0 ? 1 : -1),
                    1.8 - 0.4 * f};
  };
  op.robot = home;
  std::optional<double> first_grip;
  bool left_gripped = false;
  op.run_until(12.0, [&](double t, const std::optional<OperatorState> & s) {
    if (!s) { return; }
    if (s->left.grip || s->right.grip) {
      if (!first_grip) { first_grip = t; }
      EXPECT_GE(t, 5.0) << "gripped while the robot went home";
    }
    // The right hand holds still through its grips; the left moves after
    // the first second of its grip.
    if (s->right.grip) {
      EXPECT_LT(gap(s->right, home(1, t)), 1e-9) << "right grip at " << t << " s";
    }
    if (s->left.grip && !left_gripped) {
      EXPECT_LT(gap(s->left, home(0, t)), 1e-9) << "left grip at " << t << " s";
    }
    left_gripped = s->left.grip;
  });
  ASSERT_TRUE(first_grip);
  // At rest from 5 s: lined up 1 s later, the grip 1 s into the cycle.
  EXPECT_GE(*first_grip, 5.0 + 1.0 + 1.0 - kStep);
}

// A hand that rests a little away from where the operator last let go (the
// arm settled 1.5 cm off, less than a new line-up needs) is gripped where it
// is: the grip and the still hold after it send the robot's hand, position
// and orientation.
TEST(OperatorAlignment, EveryGripLinesUpWithTheHandAsItIsThen)
{
  Operator op;
  op.robot = [](int side, double t) {
    HandPose p{0.4, side == 0 ? 0.3 : -0.3, 1.2};
    if (t > 6.0) {
      p.px += 0.015;  // after the first cycle
      const double a = 0.2;
      p.qz = std::sin(a / 2);
      p.qw = std::cos(a / 2);
    }
    return p;
  };
  int left_grips = 0;
  bool left_gripped = false;
  op.run_until(20.0, [&](double t, const std::optional<OperatorState> & s) {
    if (!s) { return; }
    const HandPose left = op.robot(0, t), right = op.robot(1, t);
    if (s->left.grip && !left_gripped) {
      ++left_grips;
      EXPECT_LT(gap(s->left, left), 1e-9) << "left grip at " << t << " s";
      EXPECT_NEAR(s->left.qz, left.qz, 1e-9);
      EXPECT_NEAR(s->left.qw, left.qw, 1e-9);
    }
    left_gripped = s->left.grip;
    if (s->right.grip) {
      EXPECT_LT(gap(s->right, right), 1e-9) << "right grip at " << t << " s";
      EXPECT_NEAR(s->right.qz, right.qz, 1e-9);
    }
  });
  EXPECT_GE(left_grips, 3);
  EXPECT_GE(op.count("grip left"), 3u);
}

// A cycle that ends while the robot's hands move (another source moves
// them) does not start the next one: open hands rest on the robot's until
// they have stood still; then the next cycle grips there.
TEST(OperatorAlignment, ACycleWaitsForTheHandsToStandStillAgain)
{
  Operator op;
  op.robot = [](int side, double t) {
    // Moves 5 cm from 5.5 s to 7.5 s, from just after the first cycle ends.
    const double f = std::clamp((t - 5.5) / 2.0, 0.0, 1.0);
    return HandPose{0.4, side == 0 ? 0.3 : -0.3, 1.2 + 0.05 * f};
  };
  op.run_until(1.1);
  const double anchored_at = op.now();
  ASSERT_EQ(op.count("anchored"), 2u);
  std::optional<double> second_grip;
  op.run_until(16.0, [&](double t, const std::optional<OperatorState> & s) {
    ASSERT_TRUE(s);
    if (t > anchored_at + 5.0 && t < 8.5) {
      EXPECT_FALSE(s->left.grip || s->right.grip) << "gripped at " << t << " s";
      EXPECT_LT(gap(s->left, op.robot(0, t)), 1e-9) << "the open hand rests on the robot's";
    }
    if (t > 7.0 && s->left.grip && !second_grip) {
      second_grip = t;
      EXPECT_LT(gap(s->left, op.robot(0, t)), 1e-9);
    }
  });
  ASSERT_TRUE(second_grip);
  EXPECT_GE(*second_grip, 7.5 + 1.0 + 1.0 - kStep);
}

}  // namespace
}  // namespace headset_sim
