// The QP controller program as its own process against the fake peers: the
// fixture that starts both and the helpers the process tests share.
#pragma once
#include "tobrin_test/eventually.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <qp_controller_peers/peers.hpp>
#include <tobrin_test/child_process.hpp>

namespace qp_process_test
{

using namespace std::chrono_literals;
using qp_controller_peers::FakeIkMux;
using qp_controller_peers::FakeJointMux;
using qp_controller_peers::FakeOperator;
using qp_controller_peers::FakeRobotNode;
using qp_controller_peers::PeerSpinner;
using tobrin_test::ChildProcess;

const std::string kZunParams = std::string(QP_CONFIG_DIR) + "/zun/robot_param.yaml";
const std::string kFullParams = std::string(QP_CONFIG_DIR) + "/pelk_v2/robot_param.yaml";
const std::string kFixtures = std::string(QP_TEST_DIR) + "/fixtures";

inline bool eventually(
  const std::function<bool()> & condition, std::chrono::milliseconds timeout = 15s)
{
  return tobrin_test::eventually(condition, timeout);
}

// The order of the arguments matters to callers: with a parameter file, the program, --ros-args
// and the file's two arguments fill indexes 0 to 3. ConstructionOutcomes inserts a second file at
// index 4, before the -p overrides.
std::vector<std::string> node_command(
  const std::string & params_file, const std::vector<std::string> & extra)
{
  std::vector<std::string> argv = {TARNWELL_PATH, "--ros-args"};
  if (!params_file.empty()) {
    argv.push_back("--params-file");
    argv.push_back(params_file);
  }
  for (const auto & p : extra) {
    argv.push_back("-p");
    argv.push_back(p);
  }
  return argv;
}

class QpControllerProcess : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // This runs once for each suite built on the fixture, and a second init of the same context
    // would throw. Without rclcpp's signal handlers, SIGINT keeps its usual effect on the test
    // program.
    if (!rclcpp::ok()) {
      rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
    }
  }

  // A test that calls this twice resets `spinner` first; otherwise the old one would live on
  // beside the new peers until the last assignment.
  void start_peers()
  {
    robot = std::make_shared<FakeRobotNode>(250.0);
    joint_mux = std::make_shared<FakeJointMux>();
    ik_mux = std::make_shared<FakeIkMux>();
    operator_peer = std::make_shared<FakeOperator>();
    spinner = std::make_unique<PeerSpinner>(
      std::vector<std::shared_ptr<rclcpp::Node>>{robot, joint_mux, ik_mux, operator_peer});
  }

  void start_node(const std::string & params_file, std::vector<std::string> extra = {})
  {
    // Output without an operator: no go-home gate, no request watchdog,
    // unless the test asks for them.
    const auto given = [&extra](const std::string & name) {
      for (const auto & p : extra) {
        // Including ":=" keeps a longer parameter name that begins with the same letters from
        // counting as given.
        if (p.rfind(name + ":=", 0) == 0) { return true; }
      }
      return false;
    };
    if (!given("require_go_home_on_startup")) {
      extra.push_back("require_go_home_on_startup:=false");
    }
    if (!given("ik_request_timeout")) { extra.push_back("ik_request_timeout:=0.0"); }
    node = std::make_unique<ChildProcess>(node_command(params_file, extra), true);
    // Waiting for this line means that callers go on with a node that has finished starting.
    ASSERT_TRUE(node->wait_for_output("QP controller initialized", 30s)) << node->output();
  }

  // Nothing arrives for `quiet` after `settle` (time for what was in flight).
  bool stays_quiet(std::chrono::milliseconds settle, std::chrono::milliseconds quiet)
  {
    std::this_thread::sleep_for(settle);
    // Drops what came during `settle`, so stays_quiet(500ms, 1000ms) takes 1.5 s and judges the
    // last second only. Counts taken afterwards also start from here.
    joint_mux->clear();
    std::this_thread::sleep_for(quiet);
    return joint_mux->envelope_count() == 0 && joint_mux->group_count("A") == 0;
  }

  void select_this_node(const std::string & epoch = "jm-1", std::uint64_t revision = 3)
  {
    // The joint selection names the IK epoch and revision published just before it, so the two
    // calls must agree on "ik-1" and 1. Joint source 0 is this node.
    ik_mux->publish_selection("ik-1", 1, 1, true);
    joint_mux->publish_selection(epoch, revision, 0, "ik-1", 1);
  }

  void TearDown() override
  {
    // The node is asked to stop while its peers still spin. It is null if the test never started
    // it or has already reset it.
    if (node) {
      node->signal(SIGINT);
      node->wait_exit(5s);
    }
    spinner.reset();
  }

  std::shared_ptr<FakeRobotNode> robot;
  std::shared_ptr<FakeJointMux> joint_mux;
  std::shared_ptr<FakeIkMux> ik_mux;
  std::shared_ptr<FakeOperator> operator_peer;
  std::unique_ptr<PeerSpinner> spinner;
  // Declared last and so destroyed first, before the spinner and the peers.
  std::unique_ptr<ChildProcess> node;
};

}  // namespace qp_process_test
