// Byte-exact encodings of representative common messages, worked out by hand
// from the XCDR1 rules: little endian, header 00 01 00 00, each primitive
// aligned to its size (at most 8) counted from the end of the header, strings
// as a uint32 length that counts the terminating NUL, sequences as a uint32
// count, and no padding before the elements of an empty sequence.
#include <gtest/gtest.h>

#include "cdr_test_util.hpp"
#include "geometry_msgs/msg/pose_stamped.hpp"
#include "geometry_msgs/msg/quaternion.hpp"
#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rcl_interfaces/msg/parameter_type.hpp"
#include "rcl_interfaces/msg/parameter_value.hpp"
#include "sensor_msgs/msg/joint_state.hpp"
#include "std_msgs/msg/empty.hpp"
#include "std_msgs/msg/string.hpp"
#include "std_srvs/srv/set_bool.hpp"
#include "std_srvs/srv/trigger.hpp"

namespace
{

using cdr_test::hex;
using cdr_test::to_hex;
using rosidl_runtime_cpp::CdrError;
using rosidl_runtime_cpp::from_cdr;
using rosidl_runtime_cpp::to_cdr;

template <typename T>
void expect_encoding(const T & message, const std::string & expected_hex)
{
  const std::vector<uint8_t> expected = hex(expected_hex);
  EXPECT_EQ(to_hex(to_cdr(message)), to_hex(expected));
  T back;
  from_cdr(expected.data(), expected.size(), back);
  EXPECT_TRUE(back == message);
}

TEST(CdrFixture, String)
{
  std_msgs::msg::String m;
  m.data = "hello";
  expect_encoding(m, "00010000 | 06000000 | 68656c6c6f00");
  expect_encoding(std_msgs::msg::String(), "00010000 | 01000000 | 00");
}

TEST(CdrFixture, EmptyMessageIsOnePlaceholderByte)
{
  expect_encoding(std_msgs::msg::Empty(), "00010000 | 00");
}

TEST(CdrFixture, PoseStampedPadsAfterFrameId)
{
  geometry_msgs::msg::PoseStamped m;
  m.header.stamp.sec = 1;
  m.header.stamp.nanosec = 2;
  m.header.frame_id = "base";
  m.pose.position.x = 1.0;
  m.pose.position.y = 2.0;
  m.pose.position.z = 3.0;
  expect_encoding(
    m,
    "00010000"
    "| 01000000 | 02000000"                                     // stamp (offsets 0, 4)
    "| 05000000 | 6261736500 | 00000000000000"                  // "base" at 12..17, pad to 24
    "| 000000000000f03f | 0000000000000040 | 0000000000000840"  // position
    "| 0000000000000000 | 0000000000000000 | 0000000000000000"  // orientation x y z
    "| 000000000000f03f");                                      // w = 1 by default
}

TEST(CdrFixture, JointStateSequences)
{
  sensor_msgs::msg::JointState m;
  m.header.stamp.sec = -1;
  m.header.stamp.nanosec = 999999999;
  m.name = {"j1", "joint2"};
  m.position = {0.5, -2.0};
  m.effort = {1.5};
  expect_encoding(
    m,
    "00010000"
    "| ffffffff | ffc99a3b | 01000000 | 00 | 000000"  // header, "" ends at 13, pad to 16
    "| 02000000 | 03000000 | 6a3100 | 00 | 07000000 | 6a6f696e743200"  // names, to 39
    "| 00 | 02000000 | 00000000"             // pad to 40, count, pad to 48
    "| 000000000000e03f | 00000000000000c0"  // positions to 64
    "| 00000000"                             // no velocities, no padding
    "| 01000000 | 000000000000f83f");        // count at 68, effort at 72
}

TEST(CdrFixture, ParameterValueAlignsAfterUint8AndBool)
{
  rcl_interfaces::msg::ParameterValue m;
  m.type = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE;
  m.bool_value = true;
  m.integer_value = -2;
  m.double_value = 0.25;
  m.string_value = "s";
  m.byte_array_value = {1, 2};
  m.bool_array_value = {true, false, true};
  m.integer_array_value = {7};
  m.string_array_value = {"", "ab"};
  expect_encoding(
    m,
    "00010000"
    "| 03 | 01 | 000000000000"                  // type, bool_value, pad to 8
    "| feffffffffffffff"                        // integer_value
    "| 000000000000d03f"                        // double_value at 16
    "| 02000000 | 7300 | 0000"                  // "s" at 24, pad to 32
    "| 02000000 | 0102 | 0000"                  // bytes, pad to 40
    "| 03000000 | 010001 | 00"                  // bools, pad to 48
    "| 01000000 | 00000000 | 0700000000000000"  // int64 seq: count, pad to 56
    "| 00000000"                                // no doubles
    "| 02000000 | 01000000 | 00 | 000000 | 03000000 | 616200");
}

TEST(CdrFixture, ServiceRequestAndResponse)
{
  std_srvs::srv::SetBool::Request request;
  request.data = true;
  expect_encoding(request, "00010000 | 01");
  std_srvs::srv::SetBool::Response response;
  response.message = "no";
  expect_encoding(response, "00010000 | 00 | 000000 | 03000000 | 6e6f00");
  // A request without fields carries the placeholder byte.
  expect_encoding(std_srvs::srv::Trigger::Request(), "00010000 | 00");
  std_srvs::srv::Trigger::Response trigger;
  trigger.success = true;
  trigger.message = "ok";
  expect_encoding(trigger, "00010000 | 01 | 000000 | 03000000 | 6f6b00");
}

TEST(Defaults, DefinitionDefaultsAndZeros)
{
  const geometry_msgs::msg::Quaternion q;
  EXPECT_EQ(q.x, 0.0);
  EXPECT_EQ(q.y, 0.0);
  EXPECT_EQ(q.z, 0.0);
  EXPECT_EQ(q.w, 1.0);
  const rcl_interfaces::msg::ParameterDescriptor d;
  EXPECT_FALSE(d.read_only);
  EXPECT_FALSE(d.dynamic_typing);
  EXPECT_EQ(d.type, 0);
  EXPECT_TRUE(d.floating_point_range.empty());
  const sensor_msgs::msg::JointState js;
  EXPECT_EQ(js.header.stamp.sec, 0);
  EXPECT_TRUE(js.name.empty());
}

TEST(Constants, AreStaticMembers)
{
  static_assert(rcl_interfaces::msg::ParameterType::PARAMETER_STRING_ARRAY == 9, "");
  static_assert(
    std::is_same<
      decltype(rcl_interfaces::msg::ParameterType::PARAMETER_BOOL), const uint8_t>::value,
    "");
  EXPECT_EQ(rcl_interfaces::msg::ParameterType::PARAMETER_NOT_SET, 0);
}

TEST(BoundedSequence, LongerThanBoundIsRefusedBothWays)
{
  rcl_interfaces::msg::ParameterDescriptor d;
  d.name = "p";
  d.floating_point_range.resize(1);
  d.floating_point_range[0].to_value = 1.0;
  const std::string head =
    "00010000"
    "| 02000000 | 7000 | 00 | 00"      // name "p", type, pad to 8
    "| 01000000 | 00 | 000000"         // description ""
    "| 01000000 | 00 | 00 | 00 | 00";  // additional_constraints "", read_only, dynamic_typing, pad
  expect_encoding(
    d, head +
         "| 01000000 | 00000000"  // one range at 24, pad to 32
         "| 0000000000000000 | 000000000000f03f | 0000000000000000"
         "| 00000000");  // no integer range

  d.floating_point_range.resize(2);
  EXPECT_THROW(to_cdr(d), CdrError);
  const std::vector<uint8_t> two =
    hex(head + "| 02000000 | 00000000" + std::string(96, '0') + "| 00000000");
  rcl_interfaces::msg::ParameterDescriptor back;
  EXPECT_THROW(from_cdr(two.data(), two.size(), back), CdrError);
}

TEST(Names, TypeAndDdsNames)
{
  using Support = rosidl_runtime_cpp::MessageTypeSupport<geometry_msgs::msg::PoseStamped>;
  EXPECT_STREQ(Support::ros_name, "geometry_msgs/msg/PoseStamped");
  EXPECT_STREQ(Support::dds_name, "geometry_msgs::msg::dds_::PoseStamped_");
  using Srv = rosidl_runtime_cpp::ServiceTypeSupport<std_srvs::srv::Trigger>;
  EXPECT_STREQ(Srv::ros_name, "std_srvs/srv/Trigger");
  EXPECT_STREQ(Srv::request_dds_name, "std_srvs::srv::dds_::Trigger_Request_");
  EXPECT_STREQ(Srv::response_dds_name, "std_srvs::srv::dds_::Trigger_Response_");
  EXPECT_STREQ(
    rosidl_generator_traits::data_type<std_srvs::srv::Trigger_Request>(),
    "std_srvs::srv::Trigger_Request");
  EXPECT_TRUE(
    (std::is_same<std_srvs::srv::Trigger::Request, std_srvs::srv::Trigger_Request>::value));
  EXPECT_TRUE((std::is_same<
               geometry_msgs::msg::PoseStamped::SharedPtr,
               std::shared_ptr<geometry_msgs::msg::PoseStamped>>::value));
  EXPECT_TRUE((std::is_same<
               geometry_msgs::msg::PoseStamped::ConstSharedPtr,
               std::shared_ptr<const geometry_msgs::msg::PoseStamped>>::value));
  EXPECT_TRUE((std::is_same<
               geometry_msgs::msg::PoseStamped::UniquePtr,
               std::unique_ptr<geometry_msgs::msg::PoseStamped>>::value));
}

// The schema text that bags carry: the type's own definition, then each
// dependency once, depth first, in sorted order.
TEST(Definition, PoseStampedCarriesItsDependencies)
{
  const std::string & text =
    rosidl_runtime_cpp::MessageTypeSupport<geometry_msgs::msg::PoseStamped>::definition();
  const std::string rule = std::string(80, '=');
  std::vector<std::string> order;
  size_t at = 0;
  while ((at = text.find("\n" + rule + "\nMSG: ", at)) != std::string::npos) {
    at += rule.size() + 7;
    order.push_back(text.substr(at, text.find('\n', at) - at));
  }
  EXPECT_EQ(
    order, (std::vector<std::string>{
             "geometry_msgs/Pose", "geometry_msgs/Point", "geometry_msgs/Quaternion",
             "std_msgs/Header", "builtin_interfaces/Time"}));
  EXPECT_EQ(text.rfind("std_msgs/Header header\nPose pose\n", 0), 0u);
}

}  // namespace
