// Going home from outside the Home execution limits with the real robot node
// on the simulated controller: the QP controller hands the motion to the
// robot's home recovery, keeps the robot's owner lease alive by polling, and
// the simulated robot ends at home.
#include "process_fixture.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/int16_multi_array.hpp>
#include <std_msgs/msg/string.hpp>
#include <std_srvs/srv/trigger.hpp>
#include <tobrin_msgs/srv/int.hpp>

#include "robot_node_harness.hpp"
#include "robot_node_texts.hpp"

namespace
{

using namespace qp_process_test;
using namespace std::chrono_literals;
using Trigger = std_srvs::srv::Trigger;

// The home keyframe of the full-body model in QP order, and Home execution
// limits 0.05 rad around it: the simulated robot starts outside them.
const std::vector<double> kHome = {0.12, 0.0, 0.1,  0.0, -0.1,  0.0,   0.0, 0.25, 0.35, -0.25, 0.0,
                                   -1.3, 0.0, -0.2, 0.0, -0.35, -0.25, 0.0, -1.3, 0.0,  -0.2,  0.0};

// Entry i names the joint whose home value is kHome[i], so both lists must keep the same order and
// the same 22 entries; the final position check pairs them by index.
const std::vector<std::string> kQpNames = {
  "lift_joint",   "body_joint1",  "body_joint2",  "body_joint3",  "body_joint4",  "body_joint5",
  "head_joint1",  "head_joint2",  "left_joint1",  "left_joint2",  "left_joint3",  "left_joint4",
  "left_joint5",  "left_joint6",  "left_joint7",  "right_joint1", "right_joint2", "right_joint3",
  "right_joint4", "right_joint5", "right_joint6", "right_joint7"};

std::string limits(double offset)
{
  std::string text = "[";
  for (std::size_t i = 0; i < kHome.size(); ++i) {
    text += (i ? "," : "") + std::to_string(kHome[i] + offset);
  }
  return text + "]";
}

// Sends one request and spins the node until the reply arrives. A null result means that the
// service did not appear within 20 s or that no reply came within the timeout, so callers must
// test the pointer before reading it. The node is added to an executor of its own here, so it must
// not already belong to another one.
template <typename ServiceT>
std::shared_ptr<typename ServiceT::Response> call(
  const std::shared_ptr<rclcpp::Node> & node, const std::string & name,
  std::shared_ptr<typename ServiceT::Request> request, std::chrono::seconds timeout = 10s)
{
  auto client = node->create_client<ServiceT>(name);
  if (!client->wait_for_service(20s)) { return nullptr; }
  auto future = client->async_send_request(request);
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  if (executor.spin_until_future_complete(future, timeout) != rclcpp::FutureReturnCode::SUCCESS) {
    client->remove_pending_request(future);
    return nullptr;
  }
  return future.get();
}

class IronhullHomeRecovery : public QpControllerProcess
{
protected:
  void SetUp() override
  {
    robot_node = std::make_unique<robot_node_harness::RobotNodeProcess>(
      robot_node_harness::sim_config("pelk_full_body.conf"));
    // The robot node is started before the QP controller, because the ready and mode calls below
    // go to it and the controller should find it already set up.
    robot_node->start(
      "pelk_robot_node.yaml", {"mode3_targets:=[1,1,1,1]", "arm_supported_control_modes:=[1,2,3]"});
    joint_mux = std::make_shared<FakeJointMux>();
    ik_mux = std::make_shared<FakeIkMux>();
    watcher = std::make_shared<rclcpp::Node>("home_watcher");
    // Transient local durability with depth 1 hands over the latest status even if it was
    // published before this subscription was matched.
    status_sub = watcher->create_subscription<std_msgs::msg::String>(
      "info/go_home_status", rclcpp::QoS(1).reliable().transient_local(),
      [this](const std_msgs::msg::String::SharedPtr msg) {
        // The same mutex is taken by last_status(), so a reader copies a whole JSON object and not
        // one that is being replaced.
        std::lock_guard<std::mutex> lock(mutex);
        status = nlohmann::json::parse(msg->data);
      });
    state_sub = watcher->create_subscription<std_msgs::msg::Int16MultiArray>(
      "info/robot_state", rclcpp::QoS(10).reliable(),
      [this](const std_msgs::msg::Int16MultiArray::SharedPtr msg) {
        std::lock_guard<std::mutex> lock(mutex);
        state = msg->data;
      });
    joints_sub = watcher->create_subscription<sensor_msgs::msg::JointState>(
      "joint_states", rclcpp::QoS(10).reliable(),
      [this](const sensor_msgs::msg::JointState::SharedPtr msg) {
        std::lock_guard<std::mutex> lock(mutex);
        joints = *msg;
      });
    spinner = std::make_unique<PeerSpinner>(
      std::vector<std::shared_ptr<rclcpp::Node>>{joint_mux, ik_mux, watcher});
    // Kept out of the spinner's list, since call() adds this node to its own executor for each
    // request and a node can be in only one at a time.
    caller = std::make_shared<rclcpp::Node>("home_caller");

    // The robot ready and compliant, as an operator would leave it.
    auto ready = call<Trigger>(caller, "control/set_ready", std::make_shared<Trigger::Request>());
    ASSERT_TRUE(ready && ready->success) << robot_node->child().output();
    auto mode = std::make_shared<tobrin_msgs::srv::Int::Request>();
    mode->data = 3;
    auto moded = call<tobrin_msgs::srv::Int>(caller, "control/set_mode", mode);
    ASSERT_TRUE(moded && moded->success) << (moded ? moded->message : "no reply");
    // A successful mode reply does not show that the state topic has caught up. The controller is
    // started only after six words have been received with the first at 1.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return state.size() == 6 && state[0] == 1;
    }));

    // Each joint gets a window of 0.05 rad to either side of home, for example 0.07 to 0.17 for
    // the lift, which puts the start pose outside the limits and calls for the recovery path.
    start_node(
      kFullParams, {"home_position_lower_limits:=" + limits(-0.05),
                    "home_position_upper_limits:=" + limits(0.05)});
    select_this_node();
  }

  void TearDown() override
  {
    // The base fixture is torn down while the robot process still exists; only then is the robot
    // released.
    QpControllerProcess::TearDown();
    robot_node.reset();
  }

  nlohmann::json last_status()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return status;
  }

  // go_home until the answer is not one of the waits for discovery.
  std::shared_ptr<Trigger::Response> go_home()
  {
    std::shared_ptr<Trigger::Response> reply;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      reply = call<Trigger>(caller, "control/go_home", std::make_shared<Trigger::Request>());
      // These three refusals can pass once discovery and feedback have settled, so they are
      // retried every 200 ms, as is a missing reply. Any other answer, success or refusal, ends
      // the loop. After 20 s no new attempt starts and the last reply is returned, which may be
      // null or still one of these refusals.
      if (
        reply && reply->message != "Robot Home recovery service is unavailable" &&
        reply->message != "Home recovery requires QP authority and fresh robot feedback" &&
        reply->message != "robot_not_movable") {
        break;
      }
      std::this_thread::sleep_for(200ms);
    }
    return reply;
  }

  std::unique_ptr<robot_node_harness::RobotNodeProcess> robot_node;
  std::shared_ptr<rclcpp::Node> watcher, caller;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr status_sub;
  rclcpp::Subscription<std_msgs::msg::Int16MultiArray>::SharedPtr state_sub;
  rclcpp::Subscription<sensor_msgs::msg::JointState>::SharedPtr joints_sub;
  std::mutex mutex;
  sensor_msgs::msg::JointState joints;
  nlohmann::json status = nlohmann::json::object();
  std::vector<std::int16_t> state;
};

