// The exported SDK functions: each forwards to the simulated controller and
// records the call with its arguments and result.
#include <DorvoSDK/QZ_L1.h>

#include <cstdio>
#include <string>

#include "sim_controller.hpp"

namespace
{

using dorvo_sim::Controller;

// Every exported function goes through this accessor to the same controller instance. The C
// interface hands out no handle, so a link, a state switch or a setting made by one call is what
// the next call sees.
Controller & controller()
{
  return Controller::instance();
}

// Renders an array argument for the call log, as in "[1,2.5,0]". A null pointer becomes "null", so
// a call with a missing array can still be logged. The count must not exceed what the caller's
// array holds. Six significant digits are kept: 0.12345678 is logged as 0.123457.
std::string values(const double * data, int count)
{
  if (!data) { return "null"; }
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    char number[32];
    std::snprintf(number, sizeof(number), "%s%.6g", i ? "," : "", data[i]);
    text += number;
  }
  return text + "]";
}

// Joins integer arguments with commas and adds no brackets: {0, 2000} gives "0,2000". Widening to
// long long lets int, uint8_t and QZObjType values share one list, and makes address bytes print
// as numbers instead of characters.
std::string ints(std::initializer_list<long long> args)
{
  std::string text;
  for (const long long value : args) {
    if (!text.empty()) { text += ','; }
    text += std::to_string(value);
  }
  return text;
}

// Takes a result that is already computed, so the entry is written after the controller has
// handled the call. The result is passed back unchanged, which lets wrappers return this call
// directly.
int logged(const std::string & call, int result)
{
  controller().log_call(call, result);
  return result;
}

// positions a command carries for an object
int command_width(int object)
{
  switch (object) {
    // Two, not QZ_HEAD_JOINTS: a head command carries only the second and first joint, and logging
    // three values would read past the caller's array.
    case QZ_OBJ_HEAD:
      return 2;
    case QZ_OBJ_BODY:
      return QZ_BODY_JOINTS;
    case QZ_OBJ_LIFT:
      return QZ_LIFT_JOINTS;
    default:
      return QZ_ARM_JOINTS;
  }
}

}  // namespace

