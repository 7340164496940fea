// Position command submission, measured-pose seeding and the home recovery
// command. Values arrive in radians (lift metres) and leave in degrees
// (lift millimetres), one SDK object after the other.
#include "tobrin_ros2_control/tobrin_robot.hpp"

#include <DorvoSDK/QZ_L1.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace
{

using command_validation::Limit;
using Clock = std::chrono::steady_clock;

constexpr double kRadToDeg = 57.29577951308232;
constexpr double kMToMm = 1000.0;
// Bit n belongs to group n, in the order left arm, right arm, head, body, lift. A mask of 9 (1 +
// 8) means left arm and body, and 31 is all five.
constexpr uint32_t kLeftArmBit = 1, kRightArmBit = 2, kHeadBit = 4, kBodyBit = 8, kLiftBit = 16;
constexpr uint32_t kAllGroups = 31;
// Indexed by group, like the mask bits. SeedMeasuredPose treats the arm and head sizes as exact
// and the body and lift sizes as upper bounds.
constexpr std::array<size_t, 5> kSeedGroupSize{7, 7, 2, 6, 2};
constexpr auto kSeedSubmitBudget = std::chrono::milliseconds(100);

bool is_finite(double v)
{
  return std::isfinite(v);
}

bool within(double v, const Limit & limit)
{
  // Both ends are included, which SeedMeasuredPose relies on: its limits have lower equal to upper
  // and must still accept the value itself.
  return is_finite(v) && limit.lower <= v && v <= limit.upper;
}

bool between(double v, double a, double b)
{
  // Takes the ends in either order, so the same test serves a motion towards larger or smaller
  // values.
  return std::min(a, b) <= v && v <= std::max(a, b);
}

// Seven arm values: all finite without limits, else exactly seven limits held.
bool arm_valid(const std::array<double, 7> & values, const std::vector<Limit> & limits)
{
  if (limits.empty()) { return std::all_of(values.begin(), values.end(), is_finite); }
  if (limits.size() != 7) { return false; }
  for (size_t i = 0; i < 7; ++i) {
    if (!within(values[i], limits[i])) { return false; }
  }
  return true;
}

// Only the first two head values are ever sent.
bool head_valid(const std::array<double, 3> & values, const std::vector<Limit> & limits)
{
  if (limits.empty()) { return is_finite(values[0]) && is_finite(values[1]); }
  return limits.size() == 2 && within(values[0], limits[0]) && within(values[1], limits[1]);
}

bool group_valid(
  const std::vector<double> & values, const std::vector<Limit> & limits, size_t capacity)
{
  if (values.size() > capacity) {
    return false;  // more values than the SDK object takes
  }
  // Without limits a vector shorter than the capacity passes, even an empty one. With limits the
  // sizes must agree exactly.
  if (limits.empty()) { return std::all_of(values.begin(), values.end(), is_finite); }
  if (values.size() != limits.size()) { return false; }
  for (size_t i = 0; i < values.size(); ++i) {
    if (!within(values[i], limits[i])) { return false; }
  }
  return true;
}

bool control_state(int state)
{
  return state == QZ_STATE_POSITION || state == QZ_STATE_JOINT_IMPEDANCE || state == QZ_STATE_PD;
}

bool refused_by(const std::function<bool()> & gate, bool * blocked)
{
  // An empty gate never refuses. blocked is only ever set to true here, so the caller has to clear
  // it first, as SubmitPosCmd does.
  if (gate && !gate()) {
    if (blocked) { *blocked = true; }
    return true;
  }
  return false;
}

template <size_t N>
void copy_padded(const std::vector<double> & values, std::array<double, N> & out)
{
  // Zeros first, so that a short source leaves defined values behind. Values past N are dropped.
  out.fill(0.0);
  std::copy_n(values.begin(), std::min(values.size(), N), out.begin());
}

}  // namespace

bool TobrinRobot::emptyCmd()
{
  return true;
}

bool TobrinRobot::PosCmd(
  const std::array<double, 7> & left, const std::array<double, 7> & right,
  const std::array<double, 3> & head, const std::vector<double> & body,
  const std::vector<double> & lift, uint32_t mask, const std::function<bool()> & gate,
  bool * blocked)
{
  // The ordinary path, checked against the configured limits. Home recovery and seeding call
  // SubmitPosCmd directly with limits of their own.
  return SubmitPosCmd(left, right, head, body, lift, mask, gate, blocked, group_limits);
}

