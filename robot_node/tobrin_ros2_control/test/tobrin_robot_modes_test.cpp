// Mode switches and their SDK call order, fault reset, servo off, gains,
// ratios and tool dynamics.
#include <DorvoSDK/QZ_L1.h>
#include <DorvoSDK/dorvo_sim.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "robot_link_fixture.hpp"

namespace robot_link_test
{
namespace
{

using Strings = std::vector<std::string>;

// Gains expected when no others were set, written as the SDK log prints them. The tests compare
// log lines as text, so the spacing and number format here must match the log exactly.
const std::string kArmK = "[5,3,2,3,2,1,1]";
const std::string kArmD = "[0.4,0.3,0.2,0.3,0.2,0.1,0.1]";

// The order of checks shows in the result: without a link even the valid mode 1 gives -6, and once
// linked the unknown mode 2 gives -5. Neither family lets the refused mode reach the SDK.
TEST_F(RobotLinkTest, InvalidModeInBothFamilies)
{
  int result = 0;
  EXPECT_FALSE(robot->SetMode(1, result));
  EXPECT_EQ(result, -6);  // not linked
  link_zun();
  EXPECT_FALSE(robot->SetMode(2, result));
  EXPECT_EQ(result, -5);
  // The second family is linked on a new robot object, so nothing from the first link carries
  // over. The socket provider belongs to the object and has to be set again before linking.
  robot = std::make_unique<TobrinRobot>();
  robot->SetCanSocketProvider(std::make_shared<NoCanSockets>());
  link_pelk();
  EXPECT_FALSE(robot->SetMode(2, result));
  EXPECT_EQ(result, -5);
  EXPECT_TRUE(sdk_calls("QZ_L1_State").empty());
}

// Arm 0 is switched before arm 1, both with a 2000 ms limit and ratios of 30. The repeated request
// succeeds without a switch because both arms already are in the mode.
TEST_F(RobotLinkTest, ZunPositionModeSwitchesBothArmsOnce)
{
  link_zun();
  // Starts at 99 so that the 0 checked below must have been written by SetMode.
  int result = 99;
  ASSERT_TRUE(robot->SetMode(1, result));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(
    sdk_calls("QZ_L1_State"), (Strings{
                                "QZ_L1_State_SwitchToPositionMode(0,2000,30,30)",
                                "QZ_L1_State_SwitchToPositionMode(1,2000,30,30)",
                              }));
  EXPECT_TRUE(robot->ModeMatches(1));
  EXPECT_TRUE(robot->ArmsInControlMode());
  // Without this the two switches above would still be in the log and the emptiness check below
  // would fail.
  clear_sdk_calls();
  EXPECT_TRUE(robot->SetMode(1));
  EXPECT_TRUE(sdk_calls("QZ_L1_State").empty());
}

// Mode 3 stands for two SDK modes on this family: joint impedance after a plain link_zun(), PD
// when its second argument is true.
TEST_F(RobotLinkTest, ZunCompliantModeIsImpedanceOrPd)
{
  link_zun();
  // Changes the gains of arm 1 alone, so the expected log has the default texts for arm 0 and ones
  // and twos for arm 1.
  robot->SetKDB({1, 1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2, 2});
  robot->SetKDB({9, 9, 9, 9, 9, 9}, {9, 9, 9, 9, 9, 9});  // six gains: kept the previous ones
  ASSERT_TRUE(robot->SetMode(3));
  EXPECT_EQ(
    sdk_calls("QZ_L1_State"),
    (Strings{
      "QZ_L1_State_SwitchToImpJointMode(0,2000," + kArmK + "," + kArmD + ",30,30)",
      "QZ_L1_State_SwitchToImpJointMode(1,2000,[1,1,1,1,1,1,1],[2,2,2,2,2,2,2],30,30)",
    }));
  EXPECT_EQ(QZ_L1_Fbk_CurrentState(QZ_OBJ_LEFT_ARM), QZ_STATE_JOINT_IMPEDANCE);

  robot = std::make_unique<TobrinRobot>();
  robot->SetCanSocketProvider(std::make_shared<NoCanSockets>());
  link_zun("", true);
  ASSERT_TRUE(robot->SetMode(3));
  // The shorter filter takes in all state calls and the longer one just the PD switches. Both
  // counting 2 proves that no impedance switch was sent as well.
  EXPECT_EQ(sdk_calls("QZ_L1_State").size(), 2u);
  EXPECT_EQ(sdk_calls("QZ_L1_State_SwitchToPDMode").size(), 2u);
  EXPECT_EQ(QZ_L1_Fbk_CurrentState(QZ_OBJ_RIGHT_ARM), QZ_STATE_PD);
}

// The arms start in two different states, 2 and 11, and both count as mode 3. SetMode therefore
// succeeds with an empty log, while modes 1 and 2 do not match.
TEST_F(RobotLinkTest, ZunModeAlreadyActiveSendsNothing)
{
  link_zun("initial_state.0 = 2\ninitial_state.1 = 11");
  EXPECT_TRUE(robot->ModeMatches(3));
  EXPECT_TRUE(robot->CanSetMode(3));
  EXPECT_TRUE(robot->SetMode(3));
  EXPECT_TRUE(sdk_calls("QZ_L1_State").empty());
  EXPECT_FALSE(robot->ModeMatches(1));
  EXPECT_FALSE(robot->ModeMatches(2));
}

// A moving arm blocks a change to a motion mode but not to idle.
TEST_F(RobotLinkTest, ZunMotionModeNeedsBothArmsStopped)
{
  // The low speed limit keeps the arm moving long enough for the checks below to see it in motion.
  link_zun("max_velocity = 10\nmax_acceleration = 100");
  // Goes straight to the SDK, past the robot object, to get the left arm moving while the right
  // one stays idle.
  ASSERT_EQ(QZ_L1_State_SwitchToPositionMode(QZ_OBJ_LEFT_ARM, 2000, 100, 100), 0);
  const double far[7] = {0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(QZ_L1_Runtime_SetJointPosCmd(1, QZ_OBJ_LEFT_ARM, far), 0);
  // The motion shows in the feedback some time after the command, so the flag is polled. The
  // deadline ends the loop after 10 s if the arm never starts, and the assertion after it then
  // fails instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (QZ_L1_Fbk_GetSG()->left_arm.stopped != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(QZ_L1_Fbk_GetSG()->left_arm.stopped, 0);  // 73 degrees at 10 deg/s: moving for seconds
  // Drops the direct position switch from the log, which would otherwise be taken for one sent by
  // SetMode.
  clear_sdk_calls();
  EXPECT_FALSE(robot->CanSetMode(1));
  // Starts at the success value, so the -6 below shows that a refusal is written even when nothing
  // is sent.
  int result = 0;
  EXPECT_FALSE(robot->SetMode(1, result));
  EXPECT_EQ(result, -6);
  EXPECT_TRUE(robot->CanSetMode(0));
  EXPECT_TRUE(robot->SetMode(0, result));
  EXPECT_EQ(
    sdk_calls("QZ_L1_State"),
    (Strings{"QZ_L1_State_SwitchToIdle(0,2000)"}));  // right arm already idle
}

// A refused switch ends a motion mode at once, whereas idle goes on to the next arm, so one
// refusing arm does not keep the other active. Both arms start in state 1 because an arm already
// idle would get no idle call.
TEST_F(RobotLinkTest, ZunRefusedSwitchStopsMotionModesButNotIdle)
{
  link_zun("refuse_switch = 0\nrefuse_switch_code = 9\ninitial_state.0 = 1\ninitial_state.1 = 1");
  int result = 0;
  EXPECT_FALSE(robot->SetMode(3, result));
  EXPECT_EQ(result, 9);
  EXPECT_EQ(sdk_calls("QZ_L1_State").size(), 1u);  // the right arm was not tried
  clear_sdk_calls();
  EXPECT_FALSE(robot->SetMode(0, result));
  // The left arm's code 9 survives the right arm's successful switch, so a partial failure is
  // still reported.
  EXPECT_EQ(result, 9);
  EXPECT_EQ(
    sdk_calls("QZ_L1_State"),
    (Strings{"QZ_L1_State_SwitchToIdle(0,2000)", "QZ_L1_State_SwitchToIdle(1,2000)"}));
  EXPECT_EQ(QZ_L1_Fbk_CurrentState(QZ_OBJ_RIGHT_ARM), QZ_STATE_IDLE);
}

// Without feedback the arms cannot be seen to be stopped. The request is refused with -6, the same
// result as for a moving arm, before anything is sent.
TEST_F(RobotLinkTest, ZunFeedbackMissingRefusesMotionMode)
{
  link_zun("null_sg = 1");
  int result = 0;
  EXPECT_FALSE(robot->CanSetMode(1));
  EXPECT_FALSE(robot->SetMode(1, result));
  EXPECT_EQ(result, -6);
  EXPECT_TRUE(sdk_calls("QZ_L1_State").empty());
}

// A switch that reports success after more than 2 s is a failure (-1).
TEST_F(RobotLinkTest, SlowSwitchCountsAsFailure)
{
  // 2100 ms is just past the 2000 ms limit that is passed to the SDK with each switch.
  link_zun("switch_latency_ms = 2100");
  int result = 0;
  EXPECT_FALSE(robot->SetMode(1, result));
  EXPECT_EQ(result, -1);
}

// Components are switched in the order arms (0, 1), body (3), lift (4), head (2), not by number.
// The ratios sent here are 10, where the other family gets 30.
TEST_F(RobotLinkTest, ComponentsPositionModeOrderAndRatios)
{
  link_pelk();
  int result = 0;
  ASSERT_TRUE(robot->SetMode(1, result));
  EXPECT_EQ(
    sdk_calls("QZ_L1_State"), (Strings{
                                "QZ_L1_State_SwitchToPositionMode(0,2000,10,10)",
                                "QZ_L1_State_SwitchToPositionMode(1,2000,10,10)",
                                "QZ_L1_State_SwitchToPositionMode(3,2000,10,10)",
                                "QZ_L1_State_SwitchToPositionMode(4,2000,10,10)",
                                "QZ_L1_State_SwitchToPositionMode(2,2000,10,10)",
                              }));
  EXPECT_FALSE(robot->ModeMatches(1));  // a "zun" question only
  EXPECT_TRUE(robot->CanSetMode(1));
}

// Both arms get their gains before either is switched, so the gains are in place when the arms
// turn compliant. The targets pick the SDK mode: 3 is collaborative release for the arms, 2 is PD
// for the body, and 1 is position for head and lift.
TEST_F(RobotLinkTest, ComponentsCompliantModeSendsGainsThenTargets)
{
  link_pelk();
  robot->SetModeTargets(3, {3, 1, 2});         // too short: ignored
  // Four values are needed and the fifth, 99, is left unused. A longer list is thus accepted,
  // unlike the shorter one above.
  robot->SetModeTargets(3, {3, 1, 2, 1, 99});  // arm, head, body, lift
  ASSERT_TRUE(robot->SetMode(3));
  EXPECT_EQ(
    sdk_calls(), (Strings{
                   "QZ_L1_Runtime_SetJointKD(1,0," + kArmK + "," + kArmD + ")",
                   "QZ_L1_Runtime_SetJointKD(1,1," + kArmK + "," + kArmD + ")",
                   "QZ_L1_State_SwitchToCollaborativeRelease(0,2000)",
                   "QZ_L1_State_SwitchToCollaborativeRelease(1,2000)",
                   "QZ_L1_State_SwitchToPDMode(3,2000,[12,12,12,8,6,4,0],[4,4,4,3,2,1,0],100,100)",
                   "QZ_L1_State_SwitchToPositionMode(4,2000,100,100)",
                   "QZ_L1_State_SwitchToPositionMode(2,2000,100,100)",
                 }));
}

// An unsupported target fails the whole mode with -5 before any component moves to a new state.
// Idle instead tries all five components, although the third one sent refuses.
TEST_F(RobotLinkTest, ComponentsUnsupportedTargetAndIdleTriesEveryComponent)
{
  link_pelk("refuse_switch = 3");
  // The 7 is the arm target. The other three are valid, which shows that one bad entry is enough.
  robot->SetModeTargets(3, {7, 1, 1, 1});
  int result = 0;
  EXPECT_FALSE(robot->SetMode(3, result));
  EXPECT_EQ(result, -5);
  EXPECT_TRUE(sdk_calls("QZ_L1_State").empty());
  EXPECT_FALSE(robot->SetMode(0, result));
  EXPECT_EQ(result, 4);  // the body's refusal
  EXPECT_EQ(
    sdk_calls("QZ_L1_State"), (Strings{
                                "QZ_L1_State_SwitchToIdle(0,2000)",
                                "QZ_L1_State_SwitchToIdle(1,2000)",
                                "QZ_L1_State_SwitchToIdle(3,2000)",
                                "QZ_L1_State_SwitchToIdle(4,2000)",
                                "QZ_L1_State_SwitchToIdle(2,2000)",
                              }));
}

// ---- fault reset ----

TEST_F(RobotLinkTest, StartupFaultResetOnlyWhereAFaultIs)
{
  // With true, ClearFault resets a component when a fault is found. The lift's fault is already in
  // the feedback, so it is reset without a servo query; the other four are queried, show nothing
  // and are left alone.
  link_pelk("servo_fault = 4:1:0x33");
  ASSERT_TRUE(robot->ClearFault(true));
  EXPECT_EQ(
    sdk_calls("QZ_L1_State"),
    (Strings{
      "QZ_L1_State_GetServoErrorCode(0)",
      "QZ_L1_State_GetServoErrorCode(1)",
      "QZ_L1_State_GetServoErrorCode(3)",
      "QZ_L1_State_ResetError(4,1000)",  // the lift's state block shows the fault
      "QZ_L1_State_GetServoErrorCode(2)",
    }));
  EXPECT_EQ(QZ_L1_Fbk_CurrentState(QZ_OBJ_LIFT), QZ_STATE_IDLE);
}

// Three failures in turn: no feedback stops the reset before any call, a failed servo query is
// reported after all five were queried, and a failed reset does not keep the remaining ones from
// being tried.
TEST_F(RobotLinkTest, FaultResetFailures)
{
  link_pelk("servo_query_fails = 0\nnull_rt = 1");
  EXPECT_FALSE(robot->ClearFault(true));  // no feedback at start-up
  EXPECT_TRUE(sdk_calls("QZ_L1_State").empty());
  // Brings the feedback back at run time, which leaves the failing servo query as the one fault
  // under test.
  ASSERT_EQ(dorvo_sim_set("null_rt", "0"), 0);
  EXPECT_FALSE(robot->ClearFault(true));
  EXPECT_EQ(sdk_calls("QZ_L1_State_GetServoErrorCode").size(), 5u);  // the others were still asked
  EXPECT_TRUE(sdk_calls("QZ_L1_State_ResetError").empty());

  clear_sdk_calls();
  ASSERT_EQ(dorvo_sim_set("reset_fails", "1"), 0);
  // With false no servo is queried: all five components get a reset whether or not they show a
  // fault, in the same order as a mode switch.
  EXPECT_FALSE(robot->ClearFault(false));
  EXPECT_EQ(
    sdk_calls("QZ_L1_State"), (Strings{
                                "QZ_L1_State_ResetError(0,1000)",
                                "QZ_L1_State_ResetError(1,1000)",
                                "QZ_L1_State_ResetError(3,1000)",
                                "QZ_L1_State_ResetError(4,1000)",
                                "QZ_L1_State_ResetError(2,1000)",
                              }));
}

// ClearFault returns false before the link. After link_zun() it resets the two arms alone, since
// this family's calls go to no other component.
TEST_F(RobotLinkTest, FaultResetNeedsAVerifiedLink)
{
  EXPECT_FALSE(robot->ClearFault(false));
  link_zun("servo_fault = 0");
  EXPECT_TRUE(robot->ClearFault(false));
  EXPECT_EQ(
    sdk_calls("QZ_L1_State"),
    (Strings{"QZ_L1_State_ResetError(0,1000)", "QZ_L1_State_ResetError(1,1000)"}));
  EXPECT_EQ(QZ_L1_Fbk_CurrentState(QZ_OBJ_LEFT_ARM), QZ_STATE_IDLE);
}

// Before the link servo_off() sends nothing. Afterwards it sends idle to all five components, even
// though no mode was set first.
TEST_F(RobotLinkTest, ServoOffOrder)
{
  robot->servo_off();
  EXPECT_TRUE(sdk_calls("QZ_L1_State").empty());
  link_pelk();
  robot->servo_off();
  EXPECT_EQ(
    sdk_calls("QZ_L1_State"), (Strings{
                                "QZ_L1_State_SwitchToIdle(0,2000)",
                                "QZ_L1_State_SwitchToIdle(1,2000)",
                                "QZ_L1_State_SwitchToIdle(3,2000)",
                                "QZ_L1_State_SwitchToIdle(4,2000)",
                                "QZ_L1_State_SwitchToIdle(2,2000)",
                              }));
}

// ---- gains, ratios, tool dynamics ----

TEST_F(RobotLinkTest, BodyGainsAndRatios)
{
  link_pelk();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A value that is not finite and a list of five instead of six are both refused before the SDK
  // is called, as the empty log shows.
  EXPECT_FALSE(robot->SetKDL({1, 2, 3, 4, 5, nan}, {1, 1, 1, 1, 1, 1}));
  EXPECT_FALSE(robot->SetKDL({1, 2, 3, 4, 5}, {1, 1, 1, 1, 1}));
  EXPECT_TRUE(sdk_calls().empty());
  // The SDK call takes seven gains, so the six given here appear in the log with a 0 added at the
  // end.
  EXPECT_TRUE(robot->SetKDL({1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1}));
  // One body ratio goes to two components, body (3) and lift (4), just as the arm ratio goes to
  // both arms.
  EXPECT_TRUE(robot->set_speed_body(40, 20));
  EXPECT_TRUE(robot->set_speed_head(100, 100));
  EXPECT_TRUE(robot->set_speed_arm(60, 50));
  EXPECT_EQ(
    sdk_calls(), (Strings{
                   "QZ_L1_Runtime_SetPD(1,3,[1,2,3,4,5,6,0],[6,5,4,3,2,1,0])",
                   "QZ_L1_Runtime_SetSpeedRatio(1,3,40,20)",
                   "QZ_L1_Runtime_SetSpeedRatio(1,4,40,20)",
                   "QZ_L1_Runtime_SetSpeedRatio(1,2,100,100)",
                   "QZ_L1_Runtime_SetSpeedRatio(1,0,60,50)",
                   "QZ_L1_Runtime_SetSpeedRatio(1,1,60,50)",
                 }));
  EXPECT_EQ(robot->ArmSpeedRatio(), 60);
  EXPECT_FALSE(robot->set_speed_arm(0, 50));  // refused by the controller: ratios kept
  EXPECT_EQ(robot->ArmSpeedRatio(), 60);

  clear_sdk_calls();
  // With the last three components switched off neither call sends anything, yet the results
  // differ: the body ratio reports success and the head ratio reports failure.
  robot->SetActiveComponents(true, false, false, false);
  EXPECT_TRUE(robot->set_speed_body(40, 20));
  EXPECT_FALSE(robot->set_speed_head(100, 100));
  EXPECT_TRUE(sdk_calls().empty());
}

// This family refuses body gains and body ratios. Its tool data goes out as one call per arm, with
// six zeros ahead of the ten dynamics values.
TEST_F(RobotLinkTest, ZunHasNoBodyGainsAndUsesToolKd)
{
  link_zun();
  EXPECT_FALSE(robot->SetKDL({1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1}));
  EXPECT_FALSE(robot->set_speed_body(50, 50));
  // The first value is the mass. The two arms get different masses so that swapped arms would show
  // in the log.
  const double left[10] = {1.5, 0, 0, 0.1, 0, 0, 0, 0, 0, 0};
  const double right[10] = {2.5, 0, 0, 0.1, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(robot->init_tool_dyna(left, right));
  EXPECT_EQ(
    sdk_calls(), (Strings{
                   "QZ_L1_Runtime_SetToolKD(1,0,[0,0,0,0,0,0],[1.5,0,0,0.1,0,0,0,0,0,0])",
                   "QZ_L1_Runtime_SetToolKD(1,1,[0,0,0,0,0,0],[2.5,0,0,0.1,0,0,0,0,0,0])",
                 }));
  double home[7];
  robot->GetJointHome_B(home);
  EXPECT_DOUBLE_EQ(home[0], -73.599);
}

// The left arm's refusal makes the result false, but the right arm's data is still sent, hence two
// calls in the log.
TEST_F(RobotLinkTest, ComponentsToolDynamicsBothArmsSent)
{
  link_pelk();
  const double left[10] = {-1, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // negative mass: refused
  const double right[10] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(robot->init_tool_dyna(left, right));
  EXPECT_EQ(sdk_calls("QZ_L1_Runtime_SetToolD").size(), 2u);
}

}  // namespace
}  // namespace robot_link_test
