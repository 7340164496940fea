// Test peers of headlink: a ROS node that records what headlink publishes
// and feeds it the multiplexer's active source, end-effector poses and a
// transform, and loopback sockets that play the headset byte by byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <geometry_msgs/msg/pose_stamped.hpp>
#include <geometry_msgs/msg/transform_stamped.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/joy.hpp>
#include <std_msgs/msg/bool.hpp>
#include <std_msgs/msg/float32.hpp>
#include <std_msgs/msg/int32.hpp>
#include <tf2_ros/static_transform_broadcaster.h>
#include <tobrin_msgs/msg/vr_body.hpp>
#include <visualization_msgs/msg/marker_array.hpp>

#include "tobrin_test/child_process.hpp"

namespace headlink_test
{

using namespace std::chrono_literals;

// Polls `done` until it holds or the timeout passes.
inline bool eventually(
  const std::function<bool()> & done, std::chrono::milliseconds timeout = 5000ms,
  const std::function<void()> & between = nullptr)
{
  // The steady clock keeps the deadline unaffected by changes to the system time.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // The condition is tested before `between` runs, so a condition that already holds causes no
    // side effect. Otherwise the order is test, act, sleep 10 ms, and test again.
    if (done()) { return true; }
    if (between) { between(); }
    std::this_thread::sleep_for(10ms);
  }
  // One last test after the deadline catches a condition that came true during the final sleep,
  // and means a timeout of zero still tests once.
  return done();
}

// Keeps the received messages in order of arrival. The executor's thread adds them while the test
// thread reads, so each access takes the mutex, and readers get copies that stay valid when more
// messages come in.
template <class Msg>
class Recorder
{
public:
  void add(const Msg & m)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(m);
  }
  std::vector<Msg> all() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  size_t size() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }
  // Returns nullopt until the first message arrives, so callers test the result before reading it,
  // as in `m && m->data`.
  std::optional<Msg> last() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (messages_.empty()) { return std::nullopt; }
    return messages_.back();
  }
  // Lets a test forget earlier messages, so that a later size() or last() reflects only what came
  // afterwards.
  void clear()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
  }

private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Msg> messages_;
};

