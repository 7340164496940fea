// headlink as a process: this test plays the headset over loopback sockets
// (byte for byte) and the ROS neighbours through a peer node, and checks
// what either side saw.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "headlink_test_peer.hpp"
#include "tobrin_test/parameters_match_help.hpp"

namespace headlink_test
{
namespace
{

using tobrin_test::ChildProcess;

void ensure_ros()
{
  if (!rclcpp::ok()) { rclcpp::init(0, nullptr); }
}

double system_seconds()
{
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A TCP client bound to the headset's address.
class TcpClient
{
public:
  // headlink's TCP thread may start listening a little after its start-up
  // line: a refused connection is tried again for up to 5 s.
  TcpClient(const std::string & local, const std::string & robot, int port, int receive_buffer = 0)
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      if (receive_buffer > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
      }
      const sockaddr_in l = endpoint(local, 0);
      ::bind(fd_, reinterpret_cast<const sockaddr *>(&l), sizeof l);
      const sockaddr_in r = endpoint(robot, port);
      connected_ = ::connect(fd_, reinterpret_cast<const sockaddr *>(&r), sizeof r) == 0;
      if (connected_ || errno != ECONNREFUSED || std::chrono::steady_clock::now() > deadline) {
        return;
      }
      ::close(fd_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~TcpClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::vector<uint8_t> & bytes) const
  {
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void send_if_room(const std::vector<uint8_t> & bytes) const
  {
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // Reads exactly n bytes, or fewer on time-out or close.
  std::vector<uint8_t> read(size_t n, std::chrono::milliseconds timeout) const
  {
    std::vector<uint8_t> out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) { continue; }
      uint8_t buf[256];
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) { break; }
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }
  // True once the robot closed the connection.
  bool closed_by_peer() const
  {
    uint8_t b;
    const ssize_t n = ::recv(fd_, &b, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

private:
  int fd_ = -1;
  bool connected_ = false;
};

// Hand datagrams read without a TCP session, mapped one to one, and the
// operator commands gated on multiplexer source 1.
const std::vector<std::string> kHandsWithoutSession = {
  "enable_tcp:=false", "teleop_mux_source:=1", "zun_arm_hooks:=true", "position_scale:=1.0"};

const std::vector<uint8_t> kShortHeartbeat = {0x3F, 0x23, 0, 0, 0, 0, 0xA5};

class HeadlinkProcess : public ::testing::Test
{
protected:
  void start(int net, const std::vector<std::string> & params)
  {
    ensure_ros();
    peer = std::make_unique<RosPeer>();
    headlink = std::make_unique<ChildProcess>(headlink_command(net, params), true);
    ASSERT_TRUE(headlink->started());
    ASSERT_TRUE(headlink->wait_for_output("EEF feedback topics", 10000ms)) << headlink->output();
    ASSERT_TRUE(peer->wait_for_headlink());
  }
  void TearDown() override
  {
    if (headlink) {
      headlink->signal(SIGINT);
      EXPECT_EQ(headlink->wait_exit(10000ms), 0) << headlink->output();
    }
    headlink.reset();
    peer.reset();
  }

  std::unique_ptr<RosPeer> peer;
  std::unique_ptr<ChildProcess> headlink;
};

// Two heartbeats in one segment give two 23-byte replies with the robot's
// time; a heartbeat with a body far larger than any the headset sends but
// within the wire format's bound is answered too; any byte keeps the session,
// which ends 5.0 s (the default) after the last one.
TEST_F(HeadlinkProcess, HeartbeatRepliesAndTheSessionTimeout)
{
  const int net = 71;
  start(net, {});
  TcpClient tcp(headset_address(net), robot_address(net), 9010);
  ASSERT_TRUE(tcp.connected());
  std::vector<uint8_t> two = kShortHeartbeat;
  two.insert(two.end(), kShortHeartbeat.begin(), kShortHeartbeat.end());
  tcp.send(two);
  const std::vector<uint8_t> replies = tcp.read(46, 3000ms);
  ASSERT_EQ(replies.size(), 46U);
  for (size_t r = 0; r < 2; ++r) {
    const uint8_t * f = replies.data() + 23 * r;
    EXPECT_EQ(std::vector<uint8_t>(f, f + 6), (std::vector<uint8_t>{0xCF, 0x23, 0x08, 0, 0, 0}));
    EXPECT_EQ(f[22], 0xA5);
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) { bits = (bits << 8) | f[6 + i]; }
    double seconds = 0;
    std::memcpy(&seconds, &bits, sizeof seconds);
    EXPECT_NEAR(seconds, system_seconds(), 5.0);
    uint64_t ms = 0;
    for (int i = 7; i >= 0; --i) { ms = (ms << 8) | f[14 + i]; }
    EXPECT_NEAR(static_cast<double>(ms) / 1000.0, seconds, 1.0);
  }
  EXPECT_TRUE(eventually(
    [&] {
      auto m = peer->vr_connected.last();
      return m && m->data;
    },
    5000ms));
  // 600 KiB of body: read through and answered like any heartbeat.
  std::vector<uint8_t> large = {0x3F, 0x23, 0, 0, 0x09, 0};
  large.resize(large.size() + 0x90000, 'b');
  large.push_back(0xA5);
  tcp.send(large);
  const std::vector<uint8_t> reply = tcp.read(23, 5000ms);
  ASSERT_EQ(reply.size(), 23U);
  EXPECT_EQ(reply[0], 0xCF);
  EXPECT_EQ(reply[22], 0xA5);

  // An 8-byte heartbeat is an echo: no reply.  It is the last heartbeat;
  // garbage and other commands for longer than the time-out still keep the
  // session, silence then ends it.
  tcp.send({0x3F, 0x23, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0xA5});
  EXPECT_TRUE(tcp.read(1, 500ms).empty());
  const auto last_heartbeat = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - last_heartbeat < 7s) {
    tcp.send({0x00, 0x11, 0x3F, 0x19, 1, 0, 0, 0, 'x', 0xA5});
    ASSERT_FALSE(tcp.closed_by_peer()) << headlink->output();
    std::this_thread::sleep_for(100ms);
  }
  const auto last_byte = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return tcp.closed_by_peer(); }, 10s));
  const double after =
    std::chrono::duration<double>(std::chrono::steady_clock::now() - last_byte).count();
  EXPECT_GE(after, 4.9);
  EXPECT_LT(after, 8.0);
  EXPECT_TRUE(eventually(
    [&] {
      auto m = peer->vr_connected.last();
      return m && !m->data;
    },
    3000ms));
  EXPECT_TRUE(headlink->wait_for_output(
    "[TCP] Heartbeat timeout (5.0s) - headset 127.0.71.2 considered disconnected", 2000ms))
    << headlink->output();
}

