// The shipped control road launch file, for each robot: the four programs
// and the static transform come up, the wiring the defaults do not make
// meets (both multiplexers' selections fenced to each other, each program's
// output heard by the next), the command-line tools see and operate it, and
// Ctrl-C stops every program cleanly, the robot node unlinking from the
// simulated controller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_road_launch.hpp"
#include "road_observer.hpp"

namespace
{

using namespace std::chrono_literals;
using control_road::ControlRoadLaunch;
using control_road::RoadObserver;
using tobrin_test::ChildProcess;

struct Robot
{
  std::string name;
  std::string profile_id;
  std::string qp_output;           // what the QP controller sends railyard's source 0
  std::string road_output;         // what railyard sends the robot node
  std::int64_t mode;               // a control/set_mode the robot node accepts
  std::vector<std::int16_t> arms;  // info/robot_state's arm words in that mode
};

const std::vector<Robot> kRobots = {
  {"pelk_v2",
   "Dorvo_pelk_v2",
   "/control/qp_controller/joint_cmd_A",
   "/control/joint_cmd_A",
   3,
   {2, 2}},
  {"zun",
   "zun_kv9s_696_legacy",
   "/control/qp_controller/joint_batch",
   "/control/joint_batch",
   1,
   {1, 1}},
};

// `ros2 <args>` to its end: exit status and output.
std::pair<int, std::string> ros2(const std::vector<std::string> & args)
{
  ChildProcess tool(tobrin_test::ros2_command(args));
  const int status = tool.wait_exit(60s);
  return {status, tool.output()};
}

class ControlRoadLaunchTest : public ::testing::TestWithParam<Robot>
{
protected:
  static void SetUpTestSuite()
  {
    if (!rclcpp::ok()) { rclcpp::init(0, nullptr); }
  }
};

TEST_P(ControlRoadLaunchTest, ComesUpWiredAndStopsCleanly)
{
  const Robot & robot = GetParam();
  ControlRoadLaunch road(robot.name);
  RoadObserver observer;

  // Both selections announced, and railyard's names turnout's as accepted:
  // the fence between the two multiplexers went through by itself.
  ASSERT_TRUE(RoadObserver::wait(
    [&] {
      const auto ik = observer.ik_selection();
      const auto joint = observer.joint_selection();
      return ik.is_object() && joint.is_object() && ik.value("ready", false) &&
             ik.value("source", -1) == 1 && joint.value("source", -1) == 0 &&
             joint.value("upstream_ik_epoch", "") == ik.value("epoch", "?") &&
             joint.value("upstream_ik_revision", 0u) == ik.value("revision", 1u);
    },
    60s))
    << "ik " << observer.ik_selection() << "\njoint " << observer.joint_selection() << "\n"
    << road.output();
  EXPECT_TRUE(RoadObserver::wait(
    [&] { return observer.ik_active_source() == 1 && observer.joint_active_source() == 0; }));
  ASSERT_TRUE(RoadObserver::wait([&] {
    return observer.robot_profile().is_object() &&
           observer.robot_profile().value("profile_id", "") == robot.profile_id;
  }))
    << observer.robot_profile() << "\n"
    << road.output();
  EXPECT_TRUE(RoadObserver::wait([&] {
    for (const auto & link : observer.static_links()) {
      if (link == "base_link->tracking_base_link") { return true; }
    }
    return false;
  }));

  // Each program's output has its reader: the teleop source, turnout's
  // output, the QP controller's prefix, railyard's output and the feedback.
  const auto meets = [&](const std::string & topic, std::size_t readers) {
    return RoadObserver::wait([&] {
      return observer.node->count_publishers(topic) >= 1 &&
             observer.node->count_subscribers(topic) >= readers;
    });
  };
  EXPECT_TRUE(RoadObserver::wait(
    [&] { return observer.node->count_subscribers("/control/ik_request/vr/envelope") >= 1; }));
  EXPECT_TRUE(meets("/control/ik_request/envelope", 1));
  // the observer reads the batch topics too
  const std::size_t observed = robot.qp_output.find("joint_batch") != std::string::npos ? 1 : 0;
  EXPECT_TRUE(meets(robot.qp_output, 1 + observed)) << robot.qp_output;
  EXPECT_TRUE(meets(robot.road_output, 2)) << robot.road_output;
  EXPECT_TRUE(meets("/info/joint_feedback", 2));

  // What a user sees and does with the command-line tools.
  const auto [list_status, nodes] = ros2({"node", "list"});
  EXPECT_EQ(list_status, 0) << nodes;
  for (const char * name :
       {"/qp_controller", "/joint_cmd_mux", "/ik_request_mux", "/tobrin_robot_node",
        "/tracking_base_link_publisher"}) {
    EXPECT_NE(nodes.find(std::string(name) + "\n"), std::string::npos) << name << "\n" << nodes;
  }
  // the joint planner serves go-home only in the 14-joint arm layout
  EXPECT_EQ(nodes.find("/planner_joint_node\n") != std::string::npos, robot.name == "zun") << nodes;
  const auto [ready_status, ready] =
    ros2({"service", "call", "/control/set_ready", "std_srvs/srv/Trigger"});
  EXPECT_EQ(ready_status, 0) << ready;
  EXPECT_NE(ready.find("success=True"), std::string::npos) << ready;
  const auto [mode_status, mode] = ros2(
    {"service", "call", "/control/set_mode", "tobrin_msgs/srv/Int",
     "{data: " + std::to_string(robot.mode) + "}"});
  EXPECT_EQ(mode_status, 0) << mode;
  EXPECT_NE(mode.find("success=True"), std::string::npos) << mode << "\n" << road.output();
  EXPECT_TRUE(RoadObserver::wait([&] {
    const auto state = observer.robot_state();
    return state.size() >= 2 && state[0] == robot.arms[0] && state[1] == robot.arms[1];
  }))
    << ::testing::PrintToString(observer.robot_state()) << "\n"
    << road.output();

  // Ctrl-C: every program finishes cleanly, the controller link is released.
  EXPECT_EQ(road.stop(), 0) << road.output();
  for (const char * exec :
       {"turnout", "tarnwell", "railyard", "ironhull", "static_transform_publisher"}) {
    const std::string & out = road.output();
    const auto at = out.find(std::string("[INFO] [") + exec + "-");
    ASSERT_NE(at, std::string::npos) << exec;
    const auto line_end = out.find(']', at + 8);
    const std::string tag = out.substr(at + 7, line_end - at - 6);  // "[<exec>-<n>]"
    EXPECT_NE(out.find("[INFO] " + tag + ": process has finished cleanly"), std::string::npos)
      << tag << "\n"
      << out;
  }
  EXPECT_NE(road.call_log().find("QZ_L1_System_Unlink()"), std::string::npos) << road.call_log();
}

void PrintTo(const Robot & robot, std::ostream * out)
{
  *out << robot.name;
}

INSTANTIATE_TEST_SUITE_P(
  Robots, ControlRoadLaunchTest, ::testing::ValuesIn(kRobots),
  [](const ::testing::TestParamInfo<Robot> & info) { return info.param.name; });

}  // namespace