// Checks the whole command, converts it, then sends it object by object: left arm, right arm,
// body, lift, head. A failure stops the sequence, but objects already sent keep their command.
// False therefore does not mean that nothing moved.
bool TobrinRobot::SubmitPosCmd(
  const std::array<double, 7> & left, const std::array<double, 7> & right,
  const std::array<double, 3> & head, const std::vector<double> & body,
  const std::vector<double> & lift, uint32_t mask, const std::function<bool()> & gate,
  bool * blocked, const command_validation::GroupLimits & limits)
{
  // Cleared before the first return, so that true afterwards can only mean the gate stopped the
  // command. Other failures leave it false.
  if (blocked) { *blocked = false; }
  if (!link_usable() || mask >= 32) { return false; }
  const uint32_t active = (arms_active ? kLeftArmBit | kRightArmBit : 0) |
                          (head_active ? kHeadBit : 0) | (body_active ? kBodyBit : 0) |
                          (lift_active ? kLiftBit : 0);
  // Groups that are not active are dropped silently. If none remain, the call succeeds without
  // sending anything, provided feedback is available.
  const uint32_t send = mask & active;
  // the dual-arm family has no head, body or lift: asking for one is an error
  if (zun_family && (mask & (kHeadBit | kBodyBit | kLiftBit))) { return false; }
  if (!QZ_L1_Fbk_GetSG()) { return false; }

  // every value is checked before anything is sent
  if (
    ((send & kLeftArmBit) && !arm_valid(left, limits[0])) ||
    ((send & kRightArmBit) && !arm_valid(right, limits[1])) ||
    ((send & kHeadBit) && !head_valid(head, limits[2])) ||
    ((send & kBodyBit) && !group_valid(body, limits[3], QZ_BODY_JOINTS)) ||
    ((send & kLiftBit) && !group_valid(lift, limits[4], QZ_LIFT_JOINTS))) {
    return false;
  }

  double left_deg[QZ_ARM_JOINTS], right_deg[QZ_ARM_JOINTS];
  // The two head values change places on the way out: head {0.1, 0.2} rad is sent as about {11.46,
  // 5.73} degrees. The limit check above uses the order before the swap.
  double head_deg[2] = {head[1] * kRadToDeg, head[0] * kRadToDeg};
  // Slots beyond the supplied body or lift values stay 0 in the buffer.
  double body_deg[QZ_BODY_JOINTS] = {};
  double lift_mm[QZ_LIFT_JOINTS] = {};
  for (int i = 0; i < QZ_ARM_JOINTS; ++i) {
    left_deg[i] = left[i] * kRadToDeg;
    right_deg[i] = right[i] * kRadToDeg;
  }
  for (size_t i = 0; i < body.size() && i < QZ_BODY_JOINTS; ++i) {
    body_deg[i] = body[i] * kRadToDeg;
  }
  for (size_t i = 0; i < lift.size() && i < QZ_LIFT_JOINTS; ++i) { lift_mm[i] = lift[i] * kMToMm; }

  const struct
  {
    uint32_t bit;
    QZObjType object;
    const double * buffer;
  } arms[] = {
    {kLeftArmBit, QZ_OBJ_LEFT_ARM, left_deg}, {kRightArmBit, QZ_OBJ_RIGHT_ARM, right_deg}};
  for (const auto & arm : arms) {
    if (!(send & arm.bit)) { continue; }
    // A zun arm takes commands only in position, joint impedance or PD state. Other robots are
    // refused only when the arm is locked.
    if (zun_family && !control_state(QZ_L1_Fbk_CurrentState(arm.object))) { return false; }
    const int state = QZ_L1_Fbk_CurrentState(arm.object);
    // The gate is asked again directly before each object's submission, after the state query. A
    // command that expires between the two arms is thus stopped before the second one.
    if (state == QZ_STATE_LOCKED || refused_by(gate, blocked)) { return false; }
    // In PD state the target has to go through the PD command; in the other states the plain
    // position command is used.
    const int ret = state == QZ_STATE_PD ? QZ_L1_Runtime_SetJointPosPDCmd(1, arm.object, arm.buffer)
                                         : QZ_L1_Runtime_SetJointPosCmd(1, arm.object, arm.buffer);
    if (ret != 0) { return false; }
  }
  if (send & kBodyBit) {
    const int state = QZ_L1_Fbk_CurrentState(QZ_OBJ_BODY);
    if (state == QZ_STATE_LOCKED || refused_by(gate, blocked)) { return false; }
    const int ret = state == QZ_STATE_PD ? QZ_L1_Runtime_SetJointPosPDCmd(1, QZ_OBJ_BODY, body_deg)
                                         : QZ_L1_Runtime_SetJointPosCmd(1, QZ_OBJ_BODY, body_deg);
    if (ret != 0) { return false; }
  }
  if (send & kLiftBit) {
    // Lift and head have no state test and no PD variant, only the gate.
    if (refused_by(gate, blocked) || QZ_L1_Runtime_SetJointPosCmd(1, QZ_OBJ_LIFT, lift_mm) != 0) {
      return false;
    }
  }
  if (send & kHeadBit) {
    if (refused_by(gate, blocked) || QZ_L1_Runtime_SetJointPosCmd(1, QZ_OBJ_HEAD, head_deg) != 0) {
      return false;
    }
  }
  return true;
}

