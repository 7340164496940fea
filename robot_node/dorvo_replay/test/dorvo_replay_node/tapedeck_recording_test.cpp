// tapedeck's recording side as a process against numbered publishers: a
// stalled recorder reports what it lost, a long IK stream is kept whole on a
// busy machine, latched state from before the start reaches the bag, a
// link planted at the bag's name is refused, and tapedeck and reelkeeper
// exclude each other through the record/play lease whatever their
// environments.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <rclcpp/serialization.hpp>
#include <rosbag2_cpp/readers/sequential_reader.hpp>
#include <rosbag2_storage/storage_options.hpp>
#include <std_msgs/msg/string.hpp>
#include <tobrin_msgs/msg/ik_request.hpp>
#include <tobrin_msgs/srv/dorvo_replay.hpp>
#include <tobrin_msgs/srv/int.hpp>
#include <tobrin_msgs/srv/json_command.hpp>
#include <tobrin_test/child_process.hpp>
#include <tobrin_test/executor_calls.hpp>
#include <tobrin_test/stall.hpp>

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tobrin_test::ChildProcess;
using Int = tobrin_msgs::srv::Int;
using Named = tobrin_msgs::srv::DorvoReplay;
using IKRequest = tobrin_msgs::msg::IKRequest;

std::string unique_suffix()
{
  static std::atomic<int> counter{0};
  return std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// Messages of one topic in a bag, in bag order.
template <typename MessageT>
std::vector<MessageT> recorded(const std::string & bag, const std::string & topic)
{
  rosbag2_cpp::readers::SequentialReader reader;
  rosbag2_storage::StorageOptions storage;
  storage.uri = bag;
  storage.storage_id = "mcap";
  reader.open(storage, {"cdr", "cdr"});
  rclcpp::Serialization<MessageT> serialization;
  std::vector<MessageT> out;
  while (reader.has_next()) {
    const auto message = reader.read_next();
    if (message->topic_name != topic) { continue; }
    const rclcpp::SerializedMessage serialized(*message->serialized_data);
    MessageT m;
    serialization.deserialize_message(&serialized, &m);
    out.push_back(m);
  }
  return out;
}

// The counter publisher's numbers of the IK requests of a bag.
std::vector<long> ik_counters(const std::string & bag)
{
  std::vector<long> out;
  for (const auto & r : recorded<IKRequest>(bag, "/control/ik_request/vr")) {
    out.push_back(std::stol(r.header.frame_id));
  }
  return out;
}

class TapedeckRecordingTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    if (!rclcpp::ok()) {
      rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
    }
  }

  void SetUp() override
  {
    ns_ = "/tapedeck_rec_" + unique_suffix();
    scratch_ = fs::temp_directory_path() / ("tapedeck_recording_test_" + unique_suffix());
    record_dir_ = scratch_ / "bags";
    fs::create_directories(record_dir_);
    node_ = std::make_shared<rclcpp::Node>(
      "tapedeck_recording_probe",
      rclcpp::NodeOptions().arguments({"--ros-args", "-r", "__ns:=" + ns_}));
    executor_.add_node(node_);
    status_sub_ = node_->create_subscription<std_msgs::msg::String>(
      "info/dorvo_replay/status", rclcpp::QoS(10),
      [this](const std_msgs::msg::String & m) { status_ = json::parse(m.data); });
    record_ = node_->create_client<Int>("control/dorvo_replay/record");
    record_named_ = node_->create_client<Named>("control/dorvo_replay/record_named");
  }

  void TearDown() override
  {
    executor_.remove_node(node_);
    fs::remove_all(scratch_);
  }

  // `environment`: "NAME=value" to set, "-u NAME" to unset (as env(1) takes).
  std::unique_ptr<ChildProcess> tapedeck(const std::vector<std::string> & environment = {})
  {
    std::vector<std::string> argv = with_environment(
      environment, {TAPEDECK_PATH, "--ros-args", "-r", "__ns:=" + ns_, "-p",
                    "record_dir:=" + record_dir_.string(), "-p", "record_camera:=false", "-p",
                    "auto_switch_joint_cmd_source:=false"});
    status_ = json();
    auto child = std::make_unique<ChildProcess>(argv, true);
    EXPECT_TRUE(spin_until([&] { return status_.is_object(); })) << child->output();
    return child;
  }

  std::unique_ptr<ChildProcess> reelkeeper(const std::vector<std::string> & environment)
  {
    return std::make_unique<ChildProcess>(
      with_environment(
        environment, {RECORDER_PATH, "--ros-args", "-r", "__ns:=" + ns_, "-p",
                      "record_bags_storage_dir:=" + (scratch_ / "reelkeeper").string(), "-p",
                      "record_camera:=false"}),
      true);
  }

  static std::vector<std::string> with_environment(
    const std::vector<std::string> & environment, std::vector<std::string> argv)
  {
    if (environment.empty()) { return argv; }
    std::vector<std::string> out{"/usr/bin/env"};
    for (const auto & e : environment) {
      if (e.rfind("-u ", 0) == 0) {
        out.insert(out.end(), {"-u", e.substr(3)});
      } else {
        out.push_back(e);
      }
    }
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  std::unique_ptr<ChildProcess> counter_publisher(const std::vector<std::string> & args)
  {
    std::vector<std::string> argv{COUNTER_PUBLISHER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, true);
  }

  bool spin_until(const std::function<bool()> & condition, std::chrono::milliseconds timeout = 20s)
  {
    return tobrin_test::spin_until(executor_, condition, timeout);
  }

  Named::Response record_named(int64_t data, const std::string & name)
  {
    auto rq = std::make_shared<Named::Request>();
    rq->data = data;
    rq->name = name;
    return tobrin_test::call_service<Named>(executor_, record_named_, rq, 30s);
  }

  Int::Response stop()
  {
    auto rq = std::make_shared<Int::Request>();
    rq->data = 0;
    return tobrin_test::call_service<Int>(executor_, record_, rq, 30s);
  }

  // A status report taken after `since` (the reports come every 500 ms).
  json fresh_status()
  {
    status_ = json();
    spin_until([&] { return status_.is_object(); });
    return status_;
  }

  std::string ns_;
  fs::path scratch_;
  fs::path record_dir_;
  rclcpp::Node::SharedPtr node_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr status_sub_;
  rclcpp::Client<Int>::SharedPtr record_;
  rclcpp::Client<Named>::SharedPtr record_named_;
  json status_;
};

