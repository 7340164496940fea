// tf2_ros::Buffer on a ROS clock (waiting lookups, clock jumps) and the
// listener and broadcasters on a caller's node within one process.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "tf2/exceptions.h"
#include "tf2_geometry_msgs/tf2_geometry_msgs.hpp"
#include "tf2_ros/buffer.h"
#include "tf2_ros/static_transform_broadcaster.h"
#include "tf2_ros/transform_broadcaster.h"
#include "tf2_ros/transform_listener.h"

namespace
{

using namespace std::chrono_literals;

// Exercises a transform buffer inside one process: tests feed it links, either directly with
// setTransform or through broadcasters and a listener, and compare lookups with values worked out
// by hand. link builds the transforms fed this way, and the fixture keeps one ROS context up for
// the whole suite because the node-based tests need it. A lookup can wait only when a thread other
// than the caller's fills the buffer, be it a test's own or a listener's; where the caller spins
// an executor itself, it polls instead. Listeners write into buffers they do not own, so each must
// go before its buffer.
geometry_msgs::msg::TransformStamped link(
  int64_t stamp_ns, const std::string & parent, const std::string & child, double x, double z = 0.0)
{
  geometry_msgs::msg::TransformStamped t;
  t.header.stamp = rclcpp::Time(stamp_ns);
  t.header.frame_id = parent;
  t.child_frame_id = child;
  t.transform.translation.x = x;
  t.transform.translation.z = z;
  // Makes the rotation an identity; left at all zeros, the quaternion would not have unit length
  // and setTransform would refuse the link.
  t.transform.rotation.w = 1.0;
  return t;
}

constexpr int64_t kSec = 1000000000LL;

class Tf2RosBufferTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // Runs once, before the first test, since nodes cannot be built without an initialized
    // context. No signal handlers are installed, so the process keeps its own handling of signals
    // such as Ctrl-C.
    rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
  }
  static void TearDownTestSuite() { rclcpp::shutdown(); }
};

TEST_F(Tf2RosBufferTest, AClockGoingBackOrSwitchingSourceClearsDynamicData)
{
  auto clock = std::make_shared<rclcpp::Clock>(RCL_ROS_TIME);
  clock->set_ros_time_override(true, 100 * kSec);
  tf2_ros::Buffer buffer(clock);
  // The last argument marks this link as static, so it survives the clearing below, while the map
  // to odom samples are dynamic and do not.
  ASSERT_TRUE(buffer.setTransform(link(0, "world", "map", 1.0), "test", true));
  ASSERT_TRUE(buffer.setTransform(link(99 * kSec, "map", "odom", 2.0), "test"));
  ASSERT_TRUE(buffer.setTransform(link(100 * kSec, "map", "odom", 3.0), "test"));
  // Time zero asks for the newest data: 1.0 from the static link plus 3.0 from the 100 s sample
  // gives 4.0, not the 3.0 that the 99 s sample would give.
  EXPECT_DOUBLE_EQ(
    buffer.lookupTransform("world", "odom", tf2::TimePointZero).transform.translation.x, 4.0);

  clock->set_ros_time_value(101 * kSec);  // forward: nothing happens
  EXPECT_NO_THROW(buffer.lookupTransform("world", "odom", tf2::TimePointZero));

  clock->set_ros_time_value(50 * kSec);  // a simulation restarted
  // The odom frame's name is still known and only its link is gone, hence a connectivity error
  // rather than the LookupException that an unknown frame gives.
  EXPECT_THROW(
    buffer.lookupTransform("world", "odom", tf2::TimePointZero), tf2::ConnectivityException);
  EXPECT_DOUBLE_EQ(
    buffer.lookupTransform("world", "map", tf2::TimePointZero).transform.translation.x, 1.0);
  // Data of the new timeline is accepted, not refused as 50 s old.
  EXPECT_TRUE(buffer.setTransform(link(50 * kSec, "map", "odom", 5.0), "test"));
  EXPECT_DOUBLE_EQ(
    buffer.lookupTransform("world", "odom", tf2::TimePointZero).transform.translation.x, 6.0);

  // System time is far ahead of 50 s, so the value moves forward here; the data is dropped because
  // the change of source counts as a jump in itself.
  clock->set_ros_time_override(false);  // back to system time
  EXPECT_THROW(
    buffer.lookupTransform("world", "odom", tf2::TimePointZero), tf2::ConnectivityException);
}

