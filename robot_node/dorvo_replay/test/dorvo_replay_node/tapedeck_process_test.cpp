// tapedeck as a process: a teleoperation session from a test peer recorded
// and played back through the real turnout (with railyard for its fence) to
// the QP controller's input, the source handed back; the services and the
// status report; loop playback of a bag of one stamp; a late acquire reply;
// the shutdown grace for a late camera stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <rclcpp/serialization.hpp>
#include <rosbag2_cpp/readers/sequential_reader.hpp>
#include <rosbag2_cpp/writers/sequential_writer.hpp>
#include <rosbag2_storage/ros_helper.hpp>
#include <rosbag2_storage/storage_options.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/string.hpp>
#include <tobrin_msgs/msg/ik_input_envelope.hpp>
#include <tobrin_msgs/msg/ik_request.hpp>
#include <tobrin_msgs/srv/dorvo_replay.hpp>
#include <tobrin_msgs/srv/int.hpp>
#include <tobrin_msgs/srv/json_command.hpp>
#include <tobrin_test/child_process.hpp>
#include <tobrin_test/executor_calls.hpp>

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tobrin_test::ChildProcess;
using Int = tobrin_msgs::srv::Int;
using Named = tobrin_msgs::srv::DorvoReplay;
using JsonCommand = tobrin_msgs::srv::JsonCommand;
using IKRequest = tobrin_msgs::msg::IKRequest;
using Envelope = tobrin_msgs::msg::IKInputEnvelope;

