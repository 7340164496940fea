// reelkeeper as its own process against test publishers and the simulated
// camera recorder; assertions on the bag it leaves, read back by our reader
// and by the format's reference readers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "rclcpp/rclcpp.hpp"
#include "rclcpp/serialization.hpp"
#include "rosbag2_cpp/reader.hpp"
#include "sensor_msgs/msg/joint_state.hpp"
#include "std_msgs/msg/float64.hpp"
#include "std_msgs/msg/string.hpp"
#include "tobrin_msgs/srv/json_command.hpp"
#include "tobrin_msgs/srv/video_capture.hpp"
#include "tobrin_test/child_process.hpp"
#include "tobrin_test/eventually.hpp"
#include "tobrin_test/parameters_match_help.hpp"
#include "tobrin_test/stall.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace
{

using tobrin_test::eventually;

// The defaults are what a test sees when no reply came. If the reply's text is not JSON, result
// holds a discarded value instead of an exception.
struct Reply
{
  bool success = false;
  std::string message;
  json result;
};

// Runs recorders and the camera as child processes and talks to them over ROS services. The test
// body blocks on futures while spinner_ runs the executor that completes them, so the spinner must
// live until the last command is answered.
class ReelkeeperTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    if (!rclcpp::ok()) { rclcpp::init(0, nullptr); }
  }

  void SetUp() override
  {
    const auto * info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name give each test its own namespace, so topics and recorder
    // services of parallel runs do not meet.
    ns_ = "/rk" + std::to_string(getpid()) + "_" + info->name();
    char pattern[] = "/tmp/reelkeeper_testXXXXXX";
    // mkdtemp makes the unique folder, but "bags" below it is not created here, so a test can
    // check that a refused start left nothing there.
    root_ = fs::path(mkdtemp(pattern)) / "bags";
    node_ = std::make_shared<rclcpp::Node>("reelkeeper_test", ns_);
    executor_.add_node(node_);
    spinner_ = std::thread([this] {
      // spin_some returns, unlike spin, so the loop can notice that spinning_ became false.
      while (spinning_) { executor_.spin_some(10ms); }
    });
  }

  void TearDown() override
  {
    // The order matters: publishing threads end first, then the child process objects go, then the
    // spinner is joined. Only then is the node taken out of the executor, when no thread is using
    // it.
    stop_streams();
    recorders_.clear();
    camera_.reset();
    spinning_ = false;
    spinner_.join();
    executor_.remove_node(node_);
    fs::remove_all(root_.parent_path());
  }

  // A recorder in the test's namespace; `service` renames its control service.
  tobrin_test::ChildProcess & start_recorder(
    const std::vector<std::string> & params = {}, const std::string & service = "recorder/control",
    const std::string & shell_prefix = "")
  {
    std::vector<std::string> argv{RECORDER_PATH, "--ros-args",
                                  "-r",          "__ns:=" + ns_,
                                  "-p",          "record_bags_storage_dir:=" + root_.string()};
    if (service != "recorder/control") {
      argv.insert(argv.end(), {"-r", "recorder/control:=" + service});
    }
    for (const auto & p : params) { argv.insert(argv.end(), {"-p", p}); }
    // The prefix sets shell limits and signal handling that the recorder inherits. Because of exec
    // the recorder replaces the shell and keeps its process id, so signals sent to the child reach
    // it. Arguments are wrapped in single quotes and must not contain one.
    if (!shell_prefix.empty()) {
      std::string command = shell_prefix + " exec";
      for (const auto & a : argv) { command += " '" + a + "'"; }
      argv = {"/bin/sh", "-c", command};
    }
    recorders_.push_back(std::make_unique<tobrin_test::ChildProcess>(argv));
    auto client = node_->create_client<tobrin_msgs::srv::JsonCommand>(service);
    // Without this wait a first command could be sent before the service is discovered and stay
    // unanswered.
    EXPECT_TRUE(client->wait_for_service(10s));
    // Commands look their client up by service name, so one sent to a service no start_recorder
    // call registered throws from at().
    clients_[service] = client;
    return *recorders_.back();
  }

  void start_camera(const std::vector<std::string> & params = {})
  {
    std::vector<std::string> argv{CAMERA_SIM_PATH, "--ros-args"};
    for (const auto & p : params) { argv.insert(argv.end(), {"-p", p}); }
    camera_ = std::make_unique<tobrin_test::ChildProcess>(argv);
    // This name is absolute, so the camera, unlike the recorders, is not kept apart by the test's
    // namespace.
    auto probe = node_->create_client<tobrin_msgs::srv::VideoCapture>("/recorder/set_recording");
    ASSERT_TRUE(probe->wait_for_service(10s));
  }

  Reply command(const json & c, const std::string & service = "recorder/control")
  {
    return command_text(c.dump(), service);
  }

  // Takes raw text so that tests can send malformed commands, which command() cannot produce. A
  // missing reply is recorded as a failure and returns the default Reply, so the test goes on.
  Reply command_text(const std::string & text, const std::string & service = "recorder/control")
  {
    auto request = std::make_shared<tobrin_msgs::srv::JsonCommand::Request>();
    request->command_json = text;
    auto pending = clients_.at(service)->async_send_request(request);
    Reply reply;
    // The wait must exceed the slowest answer a test provokes, such as a start held up by a camera
    // that answers after 10.8 s.
    if (pending.future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no reply to " << text;
      return reply;
    }
    const auto response = pending.future.get();
    reply.success = response->success;
    reply.message = response->message;
    reply.result = json::parse(response->result_json, nullptr, false);
    return reply;
  }

  json status() { return command({{"action", "status"}}).result; }

  // Publishes at `period` from a thread until stop_streams().
  void stream(std::function<void()> publish_one, std::chrono::milliseconds period)
  {
    // One flag serves all streams, so they stop together. publish_one runs on the new thread, and
    // whatever it captures by reference must live until stop_streams() returns.
    streaming_ = true;
    streams_.emplace_back([this, publish_one, period] {
      while (streaming_) {
        publish_one();
        std::this_thread::sleep_for(period);
      }
    });
  }

  void stop_streams()
  {
    // The flag must fall before the joins, or they would wait forever. A second call finds no
    // threads, so TearDown can repeat a test's own call.
    streaming_ = false;
    for (auto & t : streams_) { t.join(); }
    streams_.clear();
  }

  // Reads the bag with the rosbag2 reader rather than trusting the recorder's counters. A topic
  // without messages has no entry: tests use count() to prove absence, and at() throws if an
  // expected topic is missing.
  std::map<std::string, int> count_messages(const std::string & bag)
  {
    std::map<std::string, int> counts;
    rosbag2_cpp::Reader reader;
    reader.open(bag);
    while (reader.has_next()) { ++counts[reader.read_next()->topic_name]; }
    return counts;
  }

  std::string ns_;
  fs::path root_;
  rclcpp::Node::SharedPtr node_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::thread spinner_;
  // Both flags are atomic because the test thread writes them while other threads poll them.
  std::atomic<bool> spinning_{true};
  std::atomic<bool> streaming_{false};
  std::vector<std::thread> streams_;
  // Held by pointer so that the reference start_recorder returns stays valid when a second
  // recorder makes the vector grow.
  std::vector<std::unique_ptr<tobrin_test::ChildProcess>> recorders_;
  std::unique_ptr<tobrin_test::ChildProcess> camera_;
  std::map<std::string, rclcpp::Client<tobrin_msgs::srv::JsonCommand>::SharedPtr> clients_;
};

