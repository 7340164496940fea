// Feedback reads in the system's units, state words, temperatures, IMU, the
// fault report, and consistent copies of records the controller rewrites.
#include <DorvoSDK/QZ_L1.h>
#include <DorvoSDK/dorvo_sim.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "robot_link_fixture.hpp"

namespace robot_link_test
{
namespace
{

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;

// The degrees are rounded to float first, then scaled in double and rounded once more. The exact
// EXPECT_EQ comparisons below depend on this order: scaling the unrounded double could differ in
// the last bit for a value such as 0.1, which float can't hold.
float rad(double degrees)
{
  return static_cast<float>(static_cast<double>(static_cast<float>(degrees)) * kDegToRad);
}

TEST_F(RobotLinkTest, ReadsConvertToRadiansAndMetres)
{
  // Groups 0 to 4 are left arm, right arm, head, body and lift. Within a group the joints get
  // different values, so a wrong index or a swapped joint shows up as a wrong number. The angles
  // are in degrees, the lift in millimetres.
  link_pelk(
    "start_pose.0 = 10,20,30,40,50,60,70\nstart_pose.1 = -1,-2,-3,-4,-5,-6,-7\n"
    "start_pose.2 = 10,20,30\nstart_pose.3 = 1,2,3,4,5,6\nstart_pose.4 = 512.5,100");
  std::vector<float> pos, vel, eff;
  ASSERT_TRUE(robot->ReadState_arm(pos, vel, eff));
  ASSERT_EQ(pos.size(), 14u);
  ASSERT_EQ(vel.size(), 14u);
  ASSERT_EQ(eff.size(), 14u);
  // Both arms share one vector: the left arm fills 0 to 6 and the right arm 7 to 13, so pos[7] is
  // the right arm's first joint, -1 degree.
  EXPECT_EQ(pos[0], rad(10));
  EXPECT_EQ(pos[6], rad(70));
  EXPECT_EQ(pos[7], rad(-1));
  EXPECT_EQ(pos[13], rad(-7));
  EXPECT_EQ(vel[3], 0.0f);

  ASSERT_TRUE(robot->ReadState_head(pos));
  EXPECT_EQ(pos, (std::vector<float>{rad(20), rad(10), rad(30)}));  // first two swapped

  ASSERT_TRUE(robot->ReadState_body(pos, vel, eff));
  ASSERT_EQ(pos.size(), 6u);
  EXPECT_EQ(pos[5], rad(6));

  ASSERT_TRUE(robot->ReadState_lift(pos, vel, eff));
  // The factor is applied in double and the product narrowed to float, so 512.5 mm must come out
  // as exactly the float nearest 0.5125 m.
  EXPECT_EQ(
    pos, (std::vector<float>{static_cast<float>(512.5 * 0.001), static_cast<float>(100 * 0.001)}));
  EXPECT_EQ(vel, (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(eff, (std::vector<float>{0.0f, 0.0f}));
  EXPECT_FLOAT_EQ(pos[0], 0.5125f);

  std::vector<double> left, right, out;
  // The command reads return doubles and keep the arms in separate vectors. No command has been
  // sent, so they are expected to equal the start pose.
  ASSERT_TRUE(robot->ReadCmdPos_arm(left, right));
  EXPECT_DOUBLE_EQ(left[1], 20 * kDegToRad);
  ASSERT_TRUE(robot->ReadControllerCmdPos_arm(left, right));
  EXPECT_DOUBLE_EQ(right[6], -7 * kDegToRad);
  ASSERT_TRUE(robot->ReadCmdPos_head(out));
  // The head's first two joints are swapped in the command as well, so a commanded pose can be
  // compared with a measured one index by index.
  EXPECT_EQ(out, (std::vector<double>{20 * kDegToRad, 10 * kDegToRad, 30 * kDegToRad}));
  ASSERT_TRUE(robot->ReadCmdPos_body(out));
  EXPECT_EQ(out.size(), 6u);
  ASSERT_TRUE(robot->ReadCmdPos_lift(out));
  EXPECT_DOUBLE_EQ(out[0], 0.5125);

  BaseImuData imu;
  ASSERT_TRUE(robot->ReadBaseImu(imu));
  EXPECT_NEAR(imu.linear_acceleration[2], 9.81, 1e-5);
  // The bound is 0.5 degrees per second expressed in radians. A rate passed on in degrees could
  // exceed it, since the limit is only about 0.0087.
  EXPECT_LT(std::abs(imu.angular_velocity[2]), 0.5 * kDegToRad + 1e-9);
}

TEST_F(RobotLinkTest, MissingRecordsLeaveOutputsUntouched)
{
  link_pelk("null_rt = 1");
  // One-element vectors with distinct values act as markers: a failed read that resized, cleared
  // or partly filled an output would change them.
  std::vector<float> pos{1.0f}, vel{2.0f}, eff{3.0f};
  std::vector<double> a{4.0}, b{5.0};
  EXPECT_FALSE(robot->ReadState_arm(pos, vel, eff));
  EXPECT_FALSE(robot->ReadState_body(pos, vel, eff));
  EXPECT_FALSE(robot->ReadState_lift(pos, vel, eff));
  EXPECT_FALSE(robot->ReadState_head(pos));
  EXPECT_FALSE(robot->ReadCmdPos_arm(a, b));
  EXPECT_FALSE(robot->ReadControllerCmdPos_arm(a, b));
  EXPECT_FALSE(robot->ReadCmdPos_body(a));
  EXPECT_FALSE(robot->ReadCmdPos_head(a));
  EXPECT_FALSE(robot->ReadCmdPos_lift(a));
  BaseImuData imu;
  imu.angular_velocity[0] = 7.0;
  EXPECT_FALSE(robot->ReadBaseImu(imu));
  EXPECT_EQ(imu.angular_velocity[0], 7.0);
  EXPECT_EQ(pos, std::vector<float>{1.0f});
  EXPECT_EQ(vel, std::vector<float>{2.0f});
  EXPECT_EQ(a, std::vector<double>{4.0});
  JointTemperatureData temperatures;
  EXPECT_TRUE(robot->ReadJointTemperatures(temperatures));  // needs only the status record

  // Now the other record goes missing. The arm read still fails, the temperatures stop working and
  // the body read recovers, which shows which record each of them depends on.
  ASSERT_EQ(dorvo_sim_set("null_rt", "0"), 0);
  ASSERT_EQ(dorvo_sim_set("null_sg", "1"), 0);
  EXPECT_FALSE(robot->ReadState_arm(pos, vel, eff));  // needs both
  EXPECT_FALSE(robot->ReadJointTemperatures(temperatures));
  EXPECT_TRUE(robot->ReadState_body(pos, vel, eff));
}

TEST_F(RobotLinkTest, JointTemperatures)
{
  link_pelk("temperature = 40");
  JointTemperatureData data;
  ASSERT_TRUE(robot->ReadJointTemperatures(data));
  EXPECT_EQ(data.temperatures[0], 40);
  EXPECT_EQ(data.temperatures[2], 42);
  EXPECT_EQ(data.temperatures[7], 40);
  EXPECT_EQ(data.temperatures[14], 42);
  // 38 is the high byte: 38 * 256 + 39 = 9767. Taking the bytes in the opposite order would give
  // 10022.
  EXPECT_EQ(
    data.status_word, static_cast<int16_t>((38 << 8) | 39));  // sent most significant byte first
  EXPECT_EQ(data.status_byte, 39);
}

TEST_F(RobotLinkTest, StateWordsPerFamily)
{
  link_zun("initial_state.0 = 11\ninitial_state.1 = 5");
  std::vector<float> pos, vel, eff;
  ASSERT_TRUE(robot->ReadState_arm(pos, vel, eff));
  int32_t current[6], commanded[6], error[6];
  robot->GetState(current, commanded, error);
  // The current state is translated into the node's own numbering, so 11 becomes 3 and 5 becomes
  // -1. The commanded state is passed through as it is, still 11.
  EXPECT_EQ(current[0], 3);   // PD counts as compliant
  EXPECT_EQ(current[1], -1);  // not a state the node knows
  EXPECT_EQ(commanded[0], 11);
  EXPECT_EQ(current[5], 0);

  robot = std::make_unique<TobrinRobot>();
  robot->SetCanSocketProvider(std::make_shared<NoCanSockets>());
  // A fault is written as component:servo:code, here the head's first servo with code 0x99.
  link_pelk("servo_fault = 2:0:0x99\ninitial_state.3 = 1");
  // The four flags are arms, head, body and lift, while GetState uses one slot per arm. The head
  // is therefore the second flag but slot 2.
  robot->SetActiveComponents(true, false, true, true);
  ASSERT_TRUE(robot->ReadState_head(pos));
  ASSERT_TRUE(robot->ReadState_body(pos, vel, eff));
  robot->GetState(current, commanded, error);
  EXPECT_EQ(current[2], 0);  // the head is not driven: whatever its block says
  EXPECT_EQ(error[2], 0);
  EXPECT_EQ(current[3], 1);
  robot->SetActiveComponents(true, true, true, true);
  // Nothing is read again between the two GetState calls. Switching the head on is enough to bring
  // out its fault, and bit 0 in the error word stands for servo 0.
  robot->GetState(current, commanded, error);
  EXPECT_EQ(current[2], QZ_STATE_FAULT);
  EXPECT_EQ(error[2], 1);
}

TEST_F(RobotLinkTest, FaultReport)
{
  std::vector<RobotFaultInfo> faults;
  std::string message;
  int code = 0;
  EXPECT_FALSE(robot->GetFaults(&faults, &message, &code));
  EXPECT_EQ(code, -27);

  link_zun("servo_fault = 1:6:0x1234");
  ASSERT_TRUE(robot->GetFaults(&faults, &message, &code));
  EXPECT_EQ(code, 0);
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].component, "left_arm");
  EXPECT_EQ(faults[1].component, "right_arm");
  EXPECT_EQ(faults[1].current_state, QZ_STATE_FAULT);
  // The state error is a bit mask of servos, so servo 6 gives 1 << 6 = 64, while the servo's own
  // code lands in element 6 of the list.
  EXPECT_EQ(faults[1].state_error_code, 1u << 6);
  EXPECT_EQ(faults[1].servo_error_codes, (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0x1234}));
  EXPECT_NE(message.find("code=0x00001234"), std::string::npos) << message;