// A headset that keeps sending heartbeats but never reads the replies fills
// the connection; the robot's writes then give up instead of blocking the
// session thread, so once the heartbeats stop the session still times out.
TEST_F(HeadlinkProcess, HeadsetThatStopsReadingCannotStallTheSession)
{
  const int net = 79;
  start(net, {"tcp_heartbeat_timeout:=2.0"});
  TcpClient tcp(headset_address(net), robot_address(net), 9010, 2048);
  ASSERT_TRUE(tcp.connected());
  std::vector<uint8_t> burst;
  for (int i = 0; i < 200; ++i) {
    burst.insert(burst.end(), kShortHeartbeat.begin(), kShortHeartbeat.end());
  }
  const auto flood_end = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < flood_end) {
    tcp.send_if_room(burst);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(headlink->wait_for_output("[TCP] Headset connected from 127.0.79.2", 2000ms));
  EXPECT_TRUE(eventually(
    [&] {
      auto m = peer->vr_connected.last();
      return m && m->data;
    },
    3000ms));
  EXPECT_TRUE(eventually(
    [&] {
      auto m = peer->vr_connected.last();
      return m && !m->data;
    },
    15000ms));
  EXPECT_TRUE(headlink->wait_for_output("[TCP] Heartbeat timeout (2.0s)", 2000ms))
    << headlink->output();
}