// Process id and counter together keep both parallel test programs and successive calls apart.
std::string unique_suffix()
{
  static std::atomic<int> counter{0};
  return std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// Puts the namespace remapping and then one "-p" for each parameter behind the program's own
// arguments, for example "--ros-args -r __ns:=/n -p a:=1 -p b:=2". An empty parameter list leaves
// just the namespace.
std::vector<std::string> with_params(
  std::vector<std::string> argv, const std::string & ns, const std::vector<std::string> & params)
{
  argv.insert(argv.end(), {"--ros-args", "-r", "__ns:=" + ns});
  for (const auto & p : params) { argv.insert(argv.end(), {"-p", p}); }
  return argv;
}

// Checks only that the process was launched. Whether it is ready has to be awaited by the caller,
// through its output or its topics.
std::unique_ptr<ChildProcess> start(const std::vector<std::string> & argv)
{
  auto child = std::make_unique<ChildProcess>(argv, true);
  EXPECT_TRUE(child->started()) << argv[0];
  return child;
}

// The test's own node: service calls, the status report, what the turnout
// forwards to the QP controller, the IK selection, and a teleoperation
// producer.
class Probe
{
public:
  // With listen_plain false nothing of the probe takes plain replay requests.
  explicit Probe(const std::string & ns, bool listen_plain = true)
  : node_(std::make_shared<rclcpp::Node>(
      "tapedeck_probe", rclcpp::NodeOptions().arguments({"--ros-args", "-r", "__ns:=" + ns})))
  {
    // The callbacks run only while a method of this class spins the executor, on the calling
    // thread. The public fields therefore need no lock, and they change only during a spin or a
    // service call.
    executor_.add_node(node_);
    const auto stream = rclcpp::QoS(rclcpp::KeepLast(1)).best_effort();
    // Transient local durability delivers the last selection even when it was published before
    // this probe existed. With volatile durability a test would wait until the next switch.
    const auto latched = rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local();
    status_sub_ = node_->create_subscription<std_msgs::msg::String>(
      "info/dorvo_replay/status", rclcpp::QoS(10), [this](const std_msgs::msg::String & m) {
        // The text is kept beside the parsed object because parsing loses the key order and the
        // exact escapes, both of which are checked.
        status_text = m.data;
        status = json::parse(m.data);
      });
    selection_sub_ = node_->create_subscription<std_msgs::msg::String>(
      "info/ik_request_mux/selection", latched,
      [this](const std_msgs::msg::String & m) { selection = json::parse(m.data); });
    // A deep queue, because the order and content of the forwarded requests are checked and
    // several may arrive between two spins.
    forwarded_sub_ = node_->create_subscription<Envelope>(
      "control/ik_request/envelope", rclcpp::QoS(rclcpp::KeepLast(100)).best_effort(),
      [this](const Envelope & e) { forwarded.push_back(e); });
    if (listen_plain) {
      plain_sub_ = node_->create_subscription<IKRequest>(
        "control/ik_request/replay", rclcpp::QoS(rclcpp::KeepLast(100)).best_effort(),
        [this](const IKRequest & r) { plain_replay.push_back(r); });
    }
    teleop_pub_ = node_->create_publisher<IKRequest>("control/ik_request/vr", stream);
    record_ = node_->create_client<Int>("control/dorvo_replay/record");
    playback_ = node_->create_client<Int>("control/dorvo_replay/playback");
    record_named_ = node_->create_client<Named>("control/dorvo_replay/record_named");
    playback_named_ = node_->create_client<Named>("control/dorvo_replay/playback_named");
    select_ = node_->create_client<Int>("control/ik_request_mux/select");
    session_ = node_->create_client<JsonCommand>("control/ik_request_mux/select/session");
  }

  bool spin_until(const std::function<bool()> & condition, std::chrono::milliseconds timeout = 20s)
  {
    return tobrin_test::spin_until(executor_, condition, timeout);
  }

  void spin_for(std::chrono::milliseconds d)
  {
    // A condition that is never true uses up the whole time while callbacks go on, which a plain
    // sleep would not allow.
    spin_until([] { return false; }, d);
  }

  template <typename ServiceT>
  typename ServiceT::Response call(
    const typename rclcpp::Client<ServiceT>::SharedPtr & client,
    std::shared_ptr<typename ServiceT::Request> request)
  {
    // The executor spins while the reply is awaited, so status, selection and the collected
    // messages can change across a call.
    return tobrin_test::call_service<ServiceT>(executor_, client, request, 20s);
  }

  // For recording and playback alike, data 1 starts and 0 stops.
  Int::Response record(int64_t data) { return call<Int>(record_, int_request(data)); }
  Int::Response playback(int64_t data) { return call<Int>(playback_, int_request(data)); }
  Named::Response record_named(int64_t data, const std::string & name)
  {
    return call<Named>(record_named_, named_request(data, name));
  }
  Named::Response playback_named(int64_t data, const std::string & name)
  {
    return call<Named>(playback_named_, named_request(data, name));
  }
  // A playback without a session starts once tapedeck has discovered a
  // taker of its plain requests (this probe): code 10 until then.
  Named::Response playback_named_when_heard(const std::string & name)
  {
    // Only code 10 is retried; success or any other refusal ends the loop. After the time limit
    // the last reply is returned for the caller to check.
    Named::Response reply;
    spin_until([&] {
      reply = playback_named(1, name);
      if (reply.error_code == 10) { spin_for(100ms); }
      return reply.error_code != 10;
    });
    return reply;
  }
  // A direct switch as an operator would make it, without owning a session.
  Int::Response switch_ik(int64_t source) { return call<Int>(select_, int_request(source)); }
  JsonCommand::Response session(const json & command)
  {
    auto rq = std::make_shared<JsonCommand::Request>();
    rq->command_json = command.dump();
    return call<JsonCommand>(session_, rq);
  }

  // A fresh status report with the given last message.
  bool status_shows(const std::string & last_message, std::chrono::milliseconds timeout = 20s)
  {
    // status is a JSON null until the first report arrives, and at() would throw on it.
    return spin_until(
      [&] { return status.is_object() && status.at("last_message") == last_message; }, timeout);
  }

  // The marker travels as the left hand's x position, so a request can be recognised in the bag
  // and again at the turnout's output.
  void publish_teleop(double marker)
  {
    IKRequest request;
    request.header.stamp = node_->now();
    request.header.frame_id = "base_link";
    request.left_hand_pose.position.x = marker;
    request.left_hand_pose.orientation.w = 1.0;
    request.right_hand_pose.orientation.w = 1.0;
    request.available[0] = true;
    request.available[1] = true;
    teleop_pub_->publish(request);
  }

  // Teleoperation is published best effort without history, so requests sent before a subscriber
  // is matched are lost. Tests wait for this count to rise first.
  size_t teleop_subscribers() const { return teleop_pub_->get_subscription_count(); }
  size_t replay_publishers() const { return node_->count_publishers("control/ik_request/replay"); }

  // Null until the first report. A test that starts a second tapedeck resets it, so that its next
  // wait needs a report from the new process.
  json status;
  std::string status_text;
  json selection;
  // These lists only grow. A test that looks at one phase clears them right before it.
  std::vector<Envelope> forwarded;
  std::vector<IKRequest> plain_replay;

private:
  static std::shared_ptr<Int::Request> int_request(int64_t data)
  {
    auto rq = std::make_shared<Int::Request>();
    rq->data = data;
    return rq;
  }
  static std::shared_ptr<Named::Request> named_request(int64_t data, const std::string & name)
  {
    auto rq = std::make_shared<Named::Request>();
    rq->data = data;
    rq->name = name;
    return rq;
  }

  std::shared_ptr<rclcpp::Node> node_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr status_sub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr selection_sub_;
  rclcpp::Subscription<Envelope>::SharedPtr forwarded_sub_;
  rclcpp::Subscription<IKRequest>::SharedPtr plain_sub_;
  rclcpp::Publisher<IKRequest>::SharedPtr teleop_pub_;
  rclcpp::Client<Int>::SharedPtr record_;
  rclcpp::Client<Int>::SharedPtr playback_;
  rclcpp::Client<Named>::SharedPtr record_named_;
  rclcpp::Client<Named>::SharedPtr playback_named_;
  rclcpp::Client<Int>::SharedPtr select_;
  rclcpp::Client<JsonCommand>::SharedPtr session_;
};

// The IK requests of a bag under /control/ik_request/vr, by left-hand x.
std::vector<double> recorded_markers(const std::string & bag)
{
  // Gives the markers in the order in which the bag returns its messages, so a caller can check
  // that order. Messages of other recorded topics are skipped, since their bytes are not an
  // IKRequest.
  rosbag2_cpp::readers::SequentialReader reader;
  rosbag2_storage::StorageOptions storage;
  storage.uri = bag;
  storage.storage_id = "mcap";
  reader.open(storage, {"cdr", "cdr"});
  rclcpp::Serialization<IKRequest> serialization;
  std::vector<double> markers;
  while (reader.has_next()) {
    const auto message = reader.read_next();
    if (message->topic_name != "/control/ik_request/vr") { continue; }
    const rclcpp::SerializedMessage serialized(*message->serialized_data);
    IKRequest request;
    serialization.deserialize_message(&serialized, &request);
    markers.push_back(request.left_hand_pose.position.x);
  }
  return markers;
}

// A bag of IK requests written directly, with the given bag time stamps.
void write_ik_bag(const std::string & bag, const std::vector<int64_t> & stamps)
{
  // The stamps alone set the pace of a later playback; the header stamps are left unset. Request i
  // carries x = 0.1 * (i + 1), so the first has 0.1 and the second 0.2.
  rosbag2_cpp::writers::SequentialWriter writer;
  rosbag2_storage::StorageOptions storage;
  storage.uri = bag;
  storage.storage_id = "mcap";
  writer.open(storage, {"", ""});
  writer.create_topic({"/control/ik_request/vr", "tobrin_msgs/msg/IKRequest", "cdr", ""});
  rclcpp::Serialization<IKRequest> serialization;
  for (size_t i = 0; i < stamps.size(); ++i) {
    IKRequest request;
    request.left_hand_pose.position.x = 0.1 * static_cast<double>(i + 1);
    request.left_hand_pose.orientation.w = 1.0;
    request.available[0] = true;
    rclcpp::SerializedMessage serialized;
    serialization.serialize_message(&request, &serialized);
    auto message = std::make_shared<rosbag2_storage::SerializedBagMessage>();
    const auto & raw = serialized.get_rcl_serialized_message();
    // Copied into the message's own buffer, because `serialized` ends with this pass of the loop.
    message->serialized_data =
      rosbag2_storage::make_serialized_message(raw.buffer, raw.buffer_length);
    message->topic_name = "/control/ik_request/vr";
    message->time_stamp = stamps[i];
    writer.write(message);
  }
  // The file's closing part and metadata.yaml are written here; before that, the bag is what the
  // tests call still being written.
  writer.close();
}

// Cuts every MCAP file of a bag to `fraction` of its size, as a crash or a
// copy stopped short would; metadata.yaml, when there is one, stays.
void cut_mcap(const fs::path & bag, double fraction)
{
  // Only the tail is lost: at 0.4 a file of 1000 bytes keeps its first 400. With the tail goes the
  // closing magic, by which a finished MCAP file is recognised.
  for (const auto & entry : fs::directory_iterator(bag)) {
    if (entry.path().extension() != ".mcap") { continue; }
    const auto size = fs::file_size(entry.path());
    fs::resize_file(entry.path(), static_cast<std::uintmax_t>(static_cast<double>(size) * fraction));
  }
}

std::vector<int64_t> stamps_every_ms(int count)
{
  std::vector<int64_t> stamps;
  for (int i = 0; i < count; ++i) { stamps.push_back(1'000'000LL * i); }
  return stamps;
}

// Each test gets its own namespace and folders, and starts the processes it needs as locals. These
// are destroyed before TearDown removes the scratch folder. Several tapedecks within one test
// share the node name, so they have to run one after the other.
class TapedeckTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // Initialises once for the whole program, since a second init of the same context throws. The
    // signal handlers stay off, so the SIGINT sent by some tests concerns only the child.
    if (!rclcpp::ok()) {
      rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
    }
  }

  void SetUp() override
  {
    ns_ = "/tapedeck_" + unique_suffix();
    scratch_ = fs::temp_directory_path() / ("tapedeck_test_" + unique_suffix());
    // One level below scratch_, so a bag name that climbed out of the record folder would land in
    // scratch_, where a test can see it and TearDown removes it.
    record_dir_ = scratch_ / "bags";
    fs::create_directories(record_dir_);
  }
  void TearDown() override { fs::remove_all(scratch_); }

  // Starts with the camera off. Whether a playback takes a selection session is left to the
  // parameters of the test.
  std::unique_ptr<ChildProcess> tapedeck(const std::vector<std::string> & params)
  {
    std::vector<std::string> all{"record_dir:=" + record_dir_.string(), "record_camera:=false"};
    all.insert(all.end(), params.begin(), params.end());
    return start(with_params({TAPEDECK_PATH}, ns_, all));
  }

  // Drives the camera recorder; plays without a selection session.
  std::unique_ptr<ChildProcess> tapedeck_with_camera(const std::vector<std::string> & params)
  {
    std::vector<std::string> all{
      "record_dir:=" + record_dir_.string(), "record_camera:=true",
      "auto_switch_joint_cmd_source:=false"};
    all.insert(all.end(), params.begin(), params.end());
    return start(with_params({TAPEDECK_PATH}, ns_, all));
  }

  std::string ns_;
  fs::path scratch_;
  fs::path record_dir_;
};