// Covers a whole session with the camera: a latched message sent before the start, a typed and a
// generic stream, and a topic that must stay out. The bag, the status counters and an outside
// validator must then agree on the number of messages.
TEST_F(ReelkeeperTest, RecordsTypedGenericAndLatchedTopicsIntoAFinishedBag)
{
  start_camera();
  start_recorder();
  const auto latched = rclcpp::QoS(1).reliable().transient_local();
  auto go_home = node_->create_publisher<std_msgs::msg::String>("info/go_home_status", latched);
  std_msgs::msg::String home;
  home.data = "{\"state\":\"succeeded\"}";
  go_home->publish(home);  // before the start: a latched state
  auto joints =
    node_->create_publisher<sensor_msgs::msg::JointState>("joint_states", rclcpp::SensorDataQoS());
  auto gripper = node_->create_generic_publisher(
    "control/gripperValueL", "std_msgs/msg/Float64", rclcpp::QoS(10));
  auto not_allowed = node_->create_publisher<std_msgs::msg::String>("secret", rclcpp::QoS(10));
  stream(
    [&] {
      sensor_msgs::msg::JointState js;
      js.name = {"j1", "j2"};
      js.position = {0.1, 0.2};
      joints->publish(js);
      // The generic publisher takes serialized bytes, so the message is encoded by hand.
      rclcpp::SerializedMessage m;
      rclcpp::Serialization<std_msgs::msg::Float64>().serialize_message(
        std::make_shared<std_msgs::msg::Float64>().get(), &m);
      gripper->publish(m);
      std_msgs::msg::String s;
      s.data = "not recorded";
      not_allowed->publish(s);
    },
    10ms);

  const Reply start = command({{"action", "start"}});
  ASSERT_TRUE(start.success) << start.message;
  EXPECT_EQ(start.result, json({{"status", "started"}}));
  // Three are the latched status, the joint states and the gripper value; "secret" is published
  // too but must not be subscribed. Waiting here keeps discovery time out of the recording second
  // that follows.
  ASSERT_TRUE(eventually([&] { return status()["subscribed_topics"].size() == 3; }, 5s))
    << status().dump();
  // One second at a 10 ms period yields about 100 messages per stream, so the later bound of 50
  // leaves room for a slow machine.
  std::this_thread::sleep_for(1s);
  const json during = status();
  EXPECT_TRUE(during["is_recording"].get<bool>());
  EXPECT_TRUE(during["camera_recording"].get<bool>());

  // The streams still run during the stop, so the bag has to be finished while messages keep
  // arriving.
  const Reply stop = command({{"action", "stop"}});
  stop_streams();
  ASSERT_TRUE(stop.success) << stop.message;
  EXPECT_EQ(stop.result["status"], "stopped");
  EXPECT_EQ(stop.result["camera_error"], "");

  const json after = status();
  const std::string bag = after["bag_path"];
  ASSERT_TRUE(fs::exists(fs::path(bag) / "metadata.yaml"));
  const auto counts = count_messages(bag);
  EXPECT_EQ(counts.count(ns_ + "/secret"), 0u);
  EXPECT_GT(counts.at(ns_ + "/joint_states"), 50);
  EXPECT_GT(counts.at(ns_ + "/control/gripperValueL"), 50);
  EXPECT_EQ(counts.at(ns_ + "/info/go_home_status"), 1);  // delivered although published before
  int total = 0;
  for (const auto & [topic, n] : counts) { total += n; }
  // Status and bag must agree exactly: a message counted but not stored, or stored but not
  // counted, fails here.
  EXPECT_EQ(after["written_messages"].get<int>(), total);
  EXPECT_EQ(after["dropped_messages"].get<int>(), 0);
  EXPECT_TRUE(fs::exists(fs::path(bag).parent_path() / "video" / "video.txt"));
  // The session folder must be open to owner and group and closed to others, mode 770. Masking
  // with perms::all leaves out the set-id and sticky bits.
  EXPECT_EQ(
    fs::status(fs::path(bag).parent_path()).permissions() & fs::perms::all,
    fs::perms::owner_all | fs::perms::group_all);

  // The reference readers accept the file and see the same messages.
  const char * node_path = std::getenv("NODE_PATH");
  ASSERT_TRUE(node_path && fs::exists(node_path))
    << "the Node.js validators are missing; scripts/test installs them into <build>/node";
  // The folder also holds metadata.yaml, hence the filter. Each .mcap file is compared with the
  // full total, so the session has to fit into one file.
  for (const auto & entry : fs::directory_iterator(bag)) {
    if (entry.path().extension() != ".mcap") { continue; }
    const std::string cmd = "node '" VALIDATOR_SCRIPT "' '" + entry.path().string() + "' 1";
    FILE * pipe = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    // Reading to the end before pclose collects the whole report and keeps the validator from
    // blocking on a full pipe.
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) { out.append(buf, n); }
    ASSERT_EQ(pclose(pipe), 0) << out;
    const json report = json::parse(out);
    EXPECT_EQ(report["streamMessages"].get<int>(), total);
    EXPECT_EQ(report["indexedMessages"].get<int>(), total);
  }
}

