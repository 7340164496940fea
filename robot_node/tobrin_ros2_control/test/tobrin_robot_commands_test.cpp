// Position command submission and refusal, measured-pose seeding and the
// home recovery command, against the simulated controller.
#include <DorvoSDK/QZ_L1.h>
#include <DorvoSDK/dorvo_sim.h>

#include <cmath>
#include <limits>

#include "robot_link_fixture.hpp"

namespace robot_link_test
{
namespace
{

using Strings = std::vector<std::string>;
using command_validation::Limit;
using Arm = std::array<double, 7>;
using Head = std::array<double, 3>;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
// Puts all five objects, 0 to 4, in state 1, the position state.
const std::string kAllInPosition =
  "initial_state.0 = 1\ninitial_state.1 = 1\ninitial_state.2 = 1\ninitial_state.3 = "
  "1\ninitial_state.4 = 1\n";

class CommandTest : public RobotLinkTest
{
protected:
  // A robot with every component in position mode and limits of +-1 (lift 0-0.5).
  void link_all(const std::string & extra = "")
  {
    // Indices are the object numbers: 0 left arm, 1 right arm, 2 head, 3 body, 4 lift. The head
    // gets two limits although a head command holds three values, because its third value is
    // neither checked nor sent.
    link_pelk(kAllInPosition + extra);
    robot->group_limits[0] = std::vector<Limit>(7, {-1.0, 1.0});
    robot->group_limits[1] = std::vector<Limit>(7, {-1.0, 1.0});
    robot->group_limits[2] = std::vector<Limit>(2, {-1.0, 1.0});
    robot->group_limits[3] = std::vector<Limit>(6, {-1.0, 1.0});
    robot->group_limits[4] = std::vector<Limit>(2, {0.0, 0.5});
  }

