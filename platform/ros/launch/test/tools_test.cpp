// The node, topic and service tools against a typed peer: what the peer's
// generated types receive from `pub` and `call`, what `echo` prints of the
// peer's messages, graph listings, and the refusals of bad input.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <tobrin_test/child_process.hpp>
#include <tobrin_test/ros2_command.hpp>

using namespace std::chrono_literals;
using tobrin_test::ChildProcess;

// A temporary file holding `text`, removed with the object.
struct ScratchFile
{
  std::string path;
  // Writes the whole text and closes the file before the constructor returns, so a tool started
  // afterwards reads complete content. Keep the object alive until each process given its path has
  // read it.
  explicit ScratchFile(const std::string & text)
  {
    // mkstemp overwrites the six X characters in place, so this must be a writable array, and
    // `path` can only be taken from it after the call.
    char name[] = "/tmp/param_file_XXXXXX";
    const int fd = ::mkstemp(name);
    path = name;
    // A failed mkstemp leaves fd at -1, which makes this write return -1 and so fails the test
    // here as well as on a short write.
    EXPECT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
    ::close(fd);
  }
  ~ScratchFile() { ::unlink(path.c_str()); }
};

// Gives each test its own freshly started peer, so parameters set in one test are back at their
// start values in the next.
class Tools : public ::testing::Test
{
protected:
  void SetUp() override
  {
    peer_ = std::make_unique<ChildProcess>(std::vector<std::string>{PEER_PATH});
    // The tools look for the peer in the graph, so none may start before it reports ready. A fatal
    // failure here makes gtest skip the test body.
    ASSERT_TRUE(peer_->wait_for_output("ready", 20s));
  }
  // Held by pointer so that ParamDumpLoadsBack can drop the running peer and start another with
  // different arguments.
  std::unique_ptr<ChildProcess> peer_;
};

// pub writes what the typed subscriber decodes: nested messages, sequences,
// fixed arrays; --once waits for the subscriber and exits by itself.
TEST_F(Tools, PubReachesTypedSubscribers)
{
  // The topic is given without its leading slash, yet it has to reach the peer's /joints_in. Only
  // some fields are set; the rest must go out with their defaults.
  ChildProcess pub(tobrin_test::ros2_command(
    {"topic", "pub", "--once", "joints_in", "sensor_msgs/msg/JointState",
     "{header: {frame_id: base, stamp: {sec: 7}}, name: [a, b], position: [1.5, -2.0]}"}));
  // Waiting for the exit first means that the checks below see everything the tool printed.
  EXPECT_EQ(0, pub.wait_exit(20s)) << pub.output();
  EXPECT_NE(std::string::npos, pub.output().find("publisher: beginning loop\n"));
  // The echoed message is in Python's repr form and lists the unset fields too: nanosec=0,
  // velocity=[] and effort=[].
  EXPECT_NE(
    std::string::npos,
    pub.output().find(
      "publishing #1: sensor_msgs.msg.JointState("
      "header=std_msgs.msg.Header(stamp=builtin_interfaces.msg.Time(sec=7, nanosec=0), "
      "frame_id='base'), name=['a', 'b'], position=[1.5, -2.0], velocity=[], effort=[])"))
    << pub.output();
  // This line is the peer's own print of what it decoded, which is why -2.0 appears as -2. It
  // proves delivery, where the tool's output only proves the attempt.
  EXPECT_TRUE(peer_->wait_for_output("joints frame=base sec=7 name=a,b position=1.5,-2\n", 10s))
    << peer_->output();

  // Covers the other way of ending: -t 2 stops after two messages, and -r 20 spaces them 50 ms
  // apart. The values are block-style YAML here instead of one flow mapping, the type is in its
  // two-part form, and `available` fills all eleven elements of the array.
  ChildProcess ik(tobrin_test::ros2_command(
    {"topic", "pub", "-t", "2", "-r", "20", "/ik_in", "tobrin_msgs/IKRequest",
     "head_pose: {position: {z: 0.75}}\n"
     "available: [true, false, false, false, false, false, false, false, false, false, true]\n"
     "joint_state: {name: [j7]}"}));
  EXPECT_EQ(0, ik.wait_exit(20s)) << ik.output();
  EXPECT_NE(std::string::npos, ik.output().find("publishing #2: "));
  // The peer prints the booleans as 1 and 0; the first and last being set shows that the array
  // kept its order and length.
  EXPECT_TRUE(
    peer_->wait_for_output("ik head_z=0.75 available=1,0,0,0,0,0,0,0,0,0,1 joint_names=j7\n", 10s))
    << peer_->output();
}

