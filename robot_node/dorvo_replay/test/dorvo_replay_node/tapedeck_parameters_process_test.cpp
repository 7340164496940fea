// tapedeck's parameters at run time, as a user and a ROS 2 program reach
// them: `ros2 param set` of playback_bag chooses the next playback's bag and
// the status shows it, the parameters read only at start refuse a set with
// the reason, a plain rclcpp parameter client lists and sets them, and the
// YAML of `ros2 param dump` given back as --params-file starts the same
// configuration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <rclcpp/serialization.hpp>
#include <rosbag2_cpp/writers/sequential_writer.hpp>
#include <rosbag2_storage/ros_helper.hpp>
#include <rosbag2_storage/storage_options.hpp>
#include <std_msgs/msg/string.hpp>
#include <tobrin_msgs/msg/ik_request.hpp>
#include <tobrin_msgs/srv/dorvo_replay.hpp>
#include <tobrin_test/child_process.hpp>
#include <tobrin_test/executor_calls.hpp>
#include <tobrin_test/parameters_match_help.hpp>
#include <tobrin_test/ros2_command.hpp>

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tobrin_test::ChildProcess;
using Named = tobrin_msgs::srv::DorvoReplay;
using IKRequest = tobrin_msgs::msg::IKRequest;

// The process id keeps parallel test programs apart, the counter keeps the calls within one
// program apart. Names built from it are therefore distinct for each test, also when processes of
// an earlier test are still fading from discovery.
std::string unique_suffix()
{
  static std::atomic<int> counter{0};
  return std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// A bag of two IK requests under the topic tapedeck plays.
void write_ik_bag(const std::string & bag)
{
  rosbag2_cpp::writers::SequentialWriter writer;
  rosbag2_storage::StorageOptions storage;
  storage.uri = bag;
  storage.storage_id = "mcap";
  // Empty converter formats mean no conversion: the bytes go into the bag as they were serialized.
  writer.open(storage, {"", ""});
  writer.create_topic({"/control/ik_request/vr", "tobrin_msgs/msg/IKRequest", "cdr", ""});
  rclcpp::Serialization<IKRequest> serialization;
  // Bag times in nanoseconds: the second request comes 50 ms after the first, which keeps a
  // playback short.
  for (int64_t stamp : {0, 50000000}) {
    IKRequest request;
    request.left_hand_pose.orientation.w = 1.0;
    request.right_hand_pose.orientation.w = 1.0;
    request.available[0] = true;
    rclcpp::SerializedMessage serialized;
    serialization.serialize_message(&request, &serialized);
    auto message = std::make_shared<rosbag2_storage::SerializedBagMessage>();
    const auto & raw = serialized.get_rcl_serialized_message();
    // The bytes are copied into a buffer the message owns, since `serialized` is gone at the end
    // of each pass.
    message->serialized_data =
      rosbag2_storage::make_serialized_message(raw.buffer, raw.buffer_length);
    message->topic_name = "/control/ik_request/vr";
    message->time_stamp = stamp;
    writer.write(message);
  }
  // Closing completes the MCAP file and writes metadata.yaml, so the bag can be loaded once this
  // function returns.
  writer.close();
}

// `ros2 <args>`: exit status and output.
std::pair<int, std::string> ros2(const std::vector<std::string> & args)
{
  // Callers need the output as well as the status: `ros2 param set` exits with 0 even when the
  // node refuses the value.
  ChildProcess tool(tobrin_test::ros2_command(args));
  const int status = tool.wait_exit(30s);
  return {status, tool.output()};
}

// Gives each test its own namespace, scratch folder and probe node. Tapedeck itself is started by
// the test, because its start parameters differ. The callbacks run only while the test spins the
// executor, on the test's own thread, so the fields they fill need no lock.
class TapedeckParameters : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // A second init of the same context would throw, so a context that is already up is kept.
    // Without rclcpp's signal handlers, Ctrl-C ends the test program in the usual way.
    if (!rclcpp::ok()) {
      rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
    }
  }

  void SetUp() override
  {
    ns_ = "/tapedeck_params_" + unique_suffix();
    fqn_ = ns_ + "/dorvo_replay_node";
    scratch_ = fs::temp_directory_path() / ("tapedeck_params_" + unique_suffix());
    fs::create_directories(scratch_ / "bags");
    // The probe shares tapedeck's namespace, so the relative topic and service names below resolve
    // to the same full names on both sides.
    probe_ = std::make_shared<rclcpp::Node>(
      "tapedeck_params_probe",
      rclcpp::NodeOptions().arguments({"--ros-args", "-r", "__ns:=" + ns_}));
    executor_.add_node(probe_);
    status_sub_ = probe_->create_subscription<std_msgs::msg::String>(
      "info/dorvo_replay/status", rclcpp::QoS(10),
      [this](const std_msgs::msg::String & m) { status_ = json::parse(m.data); });
    // Takes the plain replay requests, so that a playback needs no selection session.
    replay_sub_ = probe_->create_subscription<IKRequest>(
      "control/ik_request/replay", rclcpp::QoS(rclcpp::KeepLast(100)).best_effort(),
      [this](const IKRequest &) { ++replayed_; });
    playback_ = probe_->create_client<Named>("control/dorvo_replay/playback_named");
  }

  // Child processes are locals of the test body and are destroyed before this runs, so the folder
  // is not removed under an object that is still in use.
  void TearDown() override { fs::remove_all(scratch_); }

  std::unique_ptr<ChildProcess> tapedeck(const std::vector<std::string> & ros_args)
  {
    std::vector<std::string> argv{TAPEDECK_PATH, "--ros-args", "-r", "__ns:=" + ns_};
    argv.insert(argv.end(), ros_args.begin(), ros_args.end());
    auto child = std::make_unique<ChildProcess>(argv, true);
    // Both signs are needed: a status report shows that tapedeck runs, the publisher that its
    // replay output exists. EXPECT is used because ASSERT cannot return from a function with a
    // result; the child is returned even after a failure.
    EXPECT_TRUE(spin_until([&] {
      return status_.is_object() && probe_->count_publishers("control/ik_request/replay") > 0;
    }))
      << child->output();
    spin_until([] { return false; }, 500ms);  // the plain replay topic matched both ways
    return child;
  }

  bool spin_until(const std::function<bool()> & condition, std::chrono::milliseconds timeout = 20s)
  {
    return tobrin_test::spin_until(executor_, condition, timeout);
  }

  // A playback of the parameter's bag (an empty name), retried while
  // tapedeck has not yet heard of a taker of its plain requests.
  Named::Response play()
  {
    // The request's name stays empty, which selects the bag of the playback_bag parameter. Code 10
    // is the only one retried. If the time runs out, the last reply is returned, and the caller's
    // check shows its message.
    Named::Response reply;
    spin_until([&] {
      auto rq = std::make_shared<Named::Request>();
      rq->data = 1;
      reply = tobrin_test::call_service<Named>(executor_, playback_, rq, 20s);
      if (reply.error_code == 10) {
        // Spins instead of sleeping, so the probe's callbacks go on between two attempts.
        spin_until([] { return false; }, 100ms);
      }
      return reply.error_code != 10;
    });
    return reply;
  }

  bool status_shows(const std::string & last_message)
  {
    // Before the first report status_ is a JSON null, on which at() would throw, hence the test
    // for an object first.
    return spin_until(
      [&] { return status_.is_object() && status_.at("last_message") == last_message; });
  }

  std::string ns_, fqn_;
  fs::path scratch_;
  std::shared_ptr<rclcpp::Node> probe_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr status_sub_;
  rclcpp::Subscription<IKRequest>::SharedPtr replay_sub_;
  rclcpp::Client<Named>::SharedPtr playback_;
  json status_;
  int replayed_ = 0;
};