// A stamped quaternion through Buffer::transform: the looked-up rotation
// carries the matrix's sign, so the result's components are fixed even when
// the sender negated its quaternion.
TEST_F(Tf2RosBufferTest, TransformOfStampedQuaternionsAndThroughAFixedFrame)
{
  auto clock = std::make_shared<rclcpp::Clock>(RCL_STEADY_TIME);
  tf2_ros::Buffer buffer(clock);
  const double s = std::sqrt(0.5);
  auto turned = link(1 * kSec, "map", "base", 0.0);
  turned.transform.rotation.z = -s;  // yaw +90, sent as its negative
  turned.transform.rotation.w = -s;
  ASSERT_TRUE(buffer.setTransform(turned, "test"));
  struct Case
  {
    const char * what;
    double x, y, z, w;
    double ex, ey, ez, ew;
  };
  // Each expected value is the looked-up rotation (0, 0, s, s) times the input. For yaw +90 that
  // gives z = s*s + s*s = 1 and w = s*s - s*s = 0; for roll 180 it gives x = y = s.
  for (const Case & c : std::vector<Case>{
         {"identity", 0, 0, 0, 1, 0, 0, s, s},
         {"yaw +90", 0, 0, s, s, 0, 0, 1, 0},
         {"roll 180", 1, 0, 0, 0, s, s, 0, 0}}) {
    geometry_msgs::msg::QuaternionStamped in;
    in.header.frame_id = "base";
    in.header.stamp = rclcpp::Time(1 * kSec);
    in.quaternion.x = c.x;
    in.quaternion.y = c.y;
    in.quaternion.z = c.z;
    in.quaternion.w = c.w;
    const auto out = buffer.transform(in, "map");
    EXPECT_EQ(out.header.frame_id, "map") << c.what;
    EXPECT_NEAR(out.quaternion.x, c.ex, 1e-12) << c.what;
    EXPECT_NEAR(out.quaternion.y, c.ey, 1e-12) << c.what;
    EXPECT_NEAR(out.quaternion.z, c.ez, 1e-12) << c.what;
    EXPECT_NEAR(out.quaternion.w, c.ew, 1e-12) << c.what;
  }

  // A point seen by the base at 1 s, wanted in the base frame at 3 s, with
  // the map fixed: the base moved 2 m along x in between.
  ASSERT_TRUE(buffer.setTransform(link(3 * kSec, "map", "base", 2.0), "test"));
  geometry_msgs::msg::PointStamped p;
  p.header.frame_id = "base";
  p.header.stamp = rclcpp::Time(1 * kSec);
  p.point.x = 1.0;
  // The path is base at 1 s, to map, to base at 3 s. The quarter turn takes (1, 0) to (0, 1) in
  // map, and subtracting the later, unrotated base's offset of 2 leaves (-2, 1). The result
  // carries the target time, not the input's stamp.
  const auto q = buffer.transform(p, "base", tf2::TimePoint(std::chrono::seconds(3)), "map");
  EXPECT_EQ(q.header.frame_id, "base");
  EXPECT_EQ(rclcpp::Time(q.header.stamp).nanoseconds(), 3 * kSec);
  EXPECT_NEAR(q.point.x, -2.0, 1e-12);
  EXPECT_NEAR(q.point.y, 1.0, 1e-12);
}