// The callbacks run on a thread of its own and only fill the public recorders; the test thread
// publishes through the methods and polls the recorders with eventually(). rclcpp::init must have
// been called before construction, and the object should be gone before rclcpp::shutdown.
class RosPeer
{
public:
  RosPeer()
  {
    node_ = std::make_shared<rclcpp::Node>("headlink_test_peer");
    // Sensor data QoS is best effort, so messages may be lost and tests should wait for a state
    // and not count messages. A best effort subscription also matches a reliable publisher, while
    // a reliable subscription does not match a best effort publisher.
    const auto sensor = rclcpp::SensorDataQoS();
    const auto reliable = rclcpp::QoS(rclcpp::KeepLast(10)).reliable();
    // The subscriptions are kept in subs_ because a subscription ends when its last shared pointer
    // goes away.
    subs_.push_back(node_->create_subscription<geometry_msgs::msg::PoseStamped>(
      "control/target_poseL", sensor,
      [this](const geometry_msgs::msg::PoseStamped & m) { pose_left.add(m); }));
    subs_.push_back(node_->create_subscription<std_msgs::msg::Bool>(
      "control/enableL", sensor, [this](const std_msgs::msg::Bool & m) { enable_left.add(m); }));
    subs_.push_back(node_->create_subscription<std_msgs::msg::Bool>(
      "control/enableR", sensor, [this](const std_msgs::msg::Bool & m) { enable_right.add(m); }));
    subs_.push_back(node_->create_subscription<std_msgs::msg::Float32>(
      "control/gripperValueL", reliable,
      [this](const std_msgs::msg::Float32 & m) { gripper_left.add(m); }));
    subs_.push_back(node_->create_subscription<sensor_msgs::msg::Joy>(
      "control/vr_joy_L", sensor, [this](const sensor_msgs::msg::Joy & m) { joy_left.add(m); }));
    subs_.push_back(node_->create_subscription<std_msgs::msg::Bool>(
      "control/buttonX", sensor, [this](const std_msgs::msg::Bool & m) { button_x.add(m); }));
    subs_.push_back(node_->create_subscription<std_msgs::msg::Bool>(
      "control/buttonB", sensor, [this](const std_msgs::msg::Bool & m) { button_b.add(m); }));
    subs_.push_back(node_->create_subscription<tobrin_msgs::msg::VrBody>(
      "control/vr_body", rclcpp::QoS(rclcpp::KeepLast(1)).best_effort(),
      [this](const tobrin_msgs::msg::VrBody & m) { vr_body.add(m); }));
    subs_.push_back(node_->create_subscription<geometry_msgs::msg::PoseStamped>(
      "control/Elbow_left", sensor,
      [this](const geometry_msgs::msg::PoseStamped & m) { elbow_left.add(m); }));
    subs_.push_back(node_->create_subscription<visualization_msgs::msg::MarkerArray>(
      "control/vr_body_markers", rclcpp::QoS(rclcpp::KeepLast(1)).best_effort(),
      [this](const visualization_msgs::msg::MarkerArray & m) { markers.add(m); }));
    subs_.push_back(node_->create_subscription<std_msgs::msg::Bool>(
      "info/vr_connected", reliable,
      [this](const std_msgs::msg::Bool & m) { vr_connected.add(m); }));
    // Transient local with a depth of 1 keeps the latest source for subscribers that join later,
    // provided they ask for transient local too.
    active_source_pub_ = node_->create_publisher<std_msgs::msg::Int32>(
      "info/ik_request_mux/active_source",
      rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local());
    footkey_pub_ = node_->create_publisher<std_msgs::msg::Bool>("control/footkey", reliable);
    eef_left_pub_ =
      node_->create_publisher<geometry_msgs::msg::PoseStamped>("info/eef_left", sensor);
    tf_ = std::make_unique<tf2_ros::StaticTransformBroadcaster>(node_);
    executor_.add_node(node_);
    // Started last, when the subscriptions and publishers exist and the node has been added to the
    // executor.
    spinner_ = std::thread([this] { executor_.spin(); });
  }
  ~RosPeer()
  {
    // Cancel makes spin() return so that the join can finish. Without the join, destroying a
    // running std::thread would terminate the program, and callbacks could still use members being
    // destroyed.
    executor_.cancel();
    spinner_.join();
  }

  void set_active_source(int32_t source)
  {
    std_msgs::msg::Int32 m;
    m.data = source;
    active_source_pub_->publish(m);
  }
  // Must not be called after drop_footkey(), which leaves the publisher pointer empty.
  void press_footkey(bool pressed)
  {
    std_msgs::msg::Bool m;
    m.data = pressed;
    footkey_pub_->publish(m);
  }
  // The foot key's program goes away (its publisher with it).
  void drop_footkey() { footkey_pub_.reset(); }
  // base_link -> tracking_base_link, as the deployment's transform tree would.
  void publish_tracking_transform(double x, double y, double z)
  {
    geometry_msgs::msg::TransformStamped t;
    t.header.stamp = node_->now();
    // The header names the parent frame and the translation is the child's origin in it. With
    // (0.1, 0, 0), a point at (0.4, 0.2, 1.0) in base_link is at (0.5, 0.2, 1.0) in
    // tracking_base_link.
    t.header.frame_id = "tracking_base_link";
    t.child_frame_id = "base_link";
    t.transform.translation.x = x;
    t.transform.translation.y = y;
    t.transform.translation.z = z;
    // The unit quaternion: the two frames differ by the translation alone.
    t.transform.rotation.w = 1.0;
    tf_->sendTransform(t);
  }
  // The position counts in `frame`, with no rotation. Another frame name can be passed to test
  // poses that are not given in base_link.
  void publish_eef_left(double x, double y, double z, const std::string & frame = "base_link")
  {
    geometry_msgs::msg::PoseStamped p;
    p.header.stamp = node_->now();
    p.header.frame_id = frame;
    p.pose.position.x = x;
    p.pose.position.y = y;
    p.pose.position.z = z;
    p.pose.orientation.w = 1.0;
    eef_left_pub_->publish(p);
  }
  // Waits until headlink's subscription of the active source is matched.
  bool wait_for_headlink(std::chrono::milliseconds timeout = 10000ms)
  {
    // Covers this one topic only; the peer's other topics are matched separately and may still be
    // pending when it returns true.
    return eventually([this] { return active_source_pub_->get_subscription_count() > 0; }, timeout);
  }

