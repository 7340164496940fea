// ironhull running as its own process on the simulated controller, for the
// dual-arm family ("zun") and the full-body family: the published profile and
// info, the services, legacy commands reaching the SDK in the SDK's units,
// faults injected into the running controller, a step back of ROS time, and
// the clean shutdown seen in the SDK call log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <rosgraph_msgs/msg/clock.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/int16_multi_array.hpp>
#include <std_msgs/msg/string.hpp>
#include <std_srvs/srv/trigger.hpp>
#include <tobrin_msgs/msg/jointcmd_arm.hpp>
#include <tobrin_msgs/msg/jointcmd_body.hpp>
#include <tobrin_msgs/msg/jointfeedback.hpp>
#include <tobrin_msgs/msg/robot_info.hpp>
#include <tobrin_msgs/srv/get_robot_faults.hpp>
#include <tobrin_msgs/srv/int.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <tobrin_test/parameters_match_help.hpp>
#include <tobrin_test/thread_wakeups.hpp>

#include "robot_node_harness.hpp"
#include "robot_node_texts.hpp"

using namespace std::chrono_literals;
namespace texts = tobrin_robot_node::texts;
using robot_node_harness::count_of;
using robot_node_harness::in_order;
using robot_node_harness::RobotNodeProcess;
using robot_node_harness::sim_config;

namespace
{

// Runs the robot program as a child process and judges it from outside, by its topics, service
// replies, printed output and the simulated SDK's call log. A test starts the process, then a
// Peer, and waits for feedback before asking for readiness, then a mode, and only then sending
// commands. The Peer's callbacks store the latest messages from its own spin thread, and one mutex
// guards them against the test thread. Faults go into the running controller, and the tests end
// with SIGINT and expect exit status 0.
const std::string kZunSim = "zun_dual_arm.conf";
const std::string kPelkSim = "pelk_full_body.conf";
const std::string kZunParams = "zun_robot_node.yaml";
const std::string kPelkParams = "pelk_robot_node.yaml";

// The peer side: the test's own node, spun on a thread of its own.
class Peer
{
public:
  // The spin thread starts last, when the subscriptions, clients and publishers exist, so no
  // callback meets a half-built Peer. The callbacks capture this, so the object has to stay where
  // it was built.
  explicit Peer(const std::string & name)
  {
    node = std::make_shared<rclcpp::Node>(name);
    // Transient local with depth 1 delivers the last profile even when it was published before
    // this subscription existed. A volatile subscription would miss it, since the program is
    // started before the Peer.
    const auto latched = rclcpp::QoS(1).reliable().transient_local();
    profile_sub = node->create_subscription<std_msgs::msg::String>(
      "info/robot_profile", latched, [this](std_msgs::msg::String::SharedPtr m) {
        std::lock_guard<std::mutex> lock(mutex);
        profile = m->data;
      });
    info_sub = node->create_subscription<tobrin_msgs::msg::RobotInfo>(
      "info/robot_info", rclcpp::QoS(10).reliable(),
      [this](tobrin_msgs::msg::RobotInfo::SharedPtr m) {
        std::lock_guard<std::mutex> lock(mutex);
        info = *m;
      });
    // Sensor QoS is best effort, so feedback_count tells how many messages arrived, not how many
    // were sent.
    feedback_sub = node->create_subscription<tobrin_msgs::msg::Jointfeedback>(
      "info/joint_feedback", rclcpp::SensorDataQoS(),
      [this](tobrin_msgs::msg::Jointfeedback::SharedPtr m) {
        std::lock_guard<std::mutex> lock(mutex);
        feedback = *m;
        ++feedback_count;
      });
    joint_states_sub = node->create_subscription<sensor_msgs::msg::JointState>(
      "joint_states", rclcpp::QoS(10).reliable(),
      [this](sensor_msgs::msg::JointState::SharedPtr m) {
        std::lock_guard<std::mutex> lock(mutex);
        joint_state = *m;
        ++joint_state_count;
      });
    state_sub = node->create_subscription<std_msgs::msg::Int16MultiArray>(
      "info/robot_state", rclcpp::QoS(10).reliable(),
      [this](std_msgs::msg::Int16MultiArray::SharedPtr m) {
        std::lock_guard<std::mutex> lock(mutex);
        state = m->data;
      });
    set_mode = node->create_client<tobrin_msgs::srv::Int>("control/set_mode");
    set_ready = node->create_client<std_srvs::srv::Trigger>("control/set_ready");
    clear_fault = node->create_client<std_srvs::srv::Trigger>("control/clear_fault");
    get_faults = node->create_client<tobrin_msgs::srv::GetRobotFaults>("control/get_faults");
    // Best effort with depth 1 may lose a command. Tests that expect one to arrive therefore
    // publish it again and again until the call log shows it.
    arm_a = node->create_publisher<tobrin_msgs::msg::JointcmdArm>(
      "control/joint_cmd_A", rclcpp::QoS(1).best_effort());
    body = node->create_publisher<tobrin_msgs::msg::JointcmdBody>(
      "control/joint_cmd_body", rclcpp::QoS(1).best_effort());
    executor.add_node(node);
    spinner = std::thread([this] { executor.spin(); });
  }