TEST_F(Tf2RosBufferTest, TimeoutsWaitOnlyWithADedicatedThread)
{
  auto clock = std::make_shared<rclcpp::Clock>(RCL_STEADY_TIME);
  tf2_ros::Buffer buffer(clock);
  ASSERT_TRUE(buffer.setTransform(link(1 * kSec, "a", "b", 1.0), "test"));

  std::string error;
  // Nothing has told the buffer that another thread feeds it, so the call gives up with the
  // threading message instead of blocking its only possible feeder for 30 s.
  EXPECT_FALSE(
    buffer.canTransform("a", "c", tf2::TimePointZero, tf2::durationFromSec(30.0), &error));
  EXPECT_EQ(error, tf2_ros::threading_error);
  // Without the thread the lookup does not wait and reports the core's error.
  EXPECT_THROW(
    buffer.lookupTransform("a", "c", tf2::TimePointZero, tf2::durationFromSec(30.0)),
    tf2::LookupException);
  // A zero timeout never needs a thread.
  EXPECT_TRUE(buffer.canTransform("a", "b", tf2::TimePointZero, tf2::Duration::zero(), &error));

  // This declaration is what lets a lookup block. No listener is attached to make it, so the test
  // does so by hand.
  buffer.setUsingDedicatedThread(true);
  // Frame c turns up about 200 ms after this thread starts, so the lookup below normally has to
  // wait for it. The 30 s is an upper bound, not a delay: the lookup returns once b to c is known,
  // with 1.0 + 2.0 = 3.0.
  std::thread feeder([&] {
    std::this_thread::sleep_for(200ms);
    buffer.setTransform(link(1 * kSec, "b", "c", 2.0), "feeder");
  });
  EXPECT_DOUBLE_EQ(
    buffer.lookupTransform("a", "c", tf2::TimePointZero, tf2::durationFromSec(30.0))
      .transform.translation.x,
    3.0);
  // The thread holds the buffer by reference, so it must finish before the buffer goes out of
  // scope.
  feeder.join();

  error.clear();
  // Frame z never arrives, so the 0.1 s wait runs out. The message then holds both the core's
  // reason and a note of the time spent waiting.
  EXPECT_FALSE(buffer.canTransform(
    "a", "z", rclcpp::Time(1 * kSec), rclcpp::Duration::from_seconds(0.1), &error));
  EXPECT_NE(error.find("canTransform: source_frame z does not exist."), std::string::npos) << error;
  EXPECT_NE(error.find(". canTransform returned after "), std::string::npos) << error;
}

TEST_F(Tf2RosBufferTest, ListenerOnTheCallersNodeWithAndWithoutItsOwnThread)
{
  auto node = std::make_shared<rclcpp::Node>("tf2_buffer_test");
  tf2_ros::TransformBroadcaster broadcaster(node);
  tf2_ros::StaticTransformBroadcaster static_broadcaster(node.get());
  static_broadcaster.sendTransform(link(0, "world", "base", 1.0));
  static_broadcaster.sendTransform(link(0, "base", "camera", 0.0, 0.5));
  static_broadcaster.sendTransform(link(0, "base", "camera", 0.0, 0.7));  // replaces the first

  // Spun by the node's own executor.
  tf2_ros::Buffer spun_buffer(node->get_clock());
  // With false the listener starts no thread: its data arrives only while the executor below spins
  // the node, so this buffer is polled without a timeout.
  auto spun_listener = std::make_shared<tf2_ros::TransformListener>(spun_buffer, node, false);
  // Spun by the listener's thread.
  auto helper_node = std::make_shared<rclcpp::Node>("tf2_buffer_test_helper");
  tf2_ros::Buffer threaded_buffer(node->get_clock());
  auto threaded_listener =
    std::make_shared<tf2_ros::TransformListener>(threaded_buffer, *helper_node);

  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Taken before the first send, so it is a lower bound for the stamp of any tool link received.
  const int64_t now_ns = node->now().nanoseconds();
  // The dynamic topic stores nothing for late subscribers, so a link sent before discovery
  // finishes is lost; hence it is sent again on each pass.
  while (std::chrono::steady_clock::now() < deadline &&
         !spun_buffer.canTransform("world", "tool", tf2::TimePointZero)) {
    broadcaster.sendTransform(link(node->now().nanoseconds(), "camera", "tool", 0.25));
    executor.spin_some(20ms);
    std::this_thread::sleep_for(20ms);
  }
  // The x values add up as 1.0 + 0.0 + 0.25 = 1.25, and z is the 0.7 of the second camera link.
  // With static links elsewhere in the chain, the stamp is that of the tool link.
  const auto spun = spun_buffer.lookupTransform("world", "tool", tf2::TimePointZero);
  EXPECT_DOUBLE_EQ(spun.transform.translation.x, 1.25);
  EXPECT_DOUBLE_EQ(spun.transform.translation.z, 0.7);
  EXPECT_GE(rclcpp::Time(spun.header.stamp).nanoseconds(), now_ns);

  // Waiting is allowed here because this listener's own thread keeps filling the buffer while the
  // test thread blocks.
  const auto threaded = threaded_buffer.lookupTransform(
    "world", "tool", tf2::TimePointZero, tf2::durationFromSec(30.0));
  EXPECT_DOUBLE_EQ(threaded.transform.translation.z, 0.7);

  // Destroying the threaded listener ends its thread while the buffer it writes to still exists.
  threaded_listener.reset();
  spun_listener.reset();
}

