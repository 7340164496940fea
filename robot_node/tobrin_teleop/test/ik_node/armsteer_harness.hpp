// armsteer as a child process with its neighbours in the test process: the
// headset-side bridge peer (controller poses, enables, body), the fake robot
// node (joint feedback), the fake multiplexers (selections) and a probe that
// records what armsteer publishes. Streams are re-sent every few ms while the
// test waits, the way the bridge streams them; every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <geometry_msgs/msg/pose_stamped.hpp>
#include <qp_controller_peers/peers.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/int32.hpp>
#include <tobrin_msgs/msg/ik_input_envelope.hpp>
#include <tobrin_msgs/msg/ik_request.hpp>
#include <tobrin_msgs/srv/int.hpp>
#include <tobrin_test/child_process.hpp>
#include <vr_headset_peer/vr_headset_peer.hpp>

namespace armsteer_test
{

using namespace std::chrono_literals;
using geometry_msgs::msg::Pose;
using tobrin_test::ChildProcess;
using vr_headset_peer::Hand;
using vr_headset_peer::make_pose;

// Where the bridge's tracking frame sits in the robot base frame.
constexpr double kTrackingOffsetX = 0.1;

inline std::int64_t stamp_ns(const builtin_interfaces::msg::Time & t)
{
  return static_cast<std::int64_t>(t.sec) * 1'000'000'000 + t.nanosec;
}

inline std::size_t count_of(const std::string & text, const std::string & what)
{
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

inline std::vector<std::string> armsteer_command(
  const std::vector<std::string> & parameters, const std::string & params_file = "")
{
  std::vector<std::string> argv{ARMSTEER_PATH, "--ros-args"};
  if (!params_file.empty()) {
    argv.push_back("--params-file");
    argv.push_back(std::string(ARMSTEER_CONFIG_DIR) + "/" + params_file);
  }
  for (const auto & p : parameters) {
    argv.push_back("-p");
    argv.push_back(p);
  }
  return argv;
}

inline std::vector<std::string> static_tf_command()
{
  return {STATIC_TF_PATH,      "--x",       std::to_string(kTrackingOffsetX),
          "--frame-id",        "base_link", "--child-frame-id",
          "tracking_base_link"};
}

class Harness
{
public:
  explicit Harness(
    const std::string & topic = "control/ik_request/vr",
    const std::string & vr_frame = "tracking_base_link")
  : vr(std::make_shared<vr_headset_peer::FakeVrBridge>("fake_vr_bridge", vr_frame)),
    robot(std::make_shared<qp_controller_peers::FakeRobotNode>(250.0)),
    ik_mux(std::make_shared<qp_controller_peers::FakeIkMux>()),
    joint_mux(std::make_shared<qp_controller_peers::FakeJointMux>()),
    probe_(std::make_shared<rclcpp::Node>("armsteer_probe")),
    spinner_({robot})
  {
    executor_.add_node(probe_);
    const auto stream = rclcpp::QoS(rclcpp::KeepLast(1000)).best_effort();
    const auto latched = rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local();
    request_sub_ = probe_->create_subscription<tobrin_msgs::msg::IKRequest>(
      topic, stream, [this](const tobrin_msgs::msg::IKRequest & m) {
        requests.push_back(m);
        request_rx_ns.push_back(vr->now_ns());
        trim(requests);
        trim(request_rx_ns);
      });
    envelope_sub_ = probe_->create_subscription<tobrin_msgs::msg::IKInputEnvelope>(
      topic + "/envelope", stream, [this](const tobrin_msgs::msg::IKInputEnvelope & m) {
        envelopes.push_back(m);
        trim(envelopes);
      });
    eef_sub_[0] = probe_->create_subscription<geometry_msgs::msg::PoseStamped>(
      "info/eef_left", stream, [this](const geometry_msgs::msg::PoseStamped & m) { eef[0] = m; });
    eef_sub_[1] = probe_->create_subscription<geometry_msgs::msg::PoseStamped>(
      "info/eef_right", stream, [this](const geometry_msgs::msg::PoseStamped & m) { eef[1] = m; });
    teleop_eef_sub_ = probe_->create_subscription<geometry_msgs::msg::PoseStamped>(
      "info/teleop_eef_left", stream,
      [this](const geometry_msgs::msg::PoseStamped &) { ++teleop_eef_count; });
    teleop_mode_sub_ = probe_->create_subscription<std_msgs::msg::Int32>(
      "info/teleop_motion_mode", latched,
      [this](const std_msgs::msg::Int32 & m) { teleop_mode = m.data; });
    body_mode_sub_ = probe_->create_subscription<std_msgs::msg::Int32>(
      "info/body_pose_mode", latched,
      [this](const std_msgs::msg::Int32 & m) { body_mode = m.data; });
  }

  // armsteer ends the way Ctrl-C ends it, so that its endpoints leave the
  // graph with it; killed, they would linger as matched readers until their
  // lease ran out and hold up selection_taken() of the next test.
  ~Harness()
  {
    if (armsteer) {
      armsteer->signal(SIGINT);
      armsteer->wait_exit(5s);
    }
  }

  // Starts armsteer; waits for its first request and, with feedback, for
  // end-effector poses of the fed-back configuration (not of "home").
  void start(
    const std::vector<std::string> & parameters, const std::string & params_file = "",
    bool with_feedback = true)
  {
    armsteer = std::make_unique<ChildProcess>(armsteer_command(parameters, params_file), true);
    ASSERT_TRUE(armsteer->started());
    ASSERT_TRUE(spin_until([&] { return !requests.empty() && eef[0] && eef[1]; }, 20s))
      << "armsteer published no request; output:\n"
      << armsteer->output();
    if (!with_feedback) { return; }
    ASSERT_TRUE(spin_until([&] { return teleop_eef_count > 0; })) << "no feedback taken; output:\n"
                                                                  << output();
    eef[0].reset();
    eef[1].reset();
    ASSERT_TRUE(spin_until([&] { return eef[0] && eef[1]; }));
  }

  // Teleoperation selected on the IK request multiplexer, ready; returns once
  // armsteer sends envelopes under it and holds the active source. The first
  // active source re-arms, and the envelopes do not show it: one that reached
  // armsteer after a hand engaged would drop that hand.
  void select_teleop(const std::string & epoch = "epoch-1", std::uint64_t revision = 1)
  {
    ASSERT_TRUE(spin_until([&] { return ik_mux->selection_readers_matched(); }))
      << "armsteer does not read the IK request multiplexer's selection and active source";
    ik_mux->publish_active_source(1);
    ik_mux->publish_selection(epoch, revision, 1, true);
    ASSERT_TRUE(ik_mux->selection_taken(10s)) << "armsteer does not take the selection";
    envelopes.clear();
    ASSERT_TRUE(spin_until([&] {
      return !envelopes.empty() && envelopes.back().owner_epoch == epoch &&
             envelopes.back().selection_revision == revision;
    }))
      << "no envelope under the selection";
  }

  // The controller of `hand` placed `offset` (base frame) away from its end
  // effector, with identity orientation.
  Pose pose_near_eef(int hand, double dx, double dy = 0.0, double dz = 0.0) const
  {
    const auto & p = eef[hand]->pose.position;
    return make_pose(p.x + dx - kTrackingOffsetX, p.y + dy, p.z + dz);
  }

  // Releases both enables long enough to confirm a fresh release, then once
  // more so that the release passes the latch.
  void release_both(std::chrono::milliseconds hold = 150ms)
  {
    enable[0] = enable[1] = false;
    spin_for(hold);
  }

  void spin_once()
  {
    const auto t = std::chrono::steady_clock::now();
    if (t - last_stream_ >= 5ms) {
      last_stream_ = t;
      for (int h = 0; h < 2; ++h) {
        const Hand hand = h == 0 ? Hand::kLeft : Hand::kRight;
        if (pose[h]) {
          vr->publish_pose(
            hand, *pose[h], pose_stamp ? std::optional<std::int64_t>(pose_stamp()) : std::nullopt);
        }
        if (enable[h]) { vr->publish_enable(hand, *enable[h]); }
      }
      if (stream_body) { stream_body(); }
      if (every_stream) { every_stream(); }
    }
    executor_.spin_some(2ms);
    // Drains armsteer's log output; waits at most 2 ms when there is none.
    if (armsteer) {
      armsteer->wait_for_output("\x01", 2ms);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }

  bool spin_until(const std::function<bool()> & condition, std::chrono::milliseconds timeout = 10s)
  {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) { return false; }
      spin_once();
    }
    return true;
  }

  void spin_for(std::chrono::milliseconds duration)
  {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) { spin_once(); }
  }