// One idle recorder answers all rows in order, and success, message and result must match exactly.
// No row starts a session, so the rows do not depend on a recording, and with the camera off no
// camera service is needed.
TEST_F(ReelkeeperTest, CommandProtocolTable)
{
  start_recorder({"record_camera:=false"});
  struct Row
  {
    std::string text;
    bool success;
    std::string message;
    json result;
  };
  // Empty text and an array carry no command name, so their message ends after the colon. A stop
  // while idle counts as success. The storage status comes after the refused starts and shows that
  // they leave no storage error.
  const std::vector<Row> table = {
    {"", false, "未知录制命令: ", {{"status", "error"}, {"error_message", "未知录制命令: "}}},
    {"[1,2]", false, "未知录制命令: ", {{"status", "error"}, {"error_message", "未知录制命令: "}}},
    {R"({"action":"bogus"})",
     false,
     "未知录制命令: bogus",
     {{"status", "error"}, {"error_message", "未知录制命令: bogus"}}},
    {R"({"action":"stop"})", true, "", {{"status", "not recording or no node"}}},
    {R"({"action":"start","record_camera":"yes"})",
     false,
     "CAMERA_POLICY_MUST_BE_BOOLEAN",
     {{"status", "error"}, {"error_message", "CAMERA_POLICY_MUST_BE_BOOLEAN"}}},
    {R"({"action":"start","record_camera":false,"camera_required":true})",
     false,
     "CAMERA_REQUIRED",
     {{"status", "error"}, {"error_message", "CAMERA_REQUIRED"}}},
    {R"({"action":"storage_status"})", true, "", {{"has_error", false}, {"error_message", ""}}},
    {R"({"action":"clear_storage_error"})", true, "", {{"status", "cleared"}}},
  };
  for (const Row & row : table) {
    // Names the row's text in a failure, since the assertions are the same for all rows.
    SCOPED_TRACE(row.text);
    const Reply r = command_text(row.text);
    EXPECT_EQ(r.success, row.success);
    EXPECT_EQ(r.message, row.message);
    EXPECT_EQ(r.result, row.result);
  }
  // "action" must be a string to count; then "command" is used.
  const Reply r = command_text(R"({"action":5,"command":"status"})");
  // The number under "action" is passed over, and the reply has the status fields.
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.result["is_recording"].get<bool>());
  EXPECT_FALSE(command_text("{not json").success);
  // A document nested too deeply, with a duplicated key or with a NUL byte
  // after a valid prefix is refused before it is built, and the recorder
  // keeps answering.
  for (const std::string & hostile :
       {std::string(100000, '[') + std::string(100000, ']'),
        std::string(R"({"action":"status","action":"start"})"),
        std::string("{\"command\":\"get_topics\"}\0<not JSON>", 35)}) {
    // The last text is built with its length, 35: 24 bytes of JSON, the NUL and 10 more. Without
    // the length it would end at the NUL and be a valid command.
    const Reply refused = command_text(hostile);
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.result["status"], "error");
  }
  EXPECT_TRUE(command_text(R"({"action":"status"})").success);
  // A refused start made no session folder.
  EXPECT_FALSE(fs::exists(root_) && !fs::is_empty(root_));
}

