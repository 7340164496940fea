// Teleoperation of the arms end to end on the dual-arm robot: the simulated
// operator's left hand moves the simulated robot's end effector; releasing
// disengages and the arm holds while the hand moves on; with the IK request
// multiplexer on the policy source a new grip moves nothing; killing
// headlink stops the motion within the freshness windows.
#include <iostream>

#include "teleop_system.hpp"

namespace teleop_test
{
namespace
{

// The left hand grips at 1 s, moves 3 cm forward and 3 cm up from 2 s to
// 6 s, holds, lets go at 11 s and goes on up by 4 cm until 15 s; grips
// again at 17 s and moves back down until 21 s. The right hand stays
// released.
const char * const kReachScript = R"(
hands_from_feedback: true
keyframes:
  - {t: 0.0, left: {px: 0.0, py: 0.0, pz: 0.0, grip: false}, right: {grip: false}}
  - {t: 1.0, left: {grip: true}}
  - {t: 2.0, left: {px: 0.0, pz: 0.0}}
  - {t: 6.0, left: {px: 0.03, pz: 0.03}}
  - {t: 11.0, left: {px: 0.03, pz: 0.03, grip: false}}
  - {t: 15.0, left: {px: 0.03, pz: 0.07}}
  - {t: 17.0, left: {px: 0.03, pz: 0.07, grip: true}}
  - {t: 21.0, left: {px: 0.03, pz: 0.0}}
  - {t: 120.0, left: {px: 0.03, pz: 0.0}}
)";

// The left hand grips at 1 s and moves 5 cm forward, slowly, from 2 s to 12 s.
const char * const kSlowReachScript = R"(
hands_from_feedback: true
keyframes:
  - {t: 0.0, left: {px: 0.0, py: 0.0, pz: 0.0, grip: false}, right: {grip: false}}
  - {t: 1.0, left: {grip: true}}
  - {t: 2.0, left: {px: 0.0}}
  - {t: 12.0, left: {px: 0.05}}
  - {t: 120.0, left: {px: 0.05}}
)";

// The left hand grips at 1 s, moves 9.1 cm down in 0.3 s at 3 s (10 cm of
// target, with headlink's 1.1) and holds; at 12 s it moves back in 0.3 s and
// holds (by then the test has slowed the simulated arm down); it lets go at
// 14 s and grips again at 15 s.
const char * const kBriskScript = R"(
hands_from_feedback: true
keyframes:
  - {t: 0.0, left: {px: 0.0, py: 0.0, pz: 0.0, grip: false}, right: {grip: false}}
  - {t: 1.0, left: {grip: true}}
  - {t: 3.0, left: {pz: 0.0}}
  - {t: 3.3, left: {pz: -0.0909}}
  - {t: 12.0, left: {pz: -0.0909}}
  - {t: 12.3, left: {pz: 0.0}}
  - {t: 14.0, left: {pz: 0.0, grip: false}}
  - {t: 15.0, left: {pz: 0.0, grip: true}}
  - {t: 120.0, left: {pz: 0.0}}
)";

double since(std::chrono::steady_clock::time_point t)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class TeleopArm : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    if (!rclcpp::ok()) { rclcpp::init(0, nullptr); }
  }

  Point eef_left() { return model.eef(system->probe.arms(), true); }

  // The left hand target of the newest request the QP controller gets (the
  // shipped transform puts the tracking frame on the base frame).
  std::optional<Point> target_left()
  {
    const auto r = system->probe.request();
    if (!r || !r->available[0]) { return std::nullopt; }
    const auto & p = r->left_hand_pose.position;
    return Point{p.x, p.y, p.z};
  }

  // The arm joints move no more than `tolerance` (rad) over `duration`.
  bool arms_hold(std::chrono::milliseconds duration, double tolerance = 0.005)
  {
    const auto before = system->probe.arms();
    std::this_thread::sleep_for(duration);
    return largest_change(before, system->probe.arms()) < tolerance;
  }

  std::unique_ptr<TeleopSystem> system = std::make_unique<TeleopSystem>("zun");
  RobotModel model{"tobrin_zun_mink.xml"};
};

TEST_F(TeleopArm, EndEffectorFollowsTheHandReleaseHoldsAndThePolicySourceLocksTeleopOut)
{
  system->ready_robot();
  const Point start = eef_left();
  system->connect_headset(kReachScript);

  // Engaged and followed: during the hold the end effector, computed from
  // the controller's joints, sits on the hand target, 4.7 cm from the start
  // (4.2 cm of hand motion, scaled by headlink's 1.1).
  ASSERT_TRUE(eventually(
    [&] {
      const auto t = target_left();
      return t && distance(*t, start) > 0.044 && distance(*t, eef_left()) < 0.005;
    },
    20s))
    << "target " << (target_left() ? target_left()->z : -1.0) << " eef z " << eef_left().z
    << "\n" << system->system().output();
  EXPECT_GT(distance(eef_left(), start), 0.04);

  // Released: no hand target any more, and the arm stays while the hand
  // goes on up.
  ASSERT_TRUE(eventually(
    [&] {
      const auto r = system->probe.request();
      return r && !r->available[0];
    },
    15s));
  // What was in flight arrives; then the arm is at rest.
  ASSERT_TRUE(eventually([&] { return arms_hold(300ms, 0.001); }, 10s))
    << "the arm does not come to rest after the release";
  const auto held = system->probe.arms();
  const Point reached = eef_left();
  const auto hand_at_release = system->probe.hand_left();
  ASSERT_TRUE(hand_at_release);
  ASSERT_TRUE(eventually(
    [&] {
      const auto h = system->probe.hand_left();
      return h && h->z - hand_at_release->z > 0.02;
    },
    15s));
  EXPECT_LT(largest_change(held, system->probe.arms()), 0.005);
  EXPECT_LT(distance(eef_left(), reached), 0.005);

  // The policy source takes the IK request multiplexer before the operator
  // grips again: the grip and the hand's motion move nothing.
  auto switched = system->road.call_int("control/ik_request_mux/select", 2);
  ASSERT_TRUE(switched && switched->success) << (switched ? switched->message : "no reply");
  ASSERT_TRUE(system->road.wait([&] { return system->road.ik_active_source() == 2; }, 10s));
  ASSERT_LT(since(system->anchored_at), 17.0) << "the machine is too slow for the script";
  const auto locked_out = system->probe.arms();
  // until the script's hand has moved back down (21 s) and a little longer
  ASSERT_TRUE(eventually([&] { return since(system->anchored_at) > 22.0; }, 30s));
  EXPECT_LT(largest_change(locked_out, system->probe.arms()), 0.005);
  EXPECT_LT(distance(eef_left(), reached), 0.005);
}

