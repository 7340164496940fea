// What a subscription learns about each sample besides its content: the
// publisher's sequence number, which shows lost samples as a jump, and the
// bytes on the wire, whose padding must never carry stale memory.
#include <std_msgs/msg/string.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "../src/raw_cdr_type.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using rclcpp_test::ChildProcess;

namespace
{

uint64_t publisher_handle(const rclcpp::MessageInfo & info)
{
  uint64_t handle = 0;
  std::memcpy(&handle, info.get_rmw_message_info().publisher_gid.data, sizeof(handle));
  return handle;
}

class MessageInfoTest : public rclcpp_test::RosTest
{};

TEST_F(MessageInfoTest, EachPublisherInThisProcessNumbersItsSamplesFromOne)
{
  auto node = std::make_shared<rclcpp::Node>("sequence_local");
  const auto qos = rclcpp::QoS(rclcpp::KeepAll()).reliable();
  std::mutex mutex;
  std::map<uint64_t, std::vector<uint64_t>> seen;
  auto sub = node->create_subscription<std_msgs::msg::String>(
    "seq_local", qos, [&](const std_msgs::msg::String &, const rclcpp::MessageInfo & info) {
      std::lock_guard<std::mutex> lock(mutex);
      seen[publisher_handle(info)].push_back(info.get_rmw_message_info().publication_sequence_number);
    });
  auto a = node->create_publisher<std_msgs::msg::String>("seq_local", qos);
  auto b = node->create_publisher<std_msgs::msg::String>("seq_local", qos);
  ASSERT_TRUE(rclcpp_test::eventually([&] { return sub->get_publisher_count() == 2; }));
  for (int i = 0; i < 30; ++i) {
    a->publish(std_msgs::msg::String());
    if (i % 3 == 0) { b->publish(std_msgs::msg::String()); }
  }
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  ASSERT_TRUE(rclcpp_test::eventually([&] {
    exec.spin_some(10ms);
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const auto & [handle, list] : seen) { n += list.size(); }
    return n == 40;
  }));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  std::vector<size_t> sizes;
  for (const auto & [handle, list] : seen) {
    for (size_t i = 0; i < list.size(); ++i) { EXPECT_EQ(list[i], i + 1) << handle; }
    sizes.push_back(list.size());
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 30}));
}

TEST_F(MessageInfoTest, SamplesAReaderHadNoRoomForShowAsAJump)
{
  auto node = std::make_shared<rclcpp::Node>("sequence_jump");
  std::vector<uint64_t> seen;
  auto sub = node->create_subscription<std_msgs::msg::String>(
    "seq_jump", rclcpp::QoS(1).reliable(),
    [&](const std_msgs::msg::String &, const rclcpp::MessageInfo & info) {
      seen.push_back(info.get_rmw_message_info().publication_sequence_number);
    });
  auto pub = node->create_publisher<std_msgs::msg::String>("seq_jump", rclcpp::QoS(10).reliable());
  ASSERT_TRUE(rclcpp_test::eventually([&] { return sub->get_publisher_count() == 1; }));
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  pub->publish(std_msgs::msg::String());
  ASSERT_TRUE(rclcpp_test::eventually([&] {
    exec.spin_some(10ms);
    return seen.size() == 1;
  }));
  // Five samples while nobody takes: the reader keeps only the last.
  for (int i = 0; i < 5; ++i) { pub->publish(std_msgs::msg::String()); }
  ASSERT_TRUE(rclcpp_test::eventually([&] {
    exec.spin_some(10ms);
    return seen.size() == 2;
  }));
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 6}));
}

// The sample's payload as another process receives it: numbered, and
// rounded up to 4 bytes with zeros.
TEST_F(MessageInfoTest, AnotherProcessNumbersItsSamplesAndPadsWithZeros)
{
  auto node = std::make_shared<rclcpp::Node>("sequence_remote");
  std::mutex mutex;
  std::vector<uint64_t> sequence;
  std::vector<std::vector<uint8_t>> payloads;
  auto sub = node->create_generic_subscription(
    "seq_remote", "std_msgs/msg/String", rclcpp::QoS(rclcpp::KeepAll()).reliable(),
    [&](std::shared_ptr<rclcpp::SerializedMessage> m, const rclcpp::MessageInfo & info) {
      const auto & raw = m->get_rcl_serialized_message();
      std::lock_guard<std::mutex> lock(mutex);
      sequence.push_back(info.get_rmw_message_info().publication_sequence_number);
      payloads.emplace_back(raw.buffer, raw.buffer + raw.buffer_length);
    });
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  ChildProcess talker({rclcpp_test::peer_path(), "talker", "seq_remote", "reliable,depth=100",
                       "60", "2", "20000", "alternating"});
  ASSERT_TRUE(rclcpp_test::eventually(
    [&] {
      exec.spin_some(10ms);
      std::lock_guard<std::mutex> lock(mutex);
      return payloads.size() == 60;
    },
    20s))
    << talker.output();
  std::lock_guard<std::mutex> lock(mutex);
  for (size_t i = 0; i < sequence.size(); ++i) { EXPECT_EQ(sequence[i], i + 1); }
  for (size_t i = 1; i < payloads.size(); i += 2) {
    // "abcdefghij": header 4, length 4, 10 letters and NUL, one padding byte.
    const auto & p = payloads[i];
    ASSERT_EQ(p.size(), 20u) << i;
    EXPECT_EQ(std::string(p.begin() + 8, p.begin() + 19), std::string("abcdefghij\0", 11));
    EXPECT_EQ(p[19], 0) << "stale byte in message " << i;
  }
}

// The transport asks a sample for its bytes rounded up to 4 and sends what
// it gets: bytes beyond the message must be zeros, never what a reused
// buffer held before (the '}' of an earlier, longer text).
TEST(RawSample, TheTransportGetsZerosAfterTheMessage)
{
  ddsi_sertype * type = rclcpp::dds::make_raw_sertype("std_msgs::msg::dds_::String_");
  std::vector<uint8_t> buffer(40, 0x7d);
  buffer.resize(11);  // the capacity beyond still holds the old bytes
  ddsi_serdata * sample = rclcpp::dds::make_raw_serdata(type, std::move(buffer), 7);
  EXPECT_EQ(ddsi_serdata_size(sample), 12u);
  ddsrt_iovec_t ref{};
  ddsi_serdata * held = ddsi_serdata_to_ser_ref(sample, 0, 12, &ref);
  ASSERT_EQ(ref.iov_len, 12u);
  const auto * bytes = static_cast<const uint8_t *>(ref.iov_base);
  EXPECT_EQ(bytes[10], 0x7d);
  EXPECT_EQ(bytes[11], 0) << "a stale byte goes on the wire";
  ddsi_serdata_to_ser_unref(held, &ref);
  uint8_t copy[16];
  std::memset(copy, 0xee, sizeof(copy));
  ddsi_serdata_to_ser(sample, 0, 16, copy);
  for (size_t i = 11; i < 16; ++i) { EXPECT_EQ(copy[i], 0) << i; }
  EXPECT_EQ(rclcpp::dds::as_raw(sample)->publication_sequence, 7u);
  ddsi_serdata_unref(sample);
  type->ops->free(type);
}

}  // namespace
