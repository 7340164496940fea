// Bag playback end to end: the control road started by the launcher as a
// user starts it on the simulated dual-arm robot, spoolback as a program of
// its own, and a joint-state bag recorded by reelkeeper from a test producer
// played through the replay joint source. Asserts on what the
// simulated controller received (its SDK call log), what the robot reports,
// the multiplexers' selections and the record/play lease.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hesk/record_play.hpp>
#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/string.hpp>
#include <tobrin_msgs/srv/json_command.hpp>

#include "control_road_launch.hpp"
#include "road_observer.hpp"
#include "sdk_commands.hpp"
#include "tobrin_test/child_process.hpp"
#include "tobrin_test/eventually.hpp"

namespace
{

using namespace std::chrono_literals;
using control_road::ControlRoadLaunch;
using control_road::RoadObserver;
using control_road::SdkCommands;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr double kPi = 3.14159265358979323846;
constexpr auto kLong = 40s;
constexpr std::int64_t kBagStep = 20'000'000;  // 50 Hz
constexpr int kLeadSamples = 25;               // 0.5 s still
constexpr int kRampSamples = 100;              // 2 s of motion
constexpr int kHoldSamples = 150;              // then 3 s still, stopped by the operator
constexpr double kTravel = 0.1;                // rad, on the moved joints

const std::vector<std::string> kArmJoints = {
  "Joint1_L", "Joint2_L", "Joint3_L", "Joint4_L", "Joint5_L", "Joint6_L", "Joint7_L",
  "Joint1_R", "Joint2_R", "Joint3_R", "Joint4_R", "Joint5_R", "Joint6_R", "Joint7_R"};

double degrees(double radians)
{
  return radians * 180.0 / kPi;
}

// Largest difference, in degrees, between a recorded pose (rad, 14 joints)
// and the SDK commands of both arms (deg, 7 each).
double gap_degrees(const std::vector<double> & pose, const std::vector<double> & left,
                   const std::vector<double> & right)
{
  double gap = 0.0;
  for (std::size_t i = 0; i < 7; ++i) {
    gap = std::max(gap, std::abs(degrees(pose[i]) - left[i]));
    gap = std::max(gap, std::abs(degrees(pose[7 + i]) - right[i]));
  }
  return gap;
}

// The direction in which joint `i` has room, by the profile's planner limits.
double room_sign(const json & profile, std::size_t i, double at)
{
  const json limits = profile.is_object() && profile.contains("planner")
                        ? profile["planner"].value("limits", json::array())
                        : json::array();
  if (!limits.is_array() || i >= limits.size() || !limits[i].is_array() || limits[i].size() != 2) {
    return 1.0;
  }
  const double middle = 0.5 * (limits[i][0].get<double>() + limits[i][1].get<double>());
  return at <= middle ? 1.0 : -1.0;
}

// The operator's side of spoolback: its command service and status.
class PlaybackOperator
{
public:
  // service: the JSON command service; its node publishes on `joint_states`
  // relative to `ns`, as a recorded producer does.
  explicit PlaybackOperator(
    const std::string & service = "playback/control", const std::string & ns = "/")
  {
    node_ = std::make_shared<rclcpp::Node>("playback_operator", ns);
    joint_states_pub_ =
      node_->create_publisher<sensor_msgs::msg::JointState>("joint_states", rclcpp::QoS(10).reliable());
    status_sub_ = node_->create_subscription<std_msgs::msg::String>(
      "playback_status", 10, [this](std::shared_ptr<const std_msgs::msg::String> m) {
        const json parsed = json::parse(m->data, nullptr, false);
        std::lock_guard<std::mutex> lock(mutex_);
        if (parsed.is_object()) { status_ = parsed; }
      });
    client_ = node_->create_client<tobrin_msgs::srv::JsonCommand>(service);
    executor_.add_node(node_);
    spinner_ = std::thread([this] {
      while (spinning_) {
        executor_.spin_some(10ms);
        std::this_thread::sleep_for(1ms);
      }
    });
  }

  ~PlaybackOperator()
  {
    spinning_ = false;
    spinner_.join();
  }

  json status() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }

  bool service_ready(std::chrono::seconds timeout) { return client_->wait_for_service(timeout); }