TEST_F(TeleopArm, KillingHeadlinkStopsTheMotionWithinTheFreshnessWindows)
{
  system->ready_robot();
  const Point start = eef_left();
  system->connect_headset(kSlowReachScript);
  ASSERT_TRUE(eventually([&] { return distance(eef_left(), start) > 0.01; }, 20s))
    << system->system().output();

  const pid_t headlink = system->system().pid_of("headlink");
  ASSERT_GT(headlink, 0);
  ASSERT_EQ(::kill(headlink, SIGKILL), 0);
  const auto killed = std::chrono::steady_clock::now();
  // The last enable and pose age out (0.5 s windows); after that nothing
  // moves although the operator's hand still does.
  ASSERT_TRUE(eventually(
    [&] {
      const auto r = system->probe.vr_request();
      return r && !r->available[0];
    },
    5s));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500) - (std::chrono::steady_clock::now() - killed));
  EXPECT_TRUE(arms_hold(2s));
  const auto enable = system->probe.last_enable();
  ASSERT_TRUE(enable);
  EXPECT_LT(*enable, killed + 100ms) << "an enable after headlink was killed";
  EXPECT_LT(distance(eef_left(), start), 0.045) << "the arm went on to the hand's end point";
}

// A brisk move (10 cm in 0.3 s) is followed as fast as the arm can go at
// the robot node's speed ratio, and the arm catches up without a re-grip;
// an arm that does not follow (slowed down in the simulated controller)
// still trips the QP controller's tracking check.
TEST_F(TeleopArm, BriskMoveIsFollowedWithoutRegripAndASlowedArmTrips)
{
  system->ready_robot();
  const Point start = eef_left();
  system->connect_headset(kBriskScript);
  ASSERT_TRUE(eventually([&] { return target_left().has_value(); }, 10s))
    << system->system().output();

  // The move ends 3.3 s into the script; the target is then 10 cm out.
  ASSERT_TRUE(eventually([&] { return since(system->anchored_at) > 3.3; }, 10s));
  ASSERT_TRUE(eventually(
    [&] {
      const auto t = target_left();
      return t && distance(*t, start) > 0.095;
    },
    5s));
  const auto moved = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
    [&] {
      const auto t = target_left();
      return t && distance(*t, eef_left()) < 0.005;
    },
    10s))
    << "eef " << distance(eef_left(), start) << " m out\n" << system->system().output();
  // The time it takes is a figure, not a check: a loaded machine stretches
  // it (1.4 s measured on a quiet one, 4.4 s beside five other launches).
  std::cout << "[ figure ] 10 cm in 0.3 s followed to 5 mm in " << since(moved) << " s\n";
  EXPECT_EQ(system->system().output().find("re-grip required"), std::string::npos)
    << system->system().output();
  EXPECT_TRUE(target_left().has_value()) << "the hand is still engaged";

  // Once the arm is at rest it is slowed to 5 deg/s at full ratio (1.5 deg/s
  // at the robot node's 30 %): at rest nothing trips, but it cannot follow
  // the move back, and the tracking check trips.
  ASSERT_TRUE(eventually([&] { return arms_hold(300ms, 0.001); }, 10s));
  ASSERT_LT(since(system->anchored_at), 11.0) << "the machine is too slow for the script";
  system->set_sim("max_velocity = 5");
  ASSERT_TRUE(eventually([&] { return since(system->anchored_at) > 11.9; }, 20s));
  EXPECT_EQ(system->system().output().find("re-grip required"), std::string::npos)
    << system->system().output();
  ASSERT_TRUE(system->system().wait_for_output(
    "Teleop feedback left output bounds; re-grip required", 20s))
    << system->system().output();

  // Back at speed, the disarmed arm goes on to its last command; the next
  // grip measures from where the arm is and does not trip again.
  system->set_sim("max_velocity = 60");
  ASSERT_TRUE(eventually([&] { return since(system->anchored_at) > 15.0; }, 20s));
  ASSERT_TRUE(eventually([&] { return target_left().has_value(); }, 10s))
    << "engaged again\n" << system->system().output();
  std::this_thread::sleep_for(2s);
  const std::string out = system->system().output();
  const auto first = out.find("re-grip required");
  EXPECT_EQ(out.find("re-grip required", first + 1), std::string::npos) << out;
  EXPECT_TRUE(target_left().has_value()) << "still engaged";
}

}  // namespace
}  // namespace teleop_test