TEST_F(TapedeckParameters, PlaybackBagSetWithRos2ParamIsTheNextPlaybacksBag)
{
  // This bag lies outside record_dir, and record_dir holds another one that an empty parameter
  // would choose. The path in the reply therefore proves that the parameter decided.
  const std::string elsewhere = (scratch_ / "elsewhere").string();
  write_ik_bag(elsewhere);
  write_ik_bag((scratch_ / "bags" / "newest").string());
  auto node = tapedeck(
    {"-p", "record_dir:=" + (scratch_ / "bags").string(), "-p", "record_camera:=false", "-p",
     "auto_switch_joint_cmd_source:=false"});

  EXPECT_EQ(
    std::make_pair(0, std::string("Set parameter successful\n")),
    ros2({"param", "set", fqn_, "playback_bag", elsewhere}));
  const auto started = play();
  ASSERT_TRUE(started.success) << started.message << node->output();
  EXPECT_EQ("Started IKRequest playback: " + elsewhere, started.message);
  ASSERT_TRUE(status_shows("IKRequest playback finished: " + elsewhere)) << node->output();
  EXPECT_EQ(elsewhere, status_.at("playback_bag"));
  // The subscription is best effort and may lose messages, so the test asks for at least one and
  // not for both.
  EXPECT_GT(replayed_, 0);

  // A relative name is taken as it is, not under record_dir, and shown.
  EXPECT_EQ(0, ros2({"param", "set", fqn_, "playback_bag", "relative_bag"}).first);
  const auto relative = play();
  // No such bag exists, so loading it fails. The error text shows which path was tried, and
  // record_dir must not be part of it.
  EXPECT_EQ(6, relative.error_code) << relative.message;
  EXPECT_EQ(0u, relative.message.rfind("Failed to load playback bag: ", 0)) << relative.message;
  EXPECT_EQ(std::string::npos, relative.message.find((scratch_ / "bags").string()))
    << relative.message;
  // The report may come later than the service reply, so the new value is waited for.
  ASSERT_TRUE(spin_until([&] { return status_.at("playback_bag") == "relative_bag"; }));

  // What is read only at start refuses a set, with the reason.
  EXPECT_EQ(
    std::make_pair(
      0, std::string("Setting parameter failed: parameter 'record_dir' cannot be set because it is "
                     "read-only\n")),
    ros2({"param", "set", fqn_, "record_dir", "/elsewhere"}));
  const auto described = ros2({"param", "describe", fqn_, "record_dir", "playback_bag"});
  // The empty constraints of playback_bag are part of the check: it must not be marked read-only.
  EXPECT_EQ(
    "Parameter name: record_dir\n  Type: string\n"
    "  Description: \"~/dorvo_replay_bags\" under $HOME\n  Constraints:\n    Read only: true\n"
    "Parameter name: playback_bag\n  Type: string\n"
    "  Description: the bag an unnamed playback plays; empty: the newest bag\n  Constraints:\n",
    described.second);
}