TEST_F(Tf2RosBufferTest, TransformTopicsUseTheStandardQualitiesOfService)
{
  struct Case
  {
    const char * name;
    rclcpp::QoS qos;
    size_t depth;
    rclcpp::DurabilityPolicy d;
  };
  // Transient local durability hands static links to subscribers that join late. A depth of 1 is
  // enough for the static broadcaster because each message it sends repeats the links it sent
  // before.
  for (const Case & c : std::vector<Case>{
         {"dynamic listener", tf2_ros::DynamicListenerQoS(), 100,
          rclcpp::DurabilityPolicy::Volatile},
         {"dynamic broadcaster", tf2_ros::DynamicBroadcasterQoS(), 100,
          rclcpp::DurabilityPolicy::Volatile},
         {"static listener", tf2_ros::StaticListenerQoS(), 100,
          rclcpp::DurabilityPolicy::TransientLocal},
         {"static broadcaster", tf2_ros::StaticBroadcasterQoS(), 1,
          rclcpp::DurabilityPolicy::TransientLocal}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.qos.depth(), c.depth);
    EXPECT_EQ(c.qos.history(), rclcpp::HistoryPolicy::KeepLast);
    EXPECT_EQ(c.qos.reliability(), rclcpp::ReliabilityPolicy::Reliable);
    EXPECT_EQ(c.qos.durability(), c.d);
  }
}

// The spellings node code uses: buffer on the node clock, listener built
// from the buffer alone or with `this`, the lookup overloads.
class TfUsingNode : public rclcpp::Node
{
public:
  TfUsingNode() : rclcpp::Node("tf2_usage_node")
  {
    buffer_ = std::make_unique<tf2_ros::Buffer>(this->get_clock(), tf2::durationFromSec(10.0));
    listener_ = std::make_shared<tf2_ros::TransformListener>(*buffer_, true);
    second_buffer_ = std::make_unique<tf2_ros::Buffer>(get_clock());
    // A raw pointer is passed because no shared_ptr owns the node yet while its constructor runs.
    second_listener_ = std::make_shared<tf2_ros::TransformListener>(*second_buffer_, this, true);
    static_broadcaster_ = std::make_shared<tf2_ros::StaticTransformBroadcaster>(this);
    broadcaster_ = std::make_unique<tf2_ros::TransformBroadcaster>(*this);
  }

  void publish_static() { static_broadcaster_->sendTransform(link(0, "base_link", "sensor", 2.0)); }

  // Returns an empty string when every lookup succeeds, otherwise the text of the first transform
  // error, which skips the lookups after it.
  std::string lookups()
  {
    std::string failures;
    try {
      buffer_->lookupTransform("base_link", "sensor", tf2::TimePointZero);
      // Asking for the current time works without extrapolation because the link is static and so
      // holds at any time.
      buffer_->lookupTransform(
        "base_link", "sensor", this->now(), rclcpp::Duration::from_seconds(0));
      buffer_->lookupTransform("base_link", "sensor", this->get_clock()->now(), 0ms);
      buffer_->lookupTransform(
        "base_link", "sensor", tf2::TimePointZero, tf2::durationFromSec(0.0));
      second_buffer_->lookupTransform("sensor", "base_link", rclcpp::Time(0));
    } catch (const tf2::TransformException & ex) {
      failures = ex.what();
    }
    return failures;
  }

  // Members are destroyed in reverse order, so declaring each buffer ahead of its listener makes
  // the listener go first.
  std::unique_ptr<tf2_ros::Buffer> buffer_;
  std::shared_ptr<tf2_ros::TransformListener> listener_;
  std::unique_ptr<tf2_ros::Buffer> second_buffer_;
  std::shared_ptr<tf2_ros::TransformListener> second_listener_;
  std::shared_ptr<tf2_ros::StaticTransformBroadcaster> static_broadcaster_;
  std::unique_ptr<tf2_ros::TransformBroadcaster> broadcaster_;
};

TEST_F(Tf2RosBufferTest, NodeCodeSpellingsWork)
{
  auto node = std::make_shared<TfUsingNode>();
  node->publish_static();
  // The lookups below do not wait, so both buffers must have the link by then. Each has its own
  // subscription and is awaited separately; the listeners' threads do the receiving, so no
  // executor is needed.
  ASSERT_TRUE(node->buffer_->canTransform(
    "base_link", "sensor", tf2::TimePointZero, tf2::durationFromSec(30.0)));
  ASSERT_TRUE(node->second_buffer_->canTransform(
    "base_link", "sensor", tf2::TimePointZero, tf2::durationFromSec(30.0)));
  EXPECT_EQ(node->lookups(), "");
}

}  // namespace
