// Robot state reading: feedback, its validation, the controller states, the
// state topics, and the movable flag.
#include <algorithm>
#include <cstdio>

#include "robot_node_texts.hpp"
#include "tobrin_robot_node.hpp"

namespace texts = tobrin_robot_node::texts;

namespace
{

// The index is the component's place in the arrays that GetState fills. The sixth entry needs a
// name as well because the error check walks all six places.
const char * const kComponentNames[6] = {"left_arm", "right_arm", "head", "body", "lift", "unused"};

// The lists are 64-bit because they come from integer array parameters. An empty list supports no
// state, so a component checked against it can never be movable.
bool contains(const std::vector<int64_t> & list, int32_t value)
{
  return std::find(list.begin(), list.end(), static_cast<int64_t>(value)) != list.end();
}

// The value -1, which a faulted Zun arm is given, is not a control mode.
bool control_mode(int32_t mode)
{
  return mode == 1 || mode == 3;
}

const char * flag(bool value)
{
  return value ? "true" : "false";
}

}  // namespace

// A group that is not active counts as read and its buffers are left alone. Every active group is
// read even after another has failed, so all four flags are meaningful in the failure reason.
bool TobrinRobotNode::read_feedback(bool * arms_ok, bool * body_ok, bool * lift_ok, bool * head_ok)
{
  *arms_ok =
    !arms_active || robot->ReadState_arm(feedback.arm_pos, feedback.arm_vel, feedback.arm_eff);
  *body_ok =
    !body_active || robot->ReadState_body(feedback.body_pos, feedback.body_vel, feedback.body_eff);
  *lift_ok =
    !lift_active || robot->ReadState_lift(feedback.lift_pos, feedback.lift_vel, feedback.lift_eff);
  *head_ok = !head_active || robot->ReadState_head(feedback.head_pos);
  return *arms_ok && *body_ok && *lift_ok && *head_ok;
}

bool TobrinRobotNode::feedback_valid(std::string * reason)
{
  // Cleared first, since the member outlives the call and an old hit would otherwise be reported
  // again.
  soft_limit.set = false;
  const auto failure = tobrin_robot_node::check_feedback(feedback_layout, feedback, &soft_limit);
  // Crossing a soft limit just logs a warning; the feedback is rejected only if check_feedback
  // also returns a failure. The warning comes first, so it is logged in both cases.
  if (soft_limit.set) {
    const std::size_t g = static_cast<std::size_t>(soft_limit.group);
    const command_validation::Limit & limit = group_limits[g][soft_limit.index];
    RCLCPP_WARN_THROTTLE(
      get_logger(), *get_clock(), 1000, texts::kSoftLimit, group_names[g][soft_limit.index].c_str(),
      soft_limit.value, limit.lower, limit.upper, soft_limit.group == Group::lift ? "m" : "rad");
  }
  if (failure) {
    if (reason) { *reason = failure->text(); }
    return false;
  }
  return true;
}