extern "C" {

int QZ_L1_System_GetSDKVersion(void)
{
  return logged("QZ_L1_System_GetSDKVersion()", controller().sdk_version());
}

int QZ_L1_System_Link(uint8_t ip0, uint8_t ip1, uint8_t ip2, uint8_t ip3, int flags)
{
  // The flags appear in the log only; the link itself depends on the four address bytes.
  return logged(
    "QZ_L1_System_Link(" + ints({ip0, ip1, ip2, ip3, flags}) + ")",
    controller().link({ip0, ip1, ip2, ip3}));
}

// A polling read, so it bypasses logged() and leaves no entry in the call log.
int QZ_L1_System_GetLinkState(void)
{
  return controller().link_state();
}

int QZ_L1_System_Unlink(void)
{
  return logged("QZ_L1_System_Unlink()", controller().unlink());
}

int QZ_L1_System_GetControllerVersion(void)
{
  return logged("QZ_L1_System_GetControllerVersion()", controller().controller_version());
}

int QZ_L1_Config_SetPDCmdCycleTime(int cycle_time_ms)
{
  return logged(
    "QZ_L1_Config_SetPDCmdCycleTime(" + ints({cycle_time_ms}) + ")",
    controller().set_cycle_time(cycle_time_ms));
}

int QZ_L1_Fbk_GetRobotType(void)
{
  return logged("QZ_L1_Fbk_GetRobotType()", controller().robot_type());
}

const QZ_L1_RTFeedback * QZ_L1_Fbk_GetRT(void)
{
  return controller().rt();
}

// This record has no serial of its own. A reader has to check frame_serial in the real-time record
// before and after copying, since both records are rewritten together.
const QZ_L1_SGFeedback * QZ_L1_Fbk_GetSG(void)
{
  return controller().sg();
}

int QZ_L1_Fbk_CurrentState(QZObjType obj)
{
  return controller().current_state(obj);
}

int QZ_L1_Fbk_GetSystemMsg(char * buffer, int size)
{
  // Only the buffer size and the result are logged, not the message text.
  return logged(
    "QZ_L1_Fbk_GetSystemMsg(" + ints({size}) + ")", controller().system_msg(buffer, size));
}

int QZ_L1_Runtime_SetJointKD(int ctrl, QZObjType arm, const double * k, const double * d)
{
  // The arm check sits here because set_gains also serves QZ_L1_Runtime_SetPD, which forwards any
  // object. A rejected call is still logged, with result 2.
  const int result = arm == QZ_OBJ_LEFT_ARM || arm == QZ_OBJ_RIGHT_ARM
                       ? controller().set_gains(arm, k, d)
                       : QZ_ERR_INVALID_ARGUMENT;
  return logged(
    "QZ_L1_Runtime_SetJointKD(" + ints({ctrl, arm}) + "," + values(k, QZ_GAIN_COUNT) + "," +
      values(d, QZ_GAIN_COUNT) + ")",
    result);
}

int QZ_L1_Runtime_SetPD(int ctrl, QZObjType obj, const double * k, const double * d)
{
  return logged(
    "QZ_L1_Runtime_SetPD(" + ints({ctrl, obj}) + "," + values(k, QZ_GAIN_COUNT) + "," +
      values(d, QZ_GAIN_COUNT) + ")",
    controller().set_gains(obj, k, d));
}

int QZ_L1_Runtime_SetSpeedRatio(int ctrl, QZObjType obj, int speed_ratio, int accel_ratio)
{
  return logged(
    "QZ_L1_Runtime_SetSpeedRatio(" + ints({ctrl, obj, speed_ratio, accel_ratio}) + ")",
    controller().set_speed_ratio(obj, speed_ratio, accel_ratio));
}

int QZ_L1_Runtime_SetToolD(int ctrl, QZObjType arm, const double * tool)
{
  return logged(
    "QZ_L1_Runtime_SetToolD(" + ints({ctrl, arm}) + "," + values(tool, QZ_TOOL_VALUES) + ")",
    controller().set_tool(arm, tool));
}

int QZ_L1_Runtime_SetToolKD(int ctrl, QZObjType arm, const double * k, const double * tool)
{
  return logged(
    "QZ_L1_Runtime_SetToolKD(" + ints({ctrl, arm}) + "," + values(k, 6) + "," +
      values(tool, QZ_TOOL_VALUES) + ")",
    k ? controller().set_tool(arm, tool) : QZ_ERR_INVALID_ARGUMENT);
}

int QZ_L1_Runtime_SetJointPosCmd(int ctrl, QZObjType obj, const double * positions)
{
  return logged(
    "QZ_L1_Runtime_SetJointPosCmd(" + ints({ctrl, obj}) + "," +
      values(positions, command_width(obj)) + ")",
    controller().position_command(obj, positions, false));
}

// Differs from QZ_L1_Runtime_SetJointPosCmd only in the final flag, which tells position_command
// that this is the PD variant.
int QZ_L1_Runtime_SetJointPosPDCmd(int ctrl, QZObjType obj, const double * positions)
{
  return logged(
    "QZ_L1_Runtime_SetJointPosPDCmd(" + ints({ctrl, obj}) + "," +
      values(positions, command_width(obj)) + ")",
    controller().position_command(obj, positions, true));
}

int QZ_L1_State_SwitchToIdle(QZObjType obj, int timeout_ms)
{
  // This switch has no ratio arguments, so zeros fill those two parameters.
  return logged(
    "QZ_L1_State_SwitchToIdle(" + ints({obj, timeout_ms}) + ")",
    controller().switch_state(obj, QZ_STATE_IDLE, timeout_ms, 0, 0));
}

// The target state 3 reads back as joint impedance, so code that polls for 3 after this switch
// would never see it.
int QZ_L1_State_SwitchToCollaborativeRelease(QZObjType obj, int timeout_ms)
{
  return logged(
    "QZ_L1_State_SwitchToCollaborativeRelease(" + ints({obj, timeout_ms}) + ")",
    controller().switch_state(obj, QZ_STATE_COLLABORATIVE_RELEASE, timeout_ms, 0, 0));
}

int QZ_L1_State_SwitchToPositionMode(
  QZObjType obj, int timeout_ms, int speed_ratio, int accel_ratio)
{
  return logged(
    "QZ_L1_State_SwitchToPositionMode(" + ints({obj, timeout_ms, speed_ratio, accel_ratio}) + ")",
    controller().switch_state(obj, QZ_STATE_POSITION, timeout_ms, speed_ratio, accel_ratio));
}

int QZ_L1_State_SwitchToPDMode(
  QZObjType obj, int timeout_ms, const double * k, const double * d, int speed_ratio,
  int accel_ratio)
{
  // Both gain arrays must be present or no switch is attempted. Their values go to the log, while
  // switch_state receives only the ratios.
  const int result =
    k && d ? controller().switch_state(obj, QZ_STATE_PD, timeout_ms, speed_ratio, accel_ratio)
           : QZ_ERR_INVALID_ARGUMENT;
  // Arguments are logged in signature order, hence the second ints() call for the ratios that
  // follow the arrays.
  return logged(
    "QZ_L1_State_SwitchToPDMode(" + ints({obj, timeout_ms}) + "," + values(k, QZ_GAIN_COUNT) + "," +
      values(d, QZ_GAIN_COUNT) + "," + ints({speed_ratio, accel_ratio}) + ")",
    result);
}

int QZ_L1_State_SwitchToImpJointMode(
  QZObjType obj, int timeout_ms, const double * k, const double * d, int speed_ratio,
  int accel_ratio)
{
  // Joint impedance is limited to the arms: the body or head gets QZ_ERR_INVALID_ARGUMENT even
  // with valid gains.
  const int result = k && d && (obj == QZ_OBJ_LEFT_ARM || obj == QZ_OBJ_RIGHT_ARM)
                       ? controller().switch_state(
                           obj, QZ_STATE_JOINT_IMPEDANCE, timeout_ms, speed_ratio, accel_ratio)
                       : QZ_ERR_INVALID_ARGUMENT;
  return logged(
    "QZ_L1_State_SwitchToImpJointMode(" + ints({obj, timeout_ms}) + "," + values(k, QZ_GAIN_COUNT) +
      "," + values(d, QZ_GAIN_COUNT) + "," + ints({speed_ratio, accel_ratio}) + ")",
    result);
}

int QZ_L1_State_ResetError(QZObjType obj, int timeout_ms, uint32_t * system_error)
{
  return logged(
    "QZ_L1_State_ResetError(" + ints({obj, timeout_ms}) + ")",
    controller().reset_error(obj, timeout_ms, system_error));
}

// The codes array needs room for QZ_SERVO_CODES entries even when the object has fewer joints.
int QZ_L1_State_GetServoErrorCode(QZObjType obj, uint32_t * codes)
{
  return logged(
    "QZ_L1_State_GetServoErrorCode(" + ints({obj}) + ")",
    controller().servo_error_codes(obj, codes));
}

// Terminal traffic is not logged. The unnamed direction and flags are ignored, and the optional
// status receives the same value as the return.
int QZ_L1_Terminal_SetData(int channel, int, int, const uint8_t * bytes, int count, int * status)
{
  const int result = controller().terminal_send(channel, bytes, count);
  if (status) { *status = result; }
  return result;
}

int QZ_L1_Terminal_GetData(int channel, int, int * count, uint8_t * buffer, int * status)
{
  // A null or non-positive count returns 0 without asking the controller, so nothing is taken from
  // the channel. Larger counts still make one receive call: 3 behaves like 1, and *count is not
  // updated.
  const int result = count && *count > 0 ? controller().terminal_receive(channel, buffer) : 0;
  if (status) { *status = 0; }
  return result;
}

}  // extern "C"