  // The reply to `c`: success and message; {false, "no reply"} when none came.
  std::pair<bool, std::string> command(const json & c)
  {
    const auto reply = call(c);
    return reply ? std::make_pair(reply->success, reply->message)
                 : std::make_pair(false, std::string("no reply"));
  }

  // The reply's result, parsed; an empty object when there is none.
  json result(const json & c)
  {
    const auto reply = call(c);
    const json parsed = reply ? json::parse(reply->result_json, nullptr, false) : json();
    return parsed.is_object() ? parsed : json::object();
  }

  void publish_joint_state(const std::vector<double> & positions)
  {
    sensor_msgs::msg::JointState message;
    message.header.stamp = node_->now();
    message.position = positions;
    joint_states_pub_->publish(message);
  }

private:
  std::shared_ptr<tobrin_msgs::srv::JsonCommand::Response> call(const json & c)
  {
    auto request = std::make_shared<tobrin_msgs::srv::JsonCommand::Request>();
    request->command_json = c.dump();
    auto future = client_->async_send_request(request).share();
    if (future.wait_for(kLong) != std::future_status::ready) { return nullptr; }
    return future.get();
  }

  rclcpp::Node::SharedPtr node_;
  rclcpp::Publisher<sensor_msgs::msg::JointState>::SharedPtr joint_states_pub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr status_sub_;
  rclcpp::Client<tobrin_msgs::srv::JsonCommand>::SharedPtr client_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::atomic<bool> spinning_{true};
  std::thread spinner_;
  mutable std::mutex mutex_;
  json status_ = json::object();
};

// Half a second of the bag emitted and still playing: railyard granted the
// replay its source action (a refusal ends the playback at the first sample).
bool playing_granted(const json & status)
{
  return status.value("is_playing", false) && status.value("error_message", "?").empty() &&
         status.value("consumed_messages", 0) >= 25;
}