// One reading in fixed order: read, validate, take the controller states, publish the feedback,
// update the movable flag, then publish joint states at their slower rate. A false return comes
// before the joint feedback is published, and a non-null reason then receives the cause.
bool TobrinRobotNode::ReadRobotState(std::string * reason)
{
  bool arms_ok = false, body_ok = false, lift_ok = false, head_ok = false;
  if (!read_feedback(&arms_ok, &body_ok, &lift_ok, &head_ok)) {
    if (reason) {
      *reason = std::string("reason=sdk_feedback_read_failed arms_ok=") + flag(arms_ok) +
                " body_ok=" + flag(body_ok) + " lift_ok=" + flag(lift_ok) +
                " head_ok=" + flag(head_ok);
    }
    RCLCPP_WARN_THROTTLE(get_logger(), *get_clock(), 1000, "%s", texts::kFeedbackUnavailable);
    return false;
  }
  if (!feedback_valid(reason)) { return false; }
  int32_t current[6], commanded[6], error[6];
  robot->GetState(current, commanded, error);

  const int64_t ros_now = ros_now_ns();
  if (zun_family) {
    for (std::size_t arm = 0; arm < 2; ++arm) {
      // On this family a controller error does not fail the reading. The arm's mode becomes -1,
      // which the lines below handle as a mode change, while the other arm keeps its own state.
      if (error[arm] != 0) { current[arm] = -1; }
      const int32_t mode = current[arm];
      arm_mode[arm] = mode;
      // The mask given to restrict_vla drops this arm and leaves the other: for arm 0, 3 & ~1 = 2,
      // the bit of arm 1. The planner is revoked whichever arm changed.
      if (mode != arm_authority.arm_state[arm]) {
        arm_authority.reset_arm(static_cast<int>(arm), ros_now);
        arm_authority.mode_changed_ns[arm] = ros_now;
        arm_authority.arm_state[arm] = mode;
        // a policy grant cannot keep an arm whose mode changed under it
        restrict_vla(3u & ~(1u << arm), true);
        forget_anchor_arm(arm);
        revoke_planner("Arm mode changed");
      } else if (planner_grant && !control_mode(mode)) {
        // Reached when the mode did not change but is neither 1 nor 3 while a planner grant
        // exists, for example a grant made while the arm was already in such a mode.
        revoke_planner("Arm state invalid");
      }
      // an arm no channel holds keeps no command
      if (!(zun_held_arms() & (1u << arm))) { pending[arm].clear(); }
    }
    // Taken from the steady clock, so a jump of ROS time cannot make the feedback look fresher or
    // older than it is.
    last_valid_feedback_steady_ns = steady_now_ns();
  } else {
    // For the other family the first component with an error ends the reading, and the reason
    // names that component alone.
    for (int c = 0; c < 6; ++c) {
      if (error[c] != 0) {
        if (reason) {
          // Sixteen bytes are enough: a 32-bit value has at most eight hex digits plus the
          // terminator. An error of 255 ends the reason with "error_code=0xff".
          char code[16];
          std::snprintf(code, sizeof(code), "%x", static_cast<unsigned>(error[c]));
          *reason = std::string("reason=controller_error component=") + kComponentNames[c] +
                    " current_state=" + std::to_string(current[c]) +
                    " commanded_state=" + std::to_string(commanded[c]) + " error_code=0x" + code;
        }
        return false;
      }
    }
  }

  const rclcpp::Time stamp = now();
  if (!zun_family) {
    BaseImuData imu;
    if (robot->ReadBaseImu(imu)) {
      PublishBaseImu(imu, stamp);
    } else {
      RCLCPP_WARN_THROTTLE(get_logger(), *get_clock(), 1000, "%s", texts::kImuUnavailable);
    }
  }

  // Jointfeedback: arms 14; lift then body in the 6 body slots; head 3.
  const std::size_t n_lift = group_names[4].size();
  const std::size_t n_body = group_names[3].size();
  const std::size_t n_head = group_names[2].size();
  // Until the robot is ready the targets follow the measured pose, so they start from where the
  // joints are. Once it is ready they are left to the commands. After revoke_commands has zeroed
  // the targets and cleared robot_ready, the next valid reading sets them again.
  const bool snap_targets = !robot_ready;
  feedback_msg.header.stamp = stamp;
  feedback_msg.header.frame_id.clear();
  for (std::size_t i = 0; i < 14; ++i) {
    feedback_msg.arm_positions[i] = feedback.arm_pos[i];
    feedback_msg.arm_velocities[i] = feedback.arm_vel[i];
    feedback_msg.arm_efforts[i] = feedback.arm_eff[i];
  }
  if (snap_targets) {
    for (std::size_t j = 0; j < 7; ++j) {
      left_target[j] = command_validation::snap_to_limit(
        feedback.arm_pos[j], group_limits[0][j], command_validation::kDegreesPerRadian);
      right_target[j] = command_validation::snap_to_limit(
        feedback.arm_pos[7 + j], group_limits[1][j], command_validation::kDegreesPerRadian);
    }
  }
  feedback_msg.body_positions.fill(0.0);
  feedback_msg.body_velocities.fill(0.0);
  feedback_msg.body_efforts.fill(0.0);
  // Lift and body share this running slot. With two lift and four body joints, lift takes slots 0
  // and 1 and body takes 2 to 5. A missing velocity or effort is sent as 0.
  std::size_t slot = 0;
  for (std::size_t i = 0; i < n_lift && i < feedback.lift_pos.size() && slot < 6; ++i, ++slot) {
    feedback_msg.body_positions[slot] = feedback.lift_pos[i];
    feedback_msg.body_velocities[slot] = i < feedback.lift_vel.size() ? feedback.lift_vel[i] : 0.0f;
    feedback_msg.body_efforts[slot] = i < feedback.lift_eff.size() ? feedback.lift_eff[i] : 0.0f;
    if (snap_targets) {
      // Lift passes the millimetre factor where the rotary joints pass the degree factor; its
      // positions are in metres.
      lift_target[i] = command_validation::snap_to_limit(
        feedback.lift_pos[i], group_limits[4][i], command_validation::kMillimetresPerMetre);
    }
  }
  for (std::size_t i = 0; i < n_body && i < feedback.body_pos.size() && slot < 6; ++i, ++slot) {
    feedback_msg.body_positions[slot] = feedback.body_pos[i];
    feedback_msg.body_velocities[slot] = i < feedback.body_vel.size() ? feedback.body_vel[i] : 0.0f;
    feedback_msg.body_efforts[slot] = i < feedback.body_eff.size() ? feedback.body_eff[i] : 0.0f;
    if (snap_targets) {
      body_target[i] = command_validation::snap_to_limit(
        feedback.body_pos[i], group_limits[3][i], command_validation::kDegreesPerRadian);
    }
  }
  feedback_msg.head_positions.fill(0.0);
  feedback_msg.head_velocities.fill(0.0);
  feedback_msg.head_efforts.fill(0.0);
  // All three head entries are handled every time, so a target without a configured or measured
  // joint is set to 0 while the targets are being snapped.
  for (std::size_t i = 0; i < 3; ++i) {
    const bool present = i < n_head && i < feedback.head_pos.size();
    if (present) { feedback_msg.head_positions[i] = feedback.head_pos[i]; }
    if (snap_targets) {
      head_target[i] =
        present ? command_validation::snap_to_limit(
                    feedback.head_pos[i], group_limits[2][i], command_validation::kDegreesPerRadian)
                : 0.0;
    }
  }

  joint_feedback_pub->publish(feedback_msg);
  if (zun_family) {
    // A ring: it grows to kFeedbackHistory entries, then the oldest is overwritten. The index also
    // advances while the ring grows, so if it starts at 0 with an empty history it wraps to 0, the
    // oldest entry, just as the ring becomes full.
    if (feedback_history.size() < kFeedbackHistory) {
      feedback_history.push_back(feedback_msg);
    } else {
      feedback_history[feedback_history_next] = feedback_msg;
    }
    feedback_history_next = (feedback_history_next + 1) % kFeedbackHistory;
  }
  if (publish_cmd_pos_debug) { PublishCmdPositions(); }
  PublishControllerCmdPositions();

  // Runs before the state topic below, so when it calls revoke_commands the cleared robot_ready
  // already shows as -1 in this reading.
  update_movable_flag(current);

  // The divisor must not be 0. With 5, a publication resets the counter and the increment below
  // leaves 1; the values 1 to 4 skip and 5 publishes again. Readings that returned early are not
  // counted.
  if (tick_counter % joint_state_every_ticks == 0) {
    if (pub_joint_states) {
      joint_state_msg.header.stamp = stamp;
      joint_state_msg.header.frame_id.clear();
      // The names are filled and the arrays sized once. joint_names must list arms, lift, body,
      // head, the order in which k runs below.
      if (joint_state_msg.name.size() != joint_names.size()) {
        joint_state_msg.name = joint_names;
        joint_state_msg.position.resize(joint_names.size());
        joint_state_msg.velocity.resize(joint_names.size());
        joint_state_msg.effort.resize(joint_names.size());
      }
      std::size_t k = 0;
      for (std::size_t i = 0; i < 14; ++i, ++k) {
        joint_state_msg.position[k] = feedback.arm_pos[i];
        joint_state_msg.velocity[k] = feedback.arm_vel[i];
        joint_state_msg.effort[k] = feedback.arm_eff[i];
      }
      // Each configured joint gets an entry even if its feedback is missing, then as 0. Skipping
      // one would shift all later values against their names.
      for (std::size_t i = 0; i < n_lift; ++i, ++k) {
        joint_state_msg.position[k] = i < feedback.lift_pos.size() ? feedback.lift_pos[i] : 0.0f;
        joint_state_msg.velocity[k] = i < feedback.lift_vel.size() ? feedback.lift_vel[i] : 0.0f;
        joint_state_msg.effort[k] = i < feedback.lift_eff.size() ? feedback.lift_eff[i] : 0.0f;
      }
      for (std::size_t i = 0; i < n_body; ++i, ++k) {
        joint_state_msg.position[k] = i < feedback.body_pos.size() ? feedback.body_pos[i] : 0.0f;
        joint_state_msg.velocity[k] = i < feedback.body_vel.size() ? feedback.body_vel[i] : 0.0f;
        joint_state_msg.effort[k] = i < feedback.body_eff.size() ? feedback.body_eff[i] : 0.0f;
      }
      for (std::size_t i = 0; i < n_head; ++i, ++k) {
        joint_state_msg.position[k] = i < feedback.head_pos.size() ? feedback.head_pos[i] : 0.0f;
        joint_state_msg.velocity[k] = 0.0;
        joint_state_msg.effort[k] = 0.0;
      }
      joint_states_pub->publish(joint_state_msg);
    }
    // Two arm modes for the Zun family, six component states otherwise. Until the robot is ready
    // each entry is -1, whatever the controller reports.
    const std::size_t n = zun_family ? 2 : 6;
    robot_state_msg.data.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const int32_t value = zun_family ? arm_mode[i] : current[i];
      robot_state_msg.data[i] =
        robot_ready ? static_cast<int16_t>(value) : static_cast<int16_t>(-1);
    }
    robot_state_pub->publish(robot_state_msg);
    tick_counter = 0;
  }
  ++tick_counter;
  return true;
}

