// Teleoperation of the full-body robot end to end: a still hand at the grip
// moves nothing, the robot's hand then follows the operator's hand, and when
// the operator steps the hands follow relative to the operator's stance.
#include <iostream>

#include "teleop_system.hpp"

namespace teleop_test
{
namespace
{

// The operator stands 10 cm in front of the tracking origin with the feet at
// ankle height (so neither the stance nor its height is zero), grips both
// hands at 1 s, keeps them still until 4 s, moves them 3 cm forward and 3 cm
// up until 6 s, holds; from 10 s to 12 s steps 10 cm forward with the hands
// kept where they are in the tracking frame, and holds.
const char * const kStanceScript = R"(
hands_from_feedback: true
keyframes:
  - t: 0.0
    left: {px: 0.0, py: 0.0, pz: 0.0, grip: false}
    right: {px: 0.0, py: 0.0, pz: 0.0, grip: false}
    body: &stand
      user_height: 1.7
      pelvis: [0.0, 0.0, 0.95]
      torso: [0.0, 0.0, 1.25]
      head: [0.0, 0.0, 1.6]
      left_shoulder: [0.0, 0.2, 1.42]
      right_shoulder: [0.0, -0.2, 1.42]
      left_elbow: [0.15, 0.25, 1.15]
      right_elbow: [0.15, -0.25, 1.15]
      left_knee: [0.15, 0.1, 0.5]
      right_knee: [0.15, -0.1, 0.5]
      left_foot: [0.1, 0.1, 0.08]
      right_foot: [0.1, -0.1, 0.08]
  - {t: 1.0, left: {grip: true}, right: {grip: true}}
  - {t: 4.0, left: {px: 0.0, pz: 0.0}, right: {px: 0.0, pz: 0.0}}
  - {t: 6.0, left: {px: 0.03, pz: 0.03}, right: {px: 0.03, pz: 0.03}}
  - {t: 10.0, left: {px: 0.03, pz: 0.03}, right: {px: 0.03, pz: 0.03}, body: *stand}
  - t: 12.0
    body:
      user_height: 1.7
      pelvis: [0.1, 0.0, 0.95]
      torso: [0.1, 0.0, 1.25]
      head: [0.1, 0.0, 1.6]
      left_shoulder: [0.1, 0.2, 1.42]
      right_shoulder: [0.1, -0.2, 1.42]
      left_elbow: [0.15, 0.25, 1.15]
      right_elbow: [0.15, -0.25, 1.15]
      left_knee: [0.25, 0.1, 0.5]
      right_knee: [0.25, -0.1, 0.5]
      left_foot: [0.2, 0.1, 0.08]
      right_foot: [0.2, -0.1, 0.08]
  - {t: 120.0, left: {px: 0.03, pz: 0.03}}
)";

double since(std::chrono::steady_clock::time_point t)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class TeleopFullBody : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    if (!rclcpp::ok()) { rclcpp::init(0, nullptr); }
  }

  Point eef() { return system.probe.eef_left().value_or(Point{}); }
  // The operator's left hand target as headlink publishes it, in the tracking
  // frame (the shipped transform puts it on base_link).
  Point hand() { return system.probe.hand_left().value_or(Point{}); }

  TeleopSystem system{"pelk_v2"};
};

TEST_F(TeleopFullBody, StillGripMovesNothingAndTheHandFollowsRelativeToTheStance)
{
  system.ready_full_body();
  system.connect_headset(kStanceScript);

  // Gripped and engaged, the hand still: the robot's hand stays put.
  ASSERT_TRUE(eventually([&] { return since(system.anchored_at) > 1.0; }, 10s));
  const Point before = eef();
  ASSERT_TRUE(eventually(
    [&] {
      const auto r = system.probe.request();
      return r && r->available[0];
    },
    10s))
    << system.system().output();
  ASSERT_TRUE(eventually([&] { return since(system.anchored_at) > 3.5; }, 10s));
  const double grip_motion = distance(eef(), before);
  std::cout << "[ figure ] still hand at grip: robot hand moved " << grip_motion * 1000
            << " mm\n";
  EXPECT_LT(grip_motion, 0.005) << system.system().output();

  // Moved 3 cm forward and up and held: the robot's hand on the operator's.
  ASSERT_TRUE(eventually([&] { return since(system.anchored_at) > 8.0; }, 20s));
  const double follow = distance(eef(), hand());
  std::cout << "[ figure ] held after the move: robot hand to hand target " << follow * 1000
            << " mm\n";
  EXPECT_GT(distance(eef(), before), 0.035);
  EXPECT_LT(follow, 0.005) << "eef " << eef().x << " " << eef().z << " hand " << hand().x << " "
                           << hand().z;

  // The operator stepped 10 cm forward, hands still in the tracking frame:
  // relative to the stance they moved 10 cm back, and so did the robot's.
  ASSERT_TRUE(eventually([&] { return since(system.anchored_at) > 15.0; }, 20s));
  const Point h = hand();
  const Point expected{h.x - 0.1, h.y, h.z};
  const double stance = distance(eef(), expected);
  std::cout << "[ figure ] after a 10 cm step: robot hand to the stance-relative target "
            << stance * 1000 << " mm\n";
  EXPECT_LT(stance, 0.005) << "eef " << eef().x << " expected " << expected.x;
  const auto r = system.probe.request();
  ASSERT_TRUE(r && r->available[0]) << "still engaged";
}

}  // namespace
}  // namespace teleop_test
