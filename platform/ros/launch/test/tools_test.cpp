// The node, topic and service tools against a typed peer: what the peer's
// generated types receive from `pub` and `call`, what `echo` prints of the
// peer's messages, graph listings, and the refusals of bad input.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include <tobrin_test/child_process.hpp>
#include <tobrin_test/ros2_command.hpp>

using namespace std::chrono_literals;
using tobrin_test::ChildProcess;

class Tools : public ::testing::Test
{
protected:
  void SetUp() override
  {
    peer_ = std::make_unique<ChildProcess>(std::vector<std::string>{PEER_PATH});
    ASSERT_TRUE(peer_->wait_for_output("ready", 20s));
  }
  std::unique_ptr<ChildProcess> peer_;
};

// pub writes what the typed subscriber decodes: nested messages, sequences,
// fixed arrays; --once waits for the subscriber and exits by itself.
TEST_F(Tools, PubReachesTypedSubscribers)
{
  ChildProcess pub(tobrin_test::ros2_command(
    {"topic", "pub", "--once", "joints_in", "sensor_msgs/msg/JointState",
     "{header: {frame_id: base, stamp: {sec: 7}}, name: [a, b], position: [1.5, -2.0]}"}));
  EXPECT_EQ(0, pub.wait_exit(20s)) << pub.output();
  EXPECT_NE(std::string::npos, pub.output().find("publisher: beginning loop\n"));
  EXPECT_NE(
    std::string::npos,
    pub.output().find(
      "publishing #1: sensor_msgs.msg.JointState("
      "header=std_msgs.msg.Header(stamp=builtin_interfaces.msg.Time(sec=7, nanosec=0), "
      "frame_id='base'), name=['a', 'b'], position=[1.5, -2.0], velocity=[], effort=[])"))
    << pub.output();
  EXPECT_TRUE(peer_->wait_for_output("joints frame=base sec=7 name=a,b position=1.5,-2\n", 10s))
    << peer_->output();

  ChildProcess ik(tobrin_test::ros2_command(
    {"topic", "pub", "-t", "2", "-r", "20", "/ik_in", "tobrin_msgs/IKRequest",
     "head_pose: {position: {z: 0.75}}\n"
     "available: [true, false, false, false, false, false, false, false, false, false, true]\n"
     "joint_state: {name: [j7]}"}));
  EXPECT_EQ(0, ik.wait_exit(20s)) << ik.output();
  EXPECT_NE(std::string::npos, ik.output().find("publishing #2: "));
  EXPECT_TRUE(
    peer_->wait_for_output("ik head_z=0.75 available=1,0,0,0,0,0,0,0,0,0,1 joint_names=j7\n", 10s))
    << peer_->output();
}

// echo finds the type in the graph and prints the typed publisher's messages.
TEST_F(Tools, EchoPrintsTypedMessages)
{
  ChildProcess echo(tobrin_test::ros2_command({"topic", "echo", "/joints_out", "--once"}));
  EXPECT_EQ(0, echo.wait_exit(20s)) << echo.output();
  EXPECT_EQ(
    "header:\n"
    "  stamp:\n"
    "    sec: 0\n"
    "    nanosec: 0\n"
    "  frame_id: peer\n"
    "name:\n"
    "- left_j1\n"
    "- right_j1\n"
    "position:\n"
    "- 0.25\n"
    "- -0.5\n"
    "velocity: []\n"
    "effort:\n"
    "- 1.0e-06\n"
    "---\n",
    echo.output());
}

// A late echo still gets the state a transient-local publisher sent before it started.
TEST_F(Tools, EchoMatchesTransientLocalPublishers)
{
  ChildProcess echo(tobrin_test::ros2_command({"topic", "echo", "latched", "--once"}));
  EXPECT_EQ(0, echo.wait_exit(20s)) << echo.output();
  EXPECT_EQ("data: latched value\n---\n", echo.output());
}

// What pub sends, echo prints, for a type with nested messages and arrays.
TEST_F(Tools, EchoAndPubRoundTrip)
{
  ChildProcess echo(tobrin_test::ros2_command(
    {"topic", "echo", "/round_trip", "geometry_msgs/msg/PoseArray", "--once"}));
  ChildProcess pub(tobrin_test::ros2_command(
    {"topic", "pub", "-r", "10", "/round_trip", "geometry_msgs/msg/PoseArray",
     "{header: {frame_id: \"it's\"}, poses: [{position: {x: 1}}, {orientation: {w: 0.5}}]}"}));
  EXPECT_EQ(0, echo.wait_exit(20s)) << echo.output();
  pub.signal(SIGINT);
  EXPECT_EQ(0, pub.wait_exit(10s));
  EXPECT_EQ(
    "header:\n"
    "  stamp:\n"
    "    sec: 0\n"
    "    nanosec: 0\n"
    "  frame_id: it's\n"
    "poses:\n"
    "- position:\n"
    "    x: 1.0\n"
    "    y: 0.0\n"
    "    z: 0.0\n"
    "  orientation:\n"
    "    x: 0.0\n"
    "    y: 0.0\n"
    "    z: 0.0\n"
    "    w: 1.0\n"
    "- position:\n"
    "    x: 0.0\n"
    "    y: 0.0\n"
    "    z: 0.0\n"
    "  orientation:\n"
    "    x: 0.0\n"
    "    y: 0.0\n"
    "    z: 0.0\n"
    "    w: 0.5\n"
    "---\n",
    echo.output());
}