  ASSERT_EQ(dorvo_sim_set("servo_query_fails", "0"), 0);
  // The left arm's servo query fails, yet its entry stays in the report with seven zero codes. A
  // caller must check the return value before reading zeros as no fault.
  EXPECT_FALSE(robot->GetFaults(&faults, &message, &code));
  EXPECT_EQ(code, QZ_ERR_TIMEOUT);
  EXPECT_EQ(faults[0].servo_error_codes, std::vector<uint32_t>(7, 0));
  EXPECT_FALSE(message.empty());  // the message comes even when the code is not 0

  // the first failure is the one reported, not the last
  ASSERT_EQ(dorvo_sim_set("system_msg_error", "-4"), 0);
  EXPECT_FALSE(robot->GetFaults(&faults, &message, &code));
  EXPECT_EQ(code, QZ_ERR_TIMEOUT);

  // With the servo query working again, the system message error that it had hidden becomes the
  // reported code.
  ASSERT_EQ(dorvo_sim_set("servo_query_fails", ""), 0);
  EXPECT_FALSE(robot->GetFaults(&faults, &message, &code));
  EXPECT_EQ(code, -4);
  ASSERT_EQ(dorvo_sim_set("null_rt", "1"), 0);
  EXPECT_FALSE(robot->GetFaults(&faults, &message, &code));
  // The missing record wins over the system message error, which is still set, and the list from
  // the previous call is emptied.
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(faults.empty());

