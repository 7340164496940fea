// Wire compatibility: a plain Cyclone DDS program whose String type comes
// from idlc receives what this layer publishes, and the reverse.
#include <std_msgs/msg/string.hpp>

#include <atomic>

#include "test_support.hpp"

using namespace std::chrono_literals;
using rclcpp_test::ChildProcess;

class Interop : public rclcpp_test::RosTest
{};

TEST_F(Interop, PlainDdsSubscriberReadsOurStrings)
{
  ChildProcess plain({PLAIN_DDS_PEER_PATH, "sub", "rt/interop_out", "3", "20000"});
  ASSERT_TRUE(plain.wait_for_output("ready", 10s));
  auto node = std::make_shared<rclcpp::Node>("interop_talker");
  // Transient local like the plain reader: it gets the samples however late
  // it learns of this writer.
  auto pub = node->create_publisher<std_msgs::msg::String>(
    "interop_out", rclcpp::QoS(10).reliable().transient_local());
  ASSERT_TRUE(rclcpp_test::eventually([&] { return pub->get_subscription_count() == 1; }));
  for (const char * text : {"hello", "", "a longer text with spaces"}) {
    std_msgs::msg::String m;
    m.data = text;
    pub->publish(m);
  }
  EXPECT_EQ(plain.wait_exit(20s), 0) << plain.output();
  EXPECT_NE(plain.output().find("got hello\n"), std::string::npos);
  EXPECT_NE(plain.output().find("got \n"), std::string::npos);
  EXPECT_NE(plain.output().find("got a longer text with spaces\n"), std::string::npos);
}

TEST_F(Interop, OurSubscriptionReadsPlainDdsStrings)
{
  auto node = std::make_shared<rclcpp::Node>("interop_listener");
  std::atomic<int> got{0};
  std::string last;
  std::mutex mutex;
  auto sub = node->create_subscription<std_msgs::msg::String>(
    "interop_in", rclcpp::QoS(10).reliable().transient_local(),
    [&](const std_msgs::msg::String & m) {
      std::lock_guard<std::mutex> lock(mutex);
      last = m.data;
      got++;
    });
  ChildProcess plain({PLAIN_DDS_PEER_PATH, "pub", "rt/interop_in", "from plain dds", "3", "20000"});
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  EXPECT_TRUE(rclcpp_test::eventually(
    [&] {
      exec.spin_some(10ms);
      return got >= 1;
    },
    20s));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(last, "from plain dds");
  // The graph names the type the ROS way.
  auto infos = node->get_publishers_info_by_topic("interop_in");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].topic_type(), "std_msgs/msg/String");
  EXPECT_EQ(infos[0].node_name(), "_NODE_NAME_UNKNOWN_");
  // The plain publisher ends once our reader is gone.
  sub.reset();
  EXPECT_EQ(plain.wait_exit(20s), 0) << plain.output();
}