// A start that names topics selects only the whitelisted ones among them:
// the status lists nothing else, whatever else was asked for.
TEST_F(ReelkeeperTest, AStartSelectsOnlyWhitelistedTopics)
{
  start_recorder({"record_camera:=false"});
  // The list mixes names off the whitelist, a relative name, a number and a bare slash. Unusable
  // entries are dropped without failing the start, and "joint_states" comes back with the
  // namespace in front.
  const Reply start = command(
    {{"action", "start"},
     {"topics", json::array({"secret", "joint_states", "/info/not_listed", 5, "/"})}});
  ASSERT_TRUE(start.success) << start.message;
  EXPECT_EQ(status()["topics"], json::array({ns_ + "/joint_states"})) << status().dump();
  ASSERT_TRUE(command({{"action", "stop"}}).success);
}

// Both recorders share a namespace, so the second needs its own service name to be addressed
// alone. It is refused while the first records and succeeds once that one stops, which shows that
// the stop frees the lock and the refusal leaves nothing behind.
TEST_F(ReelkeeperTest, TwoRecordersOfOneNamespaceExcludeEachOther)
{
  start_recorder({"record_camera:=false"});
  start_recorder({"record_camera:=false"}, "recorder/control_b");
  ASSERT_TRUE(command({{"action", "start"}}).success);
  const Reply busy = command({{"action", "start"}}, "recorder/control_b");
  EXPECT_FALSE(busy.success);
  EXPECT_EQ(busy.message, "RECORD_PLAY_BUSY");
  ASSERT_TRUE(command({{"action", "stop"}}).success);
  EXPECT_TRUE(command({{"action", "start"}}, "recorder/control_b").success);
  EXPECT_TRUE(command({{"action", "stop"}}, "recorder/control_b").success);
}

