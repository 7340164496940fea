// Feedback reads: copies of the SDK records converted to radians, rad/s and
// metres, the per-component state words and the fault report.
#include "tobrin_ros2_control/tobrin_robot.hpp"

#include <DorvoSDK/QZ_L1.h>

#include <cstring>

#include "feedback_snapshot.hpp"

namespace
{

constexpr double kDegToRad = 3.14159265358979323846 / 180.0;
constexpr double kMmToM = 0.001;

using tobrin_robot_feedback::Snapshot;

// Multiplies in double and rounds once at the end, so 90 degrees gives the float nearest to pi/2.
float rad(float degrees)
{
  return static_cast<float>(static_cast<double>(degrees) * kDegToRad);
}

// Keeps double precision, for the commanded positions and the gyro rates.
double rad_d(float degrees)
{
  return static_cast<double>(degrees) * kDegToRad;
}

// SDK state of a "zun" arm as the robot node's modes: 0 idle, 1 position, 3 compliant.
int32_t zun_mode_of_state(int state)
{
  switch (state) {
    case QZ_STATE_IDLE:
      return 0;
    case QZ_STATE_POSITION:
      return 1;
    case QZ_STATE_JOINT_IMPEDANCE:
    case QZ_STATE_PD:
      return 3;
    default:
      return -1;
  }
}

// Skips the second record, which these callers do not use. The result of take() can be ignored
// because has_rt is false both when the record is absent and when no steady copy was made.
bool real_time(Snapshot & snapshot)
{
  tobrin_robot_feedback::take(snapshot, false);
  return snapshot.has_rt;
}

}  // namespace

// Appends the left arm's joints and then the right arm's, with effort passed on unconverted. On
// failure the vectors and the stored states keep their earlier contents.
bool TobrinRobot::ReadState_arm(
  std::vector<float> & pos, std::vector<float> & vel, std::vector<float> & eff)
{
  Snapshot s;
  tobrin_robot_feedback::take(s);
  // Both records must exist, although the values below come from the real-time one alone.
  if (!s.has_rt || !s.has_sg) { return false; }
  pos.clear();
  vel.clear();
  eff.clear();
  for (const QZArmRT * arm : {&s.rt.left_arm, &s.rt.right_arm}) {
    for (int i = 0; i < QZ_ARM_JOINTS; ++i) {
      pos.push_back(rad(arm->pos[i]));
      vel.push_back(rad(arm->vel[i]));
      eff.push_back(arm->eff[i]);
    }
  }
  // The state arrays share one order throughout: 0 left arm, 1 right arm, 2 head, 3 body, 4 lift.
  // GetState relies on it.
  const QZArmRT * arms[2] = {&s.rt.left_arm, &s.rt.right_arm};
  for (int a = 0; a < 2; ++a) {
    current_state[a] = arms[a]->state.current_state;
    commanded_state[a] = arms[a]->state.commanded_state;
    state_error[a] = static_cast<int32_t>(arms[a]->state.state_error);
  }
  // For this family the current state is asked for by a separate call and mapped to a mode, with
  // -1 for a state that has none. It is not part of the snapshot, so it may be newer than the
  // commanded state and error stored above.
  if (zun_family) {
    current_state[0] = zun_mode_of_state(QZ_L1_Fbk_CurrentState(QZ_OBJ_LEFT_ARM));
    current_state[1] = zun_mode_of_state(QZ_L1_Fbk_CurrentState(QZ_OBJ_RIGHT_ARM));
  }
  return true;
}

bool TobrinRobot::ReadState_body(
  std::vector<float> & pos, std::vector<float> & vel, std::vector<float> & eff)
{
  Snapshot s;
  if (!real_time(s)) { return false; }
  pos.clear();
  vel.clear();
  eff.clear();
  for (int i = 0; i < QZ_BODY_JOINTS; ++i) {
    pos.push_back(rad(s.rt.body_pos[i]));
    vel.push_back(rad(s.rt.body_vel[i]));
    eff.push_back(s.rt.body_eff[i]);
  }
  current_state[3] = s.rt.body_state.current_state;
  commanded_state[3] = s.rt.body_state.commanded_state;
  state_error[3] = static_cast<int32_t>(s.rt.body_state.state_error);
  return true;
}