// 10,000 IK requests at 500 Hz, while the tests beside this one load the
// machine: every one is in the bag, in order, and the stop succeeds.
TEST_F(TapedeckRecordingTest, TenThousandIkRequestsAt500HzAreRecordedWhole)
{
  auto node = tapedeck();
  ASSERT_TRUE(record_named(1, "stream").success);
  auto publisher = counter_publisher({ns_ + "/control/ik_request/vr", "ik_request", "500", "10000"});
  ASSERT_TRUE(publisher->wait_for_output("published 10000", 60s)) << publisher->output();
  const auto stopped = stop();
  EXPECT_TRUE(stopped.success) << stopped.message << "\n" << node->output();
  const json status = fresh_status();
  EXPECT_EQ(status.at("dropped_messages"), 0) << status.dump();
  const auto counters = ik_counters((record_dir_ / "stream").string());
  ASSERT_EQ(counters.size(), 10000u);
  for (size_t i = 0; i < counters.size(); ++i) {
    ASSERT_EQ(counters[i], static_cast<long>(i)) << "first gap or reorder";
  }
}

// Frozen for 6 s while a 500 Hz IK stream goes on: the stop fails with the
// data-loss code, and the bag and the count of lost requests together
// account for every request from the first recorded to the last.
TEST_F(TapedeckRecordingTest, AStalledRecorderReportsTheRequestsItLost)
{
  auto node = tapedeck();
  ASSERT_TRUE(record_named(1, "stalled").success);
  auto publisher = counter_publisher({ns_ + "/control/ik_request/vr", "ik_request", "500", "6000"});
  ASSERT_TRUE(publisher->wait_for_output("matched", 20s)) << publisher->output();
  std::this_thread::sleep_for(2s);
  {
    tobrin_test::Stalled stalled(node->pid());
    std::this_thread::sleep_for(6s);
  }
  ASSERT_TRUE(publisher->wait_for_output("published 6000", 40s)) << publisher->output();
  const auto stopped = stop();
  EXPECT_FALSE(stopped.success);
  EXPECT_EQ(stopped.error_code, 12);
  EXPECT_EQ(stopped.message, "MCAP_WRITE_OR_DROP_ERRORS; recording has data loss");
  const json status = fresh_status();
  const long lost = status.at("dropped_messages").get<long>();
  EXPECT_GT(lost, 500) << status.dump();
  EXPECT_TRUE(node->wait_for_output(std::to_string(lost) + " messages lost", 5s)) << node->output();
  const auto counters = ik_counters((record_dir_ / "stalled").string());
  std::printf("stalled 6 s at 500 Hz: %zu requests recorded, %ld lost\n", counters.size(), lost);
  ASSERT_GT(counters.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(counters.begin(), counters.end()));
  EXPECT_EQ(static_cast<long>(counters.size()) + lost, counters.back() - counters.front() + 1)
    << "recorded " << counters.size() << ", lost " << lost;
  node->signal(SIGINT);
  EXPECT_EQ(node->wait_exit(20s), 1) << "the last recording lost messages";
}