// No camera process runs here. By default the start still succeeds and the status carries the
// error; with camera_required the same error text fails the start and also shows up as a storage
// error.
TEST_F(ReelkeeperTest, CameraMissingOptionalOrRequired)
{
  start_recorder();
  const Reply optional = command({{"action", "start"}});
  ASSERT_TRUE(optional.success) << optional.message;
  EXPECT_EQ(
    status()["camera_error"], "Video recorder service unavailable: /recorder/set_recording");
  EXPECT_FALSE(status()["camera_recording"].get<bool>());
  ASSERT_TRUE(command({{"action", "stop"}}).success);

  const Reply required = command({{"action", "start"}, {"camera_required", true}});
  EXPECT_FALSE(required.success);
  EXPECT_EQ(required.message, "Video recorder service unavailable: /recorder/set_recording");
  const json storage = command({{"action", "storage_status"}}).result;
  EXPECT_TRUE(storage["has_error"].get<bool>());
  // Nothing left held: another start works.
  EXPECT_TRUE(command({{"action", "start"}, {"record_camera", false}}).success);
  EXPECT_TRUE(command({{"action", "stop"}}).success);
}

// Compares the parameters of the running simulator with its help text in both directions, so
// neither an undocumented parameter nor a stale help entry passes. The simulator is started
// without a namespace, hence the root-level node name.
TEST_F(ReelkeeperTest, TheSimulatedCameraDeclaresExactlyWhatItsHelpLists)
{
  start_camera();
  auto probe = std::make_shared<rclcpp::Node>("camera_sim_help_probe");
  const auto comparison =
    tobrin_test::compare_parameters_with_help(CAMERA_SIM_PATH, probe, "/camera_recorder_sim");
  EXPECT_EQ(comparison.declared_not_listed, std::vector<std::string>{});
  EXPECT_EQ(comparison.listed_not_declared, std::vector<std::string>{});
}