bool TobrinRobot::ReadState_lift(
  std::vector<float> & pos, std::vector<float> & vel, std::vector<float> & eff)
{
  Snapshot s;
  if (!real_time(s)) { return false; }
  pos.clear();
  vel.clear();
  eff.clear();
  for (int i = 0; i < QZ_LIFT_JOINTS; ++i) {
    // The record is in millimetres: 250 becomes 0.25 m.
    pos.push_back(static_cast<float>(static_cast<double>(s.rt.lift_pos[i]) * kMmToM));
    // Velocity and effort are filled with zeros, not measured, so that all three vectors have the
    // same length.
    vel.push_back(0.0f);
    eff.push_back(0.0f);
  }
  current_state[4] = s.rt.lift_state.current_state;
  commanded_state[4] = s.rt.lift_state.commanded_state;
  state_error[4] = static_cast<int32_t>(s.rt.lift_state.state_error);
  return true;
}

bool TobrinRobot::ReadState_head(std::vector<float> & pos)
{
  Snapshot s;
  if (!real_time(s)) { return false; }
  // the record holds the first two head joints swapped
  pos = {rad(s.rt.head_pos[1]), rad(s.rt.head_pos[0]), rad(s.rt.head_pos[2])};
  current_state[2] = s.rt.head_state.current_state;
  commanded_state[2] = s.rt.head_state.commanded_state;
  state_error[2] = static_cast<int32_t>(s.rt.head_state.state_error);
  return true;
}

void TobrinRobot::GetState(int32_t current[6]) const
{
  int32_t commanded[6], error[6];
  GetState(current, commanded, error);
}

// Reports the stored state words without asking the SDK, so they are as old as the last successful
// read of each component. An inactive component shows 0 in all three arrays, whatever was stored
// for it.
void TobrinRobot::GetState(int32_t current[6], int32_t commanded[6], int32_t error[6]) const
{
  // Same order as the state arrays; one flag covers both arms.
  const bool active[5] = {arms_active, arms_active, head_active, body_active, lift_active};
  for (int i = 0; i < 5; ++i) {
    current[i] = active[i] ? current_state[i] : 0;
    commanded[i] = active[i] ? commanded_state[i] : 0;
    error[i] = active[i] ? state_error[i] : 0;
  }
  // The sixth slot has no component behind it, but is still written so that callers never see an
  // unset value.
  current[5] = commanded[5] = error[5] = 0;
}

// Returns cmd_pos for both arms, whereas ReadControllerCmdPos_arm returns ctrl_cmd_pos from the
// same record. Both leave the outputs untouched on failure.
bool TobrinRobot::ReadCmdPos_arm(std::vector<double> & left, std::vector<double> & right) const
{
  Snapshot s;
  if (!real_time(s)) { return false; }
  left.clear();
  right.clear();
  for (int i = 0; i < QZ_ARM_JOINTS; ++i) {
    left.push_back(rad_d(s.rt.left_arm.cmd_pos[i]));
    right.push_back(rad_d(s.rt.right_arm.cmd_pos[i]));
  }
  return true;
}

bool TobrinRobot::ReadControllerCmdPos_arm(
  std::vector<double> & left, std::vector<double> & right) const
{
  Snapshot s;
  if (!real_time(s)) { return false; }
  left.clear();
  right.clear();
  for (int i = 0; i < QZ_ARM_JOINTS; ++i) {
    left.push_back(rad_d(s.rt.left_arm.ctrl_cmd_pos[i]));
    right.push_back(rad_d(s.rt.right_arm.ctrl_cmd_pos[i]));
  }
  return true;
}

bool TobrinRobot::ReadCmdPos_body(std::vector<double> & out) const
{
  Snapshot s;
  if (!real_time(s)) { return false; }
  out.clear();
  for (int i = 0; i < QZ_BODY_JOINTS; ++i) { out.push_back(rad_d(s.rt.body_cmd_pos[i])); }
  return true;
}

bool TobrinRobot::ReadCmdPos_head(std::vector<double> & out) const
{
  Snapshot s;
  if (!real_time(s)) { return false; }
  // The first two joints are swapped here as in ReadState_head, so commanded and measured
  // positions line up by index.
  out = {rad_d(s.rt.head_cmd_pos[1]), rad_d(s.rt.head_cmd_pos[0]), rad_d(s.rt.head_cmd_pos[2])};
  return true;
}

bool TobrinRobot::ReadCmdPos_lift(std::vector<double> & out) const
{
  Snapshot s;
  if (!real_time(s)) { return false; }
  out = {
    static_cast<double>(s.rt.lift_cmd_pos[0]) * kMmToM,
    static_cast<double>(s.rt.lift_cmd_pos[1]) * kMmToM};
  return true;
}