TEST_F(TapedeckTest, RecordedTeleoperationIsPlayedThroughTheTurnoutAndTheSourceHandedBack)
{
  auto railyard = start(with_params({RAILYARD_PATH}, ns_, {}));
  // Every input of the turnout in its explicit (envelope) mode.
  auto turnout = start(
    with_params({TURNOUT_PATH}, ns_, {"source_modes:=[explicit,explicit,explicit,explicit]"}));
  auto node = tapedeck({});
  Probe probe(ns_);
  // The selection has to be ready before a playback can pass its fence, and the teleoperation
  // topic needs a subscriber, or the first requests would be lost. Both sides start on their own
  // time, so everything is awaited together.
  ASSERT_TRUE(probe.spin_until([&] {
    return probe.status.is_object() && probe.selection.is_object() &&
           probe.selection.at("ready") == true && probe.teleop_subscribers() > 0;
  }))
    << node->output();
  // The source selected at the start is the one that has to be back after the playback.
  ASSERT_EQ(probe.selection.at("source"), 1);

  const auto started = probe.record_named(1, "session1");
  const std::string bag = (record_dir_ / "session1").string();
  ASSERT_TRUE(started.success) << started.message;
  EXPECT_EQ(started.message, "Started Dorvo recording: " + bag);
  // Teleoperation at 50 Hz until the recorder has written a good part of it.
  double marker = 0.0;
  // The condition itself produces the data: each round publishes one request with a marker 0.001
  // higher and then spins for 20 ms. The markers are thus unique and rising, which the order
  // checks below rely on. The loop ends on the written count, not on the number published, so at
  // least 20 requests are in the bag.
  ASSERT_TRUE(probe.spin_until(
    [&] {
      marker += 0.001;
      probe.publish_teleop(marker);
      probe.spin_for(20ms);
      return probe.status.at("written_messages").get<uint64_t>() >= 20;
    },
    30s));
  const auto stopped = probe.record(0);
  // The text is one the node is not expected to print, so this simply lets 300 ms pass.
  node->wait_for_output("\x01never", 300ms);
  ASSERT_TRUE(stopped.success) << stopped.message;
  EXPECT_EQ(stopped.message, "Stopped Dorvo recording: " + bag);
  const std::vector<double> markers = recorded_markers(bag);
  ASSERT_GE(markers.size(), 20u);
  EXPECT_TRUE(std::is_sorted(markers.begin(), markers.end()));

  // Drops what the turnout forwarded from teleoperation during the recording; the loop below
  // accepts requests of source 3 only.
  probe.forwarded.clear();
  // The blanks and the line break around the name have to be trimmed before the bag is looked up.
  const auto playing = probe.playback_named(1, "  session1\n");
  ASSERT_TRUE(playing.success) << playing.message << "\n" << node->output();
  EXPECT_EQ(playing.message, "Started IKRequest playback: " + bag);
  ASSERT_TRUE(probe.status_shows("IKRequest playback finished: " + bag, 40s)) << node->output();
  // The release follows the playback, so the source is awaited separately from the finished
  // message.
  ASSERT_TRUE(probe.spin_until([&] { return probe.selection.at("source") == 1; }))
    << "handed back to idle_joint_cmd_source";

  // What reached the QP controller's input came from the replay source, in
  // recorded order and with recorded targets.
  ASSERT_FALSE(probe.forwarded.empty()) << node->output();
  double last = -1.0;
  // Gaps are allowed because the stream is best effort, but a repeated or reordered request would
  // break the strict rise of x. Comparing the doubles exactly is right here, since serialization
  // keeps their bits.
  for (const Envelope & e : probe.forwarded) {
    EXPECT_EQ(e.source, 3);
    const double x = e.request.left_hand_pose.position.x;
    EXPECT_NE(std::find(markers.begin(), markers.end(), x), markers.end()) << x;
    EXPECT_GT(x, last);
    last = x;
  }
  EXPECT_EQ(probe.status.at("playback_active"), false);
  EXPECT_EQ(probe.status.at("active_playback_bag_uri"), "");

  // The release left no owner: a new session is granted at once (its
  // deadline at most 1 s ahead).
  const auto acquired = probe.session(
    {{"op", "acquire"},
     {"owner", "probe"},
     {"source", 2},
     {"deadline_ns", std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch() + 900ms)
                       .count()}});
  EXPECT_TRUE(acquired.success) << acquired.message;

  // An operator's switch during a playback supersedes it: a bag whose last
  // entry is 30 s away ends at once, and the release is still sent.
  probe.session({{"op", "release"}, {"owner", "probe"}, {"source", 1}});
  ASSERT_TRUE(probe.spin_until([&] { return probe.selection.at("source") == 1; }));
  const std::string long_bag = (record_dir_ / "long_gap").string();
  // Stamps at 0, 0.1 s and 30 s: after the second request the playback has nothing to send for
  // almost 30 s, which leaves time to switch in between.
  write_ik_bag(long_bag, {0, 100000000, 30000000000});
  ASSERT_TRUE(probe.playback_named(1, "long_gap").success);
  // The switch has to meet a running playback, so the change to the replay source is awaited
  // first.
  ASSERT_TRUE(probe.spin_until([&] { return probe.selection.at("source") == 3; }));
  const auto switched_at = std::chrono::steady_clock::now();
  // Right behind the playback's own switch, railyard may still announce the
  // IK selection before it: the fence is refused and the switch answered as
  // made with its output blocked (a retry opens it). It supersedes either way.
  const auto operator_switch = probe.switch_ik(2);
  // The code is 2 in both accepted outcomes, so the success flag and the message have to tell them
  // apart.
  EXPECT_EQ(operator_switch.error_code, 2);
  ASSERT_TRUE(
    operator_switch.success ||
    operator_switch.message == "FENCE_TIMEOUT_OR_REJECTED; output blocked for source 2 (vla)")
    << operator_switch.message;
  ASSERT_TRUE(probe.status_shows("IKRequest playback finished: " + long_bag, 20s));
  // Playing up to the last entry would take about 30 s, so staying below 25 s shows that the
  // switch ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - switched_at, 25s) << "ended before its last entry";
  EXPECT_TRUE(node->wait_for_output("Replay source release: ", 10s)) << node->output();
  // The release is sent after the operator's switch and must not put the idle source back over it.
  EXPECT_EQ(probe.selection.at("source"), 2) << "the operator's choice stands";
}