// echo finds the type in the graph and prints the typed publisher's messages.
TEST_F(Tools, EchoPrintsTypedMessages)
{
  ChildProcess echo(tobrin_test::ros2_command({"topic", "echo", "/joints_out", "--once"}));
  EXPECT_EQ(0, echo.wait_exit(20s)) << echo.output();
  // The whole output is compared, so any extra line, a warning included, fails the test. It also
  // fixes the number format: 1.0e-06 keeps the decimal point that YAML 1.1 needs to read it as a
  // float, and an empty sequence stays inline as [].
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

// A late echo gets the state a transient-local publisher sent before it
// started, at once, whether it finds the type in the graph or is given it:
// each launch discovers the publisher anew, so every one must wait for it
// before it chooses its QoS.
TEST_F(Tools, EchoMatchesTransientLocalPublishers)
{
  // Five rounds of two variants make ten separate launches against the same peer. A race between
  // discovery and the choice of QoS may pass once by luck, so a single launch would prove little.
  for (int round = 0; round < 5; ++round) {
    for (const bool typed : {false, true}) {
      SCOPED_TRACE(std::string(typed ? "typed" : "untyped") + " round " + std::to_string(round));
      std::vector<std::string> args{"topic", "echo", "/latched", "--once"};
      // Index 3 is just after the topic name, which gives `topic echo /latched std_msgs/msg/String
      // --once`.
      if (typed) { args.insert(args.begin() + 3, "std_msgs/msg/String"); }
      ChildProcess echo(tobrin_test::ros2_command(args));
      // Within the discovery bound (2 s) and the transfer, not at the next change.
      EXPECT_TRUE(echo.wait_for_output("---\n", 5s)) << echo.output();
      EXPECT_EQ(0, echo.wait_exit(5s)) << echo.output();
      // Exactly one message, and nothing else on either stream.
      EXPECT_EQ("data: latched value\n---\n", echo.output());
    }
  }
}

// What pub sends, echo prints, for a type with nested messages and arrays.
TEST_F(Tools, EchoAndPubRoundTrip)
{
  // The type is passed explicitly because no publisher of /round_trip exists yet when echo starts.
  ChildProcess echo(tobrin_test::ros2_command(
    {"topic", "echo", "/round_trip", "geometry_msgs/msg/PoseArray", "--once"}));
  // Publishes the same message every 100 ms without end, so it doesn't matter when echo's
  // subscription is matched: whichever message arrives first prints the same text.
  ChildProcess pub(tobrin_test::ros2_command(
    {"topic", "pub", "-r", "10", "/round_trip", "geometry_msgs/msg/PoseArray",
     "{header: {frame_id: \"it's\"}, poses: [{position: {x: 1}}, {orientation: {w: 0.5}}]}"}));
  EXPECT_EQ(0, echo.wait_exit(20s)) << echo.output();
  // With neither --once nor -t the publisher runs until interrupted, and an interrupt has to count
  // as a normal end with status 0.
  pub.signal(SIGINT);
  EXPECT_EQ(0, pub.wait_exit(10s));
  // The first pose sets only position.x, so its orientation shows the Quaternion default w: 1.0,
  // while the second overrides it with 0.5. The apostrophe in it's needs no quoting inside a plain
  // YAML scalar.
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
  // No values are passed, so the request is sent with its defaults; Trigger's request has no
  // fields to fill.
  ChildProcess trigger(
    tobrin_test::ros2_command({"service", "call", "/trigger", "std_srvs/srv/Trigger"}));
  EXPECT_EQ(0, trigger.wait_exit(20s)) << trigger.output();
  EXPECT_NE(
    std::string::npos,
    trigger.output().find(
      "requester: making request: std_srvs.srv.Trigger_Request()\n\n"
      "response:\nstd_srvs.srv.Trigger_Response(success=True, message='triggered 1')\n"))
    << trigger.output();

  // The inner single quotes make the JSON a YAML string. Without them {"mode": 2} would be parsed
  // as a nested mapping instead of text for command_json.
  ChildProcess json(tobrin_test::ros2_command(
    {"service", "call", "json_command", "tobrin_msgs/srv/JsonCommand",
     "{command_json: '{\"mode\": 2}'}"}));
  EXPECT_EQ(0, json.wait_exit(20s)) << json.output();
  // Shows that the JSON arrived unchanged. The response below wraps the same text under "echo",
  // which checks the way back.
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
  // --spin-time 3 gives discovery three seconds before the listing is printed; a list taken at
  // once could miss the peer.
  ChildProcess nodes(tobrin_test::ros2_command({"node", "list", "--spin-time", "3"}));
  EXPECT_EQ(0, nodes.wait_exit(20s));
  // An exact match, so the tool must not list its own node. Another node visible in the same ROS
  // domain would also fail this.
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

  // Only the peer's publisher may be counted; the tool must not add an endpoint of its own.
  ChildProcess info(tobrin_test::ros2_command({"topic", "info", "/joints_out"}));
  EXPECT_EQ(0, info.wait_exit(20s));
  EXPECT_EQ(
    "Type: sensor_msgs/msg/JointState\nPublisher count: 1\nSubscription count: 0\n", info.output());

  // Every endpoint with its GID and the QoS discovery tells of it.
  ChildProcess verbose(tobrin_test::ros2_command({"topic", "info", "-v", "/latched"}));
  EXPECT_EQ(0, verbose.wait_exit(20s)) << verbose.output();
  // The GID is 24 bytes in hex: fifteen "xx." groups and one more "xx" make 16, followed by eight
  // ".00" of padding. History may read UNKNOWN or KEEP_LAST (1), as both are accepted, whereas
  // reliability and durability must be exact.
  const std::regex endpoint(
    "Node name: cli_peer\nNode namespace: /\nTopic type: std_msgs/msg/String\n"
    "Endpoint type: (PUBLISHER|SUBSCRIPTION)\n"
    "GID: ([0-9a-f]{2}\\.){15}[0-9a-f]{2}(\\.00){8}\n"
    "QoS profile:\n  Reliability: RELIABLE\n  History \\(Depth\\): (UNKNOWN|KEEP_LAST \\(1\\))\n"
    "  Durability: TRANSIENT_LOCAL\n  Lifespan: Infinite\n  Deadline: Infinite\n"
    "  Liveliness: AUTOMATIC\n  Liveliness lease duration: Infinite\n\n");
  // Named strings are needed here and below because std::smatch keeps iterators into the string it
  // searched, and would dangle on a temporary.
  const std::string text = verbose.output();
  EXPECT_EQ(0u, text.find("Type: std_msgs/msg/String\n\nPublisher count: 1\n\n")) << text;
  // The peer both publishes and subscribes to /latched, and the pattern accepts either kind.
  // Cutting the text at the subscription count makes each half prove its own kind through capture
  // group 1.
  const auto subscriptions = text.find("Subscription count: 1\n\n");
  ASSERT_NE(std::string::npos, subscriptions) << text;
  const std::string published = text.substr(0, subscriptions);
  const std::string subscribed = text.substr(subscriptions);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(published, m, endpoint)) << published;
  EXPECT_EQ("PUBLISHER", m[1].str());
  ASSERT_TRUE(std::regex_search(subscribed, m, endpoint)) << subscribed;
  EXPECT_EQ("SUBSCRIPTION", m[1].str());

  // One node's endpoints, in ROS 2's layout; its hidden ones left out.
  ChildProcess node_info(tobrin_test::ros2_command({"node", "info", "/cli_peer"}));
  EXPECT_EQ(0, node_info.wait_exit(20s)) << node_info.output();
  const std::string n = node_info.output();
  // Position 0 means that the output begins with the node's name, with no warning in front of it.
  EXPECT_EQ(0u, n.find("/cli_peer\n  Subscribers:\n")) << n;
  // Each string is an unbroken run of lines, so it fixes the order and lets nothing come between
  // them. The first spans the whole subscriber section up to the next heading, and the last
  // requires the client and action sections to be present but empty.
  for (const char * line :
       {"  Subscribers:\n    /ik_in: tobrin_msgs/msg/IKRequest\n    /joints_in: "
        "sensor_msgs/msg/JointState\n    /latched: std_msgs/msg/String\n  Publishers:\n",
        "    /joints_out: sensor_msgs/msg/JointState\n    /latched: std_msgs/msg/String\n",
        "  Service Servers:\n    /cli_peer/describe_parameters: "
        "rcl_interfaces/srv/DescribeParameters\n",
        "    /json_command: tobrin_msgs/srv/JsonCommand\n    /trigger: std_srvs/srv/Trigger\n",
        "  Service Clients:\n\n  Action Servers:\n\n  Action Clients:\n\n"}) {
    EXPECT_NE(std::string::npos, n.find(line)) << line << "\n" << n;
  }
  // An unknown node is an error with status 1, not an empty listing.
  ChildProcess no_node(tobrin_test::ros2_command({"node", "info", "/nobody"}));
  EXPECT_EQ(1, no_node.wait_exit(20s));
  EXPECT_NE(std::string::npos, no_node.output().find("Unable to find node '/nobody'"));

  // hz runs until interrupted. "window:" closes each report, so once it has been seen the "average
  // rate: " before it has been printed too.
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
  // The arguments of a refused command and a part of the message it must print.
  struct Case
  {
    std::vector<std::string> args;
    std::string message;
  };
  // Malformed YAML ({data: [}) and valid YAML that isn't a mapping ([1]) must give the same
  // message. 300 is refused because a UInt8 ends at 255, rather than being wrapped to 44. Trigger
  // exists, but not under msg, so that spelling is refused as well.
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
    // Index 2 is the topic or service name; a new case needs at least three arguments.
    SCOPED_TRACE(c.args[2]);
    ChildProcess tool(tobrin_test::ros2_command(c.args));
    EXPECT_EQ(1, tool.wait_exit(20s));
    EXPECT_NE(std::string::npos, tool.output().find(c.message)) << tool.output();
    // These two lines are what successful pub and call runs print before they send, so their
    // absence shows that the refusal came first.
    EXPECT_EQ(std::string::npos, tool.output().find("publisher: beginning loop"));
    EXPECT_EQ(std::string::npos, tool.output().find("making request"));
  }
  // A missing argument is a usage error with status 2, kept apart from the status 1 of well-formed
  // commands with bad values.
  ChildProcess usage(tobrin_test::ros2_command({"topic", "pub", "/x"}));
  EXPECT_EQ(2, usage.wait_exit(20s));
  EXPECT_NE(std::string::npos, usage.output().find("usage: ros2 topic pub"));
  // No call reached the peer.
  EXPECT_EQ(std::string::npos, peer_->output().find("json request"));
}

