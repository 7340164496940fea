// Wire form and initial values of the system's interface types. Expected
// bytes are worked out by hand from the XCDR1 rules (little endian, header
// 00 01 00 00, primitives aligned to their size counted from the end of the
// header, strings with a length that counts the NUL, sequences with a count).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "move/action/move_relative.hpp"
#include "move/msg/state.hpp"
#include "move/srv/set_control_mode.hpp"
#include "tobrin_msgs/msg/collimarker.hpp"
#include "tobrin_msgs/msg/ik_input_envelope.hpp"
#include "tobrin_msgs/msg/ik_request.hpp"
#include "tobrin_msgs/msg/joint_command_envelope.hpp"
#include "tobrin_msgs/msg/joint_temperatures.hpp"
#include "tobrin_msgs/msg/jointfeedback.hpp"
#include "tobrin_msgs/msg/robot_fault.hpp"
#include "tobrin_msgs/msg/robot_info.hpp"
#include "tobrin_msgs/srv/get_robot_faults.hpp"
#include "tobrin_msgs/srv/int.hpp"
#include "tobrin_msgs/srv/json_command.hpp"
#include "tobrin_msgs/srv/motor_err_code.hpp"
#include "tobrin_msgs/srv/move_j.hpp"

namespace
{

using rosidl_runtime_cpp::CdrError;
using rosidl_runtime_cpp::from_cdr;
using rosidl_runtime_cpp::to_cdr;

// Turns a hex listing into bytes. Everything that is not a hex digit is dropped first, so spaces
// may group the digits freely: "01 03" gives the two bytes 1 and 3. Digits are then taken in
// pairs, and an odd one at the end is ignored.
std::vector<uint8_t> hex(const std::string & text)
{
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) { digits += c; }
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Two digits make one byte, so zeros(48) stands for 48 zero bytes, the room of six doubles.
std::string zeros(size_t bytes)
{
  return std::string(2 * bytes, '0');
}

// Checks both directions against the same hand-written bytes. Decoding starts from the expected
// bytes and not from the encoder's output, so a mistake shared by encoder and decoder cannot
// cancel itself out. T needs a default constructor and operator==.
template <typename T>
void expect_encoding(const T & message, const std::string & expected_hex)
{
  const std::vector<uint8_t> expected = hex(expected_hex);
  EXPECT_EQ(to_cdr(message), expected);
  T back;
  from_cdr(expected.data(), expected.size(), back);
  EXPECT_TRUE(back == message);
}

// Gives neighbouring fields different values so that a swapped or missing field changes the bytes.
// The offsets in the expected text count from the end of the four-byte header.
TEST(TobrinWire, JointCommandEnvelope)
{
  tobrin_msgs::msg::JointCommandEnvelope m;
  m.header.stamp.sec = 10;
  m.header.stamp.nanosec = 20;
  m.source = 2;
  m.owner_epoch = "e1";
  m.selection_revision = 5;
  m.sequence = 6;
  m.upstream_ik_revision = 7;
  m.upstream_verified = true;
  m.valid_groups = 3;
  // The nonzero entries sit at the first or last index of their arrays, which pins where each
  // array begins or ends. On the wire 0.5 is 000000000000e03f, the double 0x3fe0000000000000 with
  // its lowest byte first.
  m.left_positions[0] = 0.5;
  m.right_positions[6] = -1.0;
  m.head_positions[2] = 2.0;
  m.authorized_arms = 1;
  m.arm_rearm_ns = {1, 2};
  // The largest value shows that all 64 bits survive; a detour through double would round it.
  m.arm_sample_ns = {3, UINT64_MAX};
  m.input_sequence = 9;
  expect_encoding(
    m,
    "00010000"
    "0a000000 14000000 01000000 00"  // header: stamp, frame_id "" (to 13)
    "000000 02000000"                // source at 16
    "03000000 653100"                // owner_epoch "e1" (20..27)
    "0000000000 0500000000000000"    // selection_revision at 32
    "0600000000000000"               // sequence at 40
    "01000000 00"                    // upstream_ik_epoch "" (48..53)
    "000000 0700000000000000"        // upstream_ik_revision at 56
    "01 03"                          // upstream_verified, valid_groups (64, 65)
    "000000000000"                   // pad to 72
    "000000000000e03f" +
      zeros(48) +                          // left_positions
      zeros(48) + "000000000000f0bf" +     // right_positions
      zeros(48) +                          // body_positions
      zeros(16) + "0000000000000040" +     // head_positions (to 256)
      "01 00000000000000"                  // authorized_arms, pad to 264
      "0100000000000000 0200000000000000"  // arm_rearm_ns
      "0300000000000000 ffffffffffffffff"  // arm_sample_ns
      "0900000000000000");                 // input_sequence at 296
}

TEST(TobrinWire, GetRobotFaults)
{
  // An empty request is the single placeholder byte.
  expect_encoding(tobrin_msgs::srv::GetRobotFaults::Request(), "00010000 00");
  tobrin_msgs::srv::GetRobotFaults::Response r;
  r.success = true;
  r.error_code = -3;
  r.message = "x";
  tobrin_msgs::msg::RobotFault fault;
  fault.component = "arm";
  fault.current_state = 1;
  fault.commanded_state = 2;
  // Four different bytes make the byte order visible: 0x01020304 must appear as 04030201.
  fault.state_error_code = 0x01020304;
  fault.has_fault = true;
  // With one fault in the sequence, the count at 24 is followed directly by the length of
  // component at 28, since both are four-byte values and need no padding between them.
  r.faults.push_back(fault);
  expect_encoding(
    r,
    "00010000"
    "01 00000000000000 fdffffffffffffff"  // success, pad, error_code at 8
    "02000000 7800 0000"                  // message "x" (16..22), pad to 24
    "01000000"                            // one fault
    "04000000 61726d00"                   // component "arm" (28..36)
    "0100 0200 04030201"                  // states and state_error_code
    "00000000 01");                       // no servo codes, has_fault
  expect_encoding(tobrin_msgs::srv::MotorErrCode::Request(), "00010000 00");
}

// Pins the response order error_code, success, message. The eight-byte error_code fills 0 to 8,
// success takes byte 8, and three bytes of padding bring the string length to 12.
TEST(TobrinWire, IntServiceErrorCodeBeforeSuccess)
{
  tobrin_msgs::srv::Int::Request q;
  q.data = -1;
  expect_encoding(q, "00010000 ffffffffffffffff");
  tobrin_msgs::srv::Int::Response r;
  r.error_code = 4;
  r.success = true;
  r.message = "ok";
  expect_encoding(r, "00010000 0400000000000000 01 000000 03000000 6f6b00");
  // Read with the success-first layout of GetRobotFaults, the same bytes do
  // not give back the values: the order of the fields matters.
  const std::vector<uint8_t> bytes = to_cdr(r);
  // In this layout error_code is read from offset 8, where the bytes 01 000000 03000000 give
  // 0x300000001 instead of 4. A decoder that throws CdrError is just as acceptable, because same
  // then stays false.
  tobrin_msgs::srv::GetRobotFaults::Response other;
  bool same = false;
  try {
    from_cdr(bytes.data(), bytes.size(), other);
    same =
      other.success == r.success && other.error_code == r.error_code && other.message == r.message;
  } catch (const CdrError &) {}
  EXPECT_FALSE(same);
}

// Covers a run of bools between eight-byte fields and a sequence of structs. Only the second and
// sixth flags are set, so a changed flag order shows up in the bytes.
TEST(TobrinWire, MoveStateBoolsThenPoints)
{
  move::msg::State m;
  m.speed.linear.x = 1.0;
  m.is_hard_auto = true;
  m.is_avoid = true;
  geometry_msgs::msg::Point p;
  p.z = -2.0;
  m.avoid_points.push_back(p);
  expect_encoding(
    m,
    "00010000"
    "00000000 00000000 01000000 00 000000"  // header to 13, pad to 16
    "000000000000f03f" +
      zeros(40) +                         // speed (16..64)
      zeros(48) + "000000000000f03f" +    // odometry, w = 1 (64..120)
      "00 01 00 00 00 01"                 // six flags (120..126)
      "0000 01000000 00000000"            // pad to 128, count, pad to 136
      + zeros(16) + "00000000000000c0");  // the point
  // Without points the message ends right after the count at 128 to 132. The padding to 136
  // belongs to the first element, so it must not be written for an empty sequence. The orientation
  // w of 1 comes from the initial value, as nothing sets it here.
  move::msg::State empty;
  expect_encoding(
    empty, "00010000 00000000 00000000 01000000 00 000000" + zeros(48) + zeros(48) +
             "000000000000f03f" + "000000000000 0000 00000000");
}

// Checks the types wrapped around the user's service and action fields, where goal id, status,
// accepted flag and stamp come before or around the payload and shift its alignment.
TEST(TobrinWire, MoveServiceAndActionWrappers)
{
  move::srv::SetControlMode::Request q;
  q.mode = 2;
  expect_encoding(q, "00010000 02");
  move::srv::SetControlMode::Response r;
  r.error_code = 7;
  r.error_msg = "bad";
  expect_encoding(r, "00010000 07000000 04000000 62616400");

  move::action::MoveRelative::Impl::SendGoalService::Request goal;
  // Rising byte values reveal any reordering of the id. Its 16 bytes carry no count, as the array
  // is fixed, and leave the pose aligned to 8 without padding.
  for (uint8_t i = 0; i < 16; ++i) { goal.goal_id.uuid[i] = i; }
  goal.goal.relative_pose.position.x = 0.5;
  expect_encoding(
    goal,
    "00010000 000102030405060708090a0b0c0d0e0f 000000000000e03f" + zeros(40) + "000000000000f03f");
  // The one-byte status is followed by three bytes of padding before the four-byte error_code. The
  // last five bytes are an empty string: length 1 and its NUL.
  move::action::MoveRelative_GetResult::Response result;
  result.status = 4;
  result.result.error_code = 1;
  expect_encoding(result, "00010000 04 000000 01000000 01000000 00");
  move::action::MoveRelative::Impl::FeedbackMessage feedback;
  feedback.feedback.progress = 0.25;
  expect_encoding(feedback, "00010000" + zeros(16) + "000000000000d03f");
  move::action::MoveRelative_SendGoal::Response accepted;
  accepted.accepted = true;
  accepted.stamp.sec = 1;
  expect_encoding(accepted, "00010000 01 000000 01000000 00000000");
}

// Looks at default-constructed messages without encoding them, since senders that fill in only
// some fields rely on these values for the rest.
TEST(TobrinTypes, InitialValues)
{
  const tobrin_msgs::msg::IKRequest request;
  for (bool flag : request.available) { EXPECT_FALSE(flag); }
  for (const auto * pose :
       {&request.left_hand_pose, &request.right_hand_pose, &request.left_elbow_pose,
        &request.right_elbow_pose, &request.torso_pose, &request.head_pose, &request.pelvis_pose,
        &request.left_foot_pose, &request.right_foot_pose, &request.left_knee_pose,
        &request.right_knee_pose}) {
    EXPECT_EQ(pose->position.x, 0.0);
    EXPECT_EQ(pose->position.y, 0.0);
    EXPECT_EQ(pose->position.z, 0.0);
    EXPECT_EQ(pose->orientation.x, 0.0);
    // The w of 1 makes an untouched pose the identity rotation; an all-zero quaternion would not
    // be a rotation at all.
    EXPECT_EQ(pose->orientation.w, 1.0);
  }
  EXPECT_TRUE(request.joint_state.name.empty());
  EXPECT_TRUE(request.joint_state.position.empty());

  const tobrin_msgs::msg::JointCommandEnvelope e;
  EXPECT_TRUE(e.owner_epoch.empty());
  EXPECT_TRUE(e.upstream_ik_epoch.empty());
  EXPECT_EQ(e.sequence, 0u);
  EXPECT_EQ(e.selection_revision, 0u);
  EXPECT_EQ(e.valid_groups, 0);
  EXPECT_EQ(e.authorized_arms, 0);
  // Squares are summed so that values of opposite sign cannot cancel and hide a nonzero default.
  double sum = 0;
  for (double v : e.left_positions) { sum += v * v; }
  for (double v : e.right_positions) { sum += v * v; }
  for (double v : e.body_positions) { sum += v * v; }
  for (double v : e.head_positions) { sum += v * v; }
  EXPECT_EQ(sum, 0.0);
  EXPECT_EQ(e.arm_rearm_ns[0] + e.arm_rearm_ns[1] + e.arm_sample_ns[0] + e.arm_sample_ns[1], 0u);

  const tobrin_msgs::msg::IKInputEnvelope envelope;
  EXPECT_FALSE(envelope.provenance_verified);
  EXPECT_TRUE(envelope.request == request);
}

// The array sizes are checked at compile time, so a changed interface definition stops the build
// of this test rather than failing at run time.
TEST(TobrinTypes, FixedArraysKeepTheirSize)
{
  using E = tobrin_msgs::msg::JointCommandEnvelope;
  static_assert(std::tuple_size<decltype(E::left_positions)>::value == 7, "");
  static_assert(std::tuple_size<decltype(E::right_positions)>::value == 7, "");
  static_assert(std::tuple_size<decltype(E::body_positions)>::value == 6, "");
  static_assert(std::tuple_size<decltype(E::head_positions)>::value == 3, "");
  static_assert(std::tuple_size<decltype(E::arm_rearm_ns)>::value == 2, "");
  static_assert(std::tuple_size<decltype(tobrin_msgs::msg::IKRequest::available)>::value == 11, "");
  static_assert(
    std::tuple_size<decltype(tobrin_msgs::msg::Jointfeedback::arm_efforts)>::value == 14, "");
  static_assert(
    std::tuple_size<decltype(tobrin_msgs::srv::MoveJ::Request::joint_values)>::value == 14, "");
  // Whatever valid_groups says, all 23 positions travel.
  E only_left;
  only_left.valid_groups = 1;
  E all;
  all.valid_groups = 15;
  EXPECT_EQ(to_cdr(only_left).size(), to_cdr(all).size());
  // The 308 bytes are the four-byte header plus 304 of payload, whose last field fills 296 to 304.
  // Empty strings do not shorten it here: owner_epoch ends at 25 instead of 27, and
  // selection_revision is aligned to 32 either way.
  EXPECT_EQ(to_cdr(all).size(), 308u);
}

TEST(TobrinTypes, EmptySequencesAreValid)
{
  for (const auto & bytes :
       {to_cdr(tobrin_msgs::msg::JointTemperatures()), to_cdr(tobrin_msgs::msg::RobotFault()),
        to_cdr(tobrin_msgs::msg::Collimarker())}) {
    // More than the four header bytes must be written, because an empty sequence still sends its
    // count.
    EXPECT_GT(bytes.size(), 4u);
  }
  const auto bytes = to_cdr(tobrin_msgs::msg::Collimarker());
  EXPECT_EQ(bytes, hex("00010000 00000000"));
  tobrin_msgs::msg::Collimarker back;
  // Starts with three elements to prove that decoding replaces the old contents; a decoder that
  // only appended would leave them in place.
  back.vectors.resize(3);
  from_cdr(bytes.data(), bytes.size(), back);
  EXPECT_TRUE(back.vectors.empty());
}

// Type names are part of the contract with other nodes and recorded bags, which match types by
// these strings. The ROS form uses slashes, while the DDS form adds a dds_ namespace and a
// trailing underscore.
TEST(TobrinTypes, NamesOnTheGraphAndInBags)
{
  EXPECT_STREQ(
    rosidl_generator_traits::name<tobrin_msgs::msg::IKRequest>(), "tobrin_msgs/msg/IKRequest");
  EXPECT_STREQ(
    rosidl_generator_traits::name<tobrin_msgs::msg::RobotInfo>(), "tobrin_msgs/msg/RobotInfo");
  EXPECT_STREQ(
    rosidl_runtime_cpp::MessageTypeSupport<tobrin_msgs::msg::IKRequest>::dds_name,
    "tobrin_msgs::msg::dds_::IKRequest_");
  EXPECT_STREQ(
    rosidl_generator_traits::name<tobrin_msgs::srv::JsonCommand>(), "tobrin_msgs/srv/JsonCommand");
  EXPECT_TRUE(
    (std::is_same<
      tobrin_msgs::srv::JsonCommand::Request, tobrin_msgs::srv::JsonCommand_Request>::value));
  EXPECT_STREQ(
    rosidl_generator_traits::name<move::action::MoveRelative>(), "move/action/MoveRelative");
  EXPECT_TRUE(rosidl_generator_traits::is_action<move::action::MoveRelative>::value);
  EXPECT_STREQ(
    rosidl_runtime_cpp::ServiceTypeSupport<move::action::MoveRelative_SendGoal>::request_dds_name,
    "move::action::dds_::MoveRelative_SendGoal_Request_");
  EXPECT_STREQ(
    rosidl_runtime_cpp::MessageTypeSupport<move::action::MoveRelative_FeedbackMessage>::ros_name,
    "move/action/MoveRelative_FeedbackMessage");
  // Cancelling uses the one service type shared by all actions, so the action must alias it and
  // not define its own.
  EXPECT_TRUE(
    (std::is_same<
      move::action::MoveRelative::Impl::CancelGoalService, action_msgs::srv::CancelGoal>::value));
}

}  // namespace
