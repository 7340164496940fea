// The full-body robot's system end to end: every program comes up from the
// one launch file, the summary shows it, the operator's grip reaches the QP
// controller as an engaged hand through headlink, armsteer and turnout, and
// the simulated base follows the operator's thumbstick and stops when it is
// let go or goes quiet.
#include <iostream>

#include "teleop_system.hpp"

namespace teleop_test
{
namespace
{

// The left hand grips at 1 s and stays where the robot's hand is; the right
// thumbstick pushes forward from 1 s to 5 s, is centred from 6 s to 9 s and
// pushes forward again from 10 s on.
const char * const kDriveScript = R"(
hands_from_feedback: true
keyframes:
  - {t: 0.0, left: {grip: false}, right: {grip: false, joystick: [0.0, 0.0]}}
  - {t: 1.0, left: {grip: true}, right: {joystick: [0.0, 0.8]}}
  - {t: 5.0, right: {joystick: [0.0, 0.8]}}
  - {t: 6.0, right: {joystick: [0.0, 0.0]}}
  - {t: 9.0, right: {joystick: [0.0, 0.0]}}
  - {t: 10.0, right: {joystick: [0.0, 0.8]}}
  - {t: 120.0, right: {joystick: [0.0, 0.8]}}
)";

double base_speed(const TeleopSystem & s)
{
  const auto b = s.probe.base();
  return b ? b->speed.linear.x : 0.0;
}

class TeleopBase : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    if (!rclcpp::ok()) { rclcpp::init(0, nullptr); }
  }
};

TEST_F(TeleopBase, EveryProgramUpAndTheBaseFollowsTheThumbstick)
{
  TeleopSystem system("pelk_v2");
  system.ready_robot();
  auto mode = system.road.call_int("control/base_teleop/set_mode", 1);
  ASSERT_TRUE(mode && mode->success) << (mode ? mode->message : "no reply");
  system.connect_headset(kDriveScript);

  ChildProcess summary(
    {control_road::prefix() + "/lib/tobrin_bringup/teleop_summary", "--count", "3", "--period",
     "0.5"},
    true);
  EXPECT_EQ(summary.wait_exit(30s), 0) << summary.output();
  EXPECT_NE(summary.output().find("8 of 8 programs up; headset connected"), std::string::npos)
    << summary.output();
  EXPECT_NE(summary.output().find("joint 0 (qp_controller)"), std::string::npos);
  EXPECT_NE(summary.output().find("base: mode 1 (thumbsticks)"), std::string::npos);

  // The grip engages the left hand: the requests the QP controller gets
  // through turnout carry its target.
  EXPECT_TRUE(eventually(
    [&] {
      const auto r = system.probe.request();
      return r && r->available[0] && !r->available[1];
    },
    15s));

  // Pushed: the base drives forward.
  ASSERT_TRUE(eventually([&] { return base_speed(system) > 0.2; }, 15s)) << system.system().output();
  const auto moving = system.probe.base();
  ASSERT_TRUE(moving);
  // Centred: it stops, and stays.
  ASSERT_TRUE(eventually([&] { return std::fabs(base_speed(system)) < 0.01; }, 15s));
  const double stopped_at = system.probe.base()->odometry.position.x;
  EXPECT_GT(stopped_at, moving->odometry.position.x);
  std::this_thread::sleep_for(1s);
  EXPECT_NEAR(system.probe.base()->odometry.position.x, stopped_at, 0.01);

  // Pushed again, then the headset goes away mid-push: the thumbstick goes
  // quiet and the base stops within the thumbstick and command timeouts.
  ASSERT_TRUE(eventually([&] { return base_speed(system) > 0.2; }, 20s));
  system.disconnect_headset();
  ASSERT_TRUE(eventually([&] { return std::fabs(base_speed(system)) < 0.01; }, 5s));
  const double parked_at = system.probe.base()->odometry.position.x;
  std::this_thread::sleep_for(1s);
  EXPECT_NEAR(system.probe.base()->odometry.position.x, parked_at, 0.01);

  EXPECT_EQ(system.system().stop(), 0) << system.system().output();
}

// The shipped operator drives the base forward and back through a stop,
// with the same ramps each way, which the base follows within its
// acceleration: its cycles end where they began.
TEST_F(TeleopBase, TheShippedOperatorBringsTheBaseBackWhereItStarted)
{
  TeleopSystem system("zun");
  system.ready_robot();
  auto mode = system.road.call_int("control/base_teleop/set_mode", 1);
  ASSERT_TRUE(mode && mode->success) << (mode ? mode->message : "no reply");
  system.connect_headset(control_road::read_text(control_road::shipped_config("teleop_operator.yaml")));
  const auto at = [&](double script_time) {
    EXPECT_TRUE(eventually(
      [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - system.anchored_at)
                 .count() > script_time;
      },
      40s));
    return system.probe.base().value().odometry.position.x;
  };
  // Two cycles (14 s each), so that a creep stands out of what a loaded
  // machine's stalls add.
  const double start = at(8.4);
  const double out = at(11.0);
  const double back = at(28.2);
  std::cout << "[ figure ] shipped operator, two cycles: out " << out - start << " m, back to "
            << (back - start) * 1000 << " mm from the start\n";
  EXPECT_GT(out - start, 0.3);
  EXPECT_LT(std::fabs(back - start), 0.025);
}

}  // namespace
}  // namespace teleop_test