// Needs the second record only, so it does not test has_rt.
bool TobrinRobot::ReadJointTemperatures(JointTemperatureData & data) const
{
  Snapshot s;
  tobrin_robot_feedback::take(s);
  if (!s.has_sg) { return false; }
  // The layout is fixed: left arm from index 0, right arm from 7, body from 14. The head's values
  // go into the two status fields instead.
  for (int i = 0; i < QZ_ARM_JOINTS; ++i) {
    data.temperatures[i] = s.sg.left_arm.temperature[i];
    data.temperatures[7 + i] = s.sg.right_arm.temperature[i];
  }
  for (int i = 0; i < QZ_BODY_JOINTS; ++i) { data.temperatures[14 + i] = s.sg.body_temperature[i]; }
  // Joins two bytes, high byte first, into a signed word: 0x01 and 0x2C give 0x012C, which is 300.
  data.status_word =
    static_cast<int16_t>((s.sg.head_temperature_be[0] << 8) | s.sg.head_temperature_be[1]);
  data.status_byte = static_cast<int8_t>(s.sg.head_temperature_3);
  return true;
}

bool TobrinRobot::ReadBaseImu(BaseImuData & data) const
{
  Snapshot s;
  if (!real_time(s)) { return false; }
  for (int i = 0; i < 3; ++i) {
    // Only the gyro is converted, from degrees to radians; acceleration is passed on as the record
    // has it.
    data.angular_velocity[i] = rad_d(s.rt.imu_gyro[i]);
    data.linear_acceleration[i] = s.rt.imu_acc[i];
  }
  return true;
}

// Each output pointer may be null; a local then takes its place, so the code below need not test
// for it. Outputs are cleared first, so an early return leaves no old faults or message behind.
bool TobrinRobot::GetFaults(
  std::vector<RobotFaultInfo> * faults, std::string * message, int * code) const
{
  std::vector<RobotFaultInfo> local_faults;
  std::string local_message;
  int local_code = 0;
  auto & out_faults = faults ? *faults : local_faults;
  auto & out_message = message ? *message : local_message;
  auto & out_code = code ? *code : local_code;
  out_faults.clear();
  out_message.clear();
  out_code = 0;
  // Without a verified controller and a live link the call stops here with -27, before any record
  // is read.
  if (!controller_verified || !linked || QZ_L1_System_GetLinkState() != 1) {
    out_code = -27;
    return false;
  }
  Snapshot s;
  if (!real_time(s)) {
    out_code = -1;
    return false;
  }
  // Ties each component to its SDK object, its state block and its servo count. The block pointers
  // lead into the local snapshot, so they are valid only within this call.
  struct Component
  {
    const char * name;
    QZObjType object;
    const StateCtr * block;
    int servos;
    bool active;
  };
  const Component components[] = {
    {"left_arm", QZ_OBJ_LEFT_ARM, &s.rt.left_arm.state, 7, arms_active},
    {"right_arm", QZ_OBJ_RIGHT_ARM, &s.rt.right_arm.state, 7, arms_active},
    {"head", QZ_OBJ_HEAD, &s.rt.head_state, 3, head_active},
    {"body", QZ_OBJ_BODY, &s.rt.body_state, 6, body_active},
    {"lift", QZ_OBJ_LIFT, &s.rt.lift_state, 2, lift_active},
  };
  for (const auto & c : components) {
    if (!c.active) { continue; }
    RobotFaultInfo info;
    info.component = c.name;
    info.current_state = c.block->current_state;
    info.commanded_state = c.block->commanded_state;
    info.state_error_code = c.block->state_error;
    // Cleared for each component, so no code carries over from the one before.
    uint32_t codes[QZ_SERVO_CODES] = {};
    const int ret = QZ_L1_State_GetServoErrorCode(c.object, codes);
    // The first failure is the one reported, but the loop goes on, so the list is still filled
    // when the method returns false.
    if (ret != 0 && out_code == 0) { out_code = ret; }
    // Keeps just the entries for servos the component has, for example 3 of the array for the
    // head.
    info.servo_error_codes.assign(codes, codes + c.servos);
    out_faults.push_back(std::move(info));
  }
  char text[QZ_SYSTEM_MSG_SIZE] = {};
  // A positive result means there is text, zero leaves the message empty, and a negative one is an
  // error that must not replace an earlier code.
  const int ret = QZ_L1_Fbk_GetSystemMsg(text, QZ_SYSTEM_MSG_SIZE);
  if (ret > 0) {
    // bounded: the SDK may fill the whole buffer without a terminator
    out_message.assign(text, strnlen(text, sizeof(text)));
  } else if (ret < 0 && out_code == 0) {
    out_code = ret;
  }
  return out_code == 0;
}