// Service calls of a common and of one of the system's own service types.
TEST_F(Tools, ServiceCalls)
{
  ChildProcess trigger(
    tobrin_test::ros2_command({"service", "call", "/trigger", "std_srvs/srv/Trigger"}));
  EXPECT_EQ(0, trigger.wait_exit(20s)) << trigger.output();
  EXPECT_NE(
    std::string::npos,
    trigger.output().find(
      "requester: making request: std_srvs.srv.Trigger_Request()\n\n"
      "response:\nstd_srvs.srv.Trigger_Response(success=True, message='triggered 1')\n"))
    << trigger.output();

  ChildProcess json(tobrin_test::ros2_command(
    {"service", "call", "json_command", "tobrin_msgs/srv/JsonCommand",
     "{command_json: '{\"mode\": 2}'}"}));
  EXPECT_EQ(0, json.wait_exit(20s)) << json.output();
  EXPECT_TRUE(peer_->wait_for_output("json request {\"mode\": 2}\n", 10s));
  EXPECT_NE(
    std::string::npos,
    json.output().find("tobrin_msgs.srv.JsonCommand_Response(success=True, message='accepted', "
                       "result_json='{\"echo\": {\"mode\": 2}}')"))
    << json.output();
}

// The graph listings show the peer's node, topics and services with their types.
TEST_F(Tools, GraphListings)
{
  ChildProcess nodes(tobrin_test::ros2_command({"node", "list", "--spin-time", "3"}));
  EXPECT_EQ(0, nodes.wait_exit(20s));
  EXPECT_EQ("/cli_peer\n", nodes.output());
  ChildProcess topics(tobrin_test::ros2_command({"topic", "list", "-t", "--spin-time", "3"}));
  EXPECT_EQ(0, topics.wait_exit(20s));
  EXPECT_NE(std::string::npos, topics.output().find("/joints_out [sensor_msgs/msg/JointState]\n"));
  EXPECT_NE(std::string::npos, topics.output().find("/ik_in [tobrin_msgs/msg/IKRequest]\n"));
  ChildProcess services(tobrin_test::ros2_command({"service", "list", "-t", "--spin-time", "3"}));
  EXPECT_EQ(0, services.wait_exit(20s));
  EXPECT_NE(std::string::npos, services.output().find("/trigger [std_srvs/srv/Trigger]\n"));
  EXPECT_NE(
    std::string::npos, services.output().find("/json_command [tobrin_msgs/srv/JsonCommand]\n"));

  ChildProcess info(tobrin_test::ros2_command({"topic", "info", "/joints_out"}));
  EXPECT_EQ(0, info.wait_exit(20s));
  EXPECT_EQ(
    "Type: sensor_msgs/msg/JointState\nPublisher count: 1\nSubscription count: 0\n", info.output());

  ChildProcess hz(tobrin_test::ros2_command({"topic", "hz", "/joints_out"}));
  ASSERT_TRUE(hz.wait_for_output("window:", 20s)) << hz.output();
  EXPECT_NE(std::string::npos, hz.output().find("average rate: "));
  hz.signal(SIGINT);
  EXPECT_EQ(0, hz.wait_exit(10s));
}

// Unknown types, bad YAML and wrong fields are refused with a message and
// exit status 1, before anything is published or called.
TEST_F(Tools, RefusesBadInput)
{
  struct Case
  {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
    {{"topic", "pub", "/x", "std_msgs/msg/Nope", "{}"}, "The passed message type is invalid"},
    {{"topic", "pub", "/x", "nowhere_msgs/msg/String", "{}"},
     "package 'nowhere_msgs' is not installed"},
    {{"topic", "pub", "/x", "std_msgs/msg/String", "{data: [}"},
     "needs to be a dictionary in YAML"},
    {{"topic", "pub", "/x", "std_msgs/msg/String", "[1]"}, "needs to be a dictionary in YAML"},
    {{"topic", "pub", "/x", "std_msgs/msg/String", "{text: hi}"}, "has no field 'text'"},
    {{"topic", "pub", "/x", "std_msgs/msg/UInt8", "{data: 300}"}, "out of range"},
    {{"topic", "echo", "/x", "std_msgs/msg/Nope"}, "The passed message type is invalid"},
    {{"topic", "echo", "/no_such_topic", "--spin-time", "0.5"}, "Could not determine the type"},
    {{"service", "call", "/trigger", "std_srvs/srv/Nope"}, "The passed service type is invalid"},
    {{"service", "call", "/trigger", "std_srvs/msg/Trigger"}, "The passed service type is invalid"},
    {{"service", "call", "/json_command", "tobrin_msgs/srv/JsonCommand", "{cmd: x}"},
     "has no field 'cmd'"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.args[2]);
    ChildProcess tool(tobrin_test::ros2_command(c.args));
    EXPECT_EQ(1, tool.wait_exit(20s));
    EXPECT_NE(std::string::npos, tool.output().find(c.message)) << tool.output();
    EXPECT_EQ(std::string::npos, tool.output().find("publisher: beginning loop"));
    EXPECT_EQ(std::string::npos, tool.output().find("making request"));
  }
  ChildProcess usage(tobrin_test::ros2_command({"topic", "pub", "/x"}));
  EXPECT_EQ(2, usage.wait_exit(20s));
  EXPECT_NE(std::string::npos, usage.output().find("usage: ros2 topic pub"));
  // No call reached the peer.
  EXPECT_EQ(std::string::npos, peer_->output().find("json request"));
}