// Commands are revoked only on the step from movable to not movable, so a robot that stays
// unmovable does not trigger it on every reading.
void TobrinRobotNode::update_movable_flag(const int32_t current[6])
{
  const bool was_movable = robot_movable;
  bool movable = true;
  if (zun_family) {
    // One arm in a control mode is enough here, while the other family needs both arms in a
    // supported state.
    movable = control_mode(arm_authority.arm_state[0]) || control_mode(arm_authority.arm_state[1]);
  } else {
    movable = contains(arm_supported_control_modes, current[0]) &&
              contains(arm_supported_control_modes, current[1]);
  }
  // Active body, lift and head can each veto the result, so a usable arm alone is not sufficient
  // when one of them is in the wrong state.
  if (movable && body_active) { movable = contains(body_supported_control_modes, current[3]); }
  if (movable && lift_active) { movable = contains(lift_supported_control_modes, current[4]); }
  if (movable && head_active) { movable = current[2] == 1 || current[2] == 2; }
  if (!movable && was_movable) {
    if (zun_family) {
      revoke_zun_arms();
    } else {
      revoke_commands();
    }
  }
  robot_movable = movable;
}

// Reads fresh feedback and moves the targets onto it whether or not the robot is ready. A false
// return may come after some groups were already written, so the caller cannot take the targets as
// unchanged.
bool TobrinRobotNode::sync_command_targets_to_feedback()
{
  bool arms_ok = false, body_ok = false, lift_ok = false, head_ok = false;
  if (!read_feedback(&arms_ok, &body_ok, &lift_ok, &head_ok) || !feedback_valid(nullptr)) {
    return false;
  }
  int32_t current[6], commanded[6], error[6];
  robot->GetState(current, commanded, error);
  // An error on any component refuses here, Zun arms included, although ReadRobotState carries on
  // for that family.
  for (const int32_t code : error) {
    if (code != 0) { return false; }
  }
  if (arms_active) {
    if (feedback.arm_pos.size() < 14) { return false; }
    for (std::size_t j = 0; j < 7; ++j) {
      left_target[j] = command_validation::snap_to_limit(
        feedback.arm_pos[j], group_limits[0][j], command_validation::kDegreesPerRadian);
      right_target[j] = command_validation::snap_to_limit(
        feedback.arm_pos[7 + j], group_limits[1][j], command_validation::kDegreesPerRadian);
    }
  }
  if (lift_active) {
    // Short feedback is refused rather than copied in part, since the joints left out would keep
    // targets unrelated to the measured pose.
    if (feedback.lift_pos.size() < lift_target.size()) { return false; }
    for (std::size_t i = 0; i < lift_target.size(); ++i) {
      lift_target[i] = command_validation::snap_to_limit(
        feedback.lift_pos[i], group_limits[4][i], command_validation::kMillimetresPerMetre);
    }
  }
  if (body_active) {
    if (feedback.body_pos.size() < body_target.size()) { return false; }
    for (std::size_t i = 0; i < body_target.size(); ++i) {
      body_target[i] = command_validation::snap_to_limit(
        feedback.body_pos[i], group_limits[3][i], command_validation::kDegreesPerRadian);
    }
  }
  if (head_active) {
    const std::size_t n = group_names[2].size();
    if (feedback.head_pos.size() < n) { return false; }
    for (std::size_t i = 0; i < 3; ++i) {
      head_target[i] =
        i < n ? command_validation::snap_to_limit(
                  feedback.head_pos[i], group_limits[2][i], command_validation::kDegreesPerRadian)
              : 0.0;
    }
  }
  return true;
}