// Accepts one step of a motion from start to target and refuses a step that would move backwards
// or past the target. Every group with limits is checked, even an inactive one.
bool TobrinRobot::HomeRecoveryPosCmd(
  const dorvo_home_recovery::Command & command, const std::function<bool()> & gate)
{
  if (zun_family) { return false; }
  const bool driven[5] = {arms_active, arms_active, head_active, body_active, lift_active};
  command_validation::GroupLimits envelope;
  for (size_t g = 0; g < command_validation::kGroupCount; ++g) {
    const auto & limits = group_limits[g];
    const size_t n = limits.size();
    // Without limits the group's command would be all zeros: refuse rather
    // than drive a component there.
    if (driven[g] && n == 0) { return false; }
    // The limit count sets the size that all four vectors must have. An inactive group without
    // limits must therefore come with empty vectors.
    if (
      command.start[g].size() != n || command.target[g].size() != n ||
      command.previous[g].size() != n || command.command[g].size() != n) {
      return false;
    }
    for (size_t i = 0; i < n; ++i) {
      const double start = command.start[g][i];
      const double target = command.target[g][i];
      const double previous = command.previous[g][i];
      const double now = command.command[g][i];
      // The start itself need not lie within the limits, since recovery may begin outside them;
      // only the target must. With a limit of 1.5, start 1.9, target 0 and previous 1.6, a step to
      // 1.55 is accepted although it exceeds 1.5, while 1.7 is refused for moving away from the
      // target.
      if (
        !is_finite(start) || !is_finite(target) || !is_finite(previous) || !is_finite(now) ||
        !within(target, limits[i]) || !between(previous, start, target) ||
        !between(now, target, previous)) {
        return false;
      }
      // The range from start to target replaces the configured limits for the submission. The
      // ordinary ones would reject the steps that bring a joint back from outside.
      envelope[g].push_back({std::min(start, target), std::max(start, target)});
    }
  }
  std::array<double, 7> left{}, right{};
  std::array<double, 3> head{};
  copy_padded(command.command[0], left);
  copy_padded(command.command[1], right);
  copy_padded(command.command[2], head);
  // The null blocked pointer means the caller cannot tell a refusal by the gate from another
  // failure.
  return SubmitPosCmd(
    left, right, head, command.command[3], command.command[4], kAllGroups, gate, nullptr, envelope);
}