  ~Peer()
  {
    // cancel() makes spin() return. The join has to come before the members go away, because a
    // running callback still uses them, and destroying a joinable std::thread ends the process.
    executor.cancel();
    spinner.join();
  }

  // Polls about every 10 ms with the mutex held around the predicate. The predicate may therefore
  // read the stored fields directly, but must not call feedbacks() or state_becomes(), which lock
  // the same non-recursive mutex.
  template <typename Predicate>
  bool wait(Predicate predicate, std::chrono::milliseconds timeout = 10s)
  {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (predicate()) { return true; }
      }
      std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline catches a message that came during the final sleep, and
    // lets a zero timeout still test the predicate once.
    std::lock_guard<std::mutex> lock(mutex);
    return predicate();
  }

  // Returns null when the service does not appear within 15 s or does not answer within 30 s, so
  // callers check the pointer before using the reply. The spin thread completes the future, which
  // means a call made from one of the Peer's own callbacks would wait for itself. Without a
  // request a default one is sent, which is all a Trigger needs.
  template <typename ServiceT>
  std::shared_ptr<typename ServiceT::Response> call(
    typename rclcpp::Client<ServiceT>::SharedPtr client,
    std::shared_ptr<typename ServiceT::Request> request = nullptr)
  {
    if (!client->wait_for_service(15s)) { return nullptr; }
    auto future = client->async_send_request(
      request ? request : std::make_shared<typename ServiceT::Request>());
    if (future.wait_for(30s) != std::future_status::ready) { return nullptr; }
    return future.get();
  }

  std::shared_ptr<tobrin_msgs::srv::Int::Response> mode(int64_t data)
  {
    auto request = std::make_shared<tobrin_msgs::srv::Int::Request>();
    request->data = data;
    return call<tobrin_msgs::srv::Int>(set_mode, request);
  }

  std::shared_ptr<std_srvs::srv::Trigger::Response> ready()
  {
    return call<std_srvs::srv::Trigger>(set_ready);
  }

  std::vector<int16_t> robot_state()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return state;
  }

  // Takes the count under the lock for use outside wait(). Inside a predicate the field itself is
  // read, as the lock is already held there.
  long feedbacks()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return feedback_count;
  }

  // Holds until the next robot_state matches.
  bool state_becomes(const std::vector<int16_t> & expected, std::chrono::milliseconds timeout = 10s)
  {
    // Compares the whole vector, so the length counts too: {-1, -1} does not match a six-entry
    // state. A state stored before the call also matches, in which case this returns at once.
    return wait([&] { return state == expected; }, timeout);
  }

  rclcpp::Node::SharedPtr node;
  rclcpp::executors::SingleThreadedExecutor executor;
  std::thread spinner;
  // Guards the received data below: profile, info, feedback, joint_state, state and the two
  // counters.
  std::mutex mutex;
  std::string profile;
  // Empty until the first message, which lets a wait tell nothing received from a message full of
  // zeros.
  std::optional<tobrin_msgs::msg::RobotInfo> info;
  std::optional<tobrin_msgs::msg::Jointfeedback> feedback;
  long feedback_count = 0;
  std::optional<sensor_msgs::msg::JointState> joint_state;
  long joint_state_count = 0;
  // Empty until the first message, so predicates check the size before they index it. The dual-arm
  // family sends two entries, the full-body family six.
  std::vector<int16_t> state;
  rclcpp::Subscription<sensor_msgs::msg::JointState>::SharedPtr joint_states_sub;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr profile_sub;
  rclcpp::Subscription<tobrin_msgs::msg::RobotInfo>::SharedPtr info_sub;
  rclcpp::Subscription<tobrin_msgs::msg::Jointfeedback>::SharedPtr feedback_sub;
  rclcpp::Subscription<std_msgs::msg::Int16MultiArray>::SharedPtr state_sub;
  rclcpp::Client<tobrin_msgs::srv::Int>::SharedPtr set_mode;
  rclcpp::Client<std_srvs::srv::Trigger>::SharedPtr set_ready;
  rclcpp::Client<std_srvs::srv::Trigger>::SharedPtr clear_fault;
  rclcpp::Client<tobrin_msgs::srv::GetRobotFaults>::SharedPtr get_faults;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdArm>::SharedPtr arm_a;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdBody>::SharedPtr body;
};

class RobotNodeProcessTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // A second rclcpp::init on the same context throws, so the check lets this suite share a
    // process with code that has already initialised it.
    if (!rclcpp::ok()) { rclcpp::init(0, nullptr); }
  }
};

}  // namespace

// Dual-arm family: profile and info, the service tables, a servo fault seen
// on the state topics, and a shutdown that idles and unlinks.
TEST_F(RobotNodeProcessTest, ZunProfileServicesFaultsAndShutdown)
{
  RobotNodeProcess run(sim_config(kZunSim));
  run.start(kZunParams);
  Peer peer("zun_peer");
  // All three have to be there before the test goes on: the profile is parsed and info is
  // dereferenced below without a further check. More than three feedback messages show a running
  // stream rather than a single one.
  ASSERT_TRUE(
    peer.wait([&] { return !peer.profile.empty() && peer.info && peer.feedback_count > 3; }, 20s))
    << run.child().output();

  // ordered_json keeps the keys in the order of the text, whereas plain json would sort them. The
  // comparison below therefore fixes the published order as well as the set of keys.
  const auto profile = nlohmann::ordered_json::parse(peer.profile);
  std::vector<std::string> keys;
  for (const auto & item : profile.items()) { keys.push_back(item.key()); }
  const std::vector<std::string> expected_keys{
    "active_dof",          "capabilities",    "frames",       "group_counts",
    "model_digest",        "planner",         "profile_id",   "robot_family",
    "robot_platform",      "schema_version",  "sdk_contract", "sdk_robot_identity",
    "runtime_sdk_version", "control_verified"};
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(profile["runtime_sdk_version"], "4.7.1");
  EXPECT_EQ(profile["control_verified"], true);
  EXPECT_EQ(profile["profile_id"], "zun_kv9s_696_legacy");
  EXPECT_EQ(profile["planner"]["velocity"].size(), 14u);
  // Not a single space may occur, which holds the text to the compact form. A space inside a
  // string value would fail here too.
  EXPECT_EQ(peer.profile.find(' '), std::string::npos);
  EXPECT_EQ(peer.info->robot_type, "zun");
  // 263937 is 4 * 65536 + 7 * 256 + 1, the same three numbers as in the version text checked next.
  EXPECT_EQ(peer.info->controller_version, 263937);
  EXPECT_EQ(peer.info->controller_version_text, "4.7.1");
  EXPECT_TRUE(peer.state_becomes({-1, -1})) << "not ready";

  // the shipped dual-arm configuration declares every parameter --help lists, the
  // family's own and those the profile's planner gives defaults to
  {
    auto probe = std::make_shared<rclcpp::Node>("ironhull_help_probe");
    const auto comparison = tobrin_test::compare_parameters_with_help(
      robot_node_harness::prefix() + "/lib/tobrin_ros2_control/ironhull", probe,
      "/tobrin_robot_node");
    // The first list holds names the node declares but the help leaves out, the second those the
    // help promises but the node lacks. Both must be empty, so a new parameter has to be added in
    // both places.
    EXPECT_EQ(comparison.declared_not_listed, std::vector<std::string>{});
    EXPECT_EQ(comparison.listed_not_declared, std::vector<std::string>{});
  }

  // mode table before and after readiness
  struct ModeCase
  {
    int64_t mode;
    int64_t code;
    const char * message;
  };
  // These run before the robot is made ready, and the codes show which check comes first: mode 2
  // gets -5 and not -6, so an invalid mode is refused before readiness is looked at. Mode 0
  // succeeds even now because it is already active.
  for (const ModeCase & c :
       {ModeCase{-1, -5, texts::kModeInvalid}, ModeCase{2, -5, texts::kModeInvalid},
        ModeCase{1, -6, texts::kModeNotReady}, ModeCase{0, 0, texts::kModeAlreadyActive}}) {
    SCOPED_TRACE(c.mode);
    const auto reply = peer.mode(c.mode);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error_code, c.code);
    EXPECT_EQ(reply->message, c.message);
    EXPECT_EQ(reply->success, c.code == 0);
  }
  auto ready = peer.ready();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->success);
  EXPECT_EQ(ready->message, texts::kReadyOk);
  EXPECT_TRUE(peer.state_becomes({0, 0}));
  auto mode = peer.mode(1);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->message, texts::kModeSet);
  EXPECT_TRUE(mode->success);
  EXPECT_TRUE(peer.state_becomes({1, 1}));
  mode = peer.mode(1);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->message, texts::kModeAlreadyActive);
  EXPECT_TRUE(in_order(
    run.call_log(),
    {"QZ_L1_State_SwitchToPositionMode(0,", "QZ_L1_State_SwitchToPositionMode(1,"}));

  // joint states: the 14 arm joints, left first
  ASSERT_TRUE(peer.wait([&] { return peer.joint_state.has_value(); }));
  {
    // The spin thread may replace joint_state between two reads, so the lock is held over the
    // whole block. A failing ASSERT returns from the test and releases it.
    std::lock_guard<std::mutex> lock(peer.mutex);
    ASSERT_EQ(peer.joint_state->name.size(), 14u);
    EXPECT_EQ(peer.joint_state->name[0], "Joint1_L");
    EXPECT_EQ(peer.joint_state->name[7], "Joint1_R");
    EXPECT_EQ(peer.joint_state->position.size(), 14u);
  }
  // legacy group commands are not this family's road: nothing reaches the SDK
  run.clear_call_log();
  for (int i = 0; i < 20; ++i) {
    tobrin_msgs::msg::JointcmdArm cmd;
    // The stamp is current, so age cannot be the reason why nothing reaches the SDK.
    cmd.header.stamp = peer.node->now();
    cmd.positions.fill(0.05);
    peer.arm_a->publish(cmd);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(run.call_log().find("SetJointPos"), std::string::npos);

  // a servo fault on the right arm: -1 on the state topic, reported by get_faults
  run.set("servo_fault", "1:2:4660");
  // Only the right arm's entry is looked at here. Both entries are expected at -1 only after
  // get_faults has been called, which is what takes readiness away.
  EXPECT_TRUE(peer.wait([&] { return peer.state.size() == 2 && peer.state[1] == -1; }))
    << "right arm error";
  auto faults = peer.call<tobrin_msgs::srv::GetRobotFaults>(peer.get_faults);
  ASSERT_TRUE(faults);
  EXPECT_TRUE(faults->success);
  // Stays false when no entry is named right_arm, so a report that leaves the component out fails
  // as well.
  bool right_faulted = false;
  for (const auto & f : faults->faults) {
    if (f.component == "right_arm") { right_faulted = f.has_fault; }
  }
  EXPECT_TRUE(right_faulted);
  EXPECT_TRUE(peer.state_becomes({-1, -1})) << "a fault report revokes readiness";
  run.set("servo_fault", "");
  auto cleared = peer.call<std_srvs::srv::Trigger>(peer.clear_fault);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->success);
  EXPECT_EQ(cleared->message, texts::kFaultsCleared);

  // no CAN interface opens here: the bridge threads sleep rather than poll
  {
    const std::set<std::string> bridge{"can_to_sdk", "sdk_to_can"};
    const auto before = tobrin_test::thread_wakeups(run.child().pid(), bridge);
    std::this_thread::sleep_for(500ms);
    const auto after = tobrin_test::thread_wakeups(run.child().pid(), bridge);
    // The sizes are checked first because at() throws for a thread that was not found.
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(after.size(), 2u);
    for (const std::string & name : bridge) {
      // Fewer than 20 wakeups in 500 ms: a thread polling every 10 ms would make about 50 and
      // fail, while a few stray ones are tolerated.
      EXPECT_LT(after.at(name) - before.at(name), 20) << name;
    }
  }

  // Emptied so that the checks below see only what is called from here on, not the mode switches
  // or resets from earlier in the test.
  run.clear_call_log();
  run.child().signal(SIGINT);
  EXPECT_EQ(run.child().wait_exit(20s), 0);
  EXPECT_NE(
    run.child().output().find(std::string(texts::kUnlinkConfirmed) + "\n"), std::string::npos);
  const std::string log = run.call_log();
  // The error reset is expected on both sides of the switch to idle, for both arms, and the unlink
  // comes last because it gives up the link the other calls need.
  EXPECT_TRUE(in_order(
    log, {"QZ_L1_State_ResetError(0,", "QZ_L1_State_ResetError(1,", "QZ_L1_State_SwitchToIdle(0,",
          "QZ_L1_State_SwitchToIdle(1,", "QZ_L1_State_ResetError(0,", "QZ_L1_State_ResetError(1,",
          "QZ_L1_System_Unlink()"}))
    << log;
  EXPECT_EQ(log.find("SetJointPos"), std::string::npos) << log;
}

