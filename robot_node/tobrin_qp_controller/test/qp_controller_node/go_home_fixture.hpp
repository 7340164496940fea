// The QP controller program in the full-body layout with a "control/go_home"
// caller and a reader of "info/go_home_status", for the go-home tests.
#pragma once

#include "process_fixture.hpp"

#include <array>
#include <mutex>

#include <nlohmann/json.hpp>
#include <std_msgs/msg/string.hpp>
#include <std_srvs/srv/trigger.hpp>

namespace qp_process_test
{

using Trigger = std_srvs::srv::Trigger;

// The home keyframe of the full-body model, in QP order.
const std::array<double, 6> kHomeBody = {0.12, 0.0, 0.1, 0.0, -0.1, 0.0};
const std::array<double, 3> kHomeHead = {0.0, 0.25, 0.0};
const std::array<double, 14> kHomeArms = {0.35,  -0.25, 0.0, -1.3, 0.0, -0.2, 0.0,
                                          -0.35, -0.25, 0.0, -1.3, 0.0, -0.2, 0.0};

inline std::vector<double> home_q()
{
  std::vector<double> q(kHomeBody.begin(), kHomeBody.end());
  q.insert(q.end(), kHomeHead.begin(), kHomeHead.begin() + 2);
  q.insert(q.end(), kHomeArms.begin(), kHomeArms.end());
  return q;
}

class GoHomeProcess : public QpControllerProcess
{
protected:
  // The robot in position mode at `arms` (the rest at home), this node
  // selected by both multiplexers; waits for its first output unless it is
  // not to expect any.
  void start(
    const std::array<double, 14> & arms, std::vector<std::string> extra = {},
    bool expect_output = true)
  {
    start_peers();
    robot->set_state({2, 2, 0, 1});
    robot->set_positions(arms, kHomeBody, kHomeHead);
    caller = std::make_shared<rclcpp::Node>("go_home_caller");
    client = caller->create_client<Trigger>("control/go_home");
    watcher = std::make_shared<rclcpp::Node>("go_home_watcher");
    // Deep enough to keep every state of a quick succession.
    status_sub = watcher->create_subscription<std_msgs::msg::String>(
      "info/go_home_status", rclcpp::QoS(50).reliable().transient_local(),
      [this](const std_msgs::msg::String::SharedPtr msg) {
        std::lock_guard<std::mutex> lock(status_mutex);
        statuses.push_back(nlohmann::json::parse(msg->data));
      });
    watcher_spinner =
      std::make_unique<PeerSpinner>(std::vector<std::shared_ptr<rclcpp::Node>>{watcher});
    start_node(kFullParams, std::move(extra));
    if (announce_ik_selection) {
      select_this_node();
    } else {
      joint_mux->publish_selection("jm-1", 3, 0, "ik-1", 1);
    }
    ASSERT_TRUE(client->wait_for_service(20s));
    if (announce_ik_selection) {
      // The IK selection and the joint selection travel apart: a go-home
      // accepted under the joint selection alone would see its first step
      // refused for want of the IK selection it is stamped with.
      ASSERT_TRUE(eventually([&] { return ik_mux->selection_readers_matched(); }));
      ASSERT_TRUE(ik_mux->selection_taken(10s));
    }
    if (expect_output) {
      ASSERT_TRUE(eventually([&] { return joint_mux->envelope_count() > 5; })) << node->output();
    } else {
      ASSERT_TRUE(eventually([&] { return last_status().value("state", "") == "idle"; }));
    }
  }

  void TearDown() override
  {
    QpControllerProcess::TearDown();
    watcher_spinner.reset();
  }

  Trigger::Response go_home(std::chrono::seconds timeout = 10s)
  {
    auto future = client->async_send_request(std::make_shared<Trigger::Request>());
    rclcpp::executors::SingleThreadedExecutor executor;
    executor.add_node(caller);
    const auto code = executor.spin_until_future_complete(future, timeout);
    executor.remove_node(caller);
    if (code != rclcpp::FutureReturnCode::SUCCESS) {
      client->remove_pending_request(future);
      ADD_FAILURE() << "no reply from control/go_home";
      return {};
    }
    return *future.get();
  }

  // Calls until the reply's message is `message` (the node may take a while
  // to see a changed input), or the time runs out; the last reply.
  Trigger::Response go_home_until(const std::string & message, std::chrono::seconds timeout = 10s)
  {
    Trigger::Response reply;
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      reply = go_home();
      if (reply.message == message) { break; }
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return reply;
  }

  std::vector<nlohmann::json> status_log()
  {
    std::lock_guard<std::mutex> lock(status_mutex);
    return statuses;
  }
  nlohmann::json last_status()
  {
    std::lock_guard<std::mutex> lock(status_mutex);
    return statuses.empty() ? nlohmann::json::object() : statuses.back();
  }
  bool status_becomes(const std::string & state, std::chrono::milliseconds timeout = 15s)
  {
    return eventually([&] { return last_status().value("state", "") == state; }, timeout);
  }
  void forget_statuses()
  {
    std::lock_guard<std::mutex> lock(status_mutex);
    statuses.clear();
  }

  // false: start() has only the joint multiplexer select this node, and the
  // IK multiplexer's selection is left for the test to announce.
  bool announce_ik_selection = true;
  std::shared_ptr<rclcpp::Node> caller, watcher;
  rclcpp::Client<Trigger>::SharedPtr client;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr status_sub;
  std::unique_ptr<PeerSpinner> watcher_spinner;
  std::mutex status_mutex;
  std::vector<nlohmann::json> statuses;
};

}  // namespace qp_process_test