// Hand datagrams without the TCP gate: poses always, enable and gripper only
// while the teleoperation source is selected, the all-zero rule, and the
// sender filter before and after the headset address is known.
TEST_F(HeadlinkProcess, HandDatagramsToTopics)
{
  const int net = 72;
  start(net, kHandsWithoutSession);
  Udp headset(headset_address(net), 0);
  const std::string robot = robot_address(net);
  const auto send_left = [&](const std::string & packet) { headset.send(packet, robot, 9000); };

  peer->set_active_source(1);
  const std::string packet =
    R"({"px":-0.15,"py":1.8,"pz":0.4,"qz":0.6,"qw":0.8,"grip":true,"triggerValue":1.5,"joystickClick":true})";
  ASSERT_TRUE(eventually(
    [&] { return peer->gripper_left.size() > 0 && peer->pose_left.size() > 0; }, 5000ms,
    [&] { send_left(packet); }));
  const auto pose = *peer->pose_left.last();
  EXPECT_EQ(pose.header.frame_id, "tracking_base_link");
  EXPECT_DOUBLE_EQ(pose.pose.position.x, -0.15);
  EXPECT_DOUBLE_EQ(pose.pose.position.y, 1.8);
  EXPECT_DOUBLE_EQ(pose.pose.position.z, 0.4);

  // Huge coordinates are a corrupt datagram: nothing of it is published, the
  // previous target stays, and the refusals are counted.
  peer->pose_left.clear();
  for (int i = 0; i < 20; ++i) {
    send_left(R"({"px":1e9,"py":0.1,"pz":1.0,"grip":true})");
    send_left(R"({"px":0.3,"py":-1e300,"pz":1.0,"grip":true})");
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peer->pose_left.size(), 0U);
  EXPECT_TRUE(headlink->wait_for_output(
    "Invalid controller UDP packet: position outside the tracking volume (", 2000ms))
    << headlink->output();
  EXPECT_NEAR(pose.pose.orientation.w, 0.8, 1e-12);
  // Deeply nested or duplicated-key documents are refused before they are
  // built; headlink keeps reading.
  const std::string deep = std::string(400, '[') + std::string(400, ']');
  for (int i = 0; i < 20; ++i) {
    send_left(deep);
    send_left(R"({"px":0.3,"px":0.5,"py":0.1,"pz":1.0,"grip":true})");
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peer->pose_left.size(), 0U);
  EXPECT_FLOAT_EQ(peer->gripper_left.last()->data, 1.0F);
  ASSERT_TRUE(
    eventually([&] { return peer->enable_left.size() > 0 && peer->joy_left.size() > 0; }));
  EXPECT_TRUE(peer->enable_left.last()->data);
  EXPECT_EQ(peer->joy_left.last()->buttons, std::vector<int32_t>{1});
  EXPECT_EQ(peer->joy_left.last()->header.frame_id, "vr_controller_left");

  // Another source selected: poses still flow, the operator commands do not.
  // The selection reaches headlink in its own time, so wait for a run of
  // poses without a command first, then require the next run to be clean too.
  peer->set_active_source(2);
  const auto quiet_run = [&] {
    peer->enable_left.clear();
    peer->gripper_left.clear();
    peer->pose_left.clear();
    const bool poses =
      eventually([&] { return peer->pose_left.size() >= 5; }, 5000ms, [&] { send_left(packet); });
    return poses && peer->enable_left.size() == 0 && peer->gripper_left.size() == 0;
  };
  ASSERT_TRUE(eventually(quiet_run, 10000ms));
  EXPECT_TRUE(quiet_run());

  // All-zero position while teleoperation is selected: false on enable, no pose.
  peer->set_active_source(1);
  std::this_thread::sleep_for(300ms);
  peer->enable_left.clear();
  peer->pose_left.clear();
  ASSERT_TRUE(eventually(
    [&] { return peer->enable_left.size() >= 3; }, 5000ms,
    [&] { send_left(R"({"px":0,"py":0,"pz":0,"grip":true})"); }));
  for (const auto & m : peer->enable_left.all()) { EXPECT_FALSE(m.data); }
  EXPECT_EQ(peer->pose_left.size(), 0U);

  // A broken orientation is refused as a whole.
  peer->enable_left.clear();
  for (int i = 0; i < 20; ++i) {
    send_left(R"({"px":0.3,"py":0.1,"pz":1.0,"qw":0,"grip":true})");
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peer->pose_left.size(), 0U);
  for (const auto & m : peer->enable_left.all()) {
    EXPECT_FALSE(m.data);
  }  // late ones of the zero packets

  // Outside the allowed network nothing counts, even with no headset known.
  Udp stranger("127.0.99.2", 0);
  for (int i = 0; i < 20; ++i) {
    stranger.send(std::string(R"({"px":0.3,"py":0.1,"pz":1.0})"), robot, 9000);
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peer->pose_left.size(), 0U);

  // Once the headset is known (its discovery reply), a neighbour in the
  // allowed network no longer drives the hands.
  Udp neighbour("127.0.72.3", 0);
  ASSERT_TRUE(eventually(
    [&] { return peer->pose_left.size() > 0; }, 5000ms,
    [&] { neighbour.send(std::string(R"({"px":0.3,"py":0.1,"pz":1.0})"), robot, 9000); }));
  headset.send(std::string(R"({"name":"HeskHeadset","model":"T"})"), robot, 8888);
  ASSERT_TRUE(headlink->wait_for_output("[Discovery] Updated vr_ip:  -> 127.0.72.2", 5000ms));
  std::this_thread::sleep_for(100ms);
  peer->pose_left.clear();
  for (int i = 0; i < 20; ++i) {
    neighbour.send(std::string(R"({"px":0.3,"py":0.1,"pz":1.0})"), robot, 9000);
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peer->pose_left.size(), 0U);
  ASSERT_TRUE(eventually(
    [&] { return peer->pose_left.size() > 0; }, 5000ms,
    [&] { send_left(R"({"px":0.3,"py":0.1,"pz":1.0})"); }));
}