void TobrinRobotNode::PublishCmdPositions()
{
  const rclcpp::Time stamp = now();
  tobrin_msgs::msg::JointcmdArm arm;
  arm.header.stamp = stamp;
  // The arms are read in one call, so either both arm messages go out or neither does.
  if (robot->ReadCmdPos_arm(cmd_left, cmd_right)) {
    arm.positions.fill(0.0);
    std::copy_n(cmd_left.begin(), std::min<std::size_t>(7, cmd_left.size()), arm.positions.begin());
    cmd_pos_a_pub->publish(arm);
    // The message is reused for the right arm; clearing it keeps left values from remaining if the
    // right vector has fewer than seven entries.
    arm.positions.fill(0.0);
    std::copy_n(
      cmd_right.begin(), std::min<std::size_t>(7, cmd_right.size()), arm.positions.begin());
    cmd_pos_b_pub->publish(arm);
  }
  if (cmd_pos_body_pub) {
    tobrin_msgs::msg::JointcmdBody body;
    body.header.stamp = stamp;
    std::size_t slot = 0;
    if (lift_active && robot->ReadCmdPos_lift(cmd_other)) {
      for (std::size_t i = 0; i < cmd_other.size() && i < lift_target.size() && slot < 6; ++i) {
        body.positions[slot++] = cmd_other[i];
      }
    }
    if (body_active && robot->ReadCmdPos_body(cmd_other)) {
      for (std::size_t i = 0; i < cmd_other.size() && i < body_target.size() && slot < 6; ++i) {
        body.positions[slot++] = cmd_other[i];
      }
    }
    cmd_pos_body_pub->publish(body);
  }
  if (cmd_pos_head_pub) {
    tobrin_msgs::msg::JointcmdHead head;
    head.header.stamp = stamp;
    if (head_active && robot->ReadCmdPos_head(cmd_other)) {
      std::copy_n(
        cmd_other.begin(), std::min<std::size_t>(3, cmd_other.size()), head.positions.begin());
    }
    cmd_pos_head_pub->publish(head);
  }
}

