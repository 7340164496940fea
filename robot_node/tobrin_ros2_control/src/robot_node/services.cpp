// Mode, fault, fault-report and ready services. Wherever a service changes
// the robot's state or finds it unfit, all command authority is withdrawn.
#include "robot_node_texts.hpp"
#include "tobrin_robot_node.hpp"

namespace texts = tobrin_robot_node::texts;

// Handles the ready, mode, fault-clear and fault-report services. A successful ready check sets
// robot_ready, without which no mode other than 0 is entered. Entering such a mode withdraws the
// commands, aligns the targets with feedback before and after the SDK switch, and then moves
// command_fence_ns so that older stamps no longer count. Going to mode 0 takes robot_ready away
// again. The fault handlers also withdraw commands, even a plain query when it fails or finds a
// fault.
void TobrinRobotNode::set_ready_callback(
  const std::shared_ptr<std_srvs::srv::Trigger::Request>,
  std::shared_ptr<std_srvs::srv::Trigger::Response> response)
{
  observe_clock();
  revoke_commands();
  std::string reason;
  const bool ok = robot->CheckConnection(&reason) && sync_command_targets_to_feedback();
  response->success = ok;
  response->message = ok ? texts::kReadyOk : texts::kReadyInvalid;
  robot_ready = ok;
}

// Times the call on the steady clock and reports the stall whether or not the switch worked, since
// no tick runs while the SDK blocks the executor.
bool TobrinRobotNode::set_mode_with_stall_note(int mode, int & sdk_error)
{
  const int64_t started = steady_now_ns();
  const bool ok = robot->SetMode(mode, sdk_error);
  note_blocking_call("SetMode", started);
  return ok;
}

void TobrinRobotNode::set_mode_callback(
  const std::shared_ptr<tobrin_msgs::srv::Int::Request> request,
  std::shared_ptr<tobrin_msgs::srv::Int::Response> response)
{
  observe_clock();
  // A negative request wraps to a huge number, so -1 ends in the -5 refusal; only 0, 1 and 3 reach
  // the narrowing to int.
  const uint64_t mode = static_cast<uint64_t>(request->data);
  response->success = false;
  response->error_code = -1;
  const auto refuse = [&](int64_t code, const std::string & message) {
    response->success = false;
    response->error_code = code;
    response->message = message;
  };
  // Mode 0 stays available during a home recovery, so the robot can still be idled.
  if (home_recovery_running() && mode != 0) { return refuse(-6, texts::kHomeModeRefused); }
  // Comes before the checks, so commands are withdrawn even if the switch to 0 is then refused.
  if (mode == 0) { revoke_commands(); }
  if (mode != 0 && mode != 1 && mode != 3) { return refuse(-5, texts::kModeInvalid); }
  if (!robot->is_connected()) {
    revoke_commands();
    return refuse(-27, texts::kModeNotConnected);
  }
  const int m = static_cast<int>(mode);
  if (m != 0) {
    if (!robot_ready) { return refuse(-6, texts::kModeNotReady); }
    // Already in the mode: with readable feedback this succeeds without an SDK call, and running
    // commands and the fence stay untouched.
    if (robot->ModeMatches(m)) {
      if (ReadRobotState(nullptr)) {
        response->success = true;
        response->error_code = 0;
        response->message = texts::kModeAlreadyActive;
        return;
      }
      revoke_commands();
      return refuse(-6, texts::kModeFeedbackInvalid);
    }
    // Checked before the withdrawal below, so this refusal leaves running commands alone.
    if (!robot->CanSetMode(m)) { return refuse(-6, texts::kModeArmsMoving); }
    revoke_commands();
    if (!sync_command_targets_to_feedback()) { return refuse(-6, texts::kModeSyncBefore); }
    if (!zun_family) {
      std::string text;
      if (!robot->SeedMeasuredPose(&text)) {
        revoke_commands();
        const std::string message = texts::kModeSeedPrefix + text;
        RCLCPP_ERROR(get_logger(), "%s", message.c_str());
        // The seed's text picks the code: a failed SDK submission gives -1, other seed failures
        // give -6.
        return refuse(text.find("sdk_seed_submit_failed") != std::string::npos ? -1 : -6, message);
      }
    }
    int sdk_error = -1;
    if (!set_mode_with_stall_note(m, sdk_error)) {
      revoke_commands();
      return refuse(sdk_error, texts::kModeSdkFailed);
    }
    // The link or the pose may have changed while the SDK call blocked, so both are read again.
    if (!robot->is_connected() || !sync_command_targets_to_feedback()) {
      revoke_commands();
      return refuse(-6, texts::kModeSyncAfter);
    }
  } else {
    if (robot->ModeMatches(0)) {
      response->success = true;
      response->error_code = 0;
      response->message = texts::kModeAlreadyActive;
      return;
    }
    if (!robot->CanSetMode(0)) { return refuse(-6, texts::kModeArmsMoving); }
    int sdk_error = -1;
    if (!set_mode_with_stall_note(0, sdk_error)) {
      revoke_commands();
      return refuse(sdk_error, texts::kModeSdkFailed);
    }
  }
  // Set last, so a command stamped before the switch finished is stale.
  command_fence_ns = ros_now_ns();
  // After mode 0 a request for mode 1 gets -6 until robot_ready is set again.
  robot_ready = m != 0;
  response->success = true;
  response->error_code = 0;
  response->message = texts::kModeSet;
}

void TobrinRobotNode::clearfault_callback(
  const std::shared_ptr<std_srvs::srv::Trigger::Request>,
  std::shared_ptr<std_srvs::srv::Trigger::Response> response)
{
  revoke_commands();
  const int64_t started = steady_now_ns();
  const bool ok = robot->ClearFault(false);
  note_blocking_call("ClearFault", started);
  response->success = ok;
  response->message = ok ? texts::kFaultsCleared : texts::kFaultsNotCleared;
  if (ok) {
    RCLCPP_INFO(get_logger(), "%s", texts::kFaultsCleared);
  } else {
    RCLCPP_ERROR(get_logger(), "%s", texts::kFaultsNotCleared);
  }
}

void TobrinRobotNode::get_faults_callback(
  const std::shared_ptr<tobrin_msgs::srv::GetRobotFaults::Request>,
  std::shared_ptr<tobrin_msgs::srv::GetRobotFaults::Response> response)
{
  std::vector<RobotFaultInfo> faults;
  std::string message;
  int code = 0;
  const bool ok = robot->GetFaults(&faults, &message, &code);
  // With the query failed the fault state is unknown, which is treated like a fault.
  if (!ok) { revoke_commands(); }
  response->success = ok;
  response->error_code = code;
  response->message = message;
  response->faults.clear();
  for (const RobotFaultInfo & info : faults) {
    tobrin_msgs::msg::RobotFault fault;
    fault.component = info.component;
    fault.current_state = info.current_state;
    fault.commanded_state = info.commanded_state;
    fault.state_error_code = info.state_error_code;
    fault.servo_error_codes = info.servo_error_codes;
    // A component is faulty if its state code or one of its servo codes is nonzero: state 0 with
    // servo codes 0, 0, 5 counts.
    fault.has_fault = info.state_error_code != 0;
    for (const uint32_t servo : info.servo_error_codes) {
      fault.has_fault = fault.has_fault || servo != 0;
    }
    if (fault.has_fault) { revoke_commands(); }
    response->faults.push_back(fault);
  }
  if (response->message.empty()) {
    response->message = ok ? texts::kFaultsQueried : texts::kFaultsQueryFailed;
  }
}