// With the TCP gate closed nothing is read; the newest queued datagram is the
// first handled once the session is up, also after a long backlog.
TEST_F(HeadlinkProcess, HandDatagramsWaitForTheSession)
{
  const int net = 73;
  start(net, {"zun_arm_hooks:=true", "position_scale:=1.0"});
  Udp headset(headset_address(net), 0);
  const std::string robot = robot_address(net);
  // More than one poll drains (64): the newest of the backlog is still the
  // first one published.
  for (int i = 0; i < 100; ++i) {
    headset.send(std::string(R"({"px":0.2,"py":0.1,"pz":1.0})"), robot, 9000);
    if (i % 10 == 9) { std::this_thread::sleep_for(10ms); }
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peer->pose_left.size(), 0U);
  // The default teleop_mux_source is the multiplexer's idle index: said once a multiplexer shows up.
  peer->set_active_source(1);
  EXPECT_TRUE(headlink->wait_for_output(
    "teleop_mux_source is 0, the IK request multiplexer's idle source", 5000ms));
  headset.send(std::string(R"({"px":0.7,"py":0.1,"pz":1.0})"), robot, 9000);
  TcpClient tcp(headset_address(net), robot, 9010);
  ASSERT_TRUE(tcp.connected());
  tcp.send(kShortHeartbeat);
  ASSERT_TRUE(eventually([&] { return peer->pose_left.size() > 0; }, 5000ms));
  EXPECT_DOUBLE_EQ(peer->pose_left.all().front().pose.position.x, 0.7);
}