void TobrinRobotNode::PublishControllerCmdPositions()
{
  if (!robot->ReadControllerCmdPos_arm(cmd_left, cmd_right)) { return; }
  // Carries the stamp of the joint feedback so that the two can be matched. It must therefore run
  // after feedback_msg has been stamped, as it does in ReadRobotState.
  cmd_pos_msg.header.stamp = feedback_msg.header.stamp;
  cmd_pos_msg.positions.fill(0.0);
  std::copy_n(
    cmd_left.begin(), std::min<std::size_t>(7, cmd_left.size()), cmd_pos_msg.positions.begin());
  controller_cmd_pos_a_pub->publish(cmd_pos_msg);
  cmd_pos_msg.positions.fill(0.0);
  std::copy_n(
    cmd_right.begin(), std::min<std::size_t>(7, cmd_right.size()), cmd_pos_msg.positions.begin());
  controller_cmd_pos_b_pub->publish(cmd_pos_msg);
}

void TobrinRobotNode::PublishBaseImu(const BaseImuData & data, const rclcpp::Time & stamp)
{
  sensor_msgs::msg::Imu imu;
  imu.header.stamp = stamp;
  imu.header.frame_id = "device_base_imu";
  imu.orientation.x = 0.0;
  imu.orientation.y = 0.0;
  imu.orientation.z = 0.0;
  imu.orientation.w = 1.0;
  imu.orientation_covariance.fill(0.0);
  // By the convention of sensor_msgs/Imu, -1 in the first element says that there is no
  // orientation estimate. The identity quaternion above only fills the field and is not a
  // measurement.
  imu.orientation_covariance[0] = -1.0;
  imu.angular_velocity.x = data.angular_velocity[0];
  imu.angular_velocity.y = data.angular_velocity[1];
  imu.angular_velocity.z = data.angular_velocity[2];
  imu.linear_acceleration.x = data.linear_acceleration[0];
  imu.linear_acceleration.y = data.linear_acceleration[1];
  imu.linear_acceleration.z = data.linear_acceleration[2];
  imu_pub->publish(imu);
}

