// Prints a few messages with chosen values as JSON lines (type, definition,
// CDR hex); foxglove_samples.js encodes the same values with an independent
// CDR writer and compares.
#include <cstdio>
#include <string>

#include "move/msg/state.hpp"
#include "sensor_msgs/msg/joint_state.hpp"
#include "tobrin_msgs/msg/eef_command.hpp"
#include "tobrin_msgs/msg/ik_input_envelope.hpp"
#include "tobrin_msgs/msg/joint_command_envelope.hpp"
#include "tobrin_msgs/msg/joint_temperatures.hpp"
#include "tobrin_msgs/msg/vr_controller.hpp"
#include "tobrin_msgs/srv/get_robot_faults.hpp"

namespace
{

// Returns s as a quoted JSON string. Looping with unsigned char matters: as a signed char, a UTF-8
// byte such as 0xC3 would be negative and land in the control character branch, whereas here it
// passes through unchanged.
std::string json_string(const std::string & s)
{
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// T needs a MessageTypeSupport specialization and a to_cdr overload. Newlines inside the
// definition are escaped by json_string, so each message stays on one output line.
template <typename T>
void print(const char * sample, const T & m)
{
  using Support = rosidl_runtime_cpp::MessageTypeSupport<T>;
  std::string hex;
  for (uint8_t b : rosidl_runtime_cpp::to_cdr(m)) {
    // Two digits and the NUL. The zero padding keeps byte boundaries: 0x07 must become "07", not
    // "7".
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    hex += h;
  }
  // The json_string temporaries live until the end of this full expression, so their c_str()
  // pointers stay valid during the call.
  std::printf(
    "{\"sample\":%s,\"type\":%s,\"definition\":%s,\"cdr\":\"%s\"}\n", json_string(sample).c_str(),
    json_string(Support::ros_name).c_str(), json_string(Support::definition()).c_str(),
    hex.c_str());
}

}  // namespace

int main()
{
  {
    tobrin_msgs::msg::JointCommandEnvelope m;
    m.header.stamp.sec = 1700000000;
    m.header.stamp.nanosec = 123456789;
    m.header.frame_id = "base_link";
    m.source = 3;
    m.owner_epoch = "1700000000000000000-17-42";
    m.selection_revision = 12;
    m.sequence = 99;
    m.upstream_ik_epoch = "ik";
    m.upstream_ik_revision = 4;
    m.upstream_verified = true;
    m.valid_groups = 3;
    // Gives 0.1 to 0.7 on the left and -0.2 to -1.4 on the right. The product is not always the
    // nearest double to the decimal: 0.1 * 3 differs from 0.3 in its last bits.
    for (int i = 0; i < 7; ++i) {
      m.left_positions[i] = 0.1 * (i + 1);
      m.right_positions[i] = -0.2 * (i + 1);
    }
    m.body_positions[5] = 0.75;
    m.head_positions[0] = -0.125;
    m.authorized_arms = 3;
    // The second value is 2^64 - 1, the unsigned 64-bit maximum, which a double cannot hold
    // exactly.
    m.arm_rearm_ns = {1000, 18446744073709551615ULL};
    // The first value is the header stamp in nanoseconds: 1700000000 * 10^9 + 123456789.
    m.arm_sample_ns = {1700000000123456789ULL, 0};
    m.input_sequence = 7;
    print("joint_command_envelope", m);
  }
  {
    tobrin_msgs::msg::IKInputEnvelope m;
    m.request.header.frame_id = "world";
    m.request.header.stamp.sec = 5;
    m.request.left_hand_pose.position.x = 0.4;
    m.request.left_hand_pose.orientation.w = 0.5;
    m.request.left_hand_pose.orientation.z = -0.5;
    m.request.right_knee_pose.position.z = -1.25;
    m.request.available[0] = true;
    m.request.available[10] = true;
    // Names of different lengths shift the alignment of what follows, and effort is deliberately
    // shorter than position.
    m.request.joint_state.name = {"a", "bb"};
    m.request.joint_state.position = {1.0, -1.0};
    m.request.joint_state.effort = {3.5};
    m.target_semantics = 1;
    m.source = -2;
    m.owner_epoch = "ep";
    m.selection_revision = 1;
    m.sequence = 2;
    m.provenance_verified = true;
    print("ik_input_envelope", m);
  }
  {
    tobrin_msgs::msg::EefCommand m;
    // These quotes reach the output only as CDR hex, so they never pass through json_string.
    m.session_id = "{\"proof\":1}";
    m.joint_source = 1;
    m.ik_source = 2;
    m.left.header.frame_id = "base_link";
    m.left.pose.position.y = 0.3;
    m.right.pose.orientation.x = 1.0;
    m.right.pose.orientation.w = 0.0;
    m.valid = {true, false};
    print("eef_command", m);
  }
  {
    tobrin_msgs::msg::VrController m;
    // Both values are exact in binary, so float rounding cannot alter them.
    m.left_con_axes = {0.5f, -0.25f};
    m.right_con_buttons = {1, 0, -7};
    print("vr_controller", m);
  }
  {
    tobrin_msgs::msg::JointTemperatures m;
    m.name = {"j1", "j2", "j3"};
    m.temperature = {40, -5, 127};
    print("joint_temperatures", m);
  }
  {
    tobrin_msgs::srv::GetRobotFaults::Response m;
    m.success = true;
    m.error_code = -9;
    m.message = "two faults";
    // The elements must exist before they are indexed below. The second one gets only a component
    // and otherwise keeps its initial values.
    m.faults.resize(2);
    m.faults[0].component = "left_arm";
    m.faults[0].current_state = 3;
    m.faults[0].commanded_state = 4;
    // Above 2147483647, so it does not fit a signed 32-bit integer.
    m.faults[0].state_error_code = 4000000000u;
    m.faults[0].servo_error_codes = {1, 2, 3};
    m.faults[0].has_fault = true;
    m.faults[1].component = "head";
    print("get_robot_faults_response", m);
  }
  {
    move::msg::State m;
    m.speed.angular.z = 0.3;
    m.odometry.position.x = 2.0;
    // Just a number to encode; at 1.57 it cannot belong to a unit quaternion.
    m.odometry.orientation.w = 1.57;
    m.is_soft_auto = true;
    m.is_parking_mode = true;
    // Point 0 stays as constructed, so only point 1 carries a chosen value.
    m.avoid_points.resize(2);
    m.avoid_points[1].x = -0.5;
    print("move_state", m);
  }
  return 0;
}