// Discovery: the exact announcement, the headset address taken only from an
// allowed "HeskHeadset" reply, the exact feedback datagram sent there, and
// the button stream it then asks for.
TEST_F(HeadlinkProcess, DiscoveryFeedbackAndButtons)
{
  const int net = 74;
  Udp announcements("127.0.74.255", 8888);
  start(net, {"enable_tcp:=false"});
  const std::string robot = robot_address(net);
  const auto heard = announcements.receive(3000ms);
  ASSERT_TRUE(heard);
  EXPECT_EQ(*heard, R"({"name":"HeskHost","model":"Orin_agx","app_version":"251223"})");

  Udp stranger("127.0.98.2", 0);
  Udp stranger_feedback("127.0.98.2", 9002);
  Udp headset(headset_address(net), 0);
  Udp feedback(headset_address(net), 9002);
  Udp control(headset_address(net), 9871);
  peer->publish_tracking_transform(0.0, 0.0, 0.0);

  stranger.send(std::string(R"({"name":"HeskHeadset"})"), robot, 8888);
  ASSERT_TRUE(
    headlink->wait_for_output("[Discovery] Ignoring headset reply from 127.0.98.2", 5000ms))
    << headlink->output();
  headset.send(
    std::string(R"({"name":"HeskHeadset","model":"Q3","app_version":"9"})"), robot, 8888);
  ASSERT_TRUE(headlink->wait_for_output("[Discovery] Updated vr_ip:  -> 127.0.74.2", 5000ms));
  ASSERT_TRUE(headlink->wait_for_output("127.0.74.2  HeskHeadset  Q3  9  connected  ", 5000ms));

  std::optional<std::string> datagram;
  ASSERT_TRUE(eventually(
    [&] {
      datagram = feedback.receive(0ms);
      return datagram.has_value();
    },
    8000ms, [&] { peer->publish_eef_left(0.5, 0.2, 1.0); }));
  EXPECT_EQ(
    *datagram, R"({"px":0.5,"py":0.2,"pz":1.0,"qx":0.0,"qy":0.0,"qz":0.0,"qw":1.0,"vibration":0.0,)"
               R"("base_x":0.0,"base_y":0.0,"base_yaw":0.0})");
  EXPECT_FALSE(stranger_feedback.receive(0ms));

  // The pose's own frame is honoured: a frame without a transform sends nothing.
  feedback.drain();
  for (int i = 0; i < 10; ++i) {
    peer->publish_eef_left(0.5, 0.2, 1.0, "elsewhere");
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_FALSE(feedback.receive(200ms));
  ASSERT_TRUE(headlink->wait_for_output(
    "EEF feedback: no transform from elsewhere to tracking_base_link", 3000ms));

  // The robot asks for the button stream and publishes the buttons.
  ASSERT_EQ(control.receive(3000ms), std::optional<std::string>("APLYLINK"));
  std::vector<uint8_t> frame(745, 0);
  std::memcpy(frame.data(), "PICO9", 5);
  frame[701] = 1;
  frame[704] = 2;
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < 743; ++i) {
    crc ^= frame[i];
    for (int b = 0; b < 8; ++b) {
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
  }
  frame[743] = static_cast<uint8_t>(crc);
  frame[744] = static_cast<uint8_t>(crc >> 8);
  ASSERT_TRUE(eventually(
    [&] {
      auto x = peer->button_x.last();
      auto b = peer->button_b.last();
      return x && x->data && b && b->data;
    },
    5000ms, [&] { headset.send(frame, robot, 9870); }));
  // Frames stop: all released after the release time.
  ASSERT_TRUE(eventually(
    [&] {
      auto x = peer->button_x.last();
      return x && !x->data;
    },
    3000ms));
}

// Only allowed hosts may connect, and while a headset holds the TCP session
// another host's discovery reply does not take the headset address.
TEST_F(HeadlinkProcess, SecondHeadsetIsRefusedDuringASession)
{
  const int net = 75;
  start(net, {});
  const std::string robot = robot_address(net);
  {
    // Outside the allowed network a connection is closed at once.
    TcpClient stranger("127.0.97.2", robot, 9010);
    ASSERT_TRUE(headlink->wait_for_output("[TCP] Refused connection from 127.0.97.2", 5000ms));
    EXPECT_TRUE(eventually([&] { return stranger.closed_by_peer(); }, 3000ms));
  }
  TcpClient tcp(headset_address(net), robot, 9010);
  ASSERT_TRUE(tcp.connected());
  tcp.send(kShortHeartbeat);
  ASSERT_TRUE(headlink->wait_for_output("[TCP] Updated vr_ip:  -> 127.0.75.2", 5000ms));
  Udp other("127.0.75.3", 0);
  other.send(std::string(R"({"name":"HeskHeadset"})"), robot, 8888);
  ASSERT_TRUE(headlink->wait_for_output(
    "[Discovery] Refused headset 127.0.75.3 while the session with 127.0.75.2 is up", 5000ms))
    << headlink->output();
  EXPECT_EQ(headlink->output().find("-> 127.0.75.3"), std::string::npos);
}

TEST_F(HeadlinkProcess, DeclaresExactlyWhatItsHelpLists)
{
  start(80, {});
  auto probe = std::make_shared<rclcpp::Node>("headlink_help_probe");
  const auto comparison =
    tobrin_test::compare_parameters_with_help(HEADLINK_PATH, probe, "/udp_pose_receiver");
  EXPECT_EQ(comparison.declared_not_listed, std::vector<std::string>{});
  EXPECT_EQ(comparison.listed_not_declared, std::vector<std::string>{});
}

// With gloves the foot key gives the enable.  A foot key may publish only on
// change: a press holds until its release, or until the foot key's
// publisher goes away.
TEST_F(HeadlinkProcess, FootKeyHoldsUntilReleasedOrGone)
{
  const int net = 76;
  start(net, {"glove_mode:=true"});
  const auto enable_right = [&] {
    auto m = peer->enable_right.last();
    return m && m->data;
  };
  ASSERT_TRUE(eventually(enable_right, 5000ms, [&] { peer->press_footkey(true); }));
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(enable_right());
  for (const auto & m : peer->enable_right.all()) { EXPECT_TRUE(m.data); }
  ASSERT_TRUE(eventually([&] { return !enable_right(); }, 5000ms, [&] {
    peer->press_footkey(false);
  }));
  ASSERT_TRUE(eventually(enable_right, 5000ms, [&] { peer->press_footkey(true); }));
  peer->drop_footkey();
  ASSERT_TRUE(eventually([&] { return !enable_right(); }, 5000ms));
  ASSERT_TRUE(headlink->wait_for_output("Foot key gone while pressed; enable released", 2000ms));
}

// Body packets: VrBody and elbow poses, markers for a viewer, the hands
// mapped relative to the operator's elbow, and still so after body tracking
// has been silent for the freshness window; a body packet with huge values
// is refused, so no target leaves the hand bounds.
TEST_F(HeadlinkProcess, BodyPacketsAndTheirFreshness)
{
  const int net = 78;
  start(net, {"enable_tcp:=false", "human_scale_table.left_hand:=2.0"});
  Udp headset(headset_address(net), 0);
  const std::string robot = robot_address(net);
  const std::string body =
    R"({"user_height":1.7,"pelvis":{"px":0,"py":0,"pz":0.9},"torso":{"px":0,"py":0,"pz":1.2},)"
    R"("head":{"px":0,"py":0,"pz":1.6},"left_elbow":{"px":0.2,"py":0.3,"pz":1.0,"qw":1},)"
    R"("left_knee":{"px":0,"py":0.1,"pz":0.5},"left_foot":{"px":0,"py":0.1,"pz":0.05}})";
  const std::string hand = R"({"px":0.4,"py":0.5,"pz":1.0})";
  ASSERT_TRUE(eventually(
    [&] {
      return peer->vr_body.size() > 0 && peer->elbow_left.size() > 0 && peer->markers.size() > 0;
    },
    8000ms, [&] { headset.send(body, robot, 9004); }));
  const auto msg = *peer->vr_body.last();
  EXPECT_EQ(msg.header.frame_id, "tracking_base_link");
  const std::array<bool, 9> expected = {true, false, true, true, true, true, false, true, false};
  for (size_t i = 0; i < 9; ++i) { EXPECT_EQ(msg.available[i], expected[i]) << i; }
  EXPECT_DOUBLE_EQ(msg.left_elbow_pose.position.y, 0.3);
  EXPECT_DOUBLE_EQ(msg.right_elbow_pose.orientation.w, 1.0);
  const auto markers = *peer->markers.last();
  ASSERT_EQ(markers.markers.size(), 12U);
  EXPECT_EQ(markers.markers[1].action, visualization_msgs::msg::Marker::DELETE);
  // pelvis-torso, torso-head, pelvis-left knee, left knee-foot, torso-left elbow
  EXPECT_EQ(markers.markers[11].points.size(), 10U);

  // Fresh body: elbow + 2 (hand - elbow) = (0.6, 0.7, 1.0).
  peer->pose_left.clear();
  ASSERT_TRUE(eventually(
    [&] { return peer->pose_left.size() > 0; }, 5000ms,
    [&] {
      headset.send(body, robot, 9004);
      headset.send(hand, robot, 9000);
    }));
  EXPECT_NEAR(peer->pose_left.last()->pose.position.x, 0.6, 1e-9);
  EXPECT_NEAR(peer->pose_left.last()->pose.position.y, 0.7, 1e-9);
  // Body silent for more than 0.5 s: a still hand stays where it was.
  std::this_thread::sleep_for(800ms);
  peer->pose_left.clear();
  ASSERT_TRUE(eventually(
    [&] { return peer->pose_left.size() > 0; }, 5000ms, [&] { headset.send(hand, robot, 9000); }));
  EXPECT_NEAR(peer->pose_left.last()->pose.position.x, 0.6, 1e-9);
  EXPECT_NEAR(peer->pose_left.last()->pose.position.z, 1.0, 1e-9);
  ASSERT_TRUE(headlink->wait_for_output(
    "Body tracking stale; hands keep the last body reference", 2000ms));

  // Pelvis and torso far out of any room: the packet is refused whole, and the
  // hands keep the last reference.
  peer->vr_body.clear();
  for (int i = 0; i < 20; ++i) {
    headset.send(
      std::string(R"({"pelvis":{"px":1e308,"py":0,"pz":0.9},"torso":{"px":-1e308,"py":0,"pz":1.2}})"),
      robot, 9004);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(headlink->wait_for_output(
    "Invalid body UDP packet: body keypoint outside the tracking volume (", 2000ms))
    << headlink->output();
  peer->pose_left.clear();
  ASSERT_TRUE(eventually(
    [&] { return peer->pose_left.size() > 0; }, 5000ms, [&] { headset.send(hand, robot, 9000); }));
  EXPECT_EQ(peer->vr_body.size(), 0U);
  for (const auto & m : peer->pose_left.all()) {
    EXPECT_NEAR(m.pose.position.x, 0.6, 1e-9);
    EXPECT_NEAR(m.pose.position.y, 0.7, 1e-9);
  }

  // A body that maps the hand outside the box (elbow 1.9 m high, the hand
  // 0.2 m above it scaled by 2 to 2.3 m): the target is held on the box's
  // top, 2.2 m.
  const std::string high_body =
    R"({"left_elbow":{"px":0.2,"py":0.3,"pz":1.9}})";
  ASSERT_TRUE(eventually(
    [&] { return peer->vr_body.size() > 0; }, 5000ms,
    [&] { headset.send(high_body, robot, 9004); }));
  peer->pose_left.clear();
  ASSERT_TRUE(eventually(
    [&] { return peer->pose_left.size() >= 5; }, 5000ms,
    [&] {
      headset.send(high_body, robot, 9004);
      headset.send(std::string(R"({"px":0.4,"py":0.5,"pz":2.1})"), robot, 9000);
    }));
  const auto high = *peer->pose_left.last();
  EXPECT_DOUBLE_EQ(high.pose.position.z, 2.2);
  EXPECT_NEAR(high.pose.position.x, 0.6, 1e-9);
  EXPECT_NEAR(high.pose.position.y, 0.7, 1e-9);
}

// A release is never lost.  A hand above the box is held on its top and
// published, so letting go there ends the engagement at once; a pose no
// headset can produce is refused, but a release in it still goes out; the
// same pose with the grip held publishes nothing at all.
TEST_F(HeadlinkProcess, AReleaseOutsideTheBoxEndsTheEngagementAtOnce)
{
  const int net = 77;
  start(net, kHandsWithoutSession);
  Udp headset(headset_address(net), 0);
  const std::string robot = robot_address(net);
  const auto hand = [](const std::string & px, double pz, bool grip, double trigger) {
    return R"({"px":)" + px + R"(,"py":0.1,"pz":)" + std::to_string(pz) + R"(,"qw":1,"grip":)" +
           (grip ? "true" : "false") + R"(,"triggerValue":)" + std::to_string(trigger) + "}";
  };
  // 100 Hz for the given time, as the headset sends.
  const auto send_for = [&](const std::string & packet, std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
      headset.send(packet, robot, 9000);
      std::this_thread::sleep_for(10ms);
    }
  };
  const auto last_enable = [&] { return peer->enable_left.last(); };
  const auto engaged = [&] {
    auto m = last_enable();
    auto g = peer->gripper_left.last();
    return m && m->data && g && std::abs(g->data - 0.8F) < 1e-6F;
  };
  const auto clear = [&] {
    peer->enable_left.clear();
    peer->gripper_left.clear();
    peer->pose_left.clear();
  };
  const auto grip_in_the_box = [&] {
    const std::string pressed = hand("0.4", 1.0, true, 0.8);
    ASSERT_TRUE(eventually(engaged, 5000ms, [&] { headset.send(pressed, robot, 9000); }));
    send_for(pressed, 500ms);
    ASSERT_TRUE(engaged());
  };

  // Engaged, the operator lets go with `packet`, sent for `time`: false must
  // go out on the enable within 0.2 s, and nothing but false.
  const auto let_go = [&](const std::string & packet, std::chrono::milliseconds time) {
    clear();
    const bool at_once = eventually(
      [&] {
        auto m = last_enable();
        return m && !m->data;
      },
      200ms, [&] { headset.send(packet, robot, 9000); });
    send_for(packet, time);
    for (const auto & m : peer->enable_left.all()) { EXPECT_FALSE(m.data); }
    return at_once;
  };

  peer->set_active_source(1);
  ASSERT_NO_FATAL_FAILURE(grip_in_the_box());

  // The hand rises to 2.5 m and lets go there, for a second.
  EXPECT_TRUE(let_go(hand("0.4", 2.5, false, 0.0), 1000ms))
    << "the release waited for the hand to come back";
  EXPECT_GE(peer->pose_left.size(), 50U);
  for (const auto & m : peer->pose_left.all()) {
    EXPECT_DOUBLE_EQ(m.pose.position.z, 2.2);
    EXPECT_DOUBLE_EQ(m.pose.position.x, 0.4);
  }
  EXPECT_GE(peer->gripper_left.size(), 1U);
  for (const auto & m : peer->gripper_left.all()) { EXPECT_FLOAT_EQ(m.data, 0.0F); }

  // Engaged again, then a datagram whose position is corrupt lets go: its
  // pose is refused, its release is not; the gripper keeps its value.
  ASSERT_NO_FATAL_FAILURE(grip_in_the_box());
  EXPECT_TRUE(let_go(hand("1e9", 1.0, false, 0.0), 300ms))
    << "a refused pose swallowed the release";
  EXPECT_EQ(peer->pose_left.size(), 0U);
  EXPECT_EQ(peer->gripper_left.size(), 0U);

  // The same corrupt pose with the grip held: nothing of it goes out, so a
  // huge value can neither move the target nor engage.
  ASSERT_NO_FATAL_FAILURE(grip_in_the_box());
  clear();
  send_for(hand("1e9", 1.0, true, 0.8), 300ms);
  send_for(hand("0.4", 1e300, true, 0.8), 300ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer->pose_left.size(), 0U);
  EXPECT_EQ(peer->enable_left.size(), 0U);
  EXPECT_EQ(peer->gripper_left.size(), 0U);
  EXPECT_TRUE(headlink->wait_for_output(
    "Invalid controller UDP packet: position outside the tracking volume (", 2000ms))
    << headlink->output();
}

TEST(HeadlinkSettings, InvalidSettingsStopTheProgram)
{
  struct Case
  {
    std::string param;
    std::string message;
  };
  const std::vector<Case> cases = {
    {"position_scale:=0.0", "position_scale must be finite and greater than zero"},
    {"tcp_port:=70000", "tcp_port must be a port number from 1 to 65535"},
    {"udp_port_left:=0", "udp_port_left must be a port number from 1 to 65535"},
    {"tcp_heartbeat_timeout:=-1.0", "tcp_heartbeat_timeout must be finite and greater than zero"},
    {"robot_height:=0.0", "robot_height must be finite and greater than zero"},
    {"human_scale_table.torso:=.nan", "human_scale_table.torso must be finite"},
    {"allowed_headset_networks:=[10.0.0.0/40]", "allowed_headset_networks entry '10.0.0.0/40'"},
  };
  for (const auto & c : cases) {
    ChildProcess p(headlink_command(77, {c.param}), true);
    EXPECT_EQ(p.wait_exit(10000ms), 1) << c.param;
    EXPECT_NE(p.output().find("controller_udp fatal error: " + c.message), std::string::npos)
      << c.param << "\n"
      << p.output();
  }
}

}  // namespace
}  // namespace headlink_test