TEST_F(TapedeckTest, ServicesStatusReportAndRefusals)
{
  auto node = tapedeck({"auto_switch_joint_cmd_source:=false"});
  Probe probe(ns_);
  ASSERT_TRUE(probe.spin_until([&] { return probe.status.is_object(); })) << node->output();
  // The parsed object sorts its keys: the order is checked on the text.
  size_t at = 0;
  for (const char * key :
       {"recording", "camera_recording", "playback_active", "record_dir", "current_bag_uri",
        "active_playback_bag_uri", "playback_bag", "loop_playback", "replay_request_published",
        "recorded_topic_count", "write_queue_size", "queued_messages", "written_messages",
        "dropped_messages", "write_errors", "camera_error", "recording_error", "last_message",
        "playback_error"}) {
    const size_t found = probe.status_text.find(std::string("\"") + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " in order in " << probe.status_text;
    at = found;
  }
  // Together with the ordered search over 19 names this shows that the report has no further key.
  EXPECT_EQ(json::parse(probe.status_text).size(), 19u);
  EXPECT_EQ(probe.status.at("playback_error"), "");
  EXPECT_EQ(probe.status.at("current_bag_uri"), "");
  EXPECT_EQ(probe.status.at("recorded_topic_count"), 3);
  EXPECT_EQ(probe.status.at("last_message"), "idle");
  EXPECT_EQ(probe.status.at("record_dir"), record_dir_.string());

  for (const int64_t data : {2, -1}) {
    const auto invalid = probe.playback(data);
    EXPECT_EQ(invalid.error_code, 1);
    EXPECT_FALSE(invalid.success);
    EXPECT_EQ(invalid.message, "Invalid playback command. Use data=1 start, data=0 stop.");
  }
  EXPECT_TRUE(probe.status_shows("Invalid playback command. Use data=1 start, data=0 stop."));
  // These two have to run before the first recording below, while there is neither a session to
  // stop nor a bag to play.
  EXPECT_EQ(probe.record(0).error_code, 3) << "stop without a session";
  EXPECT_EQ(probe.playback(1).error_code, 5) << "nothing recorded yet";

  // Names from the services stay inside record_dir.
  for (const std::string & name :
       {std::string("../outside"), (scratch_ / "elsewhere").string(), std::string("~/x")}) {
    const auto record = probe.record_named(1, name);
    EXPECT_EQ(record.error_code, 10) << name;
    EXPECT_EQ(record.message, "Bag name must stay inside record_dir: " + name);
    const auto play = probe.playback_named(1, name);
    EXPECT_EQ(play.error_code, 5) << name;
  }
  // A refused name must leave no folder behind.
  EXPECT_FALSE(fs::exists(scratch_ / "outside"));
  EXPECT_FALSE(fs::exists(scratch_ / "elsewhere"));

  // Text that is no UTF-8 is refused as a bag name, and shown escaped in a
  // report that stays valid JSON.
  const auto latin = probe.record_named(1, "caf\xe9");
  EXPECT_EQ(latin.error_code, 10);
  EXPECT_EQ(latin.message, "Bag name must be UTF-8 text: caf\xe9");
  ASSERT_TRUE(probe.status_shows("Bag name must be UTF-8 text: caf\xc3\xa9")) << probe.status_text;
  EXPECT_NE(probe.status_text.find("caf\\u00e9"), std::string::npos) << probe.status_text;

  // A quote, a tab and a control byte in a bag name: escaped in the report.
  const std::string odd = "q\"t\tb\x01";
  const auto record = probe.record_named(1, odd);
  ASSERT_TRUE(record.success) << record.message;
  EXPECT_EQ(probe.record_named(1, "other").error_code, 2) << "second start during a session";
  // The report may follow the reply with a delay, so both fields are awaited in one and the same
  // report.
  ASSERT_TRUE(probe.spin_until([&] {
    return probe.status.at("recording") == true &&
           probe.status.at("current_bag_uri") == (record_dir_ / odd).string();
  }))
    << probe.status_text;
  // Looks at the raw text, because the parsed object no longer shows how the bytes were escaped.
  EXPECT_NE(probe.status_text.find("q\\\"t\\tb\\u0001"), std::string::npos) << probe.status_text;
  EXPECT_EQ(probe.playback(1).error_code, 9) << "playback while recording";
  const auto stopped = probe.record(0);
  node->wait_for_output("\x01never", 300ms);
  ASSERT_TRUE(stopped.success) << stopped.message << "\n" << node->output();
  // An existing bag is refused and neither overwritten nor extended, even though the name itself
  // was accepted before.
  const auto again = probe.record_named(1, odd);
  EXPECT_EQ(again.error_code, 10);
  EXPECT_EQ(again.message, "Record bag already exists: " + (record_dir_ / odd).string());
}

TEST_F(TapedeckTest, ARecordDirThatCannotBeScannedIsALoadFailure)
{
  const fs::path file = scratch_ / "not_a_folder";
  std::ofstream(file) << "x";
  // Started directly, since tapedeck() would pass the fixture's own record_dir.
  auto node = start(with_params(
    {TAPEDECK_PATH}, ns_,
    {"record_dir:=" + file.string(), "record_camera:=false",
     "auto_switch_joint_cmd_source:=false"}));
  Probe probe(ns_);
  ASSERT_TRUE(probe.spin_until([&] { return probe.status.is_object(); })) << node->output();
  const auto reply = probe.playback(1);
  // Scanning a path that is a file throws. The playback has to answer that with its load error,
  // where an exception leaving the service callback would end the process.
  EXPECT_EQ(reply.error_code, 6);
  EXPECT_EQ(reply.message.rfind("Failed to load playback bag: ", 0), 0u) << reply.message;
  // A wait of zero only asks for the state: -1 means the process has not ended.
  EXPECT_EQ(node->wait_exit(0ms), -1) << "still running";
  // A stop is answered as usual although no playback ever started, which also shows that the
  // services still respond.
  EXPECT_EQ(probe.playback(0).message, "Stopped IKRequest playback.");
}

TEST_F(TapedeckTest, LoopingABagOfOneStampIsPacedAndStops)
{
  // Five entries with one stamp span no time at all, so the stamps cannot pace the loop.
  write_ik_bag((record_dir_ / "same_stamp").string(), {1000, 1000, 1000, 1000, 1000});
  auto node = tapedeck({"auto_switch_joint_cmd_source:=false", "loop_playback:=true"});
  Probe probe(ns_);
  ASSERT_TRUE(
    probe.spin_until([&] { return probe.status.is_object() && probe.replay_publishers() > 0; }))
    << node->output();
  probe.spin_for(500ms);  // the plain replay topic matched both ways
  const auto reply = probe.playback_named_when_heard("same_stamp");
  ASSERT_TRUE(reply.success) << reply.message;
  ASSERT_TRUE(probe.spin_until([&] { return !probe.plain_replay.empty(); }));
  // Cleared once the first request has arrived, so the count covers only the measured window and
  // not the start.
  probe.plain_replay.clear();
  const auto window_start = std::chrono::steady_clock::now();
  probe.spin_for(1500ms);
  // The window is measured because the spin can take longer than asked, and the limit has to grow
  // with it.
  const double window =
    std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();
  // At most 5 entries per 0.1 s pass (with a margin), where a tight loop
  // would send thousands.
  EXPECT_LE(probe.plain_replay.size(), static_cast<size_t>(5 * (window / 0.1 + 3)));
  // Still active after many passes over the bag, so it is the loop that goes on and not one slow
  // pass.
  EXPECT_EQ(probe.status.at("playback_active"), true);
  EXPECT_EQ(probe.status.at("loop_playback"), true);
  const auto stop = probe.playback(0);
  EXPECT_TRUE(stop.success);
  EXPECT_EQ(stop.message, "Stopped IKRequest playback.");
  ASSERT_TRUE(probe.status_shows("Stopped IKRequest playback."));
  EXPECT_EQ(probe.status.at("playback_active"), false);
}

// Also when the late switch was made with its output blocked: the session is
// held all the same.
TEST_F(TapedeckTest, AnAcquireAnsweredAfterItsTimeOutIsReleasedAfterTheReply)
{
  write_ik_bag((record_dir_ / "short").string(), {0, 100000000});
  for (const char * blocked : {"false", "true"}) {
    SCOPED_TRACE(std::string("output_blocked ") + blocked);
    // A test peer takes the turnout's place and delays its switch by 1.6 s, longer than tapedeck
    // waits for the acquire. Both rounds use the same namespace; the processes of one round are
    // destroyed at the end of its pass, before the next starts.
    auto mux = start(with_params(
      {SESSION_PEER_PATH}, ns_,
      {"switch_delay_sec:=1.6", std::string("output_blocked:=") + blocked}));
    ASSERT_TRUE(mux->wait_for_output("ready", 20s));
    auto node = tapedeck({});
    Probe probe(ns_);
    // The default "?" keeps a selection without an owner key from looking like a free session.
    ASSERT_TRUE(probe.spin_until([&] {
      return probe.status.is_object() && probe.selection.is_object() &&
             probe.selection.value("owner", "?") == "";
    })) << node->output();
    const auto reply = probe.playback_named(1, "short");
    EXPECT_EQ(reply.error_code, 10);
    EXPECT_EQ(reply.message, "Failed to acquire replay input source.");
    // The switch completes late and records the dead owner; the release that
    // follows the late reply frees the session again.
    ASSERT_TRUE(mux->wait_for_output("release accepted " + ns_ + "/dorvo_replay_node:", 20s))
      << mux->output() << node->output();
    ASSERT_TRUE(probe.spin_until(
      [&] { return probe.selection.at("owner") == "" && probe.selection.at("source") == 0; }))
      << probe.selection.dump();
    // A release sent before the switch was done would not match the recorded owner. That none was
    // refused shows it waited for the late reply.
    EXPECT_EQ(mux->output().find("release refused"), std::string::npos) << mux->output();
    EXPECT_EQ(probe.status.at("playback_active"), false);
  }
}

TEST_F(TapedeckTest, ShutdownWaitsTheGraceForAStopLeftPendingByTheCamera)
{
  // Only the stop is delayed. Its 4 s exceed the 3 s service timeout set below, so the call is
  // certain to be left pending, while the start of the recording is answered in time.
  auto camera = start(
    {CAMERA_SIM_PATH, "--ros-args", "-p", "stop_answer_delay:=4.0", "-p",
     "events_file:=" + (scratch_ / "camera_events").string()});
  auto node = tapedeck_with_camera({"camera_service_timeout_sec:=3.0"});
  Probe probe(ns_);
  ASSERT_TRUE(probe.spin_until([&] { return probe.status.is_object(); })) << node->output();
  const auto record = probe.record_named(1, "with_camera");
  ASSERT_TRUE(record.success) << record.message;
  EXPECT_EQ(record.message, "Started Dorvo recording: " + (record_dir_ / "with_camera").string());
  // The camera writes into a folder inside the bag, so the bag folder has to exist by the time the
  // camera is started.
  EXPECT_TRUE(fs::exists(record_dir_ / "with_camera" / "video" / "video.txt"));
  probe.spin_for(300ms);
  // Interrupts a running recording, so the shutdown itself has to stop the camera and close the
  // bag.
  node->signal(SIGINT);
  // The stop is answered 4 s after it was sent, 1 s after the call was left
  // pending: inside a grace of 3 s that starts then, the shutdown ends
  // cleanly (a grace counted from the first step would have run out).
  EXPECT_EQ(node->wait_exit(30s), 0) << node->output();
  std::ifstream events(scratch_ / "camera_events");
  const std::string text((std::istreambuf_iterator<char>(events)), {});
  EXPECT_NE(text.find("stop"), std::string::npos) << text;
  // Metadata is written when a bag is closed, so its presence shows that the recording was
  // finalized during the shutdown.
  EXPECT_TRUE(fs::exists(record_dir_ / "with_camera" / "metadata.yaml"));
}

TEST_F(TapedeckTest, ALateCameraStartIsUndoneBeforeTheLeaseIsFree)
{
  write_ik_bag((record_dir_ / "short").string(), {0, 100000000});
  // The answers take 1.5 s against a timeout of 1 s, so the start is reported as failed although
  // the camera does begin to record.
  auto camera = start(
    {CAMERA_SIM_PATH, "--ros-args", "-p", "answer_delay:=1.5", "-p",
     "events_file:=" + (scratch_ / "camera_events").string()});
  auto node = tapedeck_with_camera({"camera_service_timeout_sec:=1.0"});
  Probe probe(ns_);
  ASSERT_TRUE(probe.spin_until([&] { return probe.status.is_object(); })) << node->output();
  const auto record = probe.record_named(1, "late_camera");
  EXPECT_EQ(record.error_code, 13);
  EXPECT_EQ(
    record.message,
    "Failed to start camera recorder: CAMERA_RESPONSE_TIMEOUT; compensation pending");
  // Until the late start is settled the transaction stays open and the
  // record/play lease held.
  const auto again = probe.record_named(1, "late_camera_2");
  const auto stop = probe.record(0);
  const auto play = probe.playback_named(1, "short");
  // The events are read after the three replies. If no stop is recorded by then, none of the
  // replies can have come after the settling. Otherwise the machine was too slow for this window,
  // and the replies are not judged.
  std::ifstream events_now(scratch_ / "camera_events");
  const std::string so_far((std::istreambuf_iterator<char>(events_now)), {});
  if (so_far.find("stop") == std::string::npos) {
    // Each of these answers while the late start is still unsettled.
    EXPECT_EQ(again.message, "CAMERA_TRANSACTION_UNRESOLVED");
    EXPECT_EQ(stop.message, "CAMERA_COMPENSATION_PENDING");
    EXPECT_EQ(play.error_code, 9) << play.message;
  }
  // The late success is answered with a stop; once that is confirmed (also
  // late), the lease is free and a playback starts.
  ASSERT_TRUE(probe.spin_until(
    [&] {
      const auto reply = probe.playback_named(1, "short");
      if (!reply.success) { probe.spin_for(200ms); }
      return reply.success;
    },
    30s))
    << node->output();
  std::ifstream events(scratch_ / "camera_events");
  const std::string text((std::istreambuf_iterator<char>(events)), {});
  // The start has to appear in the camera's own record: it was carried out, not just requested,
  // and so needed the stop that follows.
  EXPECT_NE(
    text.find("start " + (record_dir_ / "late_camera" / "video").string()), std::string::npos)
    << text;
  EXPECT_NE(text.find("stop"), std::string::npos) << text;
  EXPECT_TRUE(probe.spin_until([&] {
    return probe.status.at("camera_recording") == false &&
           probe.status.at("last_message") ==
             "IKRequest playback finished: " + (record_dir_ / "short").string();
  }))
    << probe.status_text;
  EXPECT_TRUE(fs::exists(record_dir_ / "late_camera" / "metadata.yaml"))
    << "the failed start's bag is finalized";
}

TEST_F(TapedeckTest, ARefusedCameraStopKeepsTheLeaseUntilARepeatedStopSucceeds)
{
  write_ik_bag((record_dir_ / "short").string(), {0, 100000000});
  // The first two stops are refused: one is used up by ending the recording, the other by the
  // repeated stop. The third one succeeds.
  auto camera = start({CAMERA_SIM_PATH, "--ros-args", "-p", "reject_first_stops:=2"});
  auto node = tapedeck_with_camera({});
  Probe probe(ns_);
  ASSERT_TRUE(probe.spin_until([&] { return probe.status.is_object(); })) << node->output();
  const std::string bag = (record_dir_ / "refused_stop").string();
  ASSERT_TRUE(probe.record_named(1, "refused_stop").success);
  const auto stop = probe.record(0);
  // The bag was stopped, yet the reply carries the camera's code, so the caller learns that the
  // camera may still be recording.
  EXPECT_EQ(stop.error_code, 13);
  EXPECT_EQ(
    stop.message,
    "Stopped Dorvo recording: " + bag + " (camera stop warning: stop refused by the camera)");
  EXPECT_TRUE(fs::exists(fs::path(bag) / "metadata.yaml")) << "the bag is finalized anyway";
  const auto busy = probe.playback_named(1, "short");
  EXPECT_EQ(busy.error_code, 9);
  EXPECT_EQ(busy.message, "RECORD_PLAY_BUSY");
  // With the recording already stopped, a further stop goes to the camera alone, and the reply is
  // the camera's own reason.
  EXPECT_EQ(probe.record(0).message, "stop refused by the camera") << "the repeated stop";

  // The third stop is accepted: it settles the camera and frees the lease.
  const auto settled = probe.record(0);
  EXPECT_TRUE(settled.success);
  EXPECT_EQ(settled.message, "Camera compensation acknowledged.");
  EXPECT_TRUE(probe.playback_named_when_heard("short").success);
  node->signal(SIGINT);
  // The camera was settled before the signal, so the shutdown has nothing left open and ends with
  // 0.
  EXPECT_EQ(node->wait_exit(30s), 0) << node->output();
}

TEST_F(TapedeckTest, AnUnresolvedCameraEndsTheShutdownWithExitCodeOne)
{
  // Unlike the refusal of only the first stops, this one does not end, so the shutdown cannot
  // settle the camera.
  auto camera = start({CAMERA_SIM_PATH, "--ros-args", "-p", "reject_stop:=true"});
  auto node = tapedeck_with_camera({});
  Probe probe(ns_);
  ASSERT_TRUE(probe.spin_until([&] { return probe.status.is_object(); })) << node->output();
  ASSERT_TRUE(probe.record_named(1, "left_recording").success);
  node->signal(SIGINT);
  // The exit code is how whoever started the process learns that the camera was left unresolved.
  EXPECT_EQ(node->wait_exit(30s), 1) << node->output();
  EXPECT_NE(
    node->output().find("Shutdown incomplete: Camera transaction or bag finalization failed"),
    std::string::npos);
  // A failed camera stop must not cost the recorded data: the bag is closed all the same.
  EXPECT_TRUE(fs::exists(record_dir_ / "left_recording" / "metadata.yaml"));
}

TEST_F(TapedeckTest, WithoutASessionAndWithNobodyTakingPlainRequestsPlaybackIsRefused)
{
  // A playable bag is present, so the refusal can only come from the missing subscriber.
  write_ik_bag((record_dir_ / "short").string(), {0, 100000000});
  auto node = tapedeck({"auto_switch_joint_cmd_source:=false"});
  Probe probe(ns_, false);
  ASSERT_TRUE(probe.spin_until([&] { return probe.status.is_object(); })) << node->output();
  const auto reply = probe.playback_named(1, "short");
  EXPECT_EQ(reply.error_code, 10);
  // The message names the topic with its full namespace, so an operator can see where a subscriber
  // was expected.
  EXPECT_EQ(
    reply.message,
    "No subscriber for IKRequest on the replay topic (without a session the multiplexer takes "
    "plain requests only from a legacy-mode replay input): " +
      ns_ + "/control/ik_request/replay");
  EXPECT_EQ(probe.status.at("playback_active"), false);
}

}  // namespace