TEST_F(TapedeckParameters, DeclaresExactlyWhatItsHelpLists)
{
  auto node =
    tapedeck({"-p", "record_dir:=" + (scratch_ / "bags").string(), "-p", "record_camera:=false"});
  auto peer = std::make_shared<rclcpp::Node>("tapedeck_help_probe");
  const auto comparison = tobrin_test::compare_parameters_with_help(TAPEDECK_PATH, peer, fqn_);
  EXPECT_EQ(comparison.declared_not_listed, std::vector<std::string>{});
  EXPECT_EQ(comparison.listed_not_declared, std::vector<std::string>{});
}

// A ROS 2 program with nothing but rclcpp and the rcl_interfaces types.
TEST_F(TapedeckParameters, APlainParameterClientListsAndSets)
{
  auto node =
    tapedeck({"-p", "record_dir:=" + (scratch_ / "bags").string(), "-p", "record_camera:=false"});
  auto peer = std::make_shared<rclcpp::Node>("humble_shaped_peer");
  // The synchronous client spins its node itself, and a node can belong to only one executor at a
  // time. That is why it gets a node of its own and not probe_.
  rclcpp::SyncParametersClient client(peer, fqn_);
  ASSERT_TRUE(client.wait_for_service(20s));
  // An empty prefix list with depth 0 asks for the parameters at all depths.
  const auto listed = client.list_parameters({}, 0, 10s).names;
  for (const char * name : {"playback_bag", "record_dir", "loop_playback", "core_record_topics"}) {
    EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), name)) << name;
  }
  // Each parameter is judged by itself and not as one atomic set: the refused second one does not
  // undo the first.
  const auto set = client.set_parameters(
    {rclcpp::Parameter("playback_bag", "from_a_peer"), rclcpp::Parameter("loop_playback", true)},
    10s);
  ASSERT_EQ(2u, set.size());
  EXPECT_TRUE(set[0].successful) << set[0].reason;
  EXPECT_FALSE(set[1].successful);
  EXPECT_EQ("parameter 'loop_playback' cannot be set because it is read-only", set[1].reason);
  EXPECT_EQ("from_a_peer", client.get_parameter<std::string>("playback_bag"));
  EXPECT_FALSE(client.get_parameter<bool>("loop_playback"));
}

TEST_F(TapedeckParameters, DumpGivenBackAsParamsFileStartsTheSameConfiguration)
{
  auto node = tapedeck(
    {"-p", "record_dir:=" + (scratch_ / "bags").string(), "-p", "record_camera:=false", "-p",
     "max_write_queue:=1234", "-p", "core_record_topics:=[/a, /b]"});
  EXPECT_EQ(0, ros2({"param", "set", fqn_, "playback_bag", "chosen"}).first);
  const auto dump = ros2({"param", "dump", fqn_});
  ASSERT_EQ(0, dump.first) << dump.second;
  EXPECT_NE(std::string::npos, dump.second.find("    max_write_queue: 1234\n")) << dump.second;
  EXPECT_NE(std::string::npos, dump.second.find("    playback_bag: chosen\n")) << dump.second;
  const std::string file = (scratch_ / "dump.yaml").string();
  // The temporary stream is destroyed at the end of this statement, so the file is complete before
  // tapedeck reads it.
  std::ofstream(file) << dump.second;

  node.reset();
  status_ = json();
  // The old process shares namespace and node name with the next one. Its publisher has to be gone
  // first, or the wait inside tapedeck() could take it for the new one's.
  ASSERT_TRUE(
    spin_until([&] { return probe_->count_publishers("control/ik_request/replay") == 0; }));
  // Only the namespace is passed again; every other setting has to come from the file.
  auto again = tapedeck({"--params-file", file});
  const auto second = ros2({"param", "dump", fqn_});
  EXPECT_EQ(0, second.first) << second.second;
  // Comparing the whole text covers every dumped parameter, not just the ones set above.
  EXPECT_EQ(dump.second, second.second);
}

}  // namespace