TEST_F(IronhullHomeRecovery, RobotOwnedRecoveryBringsTheRobotHome)
{
  // Success here only means the request was accepted; the end of the motion is read from the
  // status topic further down.
  const auto reply = go_home();
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->success) << reply->message << " robot state " << nlohmann::json(state).dump()
                              << node->output();
  EXPECT_EQ(reply->message, tobrin_robot_node::texts::kHomeAccepted);
  // Cleared after acceptance so that the position commands counted below do not include calls
  // logged during setup.
  robot_node->clear_call_log();

  // The status starts as an empty object, so value() with a default lets the poll run before the
  // first message, where a plain lookup would not find the key.
  ASSERT_TRUE(eventually([&] { return last_status().value("state", "") == "completed"; }, 60s))
    << last_status().dump() << node->output() << robot_node->child().output();
  const auto done = last_status();
  EXPECT_EQ(done["success"], true);
  EXPECT_GT(done["motion_id"].get<std::uint64_t>(), 0u);
  EXPECT_GT(
    robot_node_harness::count_of(robot_node->call_log(), "QZ_L1_Runtime_SetJointPosCmd("), 10u)
    << "the robot moved tick by tick";
  robot_node->child().wait_for_output("\x01", 200ms);  // collects what it printed
  EXPECT_EQ(
    robot_node->child().output().find(tobrin_robot_node::texts::kHomeLeaseExpired),
    std::string::npos)
    << "the polls kept the owner lease";

  // The simulated robot comes to rest at home, joint by joint.
  std::string off;
  const bool home = eventually(
    [&] {
      std::lock_guard<std::mutex> lock(mutex);
      // Rebuilt on each attempt, so a failure prints only the joints that were still off at the
      // last one.
      off.clear();
      for (std::size_t i = 0; i < kQpNames.size(); ++i) {
        // Looked up by name, because the order of joints in the message need not be the QP order.
        const auto at = std::find(joints.name.begin(), joints.name.end(), kQpNames[i]);
        // A missing joint counts as off, so the empty message held before the first joint_states
        // arrives cannot pass as being at home.
        if (at == joints.name.end()) {
          off += kQpNames[i] + " missing ";
          continue;
        }
        const double q = joints.position[static_cast<std::size_t>(at - joints.name.begin())];
        // The lift, with home at 0.12, passes from about 0.118 to 0.122.
        if (std::abs(q - kHome[i]) > 2e-3) { off += kQpNames[i] + "=" + std::to_string(q) + " "; }
      }
      return off.empty();
    },
    10s);
  EXPECT_TRUE(home) << off;
}

}  // namespace