// State published once, latched, before the recording starts is in the bag.
TEST_F(TapedeckRecordingTest, LatchedStateFromBeforeTheStartIsRecorded)
{
  auto node = tapedeck();
  const std::string topic = ns_ + "/info/ik_request_mux/active_source";
  auto latched = counter_publisher({topic, "string", "100", "1", "--latched", "--linger-ms", "30000"});
  ASSERT_TRUE(latched->wait_for_output("published 1", 20s)) << latched->output();
  ASSERT_TRUE(spin_until([&] { return node_->count_publishers(topic) == 1; }));
  ASSERT_TRUE(record_named(1, "latched").success);
  // The scan subscribes at once; wait for the state to be written.
  ASSERT_TRUE(spin_until([&] {
    return status_.is_object() && status_.at("written_messages").get<int>() >= 1;
  })) << node->output();
  ASSERT_TRUE(stop().success);
  const auto messages = recorded<std_msgs::msg::String>((record_dir_ / "latched").string(), topic);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].data.substr(0, 1), "0");
}

// A dangling link at the bag's name counts as an existing bag: the start is
// refused and nothing is made where the link points.
TEST_F(TapedeckRecordingTest, ADanglingLinkAtTheBagNameIsRefusedAsExisting)
{
  auto node = tapedeck();
  const fs::path target = scratch_ / "link_target";
  fs::create_symlink(target, record_dir_ / "planted");
  const auto reply = record_named(1, "planted");
  EXPECT_EQ(reply.error_code, 10);
  EXPECT_EQ(reply.message, "Record bag already exists: " + (record_dir_ / "planted").string());
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_TRUE(fs::is_symlink(record_dir_ / "planted"));
  EXPECT_FALSE(fresh_status().at("recording").get<bool>());
}

// Started as a service (no runtime folder), from a login shell or with
// another home, both programs of one namespace take one lease: while either
// records, the other's start is refused.
TEST_F(TapedeckRecordingTest, ReelkeeperAndTapedeckExcludeEachOtherWhateverTheirEnvironments)
{
  const fs::path runtime = scratch_ / "run";
  for (const fs::path & dir : {runtime, scratch_ / "home_a", scratch_ / "home_b"}) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
  }
  const std::string home_a = "HOME=" + (scratch_ / "home_a").string();
  const std::string home_b = "HOME=" + (scratch_ / "home_b").string();
  struct Case
  {
    const char * name;
    std::vector<std::string> reelkeeper;
    std::vector<std::string> tapedeck;
  };
  const std::vector<Case> cases = {
    {"a service beside a login shell", {"-u XDG_RUNTIME_DIR", home_a},
     {"XDG_RUNTIME_DIR=" + runtime.string(), home_a}},
    {"two homes", {"-u XDG_RUNTIME_DIR", home_a}, {"-u XDG_RUNTIME_DIR", home_b}},
  };
  auto control = node_->create_client<tobrin_msgs::srv::JsonCommand>("recorder/control");
  const auto reelkeeper_says = [&](const char * action) {
    auto rq = std::make_shared<tobrin_msgs::srv::JsonCommand::Request>();
    rq->command_json = json{{"action", action}}.dump();
    return tobrin_test::call_service<tobrin_msgs::srv::JsonCommand>(executor_, control, rq, 30s);
  };
  int round = 0;
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    auto recorder = reelkeeper(c.reelkeeper);
    auto node = tapedeck(c.tapedeck);
    ASSERT_TRUE(control->wait_for_service(20s)) << recorder->output();

    const auto started = reelkeeper_says("start");
    ASSERT_TRUE(started.success) << started.message << recorder->output();
    const std::string bag = "beside_reelkeeper_" + std::to_string(++round);
    const auto refused = record_named(1, bag);
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.error_code, 8);
    EXPECT_EQ(refused.message, "RECORD_PLAY_BUSY");
    EXPECT_FALSE(fs::exists(record_dir_ / bag)) << "nothing recorded beside reelkeeper";
    ASSERT_TRUE(reelkeeper_says("stop").success) << recorder->output();

    ASSERT_TRUE(record_named(1, "after_reelkeeper_" + std::to_string(round)).success)
      << node->output();
    const auto busy = reelkeeper_says("start");
    EXPECT_FALSE(busy.success);
    EXPECT_EQ(busy.message, "RECORD_PLAY_BUSY");
    EXPECT_TRUE(stop().success) << node->output();
  }
}

}  // namespace
