// The client-layer overloads of Writer::write: serialized messages and typed
// messages stamped with rclcpp::Time, as the recorders write them.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bag_test_support.hpp"
#include "rclcpp/serialized_message.hpp"
#include "rclcpp/time.hpp"
#include "rosbag2_cpp/reader.hpp"
#include "rosbag2_cpp/writer.hpp"

using bag_test::Sample;
using bag_test::ScratchDir;

// Interleaves ten pre-serialized and ten typed messages through one writer, then reads them back
// to show that both kinds share a bag. The generic half must return the exact CDR bytes and
// nanosecond stamps it was given, the typed half its decoded value.
TEST(BagRclcpp, SerializedAndTypedWritesWithRclcppTime)
{
  ScratchDir dir;
  const std::string uri = dir / "bag";
  const std::vector<uint8_t> cdr = rosidl_runtime_cpp::to_cdr(Sample{"x", 1.5, {1}});
  {
    rosbag2_cpp::Writer writer;
    writer.open(uri);
    for (int i = 0; i < 10; ++i) {
      // The view points into cdr's own buffer, so cdr has to stay alive and unchanged; the
      // const_cast is needed because the C struct holds a non-const pointer.
      rcutils_uint8_array_t view{
        const_cast<uint8_t *>(cdr.data()), cdr.size(), cdr.size(), {nullptr}};
      auto message = std::make_shared<const rclcpp::SerializedMessage>(view);
      writer.write(
        message, "/generic", "test_msgs/msg/Sample",
        rclcpp::Time(int64_t(1000 + i), RCL_SYSTEM_TIME));
      writer.write(
        Sample{"t", double(i), {}}, "/typed", rclcpp::Time(int64_t(2000 + i), RCL_ROS_TIME));
    }
    EXPECT_THROW(
      writer.write(
        std::shared_ptr<const rclcpp::SerializedMessage>(), "/generic", "test_msgs/msg/Sample",
        rclcpp::Time()),
      std::invalid_argument);
    writer.close();
  }
  rosbag2_cpp::Reader reader;
  reader.open(uri);
  // Ten generic plus ten typed: the refused null message leaves no trace in the count.
  EXPECT_EQ(reader.get_metadata().message_count, 20u);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(reader.has_next());
    const auto generic = reader.read_next();
    EXPECT_EQ(generic->topic_name, "/generic");
    EXPECT_EQ(generic->time_stamp, 1000 + i);
    EXPECT_EQ(
      std::vector<uint8_t>(
        generic->serialized_data->buffer,
        generic->serialized_data->buffer + generic->serialized_data->buffer_length),
      cdr);
    // Alternating reads work because the order is that of writing; by stamp, 1000 to 1009 would
    // all precede 2000.
    EXPECT_EQ(reader.read_next<Sample>().value, double(i));
  }
}