  ASSERT_EQ(dorvo_sim_set("null_rt", "0"), 0);
  ASSERT_EQ(dorvo_sim_set("system_msg_error", "0"), 0);
  // This good report fills the list again, so finding it empty after the next call proves that the
  // refusal clears it.
  ASSERT_TRUE(robot->GetFaults(&faults, &message, &code));
  robot->controller_verified = false;
  EXPECT_FALSE(robot->GetFaults(&faults, &message, &code));
  EXPECT_EQ(code, -27);
  EXPECT_TRUE(faults.empty());
}

TEST_F(RobotLinkTest, FaultReportOfEveryDrivenComponent)
{
  link_pelk("system_msg = controller ok");
  std::vector<RobotFaultInfo> faults;
  std::string message;
  int code = 0;
  ASSERT_TRUE(robot->GetFaults(&faults, &message, &code));
  ASSERT_EQ(faults.size(), 5u);
  const char * names[] = {"left_arm", "right_arm", "head", "body", "lift"};
  const size_t servos[] = {7, 7, 3, 6, 2};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(faults[i].component, names[i]);
    EXPECT_EQ(faults[i].servo_error_codes.size(), servos[i]);
  }
  EXPECT_EQ(message, "controller ok");

  // two components whose queries fail with different codes: the first in
  // component order is the one reported, whichever order they are named in
  for (const char * failing : {"3:-7,1:-5", "1:-5,3:-7"}) {
    // Each entry is component:code. Component 1, the right arm, comes before component 3, the
    // body, so -5 is expected for both spellings.
    ASSERT_EQ(dorvo_sim_set("servo_query_fails", failing), 0);
    EXPECT_FALSE(robot->GetFaults(&faults, &message, &code));
    EXPECT_EQ(code, -5) << failing;
    EXPECT_EQ(faults.size(), 5u) << "every component is still reported";
  }
  ASSERT_EQ(dorvo_sim_set("servo_query_fails", ""), 0);
}

