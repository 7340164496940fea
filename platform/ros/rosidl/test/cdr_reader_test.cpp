// The CDR reader on malformed input: every fault is a CdrError, nothing is
// read past the buffer and no length in the data makes it allocate more than
// the buffer could hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cdr_test_util.hpp"
#include "geometry_msgs/msg/pose_array.hpp"
#include "sensor_msgs/msg/joint_state.hpp"
#include "std_msgs/msg/bool.hpp"
#include "std_msgs/msg/float64_multi_array.hpp"
#include "std_msgs/msg/string.hpp"

namespace
{

using cdr_test::hex;
using rosidl_runtime_cpp::CdrError;
using rosidl_runtime_cpp::CdrReader;
using rosidl_runtime_cpp::CdrWriter;
using rosidl_runtime_cpp::from_cdr;

template <typename T>
void expect_refused(const std::string & bytes_hex, const char * why)
{
  const std::vector<uint8_t> bytes = hex(bytes_hex);
  T m;
  EXPECT_THROW(from_cdr(bytes.data(), bytes.size(), m), CdrError) << why;
}

TEST(CdrReader, RefusesMalformedInput)
{
  using String = std_msgs::msg::String;
  expect_refused<String>("", "empty buffer");
  expect_refused<String>("0001 00", "header cut short");
  expect_refused<String>("0000 0000 | 06000000 68656c6c6f00", "big-endian encapsulation");
  expect_refused<String>("0003 0000 | 06000000 68656c6c6f00", "parameter-list encapsulation");
  expect_refused<String>("0001 0000 | 060000", "length cut short");
  expect_refused<String>("0001 0000 | 06000000 68656c6c6f", "string cut short");
  expect_refused<String>("0001 0000 | 06000000 68656c6c6f21", "string without NUL");
  expect_refused<String>("0001 0000 | ffffffff 00", "absurd string length");
  expect_refused<std_msgs::msg::Bool>("0001 0000 | 02", "boolean neither 0 nor 1");
  expect_refused<std_msgs::msg::Bool>("0001 0000", "boolean missing");

  using Array = std_msgs::msg::Float64MultiArray;
  // layout: no dimensions, offset 0, then the data count.
  expect_refused<Array>("0001 0000 | 00000000 | 00000000 | ffffff7f", "absurd sequence length");
  expect_refused<Array>(
    "0001 0000 | 00000000 | 00000000 | 02000000 | 00000000 | 000000000000f03f",
    "sequence shorter than its count");
  expect_refused<Array>("0001 0000 | ffffffff | 00000000 | 00000000", "absurd count of dimensions");

  // Counts of strings and nested messages are checked against the smallest
  // size an element can take, before anything is allocated.
  expect_refused<sensor_msgs::msg::JointState>(
    "0001 0000 | 00000000 00000000 | 01000000 00 | 000000 | 00000040", "a billion names");
  expect_refused<geometry_msgs::msg::PoseArray>(
    "0001 0000 | 00000000 00000000 | 01000000 00 | 000000 | 02000000 | 00000000" +
      std::string(112, '0'),
    "two poses with room for one");
}

TEST(CdrReader, AcceptsTrailingPaddingAndHeaderOptions)
{
  // DDS payloads are padded to a multiple of four; the options field of the
  // header may say so.
  const std::vector<uint8_t> bytes = hex("0001 0002 | 03000000 | 6f6b00 | 0000");
  std_msgs::msg::String m;
  from_cdr(bytes.data(), bytes.size(), m);
  EXPECT_EQ(m.data, "ok");
}

TEST(CdrReader, ReadIntoExistingMessageReplacesEverything)
{
  sensor_msgs::msg::JointState m;
  m.name = {"a", "b", "c"};
  m.position = {1, 2, 3};
  m.header.frame_id = "old";
  sensor_msgs::msg::JointState empty;
  const std::vector<uint8_t> bytes = rosidl_runtime_cpp::to_cdr(empty);
  from_cdr(bytes.data(), bytes.size(), m);
  EXPECT_TRUE(m == empty);
}

TEST(CdrWriter, AlignsFromTheEndOfItsHeaderNotTheBufferStart)
{
  std::vector<uint8_t> out = {0xaa, 0xbb, 0xcc};
  CdrWriter w(out);
  w.write(static_cast<uint8_t>(7));
  w.write(1.0);
  EXPECT_EQ(
    cdr_test::to_hex(out),
    "aabbcc"
    "00010000"
    "07"
    "00000000000000"
    "000000000000f03f");
  EXPECT_EQ(w.size(), 16u);

  CdrReader r(out.data() + 3, out.size() - 3);
  uint8_t small = 0;
  double value = 0;
  r.read(small);
  r.read(value);
  EXPECT_EQ(small, 7);
  EXPECT_EQ(value, 1.0);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_THROW(r.read(small), CdrError);
}

TEST(CdrWriter, EmptyArraysWriteNothing)
{
  std::vector<uint8_t> out;
  CdrWriter w(out);
  w.write(static_cast<uint8_t>(1));
  w.write_array(static_cast<const double *>(nullptr), 0);
  w.write(static_cast<uint8_t>(2));
  EXPECT_EQ(
    cdr_test::to_hex(out),
    "00010000"
    "01"
    "02");
}

}  // namespace