void TobrinRobotNode::PublishJointTemperatures()
{
  if (!robot || !robot->is_connected()) { return; }
  JointTemperatureData data;
  if (!robot->ReadJointTemperatures(data)) { return; }
  tobrin_msgs::msg::JointTemperatures msg;
  msg.header.stamp = now();
  // The arms come first in joint_names, so the same index fits both the names and the
  // temperatures.
  for (std::size_t i = 0; i < 14; ++i) {
    msg.name.push_back(joint_names[i]);
    msg.temperature.push_back(data.temperatures[i]);
  }
  const auto & body = group_names[3];
  // Body temperatures take places 14 to 19, hence at most six. Lift joints get no entry in this
  // message.
  for (std::size_t i = 0; i < body.size() && 14 + i < 20; ++i) {
    msg.name.push_back(body[i]);
    msg.temperature.push_back(data.temperatures[14 + i]);
  }
  // the head's values follow the 20 arm and body entries: the status word,
  // most significant byte first, then the status byte
  const uint16_t word = static_cast<uint16_t>(data.status_word);
  // The word was made unsigned above, so the shift brings in no sign bits. A word of 0x1E20 gives
  // 30 for the first head joint and 32 for the second; the status byte is used only for a third.
  const int8_t head_bytes[3] = {
    static_cast<int8_t>(word >> 8), static_cast<int8_t>(word & 0xff), data.status_byte};
  const auto & head = group_names[2];
  for (std::size_t i = 0; i < head.size() && i < 3; ++i) {
    msg.name.push_back(head[i]);
    msg.temperature.push_back(head_bytes[i]);
  }
  temperatures_pub->publish(msg);
}
