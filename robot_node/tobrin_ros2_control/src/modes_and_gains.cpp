// Mode switches, fault reset, servo off, gains, speed ratios and tool dynamics.
#include "tobrin_ros2_control/tobrin_robot.hpp"

#include <DorvoSDK/QZ_L1.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

#include "feedback_snapshot.hpp"
#include "rclcpp/logging.hpp"

namespace
{

using Clock = std::chrono::steady_clock;
constexpr const char * kLogger = "tobrin_robot";
constexpr int kSwitchTimeoutMs = 2000;
constexpr int kResetTimeoutMs = 1000;
// The same two seconds as kSwitchTimeoutMs, in nanoseconds for judged. A switch that returns 0
// after 2.1 s is therefore reported as -1, while one that returns 0 after 1.9 s stays a success.
constexpr int64_t kSlowSwitchNs = 2000000000LL;

void sleep_ms(int ms)
{
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t elapsed_ns(Clock::time_point start)
{
  // The steady clock keeps the measurement independent of wall clock adjustments, which could
  // otherwise make a quick switch look slow or the reverse.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// A switch that said yes but took longer than its time-out is not trusted.
int judged(int ret, Clock::time_point start)
{
  return ret == 0 && elapsed_ns(start) > kSlowSwitchNs ? -1 : ret;
}

bool control_state(int state)
{
  // Position, joint impedance and PD are the only states accepted here. Idle, locked and fault all
  // give false.
  return state == QZ_STATE_POSITION || state == QZ_STATE_JOINT_IMPEDANCE || state == QZ_STATE_PD;
}

bool state_matches(int mode, int state)
{
  switch (mode) {
    case 0:
      return state == QZ_STATE_IDLE;
    case 1:
      return state == QZ_STATE_POSITION;
    case 3:
      // Mode 3 has two valid states because set_mode_zun picks PD or joint impedance from ff_mode.
      // A caller that needs one of them in particular must compare the state itself.
      return state == QZ_STATE_JOINT_IMPEDANCE || state == QZ_STATE_PD;
    default:
      return false;
  }
}

bool supported_mode(int mode)
{
  // Mode 2 is refused although 0 to 3 looks like a continuous range. Keep this set in step with
  // the cases in state_matches.
  return mode == 0 || mode == 1 || mode == 3;
}

// Writes all QZ_GAIN_COUNT slots, so callers may pass an uninitialised array. Seven arm gains and
// six body gains both fit through the same template.
template <size_t N>
void to_sdk_gains(const std::array<double, N> & values, double out[QZ_GAIN_COUNT])
{
  for (int i = 0; i < QZ_GAIN_COUNT; ++i) {
    out[i] = i < static_cast<int>(N) ? values[i] : 0.0;  // six-value gains end in 0
  }
}

bool arms_stopped(const tobrin_robot_feedback::Snapshot & snapshot)
{
  // Missing feedback counts as "not stopped", so the callers refuse a switch when they cannot tell
  // whether the arms are moving.
  return snapshot.has_sg && snapshot.sg.left_arm.stopped == 1 && snapshot.sg.right_arm.stopped == 1;
}

}  // namespace

// For the zun family the head, body and lift flags are forced to false whatever the configuration
// asks for. Later code can then test the flags alone. zun_family must hold its final value before
// this call.
void TobrinRobot::SetActiveComponents(bool arms, bool head, bool body, bool lift)
{
  arms_active = arms;
  head_active = head && !zun_family;
  body_active = body && !zun_family;
  lift_active = lift && !zun_family;
}

void TobrinRobot::SetModeTargets(int mode, const std::vector<int64_t> & targets)
{
  // A short list leaves the earlier targets untouched. Entries past the fourth are ignored.
  if (targets.size() < 4) {
    std::cout << "[ERROR] tobrin_robot: mode target config must have arm, head, body, lift."
              << std::endl;
    return;
  }
  std::array<int32_t, 4> values;
  for (size_t i = 0; i < 4; ++i) { values[i] = static_cast<int32_t>(targets[i]); }
  // Only modes 1 and 3 have a target table. The values for another mode are dropped without a
  // message.
  if (mode == 1) {
    mode1_targets = values;
  } else if (mode == 3) {
    mode3_targets = values;
  }
}

bool TobrinRobot::ModeMatches(int mode) const
{
  // Outside the zun family the answer is always false, so false means "not known to match" there
  // and not "in another mode".
  if (!zun_family || !link_usable() || !supported_mode(mode)) { return false; }
  return state_matches(mode, QZ_L1_Fbk_CurrentState(QZ_OBJ_LEFT_ARM)) &&
         state_matches(mode, QZ_L1_Fbk_CurrentState(QZ_OBJ_RIGHT_ARM));
}

// A check without side effects on the mode: it tells whether a request is worth making. SetMode
// repeats the important tests itself, since the arms can start moving between the two calls.
bool TobrinRobot::CanSetMode(int mode) const
{
  if (!link_usable() || !supported_mode(mode)) { return false; }
  // Going idle is allowed even while the arms move, so that stopping is never held back by the
  // standstill test below. The other family is not tested for standstill here.
  if (ModeMatches(mode) || !zun_family || mode == 0) { return true; }
  tobrin_robot_feedback::Snapshot snapshot;
  tobrin_robot_feedback::take(snapshot);
  return arms_stopped(snapshot);
}

bool TobrinRobot::ArmsInControlMode() const
{
  return control_state(QZ_L1_Fbk_CurrentState(QZ_OBJ_LEFT_ARM)) &&
         control_state(QZ_L1_Fbk_CurrentState(QZ_OBJ_RIGHT_ARM));
}

// Switches one SDK object and reports through result. The targets are numbers from the mode target
// table, not mode numbers: target 2 is PD mode, whereas mode 3 is the compliant mode. K and D are
// read for target 2 only.
bool TobrinRobot::switch_obj_to_target(
  int object, int target, int speed, int accel, const double * K, const double * D, int & result)
{
  const auto start = Clock::now();
  const auto obj = static_cast<QZObjType>(object);
  int ret = 0;
  switch (target) {
    case 0:
      ret = QZ_L1_State_SwitchToIdle(obj, kSwitchTimeoutMs);
      break;
    case 1:
      ret = QZ_L1_State_SwitchToPositionMode(obj, kSwitchTimeoutMs, speed, accel);
      break;
    case 2:
      ret = QZ_L1_State_SwitchToPDMode(obj, kSwitchTimeoutMs, K, D, speed, accel);
      break;
    case 3:
      ret = QZ_L1_State_SwitchToCollaborativeRelease(obj, kSwitchTimeoutMs);
      break;
    default:
      std::cout << "[ERROR] tobrin_robot: unsupported target state " << target << std::endl;
      // result keeps the first error of a sequence. If the left arm fails with -3 and the right
      // arm with -5, the caller sees -3.
      if (result == 0) { result = -5; }
      return false;
  }
  // The judged value replaces the SDK's, so a late success is logged and returned as ret=-1.
  ret = judged(ret, start);
  if (ret == 0) { return true; }
  RCLCPP_ERROR(
    rclcpp::get_logger(kLogger),
    "SDK mode transition failed: object=%d target=%d ret=%d elapsed_ms=%lld", object, target, ret,
    static_cast<long long>(elapsed_ns(start) / 1000000));
  if (result == 0) { result = ret; }
  return false;
}

bool TobrinRobot::SetMode(int mode)
{
  int result = 0;
  return SetMode(mode, result);
}

bool TobrinRobot::SetMode(int mode, int * result)
{
  // Works on a local copy so that a null result pointer is allowed. The caller's value is
  // overwritten whether or not the switch succeeds.
  int code = result ? *result : 0;
  const bool ok = SetMode(mode, code);
  if (result) { *result = code; }
  return ok;
}

bool TobrinRobot::SetMode(int mode, int & result)
{
  if (!link_usable()) {
    // -6 stands for a robot that is not in a condition to switch, here because of the link. An
    // unsupported mode or target gives -5, and other codes come from the SDK or from judged.
    result = -6;
    return false;
  }
  // Cleared here because the helpers store an error only while result is still 0. A stale code
  // from the caller would otherwise hide the new one.
  result = 0;
  return zun_family ? set_mode_zun(mode, result) : set_mode_components(mode, result);
}

bool TobrinRobot::set_mode_zun(int mode, int & result)
{
  if (!supported_mode(mode)) {
    result = -5;
    return false;
  }
  // Nothing is sent when both arms already match, so changed gains or speed ratios do not reach
  // the arms through a repeated request for the same mode.
  if (ModeMatches(mode)) { return true; }
  if (mode != 0) {
    tobrin_robot_feedback::Snapshot snapshot;
    tobrin_robot_feedback::take(snapshot);
    std::vector<float> pos, vel, eff;
    // ReadState_arm runs only once the arms are known to stand still. One non-finite position is
    // enough to refuse the switch, because a control mode must not start from an unknown pose.
    bool usable = arms_stopped(snapshot) && ReadState_arm(pos, vel, eff);
    for (const float p : pos) { usable = usable && std::isfinite(p); }
    if (!usable) {
      result = -6;
      return false;
    }
  }
  const int compliant = ff_mode ? QZ_STATE_PD : QZ_STATE_JOINT_IMPEDANCE;
  const int wanted = mode == 0 ? QZ_STATE_IDLE : mode == 1 ? QZ_STATE_POSITION : compliant;
  bool all = true;
  for (const int arm : {0, 1}) {
    const auto obj = static_cast<QZObjType>(arm);
    // An arm already in the wanted state is left alone. After a switch that failed on the right
    // arm, a retry touches only the right one.
    if (QZ_L1_Fbk_CurrentState(obj) == wanted) { continue; }
    double k[QZ_GAIN_COUNT], d[QZ_GAIN_COUNT];
    to_sdk_gains(arm == 0 ? arm_a_k : arm_b_k, k);
    to_sdk_gains(arm == 0 ? arm_a_d : arm_b_d, d);
    // The ratios are those last accepted by set_speed_arm, or the initial values of the members if
    // it has not succeeded yet.
    const int speed = static_cast<int>(arm_speed_ratio);
    const int accel = static_cast<int>(arm_accel_ratio);
    const auto start = Clock::now();
    int ret = 0;
    if (mode == 0) {
      ret = QZ_L1_State_SwitchToIdle(obj, kSwitchTimeoutMs);
    } else if (mode == 1) {
      ret = QZ_L1_State_SwitchToPositionMode(obj, kSwitchTimeoutMs, speed, accel);
    } else if (ff_mode) {
      ret = QZ_L1_State_SwitchToPDMode(obj, kSwitchTimeoutMs, k, d, speed, accel);
    } else {
      ret = QZ_L1_State_SwitchToImpJointMode(obj, kSwitchTimeoutMs, k, d, speed, accel);
    }
    ret = judged(ret, start);
    if (ret != 0) {
      if (result == 0) { result = ret; }
      // Entering a control mode stops at the first failure, so the second arm is not activated
      // when the first one refused. Going idle carries on, because the other arm must still be
      // released.
      if (mode != 0) { return false; }
      all = false;
    }
  }
  return all;
}

// Drives each active component to its own SDK target. For modes 1 and 3 the order is arms, body,
// lift, head, and the first failure ends the sequence. Components switched before it keep their
// new state, since nothing is rolled back.
bool TobrinRobot::set_mode_components(int mode, int & result)
{
  double ak[QZ_GAIN_COUNT], ad[QZ_GAIN_COUNT], bk[QZ_GAIN_COUNT], bd[QZ_GAIN_COUNT];
  double lk[QZ_GAIN_COUNT], ld[QZ_GAIN_COUNT];
  to_sdk_gains(arm_a_k, ak);
  to_sdk_gains(arm_a_d, ad);
  to_sdk_gains(arm_b_k, bk);
  to_sdk_gains(arm_b_d, bd);
  to_sdk_gains(body_k, lk);
  to_sdk_gains(body_d, ld);

  if (mode == 0) {
    bool all = true;
    if (arms_active) {
      // The call stands left of "&& all" on purpose. With the operands swapped, one failure would
      // short-circuit the rest and leave the remaining components out of idle.
      all = switch_obj_to_target(0, 0, 100, 100, ak, ad, result) && all;
      all = switch_obj_to_target(1, 0, 100, 100, bk, bd, result) && all;
    }
    if (body_active) { all = switch_obj_to_target(3, 0, 100, 100, lk, ld, result) && all; }
    if (lift_active) { all = switch_obj_to_target(4, 0, 100, 100, lk, ld, result) && all; }
    if (head_active) { all = switch_obj_to_target(2, 0, 100, 100, lk, ld, result) && all; }
    sleep_ms(100);
    return all;
  }
  if (mode != 1 && mode != 3) {
    std::cout << "[ERROR] tobrin_robot: Invalid mode." << std::endl;
    result = -5;
    return false;
  }

  const auto & targets = mode == 1 ? mode1_targets : mode3_targets;
  // Used for both speed and acceleration: mode 1 enters at 10 and mode 3 at 100. The stored arm
  // ratios are not used on this path.
  const int ratio = mode == 1 ? 10 : 100;
  if (mode == 3) {
    if (arms_active) {
      // The arm gains are set before the state switch below, so the arms do not enter mode 3 on
      // older gains. If either arm refuses them, no component is switched.
      int ret = QZ_L1_Runtime_SetJointKD(1, QZ_OBJ_LEFT_ARM, ak, ad);
      if (ret == 0) { ret = QZ_L1_Runtime_SetJointKD(1, QZ_OBJ_RIGHT_ARM, bk, bd); }
      if (ret != 0) {
        result = ret;
        return false;
      }
    }
    sleep_ms(100);
  }
  // The table is ordered arm, head, body, lift, while the SDK objects are numbered left arm 0,
  // right arm 1, head 2, body 3, lift 4. Body is thus object 3 with targets[2], and both arms
  // share targets[0].
  if (
    arms_active && (!switch_obj_to_target(0, targets[0], ratio, ratio, ak, ad, result) ||
                    !switch_obj_to_target(1, targets[0], ratio, ratio, bk, bd, result))) {
    return false;
  }
  sleep_ms(500);
  if (body_active && !switch_obj_to_target(3, targets[2], ratio, ratio, lk, ld, result)) {
    return false;
  }
  if (lift_active && !switch_obj_to_target(4, targets[3], ratio, ratio, lk, ld, result)) {
    return false;
  }
  if (head_active && !switch_obj_to_target(2, targets[1], ratio, ratio, lk, ld, result)) {
    return false;
  }
  sleep_ms(100);
  return true;
}

// Resets the active components one by one and returns true only if each succeeded. With startup
// set, components without a fault are skipped; otherwise each active one is reset unconditionally.
bool TobrinRobot::ClearFault(bool startup)
{
  if (!link_usable()) {
    RCLCPP_ERROR(
      rclcpp::get_logger(kLogger),
      "Robot fault reset unavailable: controller not verified or link unavailable");
    return false;
  }
  tobrin_robot_feedback::Snapshot snapshot;
  tobrin_robot_feedback::take(snapshot, false);
  // At startup the feedback decides whether a reset is needed, so its absence is an error. A later
  // reset goes ahead without it and only loses the state details in the log.
  if (startup && !snapshot.has_rt) {
    RCLCPP_ERROR(
      rclcpp::get_logger(kLogger), "Startup fault query failed: SDK feedback unavailable");
    return false;
  }
  const QZ_L1_RTFeedback * rt = snapshot.has_rt ? &snapshot.rt : nullptr;
  bool all = true;
  if (arms_active) {
    // The number is how many servo codes to inspect for that component. As with going idle, the
    // call comes before "&& all" so that one failed reset does not skip the others.
    all = reset_component("left_arm", 0, rt ? &rt->left_arm.state : nullptr, 7, startup) && all;
    all = reset_component("right_arm", 1, rt ? &rt->right_arm.state : nullptr, 7, startup) && all;
  }
  if (body_active) {
    all = reset_component("body", 3, rt ? &rt->body_state : nullptr, 6, startup) && all;
  }
  if (lift_active) {
    all = reset_component("lift", 4, rt ? &rt->lift_state : nullptr, 2, startup) && all;
  }
  if (head_active) {
    all = reset_component("head", 2, rt ? &rt->head_state : nullptr, 3, startup) && all;
  }
  return all;
}

bool TobrinRobot::reset_component(
  const char * name, int object, const void * state_block, int servos, bool startup)
{
  const auto * block = static_cast<const StateCtr *>(state_block);
  const auto obj = static_cast<QZObjType>(object);
  const unsigned current = block ? block->current_state : 0;
  const unsigned commanded = block ? block->commanded_state : 0;
  const uint32_t error = block ? block->state_error : 0;
  // The servo codes are fetched only when the state block shows no fault. An error word or the
  // fault state is already reason enough to reset.
  if (startup && !(block && (error != 0 || current == QZ_STATE_FAULT))) {
    uint32_t codes[QZ_SERVO_CODES] = {};
    const int ret = QZ_L1_State_GetServoErrorCode(obj, codes);
    if (ret != 0) {
      RCLCPP_ERROR(
        rclcpp::get_logger(kLogger),
        "Startup fault query failed: component=%s current_state=%u commanded_state=%u ret=%d", name,
        current, commanded, ret);
      // A failed query is not taken as "no fault": the component counts as failed and no reset is
      // sent.
      return false;
    }
    bool faulted = false;
    // Bounded by both numbers, so a servo count above QZ_SERVO_CODES cannot read past the array.
    for (int i = 0; i < servos && i < QZ_SERVO_CODES; ++i) { faulted = faulted || codes[i] != 0; }
    if (!faulted) {
      RCLCPP_INFO(
        rclcpp::get_logger(kLogger),
        "Startup fault reset skipped: component=%s current_state=%u commanded_state=%u (no fault)",
        name, current, commanded);
      return true;
    }
  }
  uint32_t system_error = 0;
  const auto start = Clock::now();
  const int ret = QZ_L1_State_ResetError(obj, kResetTimeoutMs, &system_error);
  if (ret != 0) {
    // Without a state block the states are logged as -1, which tells "unknown" apart from a real
    // state 0.
    RCLCPP_ERROR(
      rclcpp::get_logger(kLogger),
      "Robot fault reset failed: component=%s current_state=%d commanded_state=%d "
      "state_error=0x%08x "
      "ret=%d system_error=0x%08x elapsed_ms=%lld",
      name, block ? static_cast<int>(current) : -1, block ? static_cast<int>(commanded) : -1, error,
      ret, system_error, static_cast<long long>(elapsed_ns(start) / 1000000));
  }
  // The pause follows a failed reset as well, so the next component's reset is spaced the same way
  // in both cases.
  sleep_ms(100);
  return ret == 0;
}

void TobrinRobot::servo_off()
{
  // Best effort: the SDK results are not examined and the caller gets no report. SetMode(0) is the
  // way to go idle with a result.
  if (!link_usable()) { return; }
  if (arms_active) {
    QZ_L1_State_SwitchToIdle(QZ_OBJ_LEFT_ARM, kSwitchTimeoutMs);
    QZ_L1_State_SwitchToIdle(QZ_OBJ_RIGHT_ARM, kSwitchTimeoutMs);
  }
  if (body_active) { QZ_L1_State_SwitchToIdle(QZ_OBJ_BODY, kSwitchTimeoutMs); }
  if (lift_active) { QZ_L1_State_SwitchToIdle(QZ_OBJ_LIFT, kSwitchTimeoutMs); }
  if (head_active) { QZ_L1_State_SwitchToIdle(QZ_OBJ_HEAD, kSwitchTimeoutMs); }
  sleep_ms(100);
}

void TobrinRobot::SetKDA(const std::vector<double> & K, const std::vector<double> & D)
{
  // Both vectors are checked before either is copied, so stiffness and damping change together or
  // not at all. The values are only stored here and reach the controller with a later mode switch.
  if (K.size() != 7 || D.size() != 7) {
    std::cout << "[ERROR] tobrin_robot: K and D must have exactly 7 elements each." << std::endl;
    return;
  }
  std::copy(K.begin(), K.end(), arm_a_k.begin());
  std::copy(D.begin(), D.end(), arm_a_d.begin());
}

void TobrinRobot::SetKDB(const std::vector<double> & K, const std::vector<double> & D)
{
  if (K.size() != 7 || D.size() != 7) {
    std::cout << "[ERROR] tobrin_robot: K and D must have exactly 7 elements each." << std::endl;
    return;
  }
  std::copy(K.begin(), K.end(), arm_b_k.begin());
  std::copy(D.begin(), D.end(), arm_b_d.begin());
}

// Unlike the arm setters, this one sends the gains to the controller at once. It is refused for
// the zun family, which has no body.
bool TobrinRobot::SetKDL(const std::vector<double> & K, const std::vector<double> & D)
{
  if (!link_usable() || zun_family || K.size() != 6 || D.size() != 6) { return false; }
  for (size_t i = 0; i < 6; ++i) {
    if (!std::isfinite(K[i]) || !std::isfinite(D[i])) { return false; }
  }
  std::array<double, 6> k6, d6;
  std::copy(K.begin(), K.end(), k6.begin());
  std::copy(D.begin(), D.end(), d6.begin());
  double k[QZ_GAIN_COUNT], d[QZ_GAIN_COUNT];
  to_sdk_gains(k6, k);
  to_sdk_gains(d6, d);
  if (QZ_L1_Runtime_SetPD(1, QZ_OBJ_BODY, k, d) != 0) { return false; }
  // Stored only after the controller accepted them, so body_k and body_d do not take on refused
  // gains.
  body_k = k6;
  body_d = d6;
  sleep_ms(5);
  return true;
}

bool TobrinRobot::set_speed_arm(int speed, int accel)
{
  if (!link_usable()) { return false; }
  const int left = QZ_L1_Runtime_SetSpeedRatio(1, QZ_OBJ_LEFT_ARM, speed, accel);
  const int right = QZ_L1_Runtime_SetSpeedRatio(1, QZ_OBJ_RIGHT_ARM, speed, accel);
  // Both arms are asked before the results are looked at. If one refuses, the stored ratios stay
  // as they were even though the other arm may already run with the new ones.
  if (left != 0 || right != 0) { return false; }
  arm_speed_ratio = speed;
  arm_accel_ratio = accel;
  sleep_ms(5);
  return true;
}

bool TobrinRobot::set_speed_body(int speed, int accel)
{
  if (!link_usable() || zun_family) { return false; }
  // An inactive component does not count against the result, so with body and lift both inactive
  // the call returns true without sending anything.
  bool ok = true;
  if (body_active) { ok = QZ_L1_Runtime_SetSpeedRatio(1, QZ_OBJ_BODY, speed, accel) == 0; }
  if (lift_active) {
    // The lift is tried even if the body refused. The separate variable keeps a short-circuit from
    // skipping the call.
    const bool lift_ok = QZ_L1_Runtime_SetSpeedRatio(1, QZ_OBJ_LIFT, speed, accel) == 0;
    ok = ok && lift_ok;
  }
  sleep_ms(5);
  return ok;
}

bool TobrinRobot::set_speed_head(int speed, int accel)
{
  if (!link_usable() || zun_family || !head_active) { return false; }
  const int ret = QZ_L1_Runtime_SetSpeedRatio(1, QZ_OBJ_HEAD, speed, accel);
  sleep_ms(5);
  return ret == 0;
}

bool TobrinRobot::init_tool_dyna(const double left[10], const double right[10])
{
  if (!link_usable() || !left || !right) { return false; }
  int left_ret = 0, right_ret = 0;
  if (zun_family) {
    // The zun family takes the tool's K and D in one call. Only the ten dynamic values are
    // supplied here, so the six K values are sent as zeros.
    const double zeros[6] = {};
    left_ret = QZ_L1_Runtime_SetToolKD(1, QZ_OBJ_LEFT_ARM, zeros, left);
    right_ret = QZ_L1_Runtime_SetToolKD(1, QZ_OBJ_RIGHT_ARM, zeros, right);
  } else {
    left_ret = QZ_L1_Runtime_SetToolD(1, QZ_OBJ_LEFT_ARM, left);
    right_ret = QZ_L1_Runtime_SetToolD(1, QZ_OBJ_RIGHT_ARM, right);
  }
  return left_ret == 0 && right_ret == 0;
}

// Copies all of home_a, so out must have room for seven values. No link is needed.
void TobrinRobot::GetJointHome_A(double out[7]) const
{
  std::copy(home_a.begin(), home_a.end(), out);
}

void TobrinRobot::GetJointHome_B(double out[7]) const
{
  std::copy(home_b.begin(), home_b.end(), out);
}