  // True when a request newer than now shows `flag` in the given state.
  bool wait_flag(std::size_t flag, bool state, std::chrono::milliseconds timeout = 5s)
  {
    clear_requests();
    return spin_until(
      [&] { return !requests.empty() && requests.back().available[flag] == state; }, timeout);
  }

  // The flag stays in `state` for the whole duration.
  bool flag_stays(std::size_t flag, bool state, std::chrono::milliseconds duration)
  {
    clear_requests();
    bool held = true;
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      spin_once();
      for (const auto & r : requests) { held = held && r.available[flag] == state; }
      clear_requests();
    }
    return held;
  }

  tobrin_msgs::srv::Int::Response call_int(const std::string & service, std::int64_t data)
  {
    auto & client = clients_[service];
    if (!client) { client = probe_->create_client<tobrin_msgs::srv::Int>(service); }
    tobrin_msgs::srv::Int::Response response;
    response.message = "no reply";
    if (!spin_until([&] { return client->service_is_ready(); })) { return response; }
    auto request = std::make_shared<tobrin_msgs::srv::Int::Request>();
    request->data = data;
    auto future = client->async_send_request(request);
    if (spin_until([&] { return future.wait_for(0s) == std::future_status::ready; })) {
      response = *future.get();
    }
    return response;
  }

  void clear_requests()
  {
    requests.clear();
    request_rx_ns.clear();
  }

  std::string output() const { return armsteer ? armsteer->output() : std::string(); }
  bool wait_output(const std::string & text, std::chrono::milliseconds timeout = 5s)
  {
    return spin_until([&] { return output().find(text) != std::string::npos; }, timeout);
  }

  std::shared_ptr<vr_headset_peer::FakeVrBridge> vr;
  std::shared_ptr<qp_controller_peers::FakeRobotNode> robot;
  std::shared_ptr<qp_controller_peers::FakeIkMux> ik_mux;
  std::shared_ptr<qp_controller_peers::FakeJointMux> joint_mux;
  std::unique_ptr<ChildProcess> armsteer;

  std::deque<tobrin_msgs::msg::IKRequest> requests;
  std::deque<std::int64_t> request_rx_ns;  // arrival of each request, ROS ns
  std::deque<tobrin_msgs::msg::IKInputEnvelope> envelopes;
  std::optional<geometry_msgs::msg::PoseStamped> eef[2];
  std::size_t teleop_eef_count = 0;
  std::optional<int> teleop_mode, body_mode;

  // Streamed every 5 ms while the test spins.
  std::optional<Pose> pose[2];
  std::optional<bool> enable[2];
  std::function<void()> stream_body;
  std::function<void()> every_stream;        // e.g. a simulated clock
  std::function<std::int64_t()> pose_stamp;  // controller pose stamps; the node clock when unset

private:
  template <typename T>
  static void trim(std::deque<T> & q)
  {
    while (q.size() > 4000) { q.pop_front(); }
  }

  std::shared_ptr<rclcpp::Node> probe_;
  qp_controller_peers::PeerSpinner spinner_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::chrono::steady_clock::time_point last_stream_{};
  rclcpp::Subscription<tobrin_msgs::msg::IKRequest>::SharedPtr request_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::IKInputEnvelope>::SharedPtr envelope_sub_;
  rclcpp::Subscription<geometry_msgs::msg::PoseStamped>::SharedPtr eef_sub_[2], teleop_eef_sub_;
  rclcpp::Subscription<std_msgs::msg::Int32>::SharedPtr teleop_mode_sub_, body_mode_sub_;
  std::map<std::string, rclcpp::Client<tobrin_msgs::srv::Int>::SharedPtr> clients_;
};

// rclcpp set up once per test program.
class ArmsteerTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { rclcpp::init(0, nullptr); }
  static void TearDownTestSuite() { rclcpp::shutdown(); }
};

}  // namespace armsteer_test