// Every joint of the arm moves identically, so a copy taken while the
// controller rewrites the record would show two different values.
TEST_F(RobotLinkTest, ReadsNeverMixTwoFrames)
{
  // A 1 ms tick and a high speed make the controller rewrite the record often while the joints are
  // moving, which gives a torn copy a chance to appear. Equal start angles keep the joints of an
  // arm in step.
  link_zun(
    "tick_ms = 1\nmax_velocity = 400\nmax_acceleration = 4000\n"
    "start_pose.0 = 0,0,0,0,0,0,0\nstart_pose.1 = 0,0,0,0,0,0,0");
  ASSERT_TRUE(robot->SetMode(1));
  int mixed = 0;
  int reads = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  double target = 90.0;
  while (std::chrono::steady_clock::now() < end) {
    const double command[7] = {target, target, target, target, target, target, target};
    QZ_L1_Runtime_SetJointPosCmd(1, QZ_OBJ_LEFT_ARM, command);
    QZ_L1_Runtime_SetJointPosCmd(1, QZ_OBJ_RIGHT_ARM, command);
    // Reversing the target after each batch of 2000 reads keeps the arms moving. At rest, two
    // frames would hold equal values and mixing them would go unnoticed.
    target = -target;
    for (int i = 0; i < 2000; ++i) {
      std::vector<float> pos, vel, eff;
      ASSERT_TRUE(robot->ReadState_arm(pos, vel, eff));
      ++reads;
      // Each joint is compared with the first joint of its own arm. The arms get their commands in
      // two separate calls, so they may start on different ticks and needn't match each other.
      for (size_t j = 1; j < 7; ++j) {
        mixed +=
          pos[j] != pos[0] || vel[j] != vel[0] || pos[7 + j] != pos[7] || vel[7 + j] != vel[7];
      }
    }
  }
  // Without at least one read, a count of zero mixed frames would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace robot_link_test
