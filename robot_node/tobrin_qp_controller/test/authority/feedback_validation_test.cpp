// Plausibility of robot feedback: non-finite, reset-to-zero and frozen arms.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "authority_fixtures.hpp"
#include "tobrin_qp_controller/feedback_validation.hpp"

namespace
{

using tobrin_msgs::msg::Jointfeedback;
using tobrin_qp_controller::FeedbackValidation;

// Times are passed to accept() in nanoseconds, so a step at 150 * kMs lies 150,000,000 ns after
// time 0.
constexpr std::int64_t kMs = 1000000;

// Baseline with all arm, body and head positions away from zero and arm efforts of 1.0. Velocities
// keep the message default of zero, so despite the name it reports no motion, and a scenario must
// add a velocity before the frozen check can apply.
Jointfeedback moving_feedback(double offset = 0.0)
{
  Jointfeedback f;
  for (int i = 0; i < 14; ++i) {
    f.arm_positions[i] = 0.5 + offset + i * 0.01;
    f.arm_efforts[i] = 1.0;
  }
  for (int i = 0; i < 6; ++i) { f.body_positions[i] = 0.3; }
  for (int i = 0; i < 3; ++i) { f.head_positions[i] = 0.2; }
  return f;
}

struct Step
{
  std::function<void(Jointfeedback &)> change;
  std::int64_t now;
  // Exact status text expected after the step; "valid" also means that accept() must return true.
  const char * status;
};

struct Scenario
{
  const char * name;
  std::vector<Step> steps;  // each step starts from moving_feedback()
};

TEST(FeedbackValidation, RefusesImplausibleFeedback)
{
  const auto same = [](Jointfeedback &) {};
  // Sets the position arm joint 3 holds before the fall. The reset check depends on it: a fall to
  // zero passes from 0.1 and is refused from 0.11.
  const auto arm_reset = [](double previous) {
    return [previous](Jointfeedback & f) { f.arm_positions[3] = previous; };
  };
  // A reset needs position, velocity and effort to be zero together; the scenarios that leave an
  // effort or a velocity on this joint stay valid.
  const auto zero_joint = [](Jointfeedback & f) {
    f.arm_positions[3] = 0.0;
    f.arm_velocities[3] = 0.0;
    f.arm_efforts[3] = 0.0;
  };
  const auto moving = [](Jointfeedback & f) { f.arm_velocities[7] = 0.06; };
  const Scenario scenarios[] = {
    {"first finite message is the reference", {{same, 0, "valid"}}},
    {"NaN head effort is refused first",
     {{[](Jointfeedback & f) {
         f.head_efforts[2] = std::nan("");
         f.arm_positions[0] = 0.0;
       },
       0, "non-finite robot feedback"}}},
    {"infinite body velocity",
     {{[](Jointfeedback & f) { f.body_velocities[0] = std::numeric_limits<double>::infinity(); }, 0,
       "non-finite robot feedback"}}},
    {"0.1 falling to zero is accepted", {{arm_reset(0.1), 0, "valid"}, {zero_joint, 1, "valid"}}},
    {"0.11 falling to zero is refused and stays refused",
     {{arm_reset(0.11), 0, "valid"},
      {zero_joint, 1, "robot joint feedback reset to zero"},
      {zero_joint, 2, "robot joint feedback reset to zero"}}},
    {"zero position with an effort is no reset",
     {{arm_reset(0.5), 0, "valid"},
      {[](Jointfeedback & f) {
         f.arm_positions[3] = 0.0;
         f.arm_velocities[3] = 0.0;
       },
       1, "valid"}}},
    {"zero position while moving is no reset",
     {{arm_reset(0.5), 0, "valid"},
      {[](Jointfeedback & f) {
         f.arm_positions[3] = 0.0;
         f.arm_velocities[3] = 0.3;
         f.arm_efforts[3] = 0.0;
       },
       1, "valid"}}},
    {"body joint reset",
     {{same, 0, "valid"},
      {[](Jointfeedback & f) {
         f.body_positions[5] = 0.0;
         f.body_velocities[5] = 0.0;
         f.body_efforts[5] = 0.0;
       },
       1, "robot joint feedback reset to zero"}}},
    {"still arms may stay identical for ever", {{same, 0, "valid"}, {same, 100000 * kMs, "valid"}}},
    {"moving identical arms freeze at 200 ms",
     {{moving, 0, "valid"},
      {moving, 199999999, "valid"},
      {moving, 200000000, "robot arm feedback frozen while reporting motion"}}},
    {"one changed effort restarts the window",
     {{moving, 0, "valid"},
      {[&](Jointfeedback & f) {
         // The changed effort at 150 ms opens a new 200 ms window. At 349 ms the arms have been
         // identical for 199 ms, so the message still passes.
         moving(f);
         f.arm_efforts[13] = 2.0;
       },
       150 * kMs, "valid"},
      {[&](Jointfeedback & f) {
         moving(f);
         f.arm_efforts[13] = 2.0;
       },
       349 * kMs, "valid"}}},
    {"body or head changes do not restart it",
     {{moving, 0, "valid"},
      {[&](Jointfeedback & f) {
         // The arm values are the same as at time 0, so 250 ms is past the limit even though body
         // and head moved.
         moving(f);
         f.body_positions[0] = 0.9;
         f.head_positions[0] = 0.9;
       },
       250 * kMs, "robot arm feedback frozen while reporting motion"}}},
  };
  for (const auto & s : scenarios) {
    FeedbackValidation v;
    EXPECT_EQ(v.status, "no feedback");
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      // Starting again from the baseline keeps changes from piling up; what carries over between
      // steps is the state inside v. A refused zero must not become the new reference, or the
      // second zero in the 0.11 scenario would pass.
      Jointfeedback f = moving_feedback();
      s.steps[i].change(f);
      const bool expected = std::string(s.steps[i].status) == "valid";
      EXPECT_EQ(v.accept(f, s.steps[i].now), expected) << s.name << " step " << i;
      EXPECT_EQ(v.status, s.steps[i].status) << s.name << " step " << i;
      if (expected) {
        ASSERT_TRUE(v.last_accepted.has_value());
        EXPECT_EQ(*v.last_accepted, f);
      }
    }
  }
}

TEST(FeedbackValidation, RefusalKeepsTheLastAcceptedMessage)
{
  FeedbackValidation v;
  const Jointfeedback first = moving_feedback();
  ASSERT_TRUE(v.accept(first, 0));
  // The 0.2 offset makes the arm positions differ from the first message too, so storing any of
  // the refused message would show.
  Jointfeedback bad = moving_feedback(0.2);
  bad.arm_velocities[0] = std::nan("");
  EXPECT_FALSE(v.accept(bad, 1));
  EXPECT_EQ(*v.last_accepted, first);
}

TEST(FeedbackValidation, ClockGoingBackDoesNotOverflow)
{
  FeedbackValidation v;
  Jointfeedback f = moving_feedback();
  // A velocity makes the frozen check apply to these identical arms. The elapsed time from the
  // largest to the smallest int64 does not fit in 64 bits, and plain signed subtraction would be
  // undefined behaviour.
  f.arm_velocities[0] = 1.0;
  ASSERT_TRUE(v.accept(f, std::numeric_limits<std::int64_t>::max()));
  EXPECT_TRUE(v.accept(f, std::numeric_limits<std::int64_t>::min()));
}

}  // namespace