// Full-body family: legacy commands reach the SDK in degrees and millimetres
// on the next ticks, stale ones do not; lost link and a frozen controller.
TEST_F(RobotNodeProcessTest, PelkLegacyCommandsAndLinkFaults)
{
  RobotNodeProcess run(sim_config(kPelkSim));
  // mode 3 with every component in position mode, which the arms may then be driven in
  run.start(kPelkParams, {"mode3_targets:=[1,1,1,1]", "arm_supported_control_modes:=[1,2,3]"});
  Peer peer("pelk_peer");
  ASSERT_TRUE(peer.wait([&] { return !peer.profile.empty() && peer.feedback_count > 3; }, 20s))
    << run.child().output();
  const auto profile = nlohmann::json::parse(peer.profile);
  // The dual-arm profile carries runtime_sdk_version and planner. Here they must be missing
  // altogether, not merely empty.
  EXPECT_FALSE(profile.contains("runtime_sdk_version"));
  EXPECT_FALSE(profile.contains("home_recovery_velocity_limits"));
  EXPECT_FALSE(profile.contains("planner"));
  EXPECT_EQ(peer.state_becomes({-1, -1, -1, -1, -1, -1}), true);

  auto ready = peer.ready();
  ASSERT_TRUE(ready && ready->success);
  auto mode = peer.mode(3);
  ASSERT_TRUE(mode);
  ASSERT_TRUE(mode->success) << mode->message;
  EXPECT_TRUE(in_order(
    run.call_log(), {"QZ_L1_Runtime_SetJointPosCmd(1,0,", "QZ_L1_State_SwitchToPositionMode(0,"}))
    << "the measured pose is seeded before the switch\n"
    << run.call_log();
  // The sixth entry stays at 0 while the other five reach 1. As the whole vector is compared, the
  // test also fails if mode 3 moves that entry.
  ASSERT_TRUE(peer.state_becomes({1, 1, 1, 1, 1, 0}));
  run.clear_call_log();

  // The age is taken off the current time, so one helper makes both stale and fresh commands. The
  // two use different positions, which lets the log tell them apart.
  const auto send_arm = [&](double value, std::chrono::nanoseconds age) {
    tobrin_msgs::msg::JointcmdArm cmd;
    cmd.header.stamp = rclcpp::Time(peer.node->now().nanoseconds() - age.count());
    cmd.positions.fill(value);
    peer.arm_a->publish(cmd);
  };
  // stale by 150 ms: ignored; fresh: sent in degrees and again on every tick
  for (int i = 0; i < 20; ++i) {
    send_arm(0.02, 150ms);
    std::this_thread::sleep_for(5ms);
  }
  // 0.02 rad is 1.14592 degrees, so this text would appear if one of the stale commands got
  // through.
  const std::string stale_degrees = "QZ_L1_Runtime_SetJointPosCmd(1,0,[1.14592";
  EXPECT_EQ(run.call_log().find(stale_degrees), std::string::npos);
  // 0.05 rad is 2.86479 degrees, the same for all seven joints, and the trailing =0 is part of the
  // match.
  const std::string degrees =
    "QZ_L1_Runtime_SetJointPosCmd(1,0,[2.86479,2.86479,2.86479,2.86479,2.86479,2.86479,2.86479])=0";
  ASSERT_TRUE(peer.wait([&] {
    send_arm(0.05, 0ms);
    return count_of(run.call_log(), degrees) >= 3;
  }))
    << run.call_log();

  tobrin_msgs::msg::JointcmdBody body;
  body.header.stamp = peer.node->now();
  body.positions = {0.25, 0.0, 0.0, 0.0, 0.0, 0.0};
  ASSERT_TRUE(peer.wait([&] {
    // Stamped anew in each round, because a fixed stamp would soon be as old as the 150 ms
    // commands refused above.
    body.header.stamp = peer.node->now();
    peer.body->publish(body);
    return run.call_log().find("QZ_L1_Runtime_SetJointPosCmd(1,4,[250,") != std::string::npos;
  }))
    << "lift in millimetres";

  // a controller that stops rewriting its records is noticed by every family
  run.set("frozen_serial", "1");
  // 101 frames at 10 ms take about 1.01 s, which leaves nearly a second for the changed setting to
  // be picked up.
  std::this_thread::sleep_for(2000ms);  // 101 repeated frames at 10 ms, and the file reload
  const long frozen_count = peer.feedbacks();
  std::this_thread::sleep_for(500ms);
  // The counts must be equal: a single message in these 500 ms fails the test.
  EXPECT_EQ(peer.feedbacks(), frozen_count) << "no feedback from a frozen controller";
  run.set("frozen_serial", "0");
  EXPECT_TRUE(peer.wait([&] { return peer.feedback_count > frozen_count + 3; }));
  // Feedback is flowing again by now, so this shows that a recovered link does not bring readiness
  // back by itself.
  EXPECT_TRUE(peer.state_becomes({-1, -1, -1, -1, -1, -1})) << "the stale link revoked readiness";

  // a lost link: no state, set_mode answers -27, shutdown does nothing
  run.set("link_lost", "1");
  const auto lost = peer.wait([&] {
    const auto reply = peer.call<tobrin_msgs::srv::Int>(peer.set_mode, [] {
      auto r = std::make_shared<tobrin_msgs::srv::Int::Request>();
      r->data = 1;
      return r;
    }());
    // Readiness is already gone at this point, so -27 instead of the not-ready code shows that the
    // missing link is reported first. Replies from before the loss takes effect do not match and
    // lead to another try.
    return reply && reply->error_code == -27 && reply->message == texts::kModeNotConnected;
  });
  EXPECT_TRUE(lost);
  run.child().signal(SIGINT);
  EXPECT_EQ(run.child().wait_exit(20s), 0);
  EXPECT_NE(
    run.child().output().find(std::string(texts::kNotConnectedAtShutdown) + "\n"),
    std::string::npos);
}