// Goes through the quarantine: the camera refuses a stop, later starts that want the camera are
// refused, and a stop sent while idle clears the state once a working camera answers.
TEST_F(ReelkeeperTest, ARejectedCameraStopQuarantinesUntilAnIdleStopSucceeds)
{
  char events[] = "/tmp/camera_eventsXXXXXX";
  // mkstemp creates the file and leaves it open; only its name is needed, so the descriptor is
  // closed at once.
  close(mkstemp(events));
  start_camera({"reject_stop:=true", std::string("events_file:=") + events});
  start_recorder();
  ASSERT_TRUE(command({{"action", "start"}}).success);
  const Reply stop = command({{"action", "stop"}});
  // The recorder's stop succeeds although the camera refused; the refusal shows only in the
  // quarantine flag.
  ASSERT_TRUE(stop.success) << stop.message;
  EXPECT_TRUE(stop.result["camera_quarantined"].get<bool>());
  const Reply start = command({{"action", "start"}});
  EXPECT_FALSE(start.success);
  EXPECT_EQ(
    start.message,
    "CAMERA_TRANSACTION_UNRESOLVED: Video recorder rejected stop: stop refused by the camera");
  // The camera recovers: an idle stop ends the quarantine.
  camera_.reset();
  start_camera({std::string("events_file:=") + events});
  // The new camera process must also have discovered the recorder's reply
  // reader, or its first answer is lost.
  std::this_thread::sleep_for(1s);
  // No recording is running, so this stop only repeats the camera's stop, which appears as the
  // second "stop" in the events.
  ASSERT_TRUE(command({{"action", "stop"}}).success);
  EXPECT_FALSE(status()["camera_quarantined"].get<bool>());
  EXPECT_TRUE(command({{"action", "start"}, {"record_camera", false}}).success);
  std::ifstream in(events);
  std::string line;
  std::vector<std::string> lines;
  // Five characters keep "start" whatever follows it; a stop line matches only if it is just
  // "stop". Both camera processes write to the same file, so the list spans the restart.
  while (std::getline(in, line)) { lines.push_back(line.substr(0, 5)); }
  EXPECT_EQ(lines, (std::vector<std::string>{"start", "stop", "stop"}));
  unlink(events);
}

// The camera answers after 10.8 s, later than the recorder waits. The start therefore returns with
// the camera pending and a timeout error; when the late answer arrives, the running session takes
// the camera over and the error text changes.
TEST_F(ReelkeeperTest, ALateCameraStartIsAdoptedByItsSession)
{
  start_camera({"answer_delay:=10.8"});
  start_recorder();
  const Reply start = command({{"action", "start"}});
  ASSERT_TRUE(start.success) << start.message;  // the camera is not required
  json s = status();
  EXPECT_TRUE(s["camera_pending"].get<bool>());
  EXPECT_EQ(s["camera_error"], "CAMERA_RESPONSE_TIMEOUT; compensation pending");
  ASSERT_TRUE(eventually([&] { return status()["camera_recording"].get<bool>(); }, 5s));
  EXPECT_EQ(status()["camera_error"], "CAMERA_STARTED_LATE");
}

TEST_F(ReelkeeperTest, SigintWhileRecordingLeavesAFinishedBagAndExitsZero)
{
  auto & recorder = start_recorder({"record_camera:=false"});
  auto joints =
    node_->create_publisher<sensor_msgs::msg::JointState>("joint_states", rclcpp::SensorDataQoS());
  stream([&] { joints->publish(sensor_msgs::msg::JointState()); }, 10ms);
  ASSERT_TRUE(command({{"action", "start"}}).success);
  // Waiting for more than 20 written messages makes sure the signal hits a recording with content
  // and gives the final count a lower bound.
  ASSERT_TRUE(eventually([&] { return status()["written_messages"].get<int>() > 20; }, 5s));
  // The path is asked for before the signal, since no service answers once the process has exited.
  const std::string bag = status()["bag_path"];
  recorder.signal(SIGINT);
  // Exit code 0 stands for a session without losses; the stalled recorder test expects 1.
  EXPECT_EQ(recorder.wait_exit(20s), 0);
  stop_streams();
  const auto counts = count_messages(bag);
  EXPECT_GT(counts.at(ns_ + "/joint_states"), 20);
}