// Commands the robot to the pose it was just measured in. All active components are read and
// validated first, then the error states are checked, and only then is anything sent. On failure
// reason names the cause; on success it is empty.
bool TobrinRobot::SeedMeasuredPose(std::string * reason)
{
  auto fail = [reason](const std::string & text) {
    if (reason) { *reason = text; }
    return false;
  };
  if (reason) { reason->clear(); }
  if (zun_family) { return fail("reason=measured_seed_unsupported_for_zun"); }
  if (!controller_verified) { return fail("reason=measured_seed_controller_unverified"); }
  // Taken before the link check and the reads, so the 100 ms budget covers the age of the
  // measurements too. If reading takes 80 ms, 20 ms remain for the submission.
  const auto started = Clock::now();
  std::string link_reason;
  if (!CheckConnection(&link_reason)) {
    return fail("reason=measured_seed_link_unavailable " + link_reason);
  }

  std::array<std::vector<double>, 5> seeds;
  command_validation::GroupLimits seed_limits;
  std::string invalid;
  // group g from feedback entry d; vel and eff may be null (the head)
  auto append = [&](
                  size_t g, size_t d, const std::vector<float> & pos,
                  const std::vector<float> * vel, const std::vector<float> * eff) {
    const char * name = command_validation::group_name(static_cast<command_validation::Group>(g));
    const std::string prefix =
      std::string("reason=measured_seed_feedback_invalid component=") + name;
    const size_t n = group_limits[g].size();
    const bool exact = g == 0 || g == 1 || g == 2;
    // The size test includes the offset: the right arm starts at entry 7 of the shared arm
    // feedback, so it needs at least 14 entries. A body with four limits is fine, an arm with six
    // is not.
    if (
      n < 1 || n > kSeedGroupSize[g] || (exact && n != kSeedGroupSize[g]) || pos.size() < d + n ||
      (vel && vel->size() < d + n) || (eff && eff->size() < d + n)) {
      invalid = prefix + " field=dimensions";
      return false;
    }
    for (size_t i = 0; i < n; ++i) {
      // Velocity and effort are not sent, but a non-finite one still rejects the whole reading.
      // The first bad field is named, position before velocity before effort.
      const char * field = !std::isfinite(pos[d + i])             ? "position"
                           : vel && !std::isfinite((*vel)[d + i]) ? "velocity"
                           : eff && !std::isfinite((*eff)[d + i]) ? "effort"
                                                                  : nullptr;
      if (field) {
        invalid = prefix + " field=" + field + " index=" + std::to_string(i);
        return false;
      }
      const double value = pos[d + i];
      seeds[g].push_back(value);
      // The limit is pinned to the measured value, so a joint resting outside its configured
      // limits can still be seeded where it is.
      seed_limits[g].push_back({value, value});
    }
    return true;
  };
  std::vector<float> pos, vel, eff;
  if (arms_active) {
    if (!ReadState_arm(pos, vel, eff)) {
      return fail("reason=measured_seed_feedback_read_failed component=arms");
    }
    if (!append(0, 0, pos, &vel, &eff) || !append(1, 7, pos, &vel, &eff)) { return fail(invalid); }
  }
  if (body_active) {
    if (!ReadState_body(pos, vel, eff)) {
      return fail("reason=measured_seed_feedback_read_failed component=body");
    }
    if (!append(3, 0, pos, &vel, &eff)) { return fail(invalid); }
  }
  if (lift_active) {
    if (!ReadState_lift(pos, vel, eff)) {
      return fail("reason=measured_seed_feedback_read_failed component=lift");
    }
    if (!append(4, 0, pos, &vel, &eff)) { return fail(invalid); }
  }
  if (head_active) {
    if (!ReadState_head(pos)) {
      return fail("reason=measured_seed_feedback_read_failed component=head");
    }
    if (!append(2, 0, pos, nullptr, nullptr)) { return fail(invalid); }
  }

  int32_t current[6], commanded[6], error[6];
  // Asked after the poses were read, so a fault that arose during the reads still stops the seed.
  // The index is the same as the group number.
  GetState(current, commanded, error);
  const struct
  {
    bool active;
    int index;
  } order[] = {
    {arms_active, 0}, {arms_active, 1}, {head_active, 2}, {body_active, 3}, {lift_active, 4}};
  for (const auto & item : order) {
    const int k = item.index;
    if (item.active && (error[k] != 0 || current[k] == QZ_STATE_FAULT)) {
      char hex[16];
      std::snprintf(hex, sizeof(hex), "%x", static_cast<uint32_t>(error[k]));
      return fail(
        std::string("reason=measured_seed_controller_error component=") +
        command_validation::group_name(static_cast<command_validation::Group>(k)) +
        " current_state=" + std::to_string(current[k]) + " error_code=0x" + hex);
    }
  }

  std::array<double, 7> left{}, right{};
  std::array<double, 3> head{};
  copy_padded(seeds[0], left);
  copy_padded(seeds[1], right);
  copy_padded(seeds[2], head);
  const auto deadline = started + kSeedSubmitBudget;
  bool expired = false;
  if (!SubmitPosCmd(
        left, right, head, seeds[3], seeds[4], kAllGroups,
        [deadline] { return Clock::now() < deadline; }, &expired, seed_limits)) {
    return fail(
      std::string("reason=sdk_seed_submit_failed expired=") + (expired ? "true" : "false"));
  }
  return true;
}
