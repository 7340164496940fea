// ROS time from "/clock" across processes, sim-time timers, the clock
// kinds, and signals ending spin.
#include <rosgraph_msgs/msg/clock.hpp>
#include <signal.h>

#include <atomic>

#include "test_support.hpp"

using namespace std::chrono_literals;
using rclcpp_test::ChildProcess;

class Time : public rclcpp_test::RosTest {};

TEST_F(Time, SimTimeFollowsClockTopicAndStepsBack)
{
  auto clock_node = std::make_shared<rclcpp::Node>("clock_source");
  auto pub = clock_node->create_publisher<rosgraph_msgs::msg::Clock>("/clock", rclcpp::ClockQoS());
  rclcpp::NodeOptions options;
  options.append_parameter_override("use_sim_time", true);
  auto node = std::make_shared<rclcpp::Node>("sim_user", options);
  EXPECT_TRUE(node->get_clock()->ros_time_is_active());
  EXPECT_EQ(node->now().nanoseconds(), 0);
  std::atomic<int> ticks{0};
  auto timer = node->create_timer(100ms, [&] {ticks++;});
  rclcpp::executors::SingleThreadedExecutor exec;
  exec.add_node(node);
  auto send = [&](int64_t ns) {
      rosgraph_msgs::msg::Clock c;
      c.clock = rclcpp::Time(ns, RCL_ROS_TIME);
      pub->publish(c);
    };
  ASSERT_TRUE(rclcpp_test::eventually([&] {
      send(5000000000LL);
      exec.spin_some(10ms);
      return node->now().nanoseconds() == 5000000000LL;
    }));
  // Wall time passing does not move the timer; ROS time does.
  exec.spin_some(300ms);
  const int before = ticks;
  send(5050000000LL);
  exec.spin_some(50ms);
  for (int i = 1; i <= 5; i++) {
    send(5000000000LL + i * 100000000LL + 1);
    rclcpp_test::eventually([&] {exec.spin_some(5ms); return ticks >= before + i;}, 2s);
  }
  EXPECT_GE(ticks, before + 5);
  // Time stepping back is taken as it comes.
  ASSERT_TRUE(rclcpp_test::eventually([&] {
      send(1000000000LL);
      exec.spin_some(10ms);
      return node->now().nanoseconds() == 1000000000LL;
    }));
  EXPECT_EQ(node->now().get_clock_type(), RCL_ROS_TIME);
  // Switching sim time off returns to system time.
  ASSERT_TRUE(node->set_parameter(rclcpp::Parameter("use_sim_time", false)).successful);
  EXPECT_FALSE(node->get_clock()->ros_time_is_active());
  EXPECT_GT(node->now().seconds(), 1.0e9);
}

TEST_F(Time, AnotherProcessDrivesRosTimeForwardAndBack)
{
  rclcpp::NodeOptions options;
  options.append_parameter_override("use_sim_time", true);
  auto node = std::make_shared<rclcpp::Node>("sim_follower", options);
  ChildProcess clock({rclcpp_test::peer_path(), "clock", "7", "3"});
  EXPECT_TRUE(rclcpp_test::eventually([&] {return node->now().seconds() == 7.0;}, 20s));
  EXPECT_TRUE(rclcpp_test::eventually([&] {return node->now().seconds() == 3.0;}, 20s));
  EXPECT_EQ(clock.wait_exit(20s), 0);
}

TEST_F(Time, ClockKindsAndArithmetic)
{
  rclcpp::Clock steady(RCL_STEADY_TIME), system(RCL_SYSTEM_TIME);
  const auto a = steady.now();
  std::this_thread::sleep_for(5ms);
  EXPECT_GE((steady.now() - a).nanoseconds(), 5000000);
  EXPECT_THROW((void)(steady.now() < system.now()), std::runtime_error);
  const rclcpp::Time t(3, 500000000, RCL_ROS_TIME);
  const builtin_interfaces::msg::Time msg = t;
  EXPECT_EQ(msg.sec, 3);
  EXPECT_EQ(msg.nanosec, 500000000u);
  EXPECT_EQ(rclcpp::Time(msg).nanoseconds(), 3500000000LL);
  EXPECT_EQ((t + rclcpp::Duration::from_seconds(0.5)).nanoseconds(), 4000000000LL);
  EXPECT_EQ(rclcpp::Duration(1500ms).seconds(), 1.5);
  EXPECT_EQ(rclcpp::Duration::from_seconds(-0.25).nanoseconds(), -250000000LL);
}

TEST(Signals, SigintAndSigtermEndSpinOfAnotherProcess)
{
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ChildProcess spinner({rclcpp_test::peer_path(), "spin"});
    ASSERT_TRUE(spinner.wait_for_output("ready", 10s));
    std::this_thread::sleep_for(100ms);
    spinner.signal(sig);
    EXPECT_EQ(spinner.wait_exit(10s), 0);
    EXPECT_NE(spinner.output().find("stopped"), std::string::npos);
  }
}