// Ignoring XFSZ makes a write past the limit fail instead of killing the recorder, and the ignored
// signal carries over exec. Even at 1 KiB per block, 64 blocks hold only about eight messages of
// 1000 doubles, so the limit is hit soon after the start.
TEST_F(ReelkeeperTest, AFullDiskIsReportedNotHidden)
{
  // A file-size limit stands in for a full disk: writes past it fail.
  start_recorder({"record_camera:=false"}, "recorder/control", "trap '' XFSZ; ulimit -f 64;");
  auto joints =
    node_->create_publisher<sensor_msgs::msg::JointState>("joint_states", rclcpp::SensorDataQoS());
  // Random values, so that the bag's compression cannot shrink them.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  stream(
    [&] {
      sensor_msgs::msg::JointState big;
      for (int i = 0; i < 1000; ++i) { big.position.push_back(value(rng)); }
      joints->publish(big);
    },
    2ms);
  ASSERT_TRUE(command({{"action", "start"}}).success);
  std::this_thread::sleep_for(2s);
  const Reply stop = command({{"action", "stop"}});
  stop_streams();
  EXPECT_FALSE(stop.success);
  // rfind with position 0 matches only at the start of the text, so this is a prefix test.
  EXPECT_EQ(stop.message.rfind("MCAP_", 0), 0u) << stop.message;
  EXPECT_GT(status()["write_errors"].get<int>(), 0) << status().dump();
  EXPECT_TRUE(command({{"action", "storage_status"}}).result["has_error"].get<bool>());
}

// The numbers the counter publisher put into the string messages of a topic.
std::vector<long> recorded_counters(const std::string & bag, const std::string & topic)
{
  // Counters keep the order of the bag, which the caller relies on when it checks sorting and
  // takes the first and last.
  std::vector<long> counters;
  rosbag2_cpp::Reader reader;
  reader.open(bag);
  rclcpp::Serialization<std_msgs::msg::String> serialization;
  while (reader.has_next()) {
    const auto message = reader.read_next();
    if (message->topic_name != topic) { continue; }
    const rclcpp::SerializedMessage serialized(*message->serialized_data);
    std_msgs::msg::String text;
    serialization.deserialize_message(&serialized, &text);
    // stol throws if a message does not begin with a number, which fails the test.
    counters.push_back(std::stol(text.data));
  }
  return counters;
}

// A recorder frozen for 6 s while a 500 Hz publisher of 1 KB messages goes
// on: what never reached it is counted, the stop fails and says how much was
// lost, and the bag and the count together account for every message.
TEST_F(ReelkeeperTest, AStalledRecorderCountsWhatItMissedAndFailsItsStop)
{
  auto & recorder = start_recorder({"record_camera:=false"});
  ASSERT_TRUE(command({{"action", "start"}}).success);
  const std::string topic = ns_ + "/info/go_home_status";
  // 6000 messages at 500 Hz take 12 s: 2 s before the freeze, 6 s during it and about 4 s after.
  // The last part matters because the loss has to lie between recorded messages to be seen in the
  // counters.
  tobrin_test::ChildProcess publisher(
    {COUNTER_PUBLISHER_PATH, topic, "string", "500", "6000", "--bytes", "1000"});
  // Waiting for the match ensures that the recorder is subscribed before the 2 s of normal
  // recording begin.
  ASSERT_TRUE(publisher.wait_for_output("matched", 20s)) << publisher.output();
  std::this_thread::sleep_for(2s);
  {
    // The recorder is frozen for the life of this object, so the block's end lets it run again.
    tobrin_test::Stalled stalled(recorder.pid());
    std::this_thread::sleep_for(6s);
  }
  ASSERT_TRUE(publisher.wait_for_output("published 6000", 40s)) << publisher.output();
  const Reply stop = command({{"action", "stop"}});
  EXPECT_FALSE(stop.success);
  EXPECT_EQ(stop.message.rfind("MCAP_WRITE_FAILED: ", 0), 0u) << stop.message;
  EXPECT_NE(stop.message.find(" messages lost ("), std::string::npos) << stop.message;
  const json after = status();
  const auto lost = after["dropped_messages"].get<long>();
  // About 3000 messages are sent during the freeze; what the queues still hold is recorded later,
  // so the bound is far lower.
  EXPECT_GT(lost, 500) << after.dump();
  EXPECT_NE(stop.message.find(std::to_string(lost) + " messages lost"), std::string::npos)
    << stop.message;

  const auto counters = recorded_counters(after["bag_path"], topic);
  std::printf("stalled 6 s at 500 Hz: %zu messages recorded, %ld lost\n", counters.size(), lost);
  ASSERT_GT(counters.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(counters.begin(), counters.end()));
  // The span from first to last counter must equal recorded plus lost: counters 10 to 19 with
  // seven recorded and three lost give 10. Counting from the first recorded one leaves out
  // messages sent before the match.
  EXPECT_EQ(static_cast<long>(counters.size()) + lost, counters.back() - counters.front() + 1)
    << "recorded " << counters.size() << ", lost " << lost;
  recorder.signal(SIGINT);
  EXPECT_EQ(recorder.wait_exit(20s), 1) << "the last session lost messages";
}