// A mode switch holds the executor for about a second: the stall is reported,
// and a command stamped before the switch returned is never sent after it,
// even with the age check off.
TEST_F(RobotNodeProcessTest, CommandsFromBeforeABlockingSwitchAreDropped)
{
  RobotNodeProcess run(sim_config(kPelkSim));
  // With the timestamp check off, age cannot drop the old commands. If they are missing from the
  // log, the rule about the switch has dropped them.
  run.start(
    kPelkParams, {"mode3_targets:=[1,1,1,1]", "arm_supported_control_modes:=[1,2,3]",
                  "check_cmd_timestamp:=false"});
  Peer peer("stall_peer");
  ASSERT_TRUE(peer.wait([&] { return peer.feedback_count > 3; }, 20s)) << run.child().output();
  auto ready = peer.ready();
  ASSERT_TRUE(ready && ready->success);
  auto mode = peer.mode(3);
  ASSERT_TRUE(mode && mode->success);
  ASSERT_TRUE(peer.state_becomes({1, 1, 1, 1, 1, 0}));

  const auto send_arm = [&](double value) {
    tobrin_msgs::msg::JointcmdArm cmd;
    cmd.header.stamp = peer.node->now();
    cmd.positions.fill(value);
    peer.arm_a->publish(cmd);
  };
  std::thread producer([&] {
    // 400 ms is well inside the switch of about a second, so the producer has finished stamping
    // commands before the switch returns.
    const auto end = std::chrono::steady_clock::now() + 400ms;
    while (std::chrono::steady_clock::now() < end) {
      send_arm(0.03);
      std::this_thread::sleep_for(5ms);
    }
  });
  run.clear_call_log();
  mode = peer.mode(3);  // the full switch again: the controller is asked anew
  // Joined before the next ASSERT, since leaving the test with a joinable thread would end the
  // whole process.
  producer.join();
  ASSERT_TRUE(mode && mode->success) << (mode ? mode->message : "no reply");
  // Gives the ticks after the switch time to send a command that was still queued. Looking at once
  // could miss it.
  std::this_thread::sleep_for(300ms);
  // 0.03 rad is 1.71887 degrees, the value the producer sent during the switch.
  EXPECT_EQ(run.call_log().find("QZ_L1_Runtime_SetJointPosCmd(1,0,[1.71887"), std::string::npos)
    << run.call_log();
  EXPECT_TRUE(run.child().wait_for_output("[robot_tick] event=executor_stall call=SetMode", 5s));
  // 0.04 rad is 2.29183 degrees. Without this step, a node that dropped every command after a
  // switch would pass too.
  EXPECT_TRUE(peer.wait([&] {
    send_arm(0.04);
    return run.call_log().find("QZ_L1_Runtime_SetJointPosCmd(1,0,[2.29183") != std::string::npos;
  }))
    << "a command after the switch goes through";
  run.child().signal(SIGINT);
  EXPECT_EQ(run.child().wait_exit(20s), 0);
}