bool lease_free(const std::string & ns)
{
  hesk::ActivityLease lease;
  try {
    lease.acquire(ns);
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

// The poses of the recorded motion from `start`: still for a moment, the
// moved joints ramping by kTravel (each toward its room), then still again.
std::vector<std::vector<double>> recorded_motion(const std::vector<double> & start, const json & profile)
{
  std::vector<std::vector<double>> poses;
  for (int k = 0; k < kLeadSamples + kRampSamples + kHoldSamples; ++k) {
    const double s =
      static_cast<double>(std::clamp(k - kLeadSamples, 0, kRampSamples)) / kRampSamples;
    std::vector<double> pose = start;
    for (std::size_t i : {0u, 1u, 3u, 7u, 8u, 10u}) {
      pose[i] += room_sign(profile, i, start[i]) * kTravel * s;
    }
    poses.push_back(pose);
  }
  return poses;
}

// reelkeeper records `poses` as a producer in the legacy robot namespace
// publishes them at 50 Hz (the namespace spoolback strips on playback, and
// a lease of its own); the bag's path, empty when the recording failed.
std::string record_with_reelkeeper(const fs::path & root, const std::vector<std::vector<double>> & poses)
{
  const std::string ns = "/yx";
  tobrin_test::ChildProcess recorder(
    {REELKEEPER_PATH, "--ros-args", "-r", "__ns:=" + ns, "-p",
     "record_bags_storage_dir:=" + root.string(), "-p", "record_camera:=false"});
  PlaybackOperator producer("recorder/control", ns);
  if (!recorder.started() || !producer.service_ready(30s)) { return ""; }
  // the topic is offered once the producer's publisher is known
  if (!tobrin_test::eventually([&] {
        producer.publish_joint_state(poses.front());
        return producer.result({{"action", "start"}}).value("status", "") == "started";
      }, kLong, 200ms) ||
      !tobrin_test::eventually([&] {
        return producer.result({{"action", "status"}})["subscribed_topics"].size() >= 1;
      }, kLong)) {
    return "";
  }
  std::this_thread::sleep_for(300ms);  // the recorder's subscription matched
  for (const auto & pose : poses) {
    producer.publish_joint_state(pose);
    std::this_thread::sleep_for(std::chrono::nanoseconds(kBagStep));
  }
  std::this_thread::sleep_for(300ms);
  if (producer.result({{"action", "stop"}}).value("status", "") != "stopped") { return ""; }
  return producer.result({{"action", "status"}}).value("bag_path", "");
}

TEST(PlaybackE2E, JointBagDrivesTheSimulatedRobotAndStopReleasesEverything)
{
  if (!rclcpp::ok()) { rclcpp::init(0, nullptr); }
  ControlRoadLaunch road("zun");
  SdkCommands sdk(road.call_log_path());
  RoadObserver observer;

  // The road up and the robot ready, as an operator leaves it.
  ASSERT_TRUE(RoadObserver::wait([&] {
    return observer.ik_selection().is_object() && observer.joint_selection().is_object() &&
           observer.ik_selection().value("ready", false);
  }, 60s)) << road.output();
  ASSERT_EQ(observer.ready_in_mode(1, 1), "") << road.output();
  ASSERT_TRUE(RoadObserver::wait([&] {
    return observer.robot_profile().is_object() && observer.positions(kArmJoints).has_value();
  })) << road.output();
  const json ik_before = observer.ik_selection();
  const json joint_before = observer.joint_selection();

  const fs::path root = fs::path(road.dir()) / "bags";
  fs::create_directories(root);
  const auto motion = recorded_motion(*observer.positions(kArmJoints), observer.robot_profile());
  const std::string bag = record_with_reelkeeper(root, motion);
  ASSERT_FALSE(bag.empty()) << "reelkeeper recorded no bag";
  // the motion from the ramp's start on
  const std::vector<std::vector<double>> poses(motion.begin() + kLeadSamples, motion.end());
  const std::string ns = "/";

  tobrin_test::ChildProcess playback(
    {SPOOLBACK_PATH, "--ros-args", "-p", "record_bags_storage_dir:=" + root.string(), "-p",
     "release_manifest_path:=" + (fs::path(road.dir()) / "no_manifest.json").string()});
  ASSERT_TRUE(playback.started());
  PlaybackOperator op;
  ASSERT_TRUE(op.service_ready(30s)) << road.output();
  ASSERT_TRUE(RoadObserver::wait([&] { return op.status().value("sources_observed", false); }, kLong));
  ASSERT_TRUE(op.command({{"type", "load"}, {"path", bag}}).first);

  sdk.update();
  const std::size_t commands_before = sdk.all().size();
  // Play is refused while the load still reads the bag. railyard grants the
  // replay its source action only once it has the robot's feedback, state
  // and kinematics ("NOT_READY" before): such an attempt ends the playback,
  // the sessions are given back, and the operator plays again.
  std::string refusal;
  const bool granted = tobrin_test::eventually([&] {
    const auto [ok, message] = op.command({{"type", "play"}});
    refusal = message;
    if (!ok) {
      std::this_thread::sleep_for(200ms);
      return false;
    }
    std::this_thread::sleep_for(300ms);  // a status of this attempt
    RoadObserver::wait([&] {
      const json s = op.status();
      return playing_granted(s) || !s.value("error_message", "").empty();
    }, 20s);
    refusal = op.status().value("error_message", "");
    if (playing_granted(op.status())) { return true; }
    RoadObserver::wait([&] {
      const json s = op.status();
      return !s.value("is_playing", true) && !s.value("source_transition_pending", true);
    }, 20s);
    std::this_thread::sleep_for(300ms);
    return false;
  }, 90s, 10ms);
  ASSERT_TRUE(granted) << "play refused: " << refusal << "\n" << road.output();

  // The robot follows the ramp to its end: the controller is commanded to
  // the ramp's last pose, and the measured arms get there.
  const auto & last_ramp = poses[kRampSamples];
  const bool commanded = RoadObserver::wait([&] {
    sdk.update();
    const auto l = sdk.of(0), r = sdk.of(1);
    return !l.empty() && !r.empty() && l.back().size() == 7 && r.back().size() == 7 &&
           gap_degrees(last_ramp, l.back(), r.back()) < 0.05;
  }, 60s);
  const bool ramp_done = commanded && RoadObserver::wait([&] {
    const auto measured = observer.positions(kArmJoints);
    if (!measured) { return false; }
    double gap = 0.0;
    for (std::size_t i = 0; i < 14; ++i) { gap = std::max(gap, std::abs((*measured)[i] - last_ramp[i])); }
    return gap < 0.005;
  }, 30s);
  const json during = op.status();
  ASSERT_TRUE(ramp_done) << during.dump() << "\n" << road.output();
  EXPECT_TRUE(during.value("is_playing", false)) << during.dump();
  EXPECT_EQ(observer.joint_selection().value("source", -9), 3) << "the replay source drives";
  EXPECT_EQ(observer.ik_selection().value("source", -9), 0) << "the IK road is parked on idle";
  EXPECT_FALSE(lease_free(ns)) << "the playback holds the record/play lease";

  sdk.update();
  std::vector<std::vector<double>> left, right;
  for (std::size_t i = commands_before; i < sdk.all().size(); ++i) {
    const auto & c = sdk.all()[i];
    if (c.object == 0 && c.values.size() == 7) { left.push_back(c.values); }
    if (c.object == 1 && c.values.size() == 7 && !left.empty()) {
      right.push_back(c.values);
      if (right.size() > left.size()) { right.pop_back(); }
    }
  }
  left.resize(std::min(left.size(), right.size()));
  ASSERT_GT(left.size(), static_cast<std::size_t>(kRampSamples / 2)) << "a command per sample";
  // Each tenth recorded sample has a command close to it, and those
  // commands come in the recorded order.
  std::size_t at = 0;
  for (int k = 0; k <= kRampSamples; k += 10) {
    std::size_t best = at;
    for (std::size_t i = at; i < left.size(); ++i) {
      if (gap_degrees(poses[k], left[i], right[i]) < gap_degrees(poses[k], left[best], right[best])) {
        best = i;
      }
    }
    EXPECT_LT(gap_degrees(poses[k], left[best], right[best]), 0.15)
      << "recorded sample " << k << ", commands from " << at << " of " << left.size();
    at = best;
  }

  // "stop" mid-bag: every receiver revoked, both sessions given back to
  // the sources they took over from, the lease free, the robot still.
  const auto held = *observer.positions(kArmJoints);
  const auto [stopped, stop_message] = op.command({{"type", "stop"}});
  ASSERT_TRUE(stopped) << stop_message;
  const bool at_rest = RoadObserver::wait([&] {
    const json s = op.status();
    return !s.value("is_playing", true) && !s.value("source_transition_pending", true) &&
           s.value("revocation_state", "") == "confirmed";
  }, kLong);
  const json after = op.status();
  EXPECT_TRUE(at_rest) << after.dump();
  EXPECT_EQ(after.value("error_message", "?"), "") << after.dump();
  EXPECT_TRUE(after.value("downstream_revoked", false)) << after.dump();
  // the grants of railyard and of the robot node, both revoked
  std::vector<std::string> revoked;
  for (const auto & r : after.value("revocation_results", json::array())) {
    if (r.value("state", "") == "confirmed") { revoked.push_back(r.value("service", "")); }
  }
  std::sort(revoked.begin(), revoked.end());
  EXPECT_EQ(revoked, (std::vector<std::string>{"/control/source_action/robot_revoke",
                                               "/control/source_action/session"}))
    << after.dump();
  EXPECT_FALSE(after.value("quarantined", true)) << after.dump();
  EXPECT_LT(after.value("consumed_messages", 0), kLeadSamples + kRampSamples + kHoldSamples)
    << "stopped early";
  EXPECT_TRUE(RoadObserver::wait([&] {
    return observer.joint_selection().value("source", -9) == joint_before.value("source", -8) &&
           observer.ik_selection().value("source", -9) == ik_before.value("source", -8);
  }, kLong)) << observer.joint_selection().dump() << " " << observer.ik_selection().dump();
  EXPECT_GT(observer.joint_selection().value("revision", 0u), joint_before.value("revision", 0u));
  EXPECT_TRUE(RoadObserver::wait([&] { return lease_free(ns); }, kLong));
  std::this_thread::sleep_for(1s);
  const auto now = *observer.positions(kArmJoints);
  for (std::size_t i = 0; i < 14; ++i) {
    EXPECT_NEAR(now[i], held[i], 0.01) << kArmJoints[i] << " held after the stop";
  }
  EXPECT_EQ(road.stop(), 0) << road.output();
}

}  // namespace
