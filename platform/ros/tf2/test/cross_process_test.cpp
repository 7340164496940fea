// A broadcaster process and this listener process over the real transport:
// late-joining static links, dynamic links interpolated at their stamps,
// waiting lookups, extrapolation once the broadcaster is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include <tobrin_test/child_process.hpp>
#include <tobrin_test/eventually.hpp>
#include <tobrin_test/parameters_match_help.hpp>
#include "rclcpp/rclcpp.hpp"
#include "tf2/LinearMath/Quaternion.h"
#include "tf2/exceptions.h"
#include "tf2_ros/buffer.h"
#include "tf2_ros/transform_listener.h"

namespace
{

using namespace std::chrono_literals;

class Tf2CrossProcessTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
  }
  static void TearDownTestSuite() { rclcpp::shutdown(); }
};

tf2::Quaternion yawOf(double angle)
{
  tf2::Quaternion q;
  q.setRPY(0.0, 0.0, angle);
  return q;
}

TEST_F(Tf2CrossProcessTest, ListenerInAnotherProcessBuildsTheTree)
{
  tobrin_test::ChildProcess peer({TF2_BROADCASTER_PEER_PATH});
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(peer.wait_for_output("broadcasting", 20s));
  // The static links were sent before this listener existed.
  std::this_thread::sleep_for(300ms);

  auto clock = std::make_shared<rclcpp::Clock>(RCL_SYSTEM_TIME);
  tf2_ros::Buffer buffer(clock, tf2::durationFromSec(10.0));
  auto listener = std::make_shared<tf2_ros::TransformListener>(buffer);

  // Both static sends arrive from the one latched message.
  const auto camera =
    buffer.lookupTransform("world", "camera", tf2::TimePointZero, tf2::durationFromSec(15.0));
  EXPECT_DOUBLE_EQ(camera.transform.translation.x, 1.0);
  EXPECT_DOUBLE_EQ(camera.transform.translation.z, 0.5);
  EXPECT_EQ(camera.header.stamp.sec, 0);

  // Wait for 200 ms of dynamic history, then look up between the samples.
  ASSERT_TRUE(buffer.canTransform("world", "tool", tf2::TimePointZero, tf2::durationFromSec(15.0)));
  const rclcpp::Time first(
    buffer.lookupTransform("world", "tool", tf2::TimePointZero).header.stamp, RCL_SYSTEM_TIME);
  ASSERT_TRUE(buffer.canTransform(
    "world", "tool", first + rclcpp::Duration(0, 200000000), rclcpp::Duration::from_seconds(15.0)));
  const auto latest = buffer.lookupTransform("world", "tool", tf2::TimePointZero);
  EXPECT_EQ(latest.header.frame_id, "world");
  EXPECT_EQ(latest.child_frame_id, "tool");
  const rclcpp::Time t_latest(latest.header.stamp, RCL_SYSTEM_TIME);
  const double s_latest = latest.transform.translation.y;
  for (double back : {0.0, 0.011, 0.037, 0.05, 0.1999}) {
    SCOPED_TRACE(back);
    const rclcpp::Time t = t_latest - rclcpp::Duration::from_seconds(back);
    const auto m = buffer.lookupTransform("world", "tool", t);
    EXPECT_EQ(rclcpp::Time(m.header.stamp).nanoseconds(), t.nanoseconds());
    EXPECT_NEAR(m.transform.translation.x, 1.5, 1e-9);
    // The peer's y and yaw grow by one per second of stamp.
    const double s = m.transform.translation.y;
    EXPECT_NEAR(s_latest - s, (t_latest - t).seconds(), 1e-6);
    const auto & r = m.transform.rotation;
    EXPECT_LT(tf2::Quaternion(r.x, r.y, r.z, r.w).angleShortestPath(yawOf(s)), 1e-6);
  }
  // Composition across the static and dynamic links: tool in camera.
  const auto tool_in_camera = buffer.lookupTransform("camera", "tool", tf2::TimePointZero);
  EXPECT_NEAR(tool_in_camera.transform.translation.z, -0.5, 1e-9);
  EXPECT_NEAR(tool_in_camera.transform.translation.x, 0.5, 1e-9);

  EXPECT_THROW(
    buffer.lookupTransform("world", "nowhere", tf2::TimePointZero), tf2::LookupException);

  // Far in the future: the wait runs out and the core's error comes back.
  const auto start = std::chrono::steady_clock::now();
  try {
    buffer.lookupTransform(
      "world", "tool", clock->now() + rclcpp::Duration(30, 0), rclcpp::Duration::from_seconds(0.3));
    ADD_FAILURE() << "no exception";
  } catch (const tf2::ExtrapolationException & e) {
    EXPECT_EQ(
      std::string(e.what()).rfind("Lookup would require extrapolation into the future.", 0), 0u)
      << e.what();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  // The broadcaster goes away: the dynamic link ages, the static ones stay.
  peer.stop();
  std::this_thread::sleep_for(200ms);
  EXPECT_THROW(buffer.lookupTransform("world", "tool", clock->now()), tf2::ExtrapolationException);
  EXPECT_NO_THROW(buffer.lookupTransform("world", "tool", tf2::TimePointZero));
  EXPECT_NO_THROW(buffer.lookupTransform("base", "camera", clock->now()));

  listener.reset();  // stops its thread before the buffer goes
}

TEST_F(Tf2CrossProcessTest, StaticTransformPublisherProgramLatchesItsLink)
{
  auto clock = std::make_shared<rclcpp::Clock>(RCL_SYSTEM_TIME);
  tf2_ros::Buffer buffer(clock);
  tf2_ros::TransformListener listener(buffer);
  tobrin_test::ChildProcess euler(
    {STATIC_TRANSFORM_PUBLISHER_PATH, "--x", "1", "--y", "-2", "--z", "0.5", "--yaw",
     "1.5707963267948966", "--frame-id", "base_link", "--child-frame-id", "tracking_base_link"});
  tobrin_test::ChildProcess positional(
    {STATIC_TRANSFORM_PUBLISHER_PATH, "0", "0", "3", "0", "0", "1", "0", "tracking_base_link",
     "headset"});
  ASSERT_TRUE(euler.started() && positional.started());

  const auto a = buffer.lookupTransform(
    "base_link", "tracking_base_link", tf2::TimePointZero, tf2::durationFromSec(15.0));
  EXPECT_DOUBLE_EQ(a.transform.translation.x, 1.0);
  EXPECT_DOUBLE_EQ(a.transform.translation.y, -2.0);
  EXPECT_DOUBLE_EQ(a.transform.translation.z, 0.5);
  EXPECT_NEAR(a.transform.rotation.z, std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(a.transform.rotation.w, std::sqrt(0.5), 1e-12);

  // Positional quaternion form: half a turn about z, 3 m up; chained after
  // the quarter turn above.
  const auto b =
    buffer.lookupTransform("base_link", "headset", tf2::TimePointZero, tf2::durationFromSec(15.0));
  EXPECT_NEAR(b.transform.translation.x, 1.0, 1e-12);
  EXPECT_NEAR(b.transform.translation.y, -2.0, 1e-12);
  EXPECT_NEAR(b.transform.translation.z, 3.5, 1e-12);
  const auto & r = b.transform.rotation;
  EXPECT_LT(tf2::Quaternion(r.x, r.y, r.z, r.w).angleShortestPath(yawOf(1.5 * M_PI)), 1e-9);
}

TEST_F(Tf2CrossProcessTest, StaticTransformPublisherRefusesBadCommandLines)
{
  struct Case
  {
    std::vector<std::string> args;
    int status;
  };
  for (const Case & c : std::vector<Case>{
         {{"--qx", "0", "--yaw", "1", "--frame-id", "a", "--child-frame-id", "b"}, 2},
         {{"--x", "1", "--frame-id", "a"}, 2},
         {{"--x", "one", "--frame-id", "a", "--child-frame-id", "b"}, 2},
         {{"--scale", "1", "--frame-id", "a", "--child-frame-id", "b"}, 2},
         {{"--frame-id"}, 2},
         {{"--help"}, 0}}) {
    std::vector<std::string> argv{STATIC_TRANSFORM_PUBLISHER_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.front());
    tobrin_test::ChildProcess program(argv);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait_exit(20s), c.status);
  }
}

// Its transform comes from the command line: --help lists those arguments and
// says it declares no parameters, which the running program bears out.
TEST_F(Tf2CrossProcessTest, StaticTransformPublisherHelpListsItsArgumentsAndNoParameters)
{
  tobrin_test::ChildProcess help({STATIC_TRANSFORM_PUBLISHER_PATH, "--help"});
  ASSERT_EQ(help.wait_exit(20s), 0);
  for (const char * text :
       {"--x", "--qw", "--yaw", "--frame-id", "--child-frame-id", "\nParameters: none\n"}) {
    EXPECT_NE(help.output().find(text), std::string::npos) << text << " in\n" << help.output();
  }

  tobrin_test::ChildProcess program(
    {STATIC_TRANSFORM_PUBLISHER_PATH, "--frame-id", "a", "--child-frame-id", "b"});
  auto probe = std::make_shared<rclcpp::Node>("static_transform_help_probe");
  std::string name;
  ASSERT_TRUE(tobrin_test::eventually(
    [&] {
      const auto names = probe->get_node_names();
      const auto found = std::find_if(names.begin(), names.end(), [](const std::string & n) {
        return n.rfind("/static_transform_publisher_", 0) == 0;
      });
      if (found != names.end()) { name = *found; }
      return !name.empty();
    },
    20s));
  const auto comparison =
    tobrin_test::compare_parameters_with_help(STATIC_TRANSFORM_PUBLISHER_PATH, probe, name);
  EXPECT_EQ(comparison.declared_not_listed, std::vector<std::string>{});
  EXPECT_EQ(comparison.listed_not_declared, std::vector<std::string>{});
}

}  // namespace