namespace
{

TEST_F(TapedeckTest, ABagCutShortIsRefusedWithHowMuchOfItReads)
{
  // The bag is closed first and cut afterwards, so its metadata.yaml still states 3000 messages.
  // That is the number the readable ones are compared with.
  write_ik_bag((record_dir_ / "cut").string(), stamps_every_ms(3000));
  cut_mcap(record_dir_ / "cut", 0.4);
  auto node = tapedeck({"auto_switch_joint_cmd_source:=false"});
  Probe probe(ns_);
  ASSERT_TRUE(probe.spin_until([&] { return probe.status.is_object(); })) << node->output();
  const auto reply = probe.playback_named(1, "cut");
  EXPECT_EQ(reply.error_code, 6);
  EXPECT_EQ(reply.message.rfind("Failed to load playback bag: REPLAY_BAG_INCOMPLETE: ", 0), 0u)
    << reply.message;
  // The count of readable messages depends on how the file was divided when written, so only the
  // total and the file's name are checked.
  EXPECT_NE(reply.message.find(" of 3000 messages readable; cut_0.mcap: "), std::string::npos)
    << reply.message;
  ASSERT_TRUE(probe.status_shows(reply.message));
  EXPECT_EQ(probe.status.at("playback_error"), reply.message);
  EXPECT_EQ(probe.status.at("playback_active"), false);
  // The probe was listening, so an empty list shows that not even the readable part was played.
  EXPECT_TRUE(probe.plain_replay.empty());
  // Above the size cap a whole bag is refused as well.
  write_ik_bag((record_dir_ / "whole").string(), stamps_every_ms(300));
  // The first process has to end before the second starts under the same node name.
  node.reset();
  auto small = tapedeck({"auto_switch_joint_cmd_source:=false", "max_bag_bytes:=1000"});
  // Cleared without a spin in between, so the wait below needs a report that arrives after this
  // point.
  probe.status = json();
  ASSERT_TRUE(probe.spin_until([&] { return probe.status.is_object(); })) << small->output();
  // This bag is uncut, so the limit of 1000 bytes is the only reason left to refuse its 300
  // messages.
  const auto too_large = probe.playback_named(1, "whole");
  EXPECT_EQ(too_large.error_code, 6);
  EXPECT_EQ(too_large.message, "Failed to load playback bag: REPLAY_BAG_TOO_LARGE");
}

TEST_F(TapedeckTest, TheNewestBagSkipsOneStillBeingWrittenAndNamesWithNulAreRefused)
{
  write_ik_bag((record_dir_ / "finished").string(), stamps_every_ms(20));
  // A later folder whose recorder has not closed it: no metadata, and its
  // MCAP file does not end in the closing magic.
  write_ik_bag((scratch_ / "writing").string(), stamps_every_ms(3000));
  cut_mcap(scratch_ / "writing", 0.5);
  fs::remove(scratch_ / "writing" / "metadata.yaml");
  std::this_thread::sleep_for(20ms);
  fs::rename(scratch_ / "writing", record_dir_ / "writing");
  auto node = tapedeck({"auto_switch_joint_cmd_source:=false"});
  Probe probe(ns_);
  ASSERT_TRUE(
    probe.spin_until([&] { return probe.status.is_object() && probe.replay_publishers() > 0; }))
    << node->output();
  probe.spin_for(500ms);
  Int::Response reply;
  // The unnamed playback has its own loop, because the helper with the same retry goes through the
  // named service.
  probe.spin_until([&] {
    reply = probe.playback(1);
    if (reply.error_code == 10) { probe.spin_for(100ms); }
    return reply.error_code != 10;
  });
  ASSERT_TRUE(reply.success) << reply.message;
  EXPECT_EQ(reply.message, "Started IKRequest playback: " + (record_dir_ / "finished").string());
  // Ends the playback first, so the refusals below concern the name and not a busy lease.
  probe.playback(0);

  // The file system would see only the part before the NUL: "finished".
  const std::string with_nul("finished\0/../../x", 18);
  const auto refused = probe.playback_named(1, with_nul);
  EXPECT_EQ(refused.error_code, 5);
  // Only the beginning is compared, as the rest repeats the name with its NUL.
  EXPECT_EQ(refused.message.rfind("Bag name must stay inside record_dir: ", 0), 0u);
  EXPECT_EQ(probe.record_named(1, with_nul).error_code, 10);
}

// The real turnout without a railyard to fence with: its switch fails the
// fence and the acquire is answered as a failure, yet the session is held and
// must be handed back.
TEST_F(TapedeckTest, ASwitchWhoseFenceFailedIsNotAcquiredAndTheStatusSaysWhy)
{
  write_ik_bag((record_dir_ / "short").string(), {0, 100000000});
  auto turnout = start(
    with_params({TURNOUT_PATH}, ns_, {"source_modes:=[explicit,explicit,explicit,legacy]"}));
  auto node = tapedeck({});
  Probe probe(ns_);
  // Waits only for a selection and not for a ready one, unlike the test with a railyard: here the
  // fence has no partner to answer it.
  ASSERT_TRUE(
    probe.spin_until([&] { return probe.status.is_object() && probe.selection.is_object(); }))
    << node->output() << turnout->output();
  const auto reply = probe.playback_named(1, "short");
  EXPECT_EQ(reply.error_code, 10) << reply.message;
  EXPECT_EQ(reply.message, "Failed to acquire replay input source.");
  // The reply and last_message give the general failure, while playback_error carries the cause.
  // rfind with position 0 tests for a prefix, since details may follow.
  ASSERT_TRUE(probe.spin_until([&] {
    return probe.status.at("playback_error").get<std::string>().rfind("REPLAY_SOURCE_NOT_READY", 0) == 0;
  })) << probe.status_text;
  EXPECT_EQ(probe.status.at("playback_active"), false);
  EXPECT_EQ(probe.status.at("last_message"), "Failed to acquire replay input source.");
  // The session is handed back; nothing was replayed.
  ASSERT_TRUE(probe.spin_until([&] { return probe.selection.value("source", -1) == 0; }))
    << probe.selection.dump() << turnout->output();
  // Gives a request that was sent after all the time to arrive before the list is taken as empty.
  probe.spin_for(300ms);
  EXPECT_TRUE(probe.plain_replay.empty());
  EXPECT_EQ(node->wait_exit(0ms), -1);
}

}  // namespace