// ROS time stepping back revokes all command authority.
TEST_F(RobotNodeProcessTest, RosTimeSteppingBackRevokes)
{
  RobotNodeProcess run(sim_config(kPelkSim));
  // This node is never spun, because publishing needs no executor.
  auto clock_node = std::make_shared<rclcpp::Node>("clock_source");
  auto clock_pub = clock_node->create_publisher<rosgraph_msgs::msg::Clock>(
    "/clock", rclcpp::QoS(10).best_effort());
  // Shared by the ticker, which advances it, and the test, which sets it back. Starting at 100 s
  // keeps the time positive after the step of 50 s.
  std::atomic<int64_t> clock_ns{100'000'000'000};
  std::atomic<bool> stop{false};
  // Ticks before the program starts, because under use_sim_time ROS time stays at zero until a
  // clock message arrives.
  std::thread ticker([&] {
    while (!stop) {
      rosgraph_msgs::msg::Clock c;
      // fetch_add returns the old value, so the first message says exactly 100 s. Being one atomic
      // step, it also cannot overwrite the backward jump with a time read earlier.
      c.clock = rclcpp::Time(clock_ns.fetch_add(5'000'000));
      clock_pub->publish(c);
      std::this_thread::sleep_for(5ms);
    }
  });
  run.start(kPelkParams, {"use_sim_time:=true"});
  {
    Peer peer("clock_peer");
    ASSERT_TRUE(peer.wait([&] { return peer.feedback_count > 3; }, 20s)) << run.child().output();
    auto ready = peer.ready();
    ASSERT_TRUE(ready && ready->success);
    ASSERT_TRUE(peer.wait([&] { return peer.state.size() == 6 && peer.state[0] == 0; }));
    clock_ns = 50'000'000'000;  // back by 50 s
    EXPECT_TRUE(peer.state_becomes({-1, -1, -1, -1, -1, -1}, 5s));
    // Readiness has to be asked for again after the step. Its success shows that the node works on
    // at 50 s instead of waiting for 100 s to come round again.
    ready = peer.ready();
    ASSERT_TRUE(ready && ready->success) << "the new clock is followed";
    EXPECT_TRUE(peer.wait([&] { return peer.state.size() == 6 && peer.state[0] == 0; }));
  }
  // ROS time stands still from here on, and the program must still shut down within the 20 s
  // below.
  stop = true;
  ticker.join();
  run.child().signal(SIGINT);
  EXPECT_EQ(run.child().wait_exit(20s), 0);
}