// ros2 param against the peer's declared parameters: listing, typed reads,
// sets with the node's own refusals (a refusal is reported, exit 0), and
// descriptors; a missing node or parameter exits 1.
TEST_F(Tools, ParamListGetSetDescribe)
{
  // The output is compared whole: names in alphabetical order, a nested parameter under its dotted
  // name, and use_sim_time, which rclcpp declares on every node.
  ChildProcess list(tobrin_test::ros2_command({"param", "list", "/cli_peer", "--param-type"}));
  EXPECT_EQ(0, list.wait_exit(20s)) << list.output();
  EXPECT_EQ(
    "  count (type: integer)\n  fixed (type: string)\n  flag (type: boolean)\n"
    "  gains.left (type: double array)\n  label (type: string)\n  names (type: string array)\n"
    "  numeric_text (type: string)\n  ratio (type: double)\n  use_sim_time (type: boolean)\n",
    list.output());
  // Without a node name the parameters are grouped under each node's heading, so only the start of
  // the peer's group is looked for.
  ChildProcess all(tobrin_test::ros2_command({"param", "list"}));
  EXPECT_EQ(0, all.wait_exit(20s)) << all.output();
  EXPECT_NE(std::string::npos, all.output().find("/cli_peer:\n  count\n  fixed\n")) << all.output();

  // One `ros2 param` command, without the leading "param", and its exact status and output.
  struct Run
  {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  // The order matters, as these runs share one peer and later reads depend on earlier sets. For
  // example, count starts at 4 and is set to 8; then 7 is refused for missing the step of 2 from
  // 0, 12 for passing the maximum of 10, and 2.0 for being a double. `off` is read as a YAML
  // boolean, so flag then reads False. Reading an absent parameter exits 1, while a refused set
  // exits 0.
  const std::vector<Run> runs = {
    {{"get", "/cli_peer", "count"}, 0, "Integer value is: 4\n"},
    {{"get", "cli_peer", "ratio"}, 0, "Double value is: 0.5\n"},
    {{"get", "/cli_peer", "names"}, 0, "String values are: ['a', 'b']\n"},
    {{"get", "/cli_peer", "gains.left"}, 0, "Double values are: [1.0, 2.5]\n"},
    {{"get", "/cli_peer", "flag", "--hide-type"}, 0, "True\n"},
    {{"get", "/cli_peer", "absent"}, 1, "Parameter not set\n"},
    {{"get", "/no_such_node", "count", "--spin-time", "1"}, 1, "Node not found\n"},
    {{"set", "/cli_peer", "count", "8"}, 0, "Set parameter successful\n"},
    {{"get", "/cli_peer", "count"}, 0, "Integer value is: 8\n"},
    {{"set", "/cli_peer", "count", "7"},
     0,
     "Setting parameter failed: Parameter {count} doesn't comply with integer range.\n"},
    {{"set", "/cli_peer", "count", "12"},
     0,
     "Setting parameter failed: Parameter {count} doesn't comply with integer range.\n"},
    {{"set", "/cli_peer", "count", "2.0"},
     0,
     "Setting parameter failed: Wrong parameter type, parameter {count} is of type {integer}, "
     "setting it to {double} is not allowed.\n"},
    {{"set", "/cli_peer", "fixed", "other"},
     0,
     "Setting parameter failed: parameter 'fixed' cannot be set because it is read-only\n"},
    {{"set", "/cli_peer", "label", "forbidden"},
     0,
     "Setting parameter failed: label 'forbidden' is refused\n"},
    {{"set", "/cli_peer", "absent", "1"},
     0,
     "Setting parameter failed: parameter 'absent' cannot be set because it was not declared\n"},
    {{"set", "/cli_peer", "names", "[x, 'y z']"}, 0, "Set parameter successful\n"},
    {{"get", "/cli_peer", "names"}, 0, "String values are: ['x', 'y z']\n"},
    {{"set", "/cli_peer", "flag", "off"}, 0, "Set parameter successful\n"},
    {{"get", "/cli_peer", "flag"}, 0, "Boolean value is: False\n"},
    {{"describe", "/cli_peer", "count", "fixed"},
     0,
     "Parameter name: count\n  Type: integer\n  Description: How many\n  Constraints:\n"
     "    Min value: 0\n    Max value: 10\n    Step: 2\n"
     "Parameter name: fixed\n  Type: string\n  Constraints:\n    Read only: true\n"},
  };
  for (const auto & r : runs) {
    // Each tool exits before the next one starts, which keeps the sets and reads in the order of
    // the table.
    std::vector<std::string> args{"param"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    SCOPED_TRACE(r.args[0] + " " + r.args[2]);
    ChildProcess tool(tobrin_test::ros2_command(args));
    EXPECT_EQ(r.status, tool.wait_exit(20s)) << tool.output();
    EXPECT_EQ(r.output, tool.output());
  }
}

// dump writes YAML that both `ros2 param load` and `--params-file` read back
// into the same values; load reports each parameter, refusals included.
TEST_F(Tools, ParamDumpLoadsBack)
{
  // The values are chosen to be hard to write back: "two words: here" contains a colon and a
  // space, and the inner quotes around 1e3 keep it a string instead of a double.
  for (const auto & set : std::vector<std::vector<std::string>>{
         {"count", "6"}, {"label", "two words: here"}, {"numeric_text", "'1e3'"}}) {
    ChildProcess tool(tobrin_test::ros2_command({"param", "set", "/cli_peer", set[0], set[1]}));
    // Fatal checks, because the dump compared below assumes that all three sets took effect.
    ASSERT_EQ(0, tool.wait_exit(20s));
    ASSERT_EQ("Set parameter successful\n", tool.output());
  }
  ChildProcess dump(tobrin_test::ros2_command({"param", "dump", "/cli_peer"}));
  ASSERT_EQ(0, dump.wait_exit(20s)) << dump.output();
  // Strings are quoted only where plain text would be read differently: 'two words: here' would
  // become a mapping and '1e3' a number, while "start value" stays bare. The dotted gains.left
  // turns into a nested mapping.
  const std::string yaml =
    "/cli_peer:\n  ros__parameters:\n    count: 6\n    fixed: start value\n    flag: true\n"
    "    gains:\n      left:\n      - 1.0\n      - 2.5\n    label: 'two words: here'\n"
    "    names:\n    - a\n    - b\n    numeric_text: '1e3'\n    ratio: 0.5\n"
    "    use_sim_time: false\n\n";
  ASSERT_EQ(yaml, dump.output());
  // The expected text stands in for the dump itself, which the check above has just shown to be
  // identical.
  const ScratchFile file(yaml);
  const std::string & path = file.path;

  // The read-only parameter is reported as failed even though the file holds its current value;
  // the load carries on with the rest and still exits 0.
  ChildProcess load(tobrin_test::ros2_command({"param", "load", "/cli_peer", path}));
  EXPECT_EQ(0, load.wait_exit(20s)) << load.output();
  EXPECT_EQ(
    "Set parameter count successful\n"
    "Set parameter fixed failed: parameter 'fixed' cannot be set because it is read-only\n"
    "Set parameter flag successful\nSet parameter gains.left successful\n"
    "Set parameter label successful\nSet parameter names successful\n"
    "Set parameter numeric_text successful\nSet parameter ratio successful\n"
    "Set parameter use_sim_time successful\n",
    load.output());

  // A second peer started from the dump has the same configuration.
  peer_.reset();
  // The reset has to come first. A plain assignment would build the new ChildProcess before
  // destroying the old one, so two peers with the same node name could be alive together.
  peer_ = std::make_unique<ChildProcess>(
    std::vector<std::string>{PEER_PATH, "--ros-args", "--params-file", path});
  ASSERT_TRUE(peer_->wait_for_output("ready", 20s)) << peer_->output();
  ChildProcess again(tobrin_test::ros2_command({"param", "dump", "/cli_peer"}));
  EXPECT_EQ(0, again.wait_exit(20s)) << again.output();
  // The new peer never received the three sets, so count 6 and both strings can only have come
  // from the file.
  EXPECT_EQ(yaml, again.output());
}

// `ros2 param load` reads a file as the node reads it at start: plain
// numbers as C reads them (0x8 and 04 are integers, 008 a double, 1e3 a
// double), a node key given twice applied twice in order; and a file that
// would expand without bound is refused before anything is sent.
TEST_F(Tools, ParamLoadReadsAFileAsTheNodeDoes)
{
  // The first block sets count to 8 and ratio to 8.0, since 008 isn't valid octal and falls back
  // to a double. The second sets count to 4, and its unquoted 1e3 is a double that the string
  // parameter refuses. Both counts are even and within 0 to 10, so the range doesn't interfere.
  ScratchFile file(
    "/cli_peer:\n  ros__parameters:\n    count: 0x8\n    ratio: 008\n"
    "/cli_peer:\n  ros__parameters:\n    count: 04\n    numeric_text: 1e3\n");
  ChildProcess load(tobrin_test::ros2_command({"param", "load", "/cli_peer", file.path}));
  EXPECT_EQ(0, load.wait_exit(20s)) << load.output();
  EXPECT_EQ(
    "Set parameter count successful\nSet parameter ratio successful\n"
    "Set parameter count successful\n"
    "Set parameter numeric_text failed: Wrong parameter type, parameter {numeric_text} is of "
    "type {string}, setting it to {double} is not allowed.\n",
    load.output());
  // count reads 4, not 8, which shows that the second block was applied last, and ratio has moved
  // from its start value of 0.5.
  for (const auto & [name, line] : std::vector<std::pair<std::string, std::string>>{
         {"count", "Integer value is: 4\n"}, {"ratio", "Double value is: 8.0\n"}}) {
    ChildProcess get(tobrin_test::ros2_command({"param", "get", "/cli_peer", name}));
    EXPECT_EQ(0, get.wait_exit(20s));
    EXPECT_EQ(line, get.output());
  }

  // Builds a short file whose aliases multiply. l0 has 5 values, l1 refers to it five times for
  // 25, and level n stands for 5^(n+1), so l10 alone comes to 48828125 values, far beyond the
  // limit of 500000.
  std::string bomb = "/cli_peer:\n  ros__parameters:\n    l0: &l0 {a: 1, b: 2, c: 3, d: 4, e: 5}\n";
  for (int level = 1; level <= 10; ++level) {
    // Each level refers only to the one before it, because YAML requires an anchor to appear
    // before its aliases.
    const std::string p = "*l" + std::to_string(level - 1);
    bomb += "    l" + std::to_string(level) + ": &l" + std::to_string(level) + " {a: " + p +
            ", b: " + p + ", c: " + p + ", d: " + p + ", e: " + p + "}\n";
  }
  ScratchFile bombs(bomb);
  ChildProcess refused(tobrin_test::ros2_command({"param", "load", "/cli_peer", bombs.path}));
  EXPECT_EQ(1, refused.wait_exit(20s)) << refused.output();
  EXPECT_NE(std::string::npos, refused.output().find("expands to more than 500000 YAML nodes"))
    << refused.output();
  // Not even the first, small entries may be applied: the size is checked before any parameter is
  // sent.
  EXPECT_EQ(std::string::npos, refused.output().find("Set parameter")) << refused.output();
}

// Where the tools used to differ from a ROS 2 user's expectations: endpoint
// owners, -1, two-part service types, per-verb help and unknown verbs.
TEST_F(Tools, HumbleSpellingsAndHelp)
{
  ChildProcess info(tobrin_test::ros2_command({"topic", "info", "-v", "/joints_out"}));
  EXPECT_EQ(0, info.wait_exit(20s)) << info.output();
  EXPECT_NE(
    std::string::npos, info.output().find("Node name: cli_peer\nNode namespace: /\nTopic type: "
                                          "sensor_msgs/msg/JointState\nEndpoint type: PUBLISHER\n"))
    << info.output();
  // This placeholder would appear in place of the owner if the endpoint weren't matched to its
  // node.
  EXPECT_EQ(std::string::npos, info.output().find("_NODE_NAME_UNKNOWN_")) << info.output();

  ChildProcess once(tobrin_test::ros2_command(
    {"topic", "pub", "-1", "joints_in", "sensor_msgs/msg/JointState",
     "{header: {frame_id: one}}"}));
  EXPECT_EQ(0, once.wait_exit(20s)) << once.output();
  // The space after "one" marks the end of the frame id, so a longer name beginning with it
  // wouldn't match.
  EXPECT_TRUE(peer_->wait_for_output("joints frame=one ", 10s)) << peer_->output();
  // -1 has to act as --once, so there may be no second message.
  EXPECT_EQ(std::string::npos, once.output().find("publishing #2")) << once.output();

  // With nobody subscribed, --once has to keep waiting rather than publish and exit. The values
  // are left out as well, which must not be an error.
  ChildProcess waiting(
    tobrin_test::ros2_command({"topic", "pub", "--once", "/nobody_listens", "std_msgs/String"}));
  EXPECT_TRUE(waiting.wait_for_output("Waiting for at least 1 matching subscription(s)...\n", 20s))
    << waiting.output();
  EXPECT_EQ(std::string::npos, waiting.output().find("publishing #1"));
  // Only an interrupt ends the wait, and the status is still 0.
  waiting.signal(SIGINT);
  EXPECT_EQ(0, waiting.wait_exit(10s));

  ChildProcess trigger(
    tobrin_test::ros2_command({"service", "call", "/trigger", "std_srvs/Trigger"}));
  EXPECT_EQ(0, trigger.wait_exit(20s)) << trigger.output();
  EXPECT_NE(std::string::npos, trigger.output().find("Trigger_Response(success=True"))
    << trigger.output();

  // A command line, its exit status and the text its output must begin with.
  struct Help
  {
    std::vector<std::string> args;
    int status;
    std::string starts;
  };
  // Help that was asked for exits 0 at each level. A wrong word exits 2 even when --help follows
  // it, and the usage shown belongs to the level where the word failed: `bogus` gives that of
  // ros2, `param bogus` that of ros2 param.
  for (const Help & h : std::vector<Help>{
         {{"param", "--help"}, 0, "usage: ros2 param <verb>"},
         {{"param", "set", "--help"}, 0, "usage: ros2 param set [-h]"},
         {{"topic", "pub", "-h"}, 0, "usage: ros2 topic pub [-h]"},
         {{"service", "call", "--help"}, 0, "usage: ros2 service call [-h]"},
         {{"node", "-h"}, 0, "usage: ros2 node <verb>"},
         {{"--help"}, 0, "usage: ros2 <command>"},
         {{"bogus", "--help"}, 2, "usage: ros2 <command>"},
         {{"bogus"}, 2, "usage: ros2 <command>"},
         {{"param", "bogus"}, 2, "usage: ros2 param <verb>"},
         {{"param", "bogus", "--help"}, 2, "usage: ros2 param <verb>"},
       }) {
    // Some cases have a single argument, so the second is added only if it exists.
    SCOPED_TRACE(h.args[0] + (h.args.size() > 1 ? " " + h.args[1] : ""));
    ChildProcess tool(tobrin_test::ros2_command(h.args));
    EXPECT_EQ(h.status, tool.wait_exit(20s)) << tool.output();
    // Position 0 requires the usage text to come first, before any error line.
    EXPECT_EQ(0u, tool.output().find(h.starts)) << tool.output();
    if (h.status != 0) {
      EXPECT_NE(std::string::npos, tool.output().find("error: invalid choice: 'bogus'"))
        << tool.output();
    }
  }
}

// The installed definitions: listings by kind and package, and a definition
// with each nested type's own lines one tab further in.
TEST(Interfaces, ListAndShow)
{
  // Works on installed definitions alone, so this is a plain TEST that starts no peer.
  ChildProcess list(tobrin_test::ros2_command({"interface", "list"}));
  EXPECT_EQ(0, list.wait_exit(20s)) << list.output();
  const std::string all = list.output();
  const auto services = all.find("Services:\n");
  EXPECT_EQ(0u, all.find("Messages:\n")) << all;
  // Fatal, since the comparisons below use this position as the border between messages and
  // services.
  ASSERT_NE(std::string::npos, services) << all;
  EXPECT_NE(std::string::npos, all.find("    std_msgs/msg/String\n"));
  // A missing line yields npos, the largest size_t, so this fails if the message is absent as well
  // as if it is listed under services.
  EXPECT_LT(all.find("    tobrin_msgs/msg/IKRequest\n"), services);
  EXPECT_GT(all.find("    std_srvs/srv/Trigger\n"), services);
  EXPECT_NE(std::string::npos, all.find("Actions:\n"));

  // -s must leave just the services: the heading comes first with an entry right after it, and no
  // message heading appears.
  ChildProcess only(tobrin_test::ros2_command({"interface", "list", "-s"}));
  EXPECT_EQ(0, only.wait_exit(20s));
  EXPECT_EQ(0u, only.output().find("Services:\n    ")) << only.output();
  EXPECT_EQ(std::string::npos, only.output().find("Messages:"));

  ChildProcess package(tobrin_test::ros2_command({"interface", "package", "std_srvs"}));
  EXPECT_EQ(0, package.wait_exit(20s));
  // Both names are in one string, so they have to be on adjacent lines in this order.
  EXPECT_NE(std::string::npos, package.output().find("std_srvs/srv/SetBool\nstd_srvs/srv/Trigger\n"))
    << package.output();

  struct Show
  {
    std::string type;
    std::string text;
  };
  // The "---" separates a service's request from its response. In PoseStamped, Header's nested
  // Time is one tab in and its fields two. Types from the same package, such as Pose, keep their
  // short name, and Quaternion's default values are shown after the field names.
  for (const Show & c : std::vector<Show>{
         {"std_srvs/srv/SetBool", "bool data\n---\nbool success\nstring message\n"},
         {"geometry_msgs/msg/PoseStamped",
          "std_msgs/Header header\n\tbuiltin_interfaces/Time stamp\n\t\tint32 sec\n"
          "\t\tuint32 nanosec\n\tstring frame_id\nPose pose\n\tPoint position\n"
          "\t\tfloat64 x\n\t\tfloat64 y\n\t\tfloat64 z\n\tQuaternion orientation\n"
          "\t\tfloat64 x 0\n\t\tfloat64 y 0\n\t\tfloat64 z 0\n\t\tfloat64 w 1\n"},
       }) {
    ChildProcess show(tobrin_test::ros2_command({"interface", "show", c.type}));
    EXPECT_EQ(0, show.wait_exit(20s)) << show.output();
    EXPECT_EQ(c.text, show.output());
  }
  // An unknown type exits 1, and the message must name it so that the user can see what was
  // mistyped.
  ChildProcess unknown(tobrin_test::ros2_command({"interface", "show", "std_msgs/msg/Nope"}));
  EXPECT_EQ(1, unknown.wait_exit(20s));
  EXPECT_NE(std::string::npos, unknown.output().find("std_msgs/msg/Nope")) << unknown.output();
}