  // Mask bits follow the object numbers: 1 left arm, 2 right arm, 4 head, 8 body, 16 lift, so 31
  // is everything. By default there is no gate and nowhere to report a gate refusal.
  bool send(uint32_t mask, const std::function<bool()> & gate = {}, bool * blocked = nullptr)
  {
    return robot->PosCmd(left, right, head, body, lift, mask, gate, blocked);
  }

public:
  // Every default lies within the limits of link_all. The last left value sits exactly on 1.0, so
  // the tests that send it also prove that the upper bound is inclusive.
  Arm left{0.1, 0, 0, 0, 0, 0, 1.0};
  Arm right{-0.1, 0, 0, 0, 0, 0, 0};
  Head head{0.1, 0.2, 0.3};
  std::vector<double> body{0, 0, 0, 0, 0, 0.5};
  std::vector<double> lift{0.25, 0};
};

TEST_F(CommandTest, UnitsAndOrderOfOneFullCommand)
{
  // Angles go out in degrees and lift values are multiplied by 1000: 0.1 rad becomes 5.72958 and
  // 0.25 becomes 250. Objects are sent in the order 0, 1, 3, 4, 2, so the head comes last. Later
  // tests that stop half way rely on this order.
  link_all();
  ASSERT_TRUE(send(31));
  EXPECT_EQ(
    sdk_calls("QZ_L1_Runtime"),
    (Strings{
      "QZ_L1_Runtime_SetJointPosCmd(1,0,[5.72958,0,0,0,0,0,57.2958])",
      "QZ_L1_Runtime_SetJointPosCmd(1,1,[-5.72958,0,0,0,0,0,0])",
      "QZ_L1_Runtime_SetJointPosCmd(1,3,[0,0,0,0,0,28.6479])",
      "QZ_L1_Runtime_SetJointPosCmd(1,4,[250,0])",
      "QZ_L1_Runtime_SetJointPosCmd(1,2,[11.4592,5.72958])",  // head value 2, then 1; the third is never sent
    }));
}

TEST_F(CommandTest, MaskRules)
{
  link_all();
  // 32 lies above the five object bits and is refused, whereas an empty mask succeeds without
  // sending anything.
  EXPECT_FALSE(send(32));
  EXPECT_TRUE(send(0));
  EXPECT_TRUE(sdk_calls("QZ_L1_Runtime").empty());
  robot->SetActiveComponents(true, false, false, true);
  // Three calls remain of the five: left arm, right arm and lift.
  ASSERT_TRUE(send(31));  // the undriven head and body are left out
  EXPECT_EQ(sdk_calls("QZ_L1_Runtime").size(), 3u);

  clear_sdk_calls();
  // With this simulator setting even the empty mask fails, so its success above still depended on
  // a working controller.
  ASSERT_EQ(dorvo_sim_set("null_sg", "1"), 0);
  EXPECT_FALSE(send(0));
}

TEST_F(CommandTest, ZunSendsArmsOnly)
{
  // State 1 takes the plain position command and state 11 the PD one, so each arm exercises a
  // different SDK call.
  link_zun("initial_state.0 = 1\ninitial_state.1 = 11");
  robot->group_limits[0] = std::vector<Limit>(7, {-1.0, 1.0});
  robot->group_limits[1] = std::vector<Limit>(7, {-1.0, 1.0});
  // 7 is both arms plus the head. One unsupported bit refuses the whole command, arms included,
  // rather than being masked off.
  EXPECT_FALSE(send(7));
  EXPECT_FALSE(send(19));  // both arms and the lift
  EXPECT_TRUE(sdk_calls("QZ_L1_Runtime").empty());
  ASSERT_TRUE(send(3));
  EXPECT_EQ(
    sdk_calls("QZ_L1_Runtime"),
    (Strings{
      "QZ_L1_Runtime_SetJointPosCmd(1,0,[5.72958,0,0,0,0,0,57.2958])",
      "QZ_L1_Runtime_SetJointPosPDCmd(1,1,[-5.72958,0,0,0,0,0,0])",  // PD state takes the PD command
    }));
  // an idle arm is not commanded in this family
  ASSERT_EQ(QZ_L1_State_SwitchToIdle(QZ_OBJ_LEFT_ARM, 2000), 0);
  clear_sdk_calls();
  EXPECT_FALSE(send(3));
  EXPECT_TRUE(sdk_calls("QZ_L1_Runtime").empty());
}

// Any value outside its limits refuses the whole command before a send.
TEST_F(CommandTest, RefusedBeforeAnythingIsSent)
{
  link_all();
  const struct
  {
    const char * what;
    std::function<void(CommandTest &)> spoil;
  } cases[] = {
    {"left one ulp above", [](CommandTest & t) { t.left[6] = std::nextafter(1.0, 2.0); }},
    {"right NaN", [](CommandTest & t) { t.right[3] = kNan; }},
    {"head below", [](CommandTest & t) { t.head[1] = -1.5; }},
    {"body size", [](CommandTest & t) { t.body.pop_back(); }},
    {"body infinite", [](CommandTest & t) { t.body[0] = std::numeric_limits<double>::infinity(); }},
    {"lift above", [](CommandTest & t) { t.lift[0] = 0.51; }},
  };
  for (const auto & c : cases) {
    // The cases spoil the fixture's own members, so each round restores them first. Otherwise a
    // later refusal could come from an earlier case's bad value.
    CommandTest::left = {0.1, 0, 0, 0, 0, 0, 1.0};
    CommandTest::right = {-0.1, 0, 0, 0, 0, 0, 0};
    CommandTest::head = {0.1, 0.2, 0.3};
    CommandTest::body = {0, 0, 0, 0, 0, 0.5};
    CommandTest::lift = {0.25, 0};
    c.spoil(*this);
    clear_sdk_calls();
    EXPECT_FALSE(send(31)) << c.what;
    // The body, lift and head are sent after the arms, so an empty call list proves that all
    // groups are validated before the first one goes out.
    EXPECT_TRUE(sdk_calls("QZ_L1_Runtime").empty()) << c.what;
  }
}

TEST_F(CommandTest, ValuesWithoutLimitsNeedOnlyBeFinite)
{
  link_all();
  // Removes the limits of all five groups, so 3.0, 5.0 and 6.0 now pass.
  robot->group_limits = {};
  head = {5.0, 6.0, kNan};  // the third head value is not looked at
  left[0] = 3.0;
  // A body shorter than six values is accepted here and filled up with zeros: 2.0 rad gives
  // 114.592 twice, then four zeros.
  body = {2.0, 2.0};
  ASSERT_TRUE(send(31));
  EXPECT_EQ(
    sdk_calls("QZ_L1_Runtime_SetJointPosCmd(1,3").front(),
    "QZ_L1_Runtime_SetJointPosCmd(1,3,[114.592,114.592,0,0,0,0])");
  body = std::vector<double>(7, 0.0);  // more values than the body takes
  EXPECT_FALSE(send(8));
  // Unlike the third head value, this one is sent, so NaN refuses the command even without limits.
  head[1] = kNan;
  EXPECT_FALSE(send(4));
}

TEST_F(CommandTest, LockedObjectOrControllerRefusalIsNotAGateRefusal)
{
  link_all("locked = 3");
  // Preset to true so that the check below proves PosCmd clears the flag itself.
  bool blocked = true;
  EXPECT_FALSE(send(31, {}, &blocked));
  EXPECT_FALSE(blocked);
  EXPECT_EQ(sdk_calls("QZ_L1_Runtime").size(), 2u);  // both arms went out before the body
  // The lock is lifted first, so the next refusal can only come from the controller declining the
  // command.
  ASSERT_EQ(dorvo_sim_set("locked", ""), 0);
  ASSERT_EQ(dorvo_sim_set("refuse_commands", "1"), 0);
  clear_sdk_calls();
  blocked = true;
  EXPECT_FALSE(send(1, {}, &blocked));
  EXPECT_FALSE(blocked);
}

TEST_F(CommandTest, LockedArmIsNeverCommanded)
{
  // The lock is on object 1, the right arm. The left arm has already been sent by then and is not
  // taken back.
  link_all("locked = 1");
  EXPECT_FALSE(send(3));
  EXPECT_EQ(
    sdk_calls("QZ_L1_Runtime"), (Strings{
                                  "QZ_L1_Runtime_SetJointPosCmd(1,0,[5.72958,0,0,0,0,0,57.2958])",
                                }));
}

TEST_F(CommandTest, GateRefusalStopsHalfWayAndSaysSo)
{
  link_all();
  int asked = 0;
  bool blocked = false;
  EXPECT_FALSE(send(
    31, [&asked] { return ++asked <= 2; }, &blocked));
  EXPECT_TRUE(blocked);
  // The gate is asked once before each object, and its first refusal ends the command: the lift
  // and head are never asked about, so the count stays at 3 of a possible 5.
  EXPECT_EQ(asked, 3);  // left, right, then refused at the body
  EXPECT_EQ(
    sdk_calls("QZ_L1_Runtime"), (Strings{
                                  "QZ_L1_Runtime_SetJointPosCmd(1,0,[5.72958,0,0,0,0,0,57.2958])",
                                  "QZ_L1_Runtime_SetJointPosCmd(1,1,[-5.72958,0,0,0,0,0,0])",
                                }));
}

TEST_F(CommandTest, NotVerifiedOrNotLinkedSendsNothing)
{
  // The robot has not been linked yet at this point.
  EXPECT_FALSE(send(1));
  link_all();
  // Clears only the verified flag on an otherwise usable robot, so the refusal is down to that
  // flag.
  robot->controller_verified = false;
  EXPECT_FALSE(send(1));
  EXPECT_TRUE(sdk_calls("QZ_L1_Runtime").empty());
}

// ---- home recovery command ----

dorvo_home_recovery::Command recovery_command(const command_validation::GroupLimits & limits)
{
  dorvo_home_recovery::Command command;
  for (size_t g = 0; g < 5; ++g) {
    const size_t n = limits[g].size();
    command.start[g].assign(n, 0.0);
    command.target[g].assign(n, 0.4);
    command.previous[g].assign(n, 0.1);
    command.command[g].assign(n, 0.2);
  }
  return command;
}

TEST_F(CommandTest, HomeRecoverySubmitsWithinTheStartTargetEnvelope)
{
  link_all();
  auto command = recovery_command(robot->group_limits);
  ASSERT_TRUE(robot->HomeRecoveryPosCmd(command, {}));
  EXPECT_EQ(sdk_calls("QZ_L1_Runtime").size(), 5u);
  // The lift scaling is the same as for PosCmd: 0.2 becomes 200 for both values.
  EXPECT_EQ(
    sdk_calls("QZ_L1_Runtime_SetJointPosCmd(1,4").front(),
    "QZ_L1_Runtime_SetJointPosCmd(1,4,[200,200])");

  // the gate decides per object
  clear_sdk_calls();
  EXPECT_FALSE(robot->HomeRecoveryPosCmd(command, [] { return false; }));
  EXPECT_TRUE(sdk_calls("QZ_L1_Runtime").empty());
}

TEST_F(CommandTest, HomeRecoveryRefusals)
{
  link_all();
  const struct
  {
    const char * what;
    std::function<void(dorvo_home_recovery::Command &)> spoil;
  } cases[] = {
    {"previous behind start", [](auto & c) { c.previous[0][2] = -0.1; }},
    {"command beyond target", [](auto & c) { c.command[1][0] = 0.41; }},
    {"command behind previous", [](auto & c) { c.command[3][0] = 0.05; }},
    {"target outside limits",
     [](auto & c) {
       // The target 0.6 exceeds the lift limit of 0.5, while the command is moved to exactly 0.5,
       // which is still allowed. The limit violation is therefore in the target alone.
       c.target[4][1] = 0.6;
       c.command[4][1] = 0.5;
     }},
    {"non-finite start", [](auto & c) { c.start[2][0] = kNan; }},
    {"size mismatch", [](auto & c) { c.command[3].pop_back(); }},
  };
  for (const auto & c : cases) {
    // A fresh command for each case keeps one spoiled value from reaching the next.
    auto command = recovery_command(robot->group_limits);
    c.spoil(command);
    EXPECT_FALSE(robot->HomeRecoveryPosCmd(command, {})) << c.what;
  }
  // The call list is not cleared between cases, so this one check covers all of them.
  EXPECT_TRUE(sdk_calls("QZ_L1_Runtime").empty());
}

// A driven group without limits would be commanded to all zeros: refused.
TEST_F(CommandTest, HomeRecoveryRefusesDrivenGroupWithoutLimits)
{
  link_all();
  robot->group_limits[1].clear();
  // The command is built from the same emptied limits, so its vectors are empty too and the sizes
  // agree. A plain size comparison would let it through.
  EXPECT_FALSE(robot->HomeRecoveryPosCmd(recovery_command(robot->group_limits), {}));
  robot->group_limits[1] = std::vector<Limit>(7, {-1.0, 1.0});
  robot->group_limits[4].clear();
  EXPECT_FALSE(robot->HomeRecoveryPosCmd(recovery_command(robot->group_limits), {}));
  EXPECT_TRUE(sdk_calls("QZ_L1_Runtime").empty());
  // an undriven group may go without
  robot->SetActiveComponents(true, true, true, false);
  // The lift still has no limits here, but it is no longer driven, so the command is accepted.
  EXPECT_TRUE(robot->HomeRecoveryPosCmd(recovery_command(robot->group_limits), {}));
}

TEST_F(CommandTest, HomeRecoveryNotForZun)
{
  link_zun(kAllInPosition);
  robot->group_limits[0] = std::vector<Limit>(7, {-1.0, 1.0});
  robot->group_limits[1] = std::vector<Limit>(7, {-1.0, 1.0});
  // Both arms are in the position state and have limits, which is enough for PosCmd in this family
  // but not for home recovery.
  EXPECT_FALSE(robot->HomeRecoveryPosCmd(recovery_command(robot->group_limits), {}));
}

// ---- measured-pose seeding ----

TEST_F(CommandTest, SeedingSendsTheMeasuredPose)
{
  // Poses are given in the controller's own units and come back unchanged in the commands. They
  // must also fit the limits: -20 degrees is about -0.35 rad, and 200 on the lift is 0.2.
  link_all(
    "start_pose.0 = 10,0,0,0,0,0,0\nstart_pose.2 = 11,22,33\nstart_pose.4 = 100,200\n"
    "start_pose.1 = 0,0,0,0,0,0,-20");
  // Starts with old text to show that success empties the reason.
  std::string reason = "stale";
  ASSERT_TRUE(robot->SeedMeasuredPose(&reason)) << reason;
  EXPECT_EQ(reason, "");
  EXPECT_EQ(
    sdk_calls("QZ_L1_Runtime"),
    (Strings{
      "QZ_L1_Runtime_SetJointPosCmd(1,0,[10,0,0,0,0,0,0])",
      "QZ_L1_Runtime_SetJointPosCmd(1,1,[0,0,0,0,0,0,-20])",
      "QZ_L1_Runtime_SetJointPosCmd(1,3,[0,0,0,0,0,0])",
      "QZ_L1_Runtime_SetJointPosCmd(1,4,[100,200])",
      "QZ_L1_Runtime_SetJointPosCmd(1,2,[11,22])",  // the two limited head joints, as measured
    }));
}

TEST_F(CommandTest, SeedingReasons)
{
  std::string reason;
  link_zun();
  EXPECT_FALSE(robot->SeedMeasuredPose(&reason));
  EXPECT_EQ(reason, "reason=measured_seed_unsupported_for_zun");

  // A new robot that is configured but never linked, so the controller is still unverified. It
  // needs its own socket provider because the earlier one belonged to the replaced robot.
  robot = std::make_unique<TobrinRobot>();
  robot->SetCanSocketProvider(std::make_shared<NoCanSockets>());
  configure_pelk();
  EXPECT_FALSE(robot->SeedMeasuredPose(&reason));
  EXPECT_EQ(reason, "reason=measured_seed_controller_unverified");

  link_all();
  // From here each limit change is undone before the next, so every reason names a single cause.
  // The head needs exactly two limits: three and one are both refused.
  robot->group_limits[3].clear();
  EXPECT_FALSE(robot->SeedMeasuredPose(&reason));
  EXPECT_EQ(reason, "reason=measured_seed_feedback_invalid component=body field=dimensions");
  robot->group_limits[3] = std::vector<Limit>(6, {-1.0, 1.0});
  robot->group_limits[2].push_back({-1.0, 1.0});  // three head limits: the seed takes two
  EXPECT_FALSE(robot->SeedMeasuredPose(&reason));
  EXPECT_EQ(reason, "reason=measured_seed_feedback_invalid component=head field=dimensions");
  robot->group_limits[2].resize(1);  // one head limit: both head joints are seeded
  EXPECT_FALSE(robot->SeedMeasuredPose(&reason));
  EXPECT_EQ(reason, "reason=measured_seed_feedback_invalid component=head field=dimensions");
  robot->group_limits[2].assign(2, {-1.0, 1.0});
  robot->group_limits[0].pop_back();  // six left arm limits
  EXPECT_FALSE(robot->SeedMeasuredPose(&reason));
  EXPECT_EQ(reason, "reason=measured_seed_feedback_invalid component=left_arm field=dimensions");
  robot->group_limits[0].push_back({-1.0, 1.0});

  // The fault is placed on a servo of object 3, the body. The reason reports the component's state
  // and its error 0x1, not the servo's own code 0x10.
  ASSERT_EQ(dorvo_sim_set("servo_fault", "3:0:0x10"), 0);
  EXPECT_FALSE(robot->SeedMeasuredPose(&reason));
  EXPECT_EQ(
    reason,
    "reason=measured_seed_controller_error component=body current_state=100 error_code=0x1");
  // The servo fault stays set, yet the reason changes: the link is checked before component
  // errors. In the same way the lost link below is reported ahead of the record that is still
  // missing.
  ASSERT_EQ(dorvo_sim_set("null_rt", "1"), 0);
  EXPECT_FALSE(robot->SeedMeasuredPose(&reason));
  EXPECT_EQ(
    reason,
    "reason=measured_seed_link_unavailable reason=zun_rt_missing");  // a missing record is no link
  ASSERT_EQ(dorvo_sim_set("link_lost", "1"), 0);
  EXPECT_FALSE(robot->SeedMeasuredPose(&reason));
  EXPECT_EQ(
    reason, "reason=measured_seed_link_unavailable reason=sdk_link_unavailable sdk_link_state=2");
  EXPECT_TRUE(sdk_calls("QZ_L1_Runtime").empty());
}

// A component in FAULT blocks seeding even when its state error reads 0.
TEST_F(CommandTest, SeedingBlockedByFaultStateWithoutErrorCode)
{
  link_all("initial_state.3 = 100");
  std::string reason;
  EXPECT_FALSE(robot->SeedMeasuredPose(&reason));
  EXPECT_EQ(
    reason,
    "reason=measured_seed_controller_error component=body current_state=100 error_code=0x0");
  EXPECT_TRUE(sdk_calls("QZ_L1_Runtime").empty());
}

TEST_F(CommandTest, SeedingRefusedByTheControllerSaysNotExpired)
{
  // The controller refuses only when a command is submitted, so the earlier link, state and
  // dimension checks all pass and the reason names the submission.
  link_all("refuse_commands = 1");
  std::string reason;
  EXPECT_FALSE(robot->SeedMeasuredPose(&reason));
  EXPECT_EQ(reason, "reason=sdk_seed_submit_failed expired=false");
}

}  // namespace
}  // namespace robot_link_test