// A ros_namespace given with a trailing slash names the same namespace.
TEST_F(ReelkeeperTest, ARosNamespaceWithATrailingSlashStillRecordsItsTopics)
{
  // The leading slash is dropped and a trailing one is added in the parameter. This namespace
  // differs from the recorder's own, so the topic is found only if the parameter is used.
  const std::string tool_ns = ns_.substr(1) + "_tool";
  start_recorder({"record_camera:=false", "ros_namespace:=" + tool_ns + "/"});
  auto joints = node_->create_publisher<sensor_msgs::msg::JointState>(
    "/" + tool_ns + "/joint_states", rclcpp::SensorDataQoS());
  stream([&] { joints->publish(sensor_msgs::msg::JointState()); }, 10ms);
  ASSERT_TRUE(command({{"action", "start"}}).success);
  ASSERT_TRUE(eventually(
    [&] {
      // Exact equality also rules out a doubled slash and topics from the recorder's own
      // namespace.
      return status()["subscribed_topics"] == json::array({"/" + tool_ns + "/joint_states"});
    },
    5s))
    << status().dump();
  ASSERT_TRUE(eventually([&] { return status()["written_messages"].get<int>() > 10; }, 5s));
  stop_streams();
  ASSERT_TRUE(command({{"action", "stop"}}).success);
  EXPECT_GT(count_messages(status()["bag_path"]).at("/" + tool_ns + "/joint_states"), 10);
}

// The same two-way comparison as for the camera, but the recorder runs in the test's namespace, so
// its node name is prefixed with ns_.
TEST_F(ReelkeeperTest, DeclaresExactlyWhatItsHelpLists)
{
  start_recorder();
  auto probe = std::make_shared<rclcpp::Node>("reelkeeper_help_probe");
  const auto comparison =
    tobrin_test::compare_parameters_with_help(RECORDER_PATH, probe, ns_ + "/data_bag_recorder");
  EXPECT_EQ(comparison.declared_not_listed, std::vector<std::string>{});
  EXPECT_EQ(comparison.listed_not_declared, std::vector<std::string>{});
}

// Needs no fixture: the recorder must exit by itself before offering a service, so start_recorder,
// which waits for one, would not fit. "bags" lacks a leading slash; the exit code must be 1 and
// the output must name the accepted settings.
TEST(ReelkeeperConstruction, RefusesARelativeStorageRoot)
{
  tobrin_test::ChildProcess recorder(
    {RECORDER_PATH, "--ros-args", "-p", "record_bags_storage_dir:=bags"}, true);
  EXPECT_EQ(recorder.wait_exit(10s), 1);
  EXPECT_NE(
    recorder.output().find(
      "Set host-resolved BAG_STORAGE_ROOT or an absolute record_bags_storage_dir"),
    std::string::npos);
}

}  // namespace