  // Declared before the node, the subscriptions and the executor, so they are destroyed after them
  // and outlive the callbacks that write to them.
  Recorder<geometry_msgs::msg::PoseStamped> pose_left;
  Recorder<std_msgs::msg::Bool> enable_left, enable_right, button_x, button_b, vr_connected;
  Recorder<std_msgs::msg::Float32> gripper_left;
  Recorder<sensor_msgs::msg::Joy> joy_left;
  Recorder<tobrin_msgs::msg::VrBody> vr_body;
  Recorder<geometry_msgs::msg::PoseStamped> elbow_left;
  Recorder<visualization_msgs::msg::MarkerArray> markers;

private:
  rclcpp::Node::SharedPtr node_;
  std::vector<rclcpp::SubscriptionBase::SharedPtr> subs_;
  rclcpp::Publisher<std_msgs::msg::Int32>::SharedPtr active_source_pub_;
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr footkey_pub_;
  rclcpp::Publisher<geometry_msgs::msg::PoseStamped>::SharedPtr eef_left_pub_;
  std::unique_ptr<tf2_ros::StaticTransformBroadcaster> tf_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::thread spinner_;
};

// Takes a dotted IPv4 address, not a host name, since inet_pton resolves nothing. The port is
// given in host byte order and converted here.
inline sockaddr_in endpoint(const std::string & address, int port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// A UDP socket bound to address:port (0: any port).
class Udp
{
public:
  Udp(const std::string & address, int port)
  {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Has to be set before bind to have an effect on it.
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in local = endpoint(address, port);
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor. A failed bind marks the test as failed, with the address and the error text,
    // and construction goes on.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr *>(&local), sizeof local), 0)
      << address << ":" << port << " " << std::strerror(errno);
  }
  ~Udp() { ::close(fd_); }
  // The object owns the descriptor; a copy would close the same one a second time.
  Udp(const Udp &) = delete;
  Udp & operator=(const Udp &) = delete;

  void send(const std::string & payload, const std::string & address, int port) const
  {
    const sockaddr_in to = endpoint(address, port);
    ::sendto(
      fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  }
  void send(const std::vector<uint8_t> & payload, const std::string & address, int port) const
  {
    // Building the string from a range keeps zero bytes, so binary packets pass through with their
    // full length.
    send(std::string(payload.begin(), payload.end()), address, port);
  }
  // Returns one datagram per call, or nullopt on timeout or error. An empty datagram gives an
  // empty string, which still counts as a value.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) const
  {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) { return std::nullopt; }
    // A datagram longer than this buffer is cut to 8192 bytes, and recv discards the rest.
    char buf[8192];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) { return std::nullopt; }
    return std::string(buf, static_cast<size_t>(n));
  }
  void drain() const
  {
    // A timeout of zero makes poll return at once, so the loop takes what is already queued and
    // stops when nothing is waiting.
    while (receive(0ms)) {}
  }

private:
  int fd_ = -1;
};

// headlink as a child process; every test gives it its own 127.0.<net>.1.
inline std::vector<std::string> headlink_command(int net, const std::vector<std::string> & params)
{
  std::vector<std::string> argv = {
    HEADLINK_PATH, "--ros-args",
    "-p",          "robot_ip:=127.0." + std::to_string(net) + ".1",
    "-p",          "listen_address:=127.0." + std::to_string(net) + ".1"};
  // Each entry is a complete name:=value and needs its own -p, so "enable_tcp:=false" adds two
  // arguments.
  for (const auto & p : params) {
    argv.push_back("-p");
    argv.push_back(p);
  }
  return argv;
}

inline std::string robot_address(int net)
{
  return "127.0." + std::to_string(net) + ".1";
}
// Differs from the robot's address in the last part only, so both ends can use the same port
// numbers on one machine without colliding.
inline std::string headset_address(int net)
{
  return "127.0." + std::to_string(net) + ".2";
}

}  // namespace headlink_test
