// A test-side neighbour of a running railyard: starts the program and its
// peers as child processes, and watches its outputs and calls its services
// from a node of the test process, every wait bounded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/bool.hpp>
#include <std_msgs/msg/int16_multi_array.hpp>
#include <std_msgs/msg/int32.hpp>
#include <std_msgs/msg/string.hpp>
#include <tobrin_msgs/msg/joint_command_envelope.hpp>
#include <tobrin_msgs/msg/jointcmd_arm.hpp>
#include <tobrin_msgs/srv/int.hpp>
#include <tobrin_msgs/srv/json_command.hpp>
#include <tobrin_test/child_process.hpp>

namespace railyard_test
{

using namespace std::chrono_literals;
using nlohmann::json;
using tobrin_test::ChildProcess;

// Each parameter is written "name:=value" and gets its own "-p", all after a single "--ros-args".
// With {"active_source:=-1"} the result is the program path, "--ros-args", "-p",
// "active_source:=-1".
inline std::vector<std::string> railyard_command(const std::vector<std::string> & parameters)
{
  std::vector<std::string> argv{RAILYARD_PATH, "--ros-args"};
  for (const auto & p : parameters) {
    argv.push_back("-p");
    argv.push_back(p);
  }
  return argv;
}

// The file option is appended behind the "-p" pairs and therefore still falls inside the
// "--ros-args" section that railyard_command opened. The file argument is a bare name, looked up
// in RAILYARD_CONFIG_DIR.
inline std::vector<std::string> railyard_with_file(
  const std::string & file, const std::vector<std::string> & parameters)
{
  std::vector<std::string> argv = railyard_command(parameters);
  argv.push_back("--params-file");
  argv.push_back(std::string(RAILYARD_CONFIG_DIR) + "/" + file);
  return argv;
}

// The peer takes plain arguments without a "--ros-args" section. In these tests the first one
// picks the role ("feedback", "batches" or "legacy") and the rest are key=value pairs.
inline std::vector<std::string> peer_command(const std::vector<std::string> & args)
{
  std::vector<std::string> argv{RAILYARD_PEER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Wall-clock time, used for the deadlines and stamps sent to railyard, because another process can
// compare it with its own reading.
inline std::int64_t system_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::system_clock::now().time_since_epoch())
    .count();
}

// Monotonic time, unaffected by wall-clock changes. Its zero point is arbitrary, so the replay
// request that carries it also names a clock domain.
inline std::int64_t steady_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

// Callbacks write the public members, and they run only while one of the methods below spins the
// executor on the test's own thread. No lock is needed, and between two spins the members stand
// still, so several checks in a row see one consistent state. Service calls spin too, so any of
// these members may change during a call.
class Probe
{
public:
  using JsonCommand = tobrin_msgs::srv::JsonCommand;
  using Int = tobrin_msgs::srv::Int;

  explicit Probe(const std::string & name) : node_(std::make_shared<rclcpp::Node>(name))
  {
    executor_.add_node(node_);
    // Transient-local with depth 1 delivers the last published state to a subscriber that joins
    // later. Tests can thus read the current selection without provoking a change.
    const auto state = rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local();
    selection_sub_ = node_->create_subscription<std_msgs::msg::String>(
      "info/joint_cmd_mux/selection", state, [this](const std_msgs::msg::String & m) {
        // Parsing throws on text that is not JSON, and the exception would leave through whichever
        // method is spinning.
        selection = json::parse(m.data);
        selections++;
      });
    active_sub_ = node_->create_subscription<std_msgs::msg::Int32>(
      "info/joint_cmd_mux/active_source", state, [this](const std_msgs::msg::Int32 & m) {
        active_source = m.data;
        active_seen = true;
      });
    // Best effort matches publishers of either reliability. The depth of 100 holds samples that
    // arrive between two spins, so a blend can be examined step by step rather than by its last
    // value.
    left_sub_ = node_->create_subscription<tobrin_msgs::msg::JointcmdArm>(
      "control/joint_cmd_A", rclcpp::QoS(rclcpp::KeepLast(100)).best_effort(),
      [this](const tobrin_msgs::msg::JointcmdArm & m) { left.push_back(m.positions[0]); });
    batch_sub_ = node_->create_subscription<tobrin_msgs::msg::JointCommandEnvelope>(
      "control/joint_batch", rclcpp::QoS(rclcpp::KeepLast(100)).best_effort(),
      [this](const tobrin_msgs::msg::JointCommandEnvelope & m) { batches.push_back(m); });
    latest_sub_ = node_->create_subscription<sensor_msgs::msg::JointState>(
      "info/joint_cmd_mux/latest_joint_cmd", state, [this](const sensor_msgs::msg::JointState & m) {
        latest = m;
        latest_seen = true;
      });
    state_pub_ = node_->create_publisher<std_msgs::msg::Int16MultiArray>(
      "info/robot_state", rclcpp::QoS(rclcpp::KeepLast(10)).reliable());
  }

  rclcpp::Node & node() { return *node_; }

  // The condition is tested before any spinning, so one that already holds returns at once. It
  // runs between spins and not inside a callback, which is why it may itself call services or
  // spin. The timeout is looked at only after the condition returns, so a slow condition can
  // overrun it.
  bool spin_until(const std::function<bool()> & condition, std::chrono::milliseconds timeout = 15s)
  {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) { return false; }
      executor_.spin_some(10ms);
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  void spin_for(std::chrono::milliseconds duration)
  {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      executor_.spin_some(10ms);
      std::this_thread::sleep_for(2ms);
    }
  }

  JsonCommand::Response call_json(const std::string & service, const std::string & text)
  {
    auto request = std::make_shared<JsonCommand::Request>();
    request->command_json = text;
    // Indexing the map inserts a null client the first time a service is used. The reference lets
    // call() fill that slot, and later requests reuse the client.
    return call<JsonCommand>(json_clients_[service], service, request);
  }

  Int::Response call_int(const std::string & service, std::int64_t data)
  {
    auto request = std::make_shared<Int::Request>();
    request->data = data;
    return call<Int>(int_clients_[service], service, request);
  }

  // Switches with retries while the peers' feedback is still being discovered.
  Int::Response switch_to(std::int64_t source)
  {
    Int::Response response;
    spin_until(
      [&] {
        // The answer of every attempt is stored, so after a timeout the caller still gets the last
        // refusal and its message.
        response = call_int("control/joint_cmd_mux/select", source);
        if (!response.success) { spin_for(100ms); }
        return response.success;
      },
      15s);
    return response;
  }

  // Acquires the selection session for `owner` on `source`, retrying while
  // railyard still waits for the peers' feedback.
  JsonCommand::Response acquire(const std::string & owner, int source)
  {
    JsonCommand::Response r;
    spin_until([&] {
      // The request is rebuilt on each attempt because its deadline is only 500 ms ahead. One
      // built before the loop would soon be refused for its deadline instead of for the missing
      // feedback.
      const json request{
        {"op", "acquire"},
        {"owner", owner},
        {"source", source},
        {"deadline_ns", system_now_ns() + 500000000}};
      r = call_json("control/joint_cmd_mux/select/session", request.dump());
      if (!r.success) { spin_for(100ms); }
      return r.success;
    });
    return r;
  }

  // The publishers are created on first use, so a probe that does not play the IK multiplexer puts
  // none on these topics. They stay members because a transient-local message is available to late
  // subscribers only while its publisher lives.
  void publish_ik_selection(const json & selection)
  {
    if (!ik_selection_pub_) {
      const auto state = rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local();
      ik_selection_pub_ =
        node_->create_publisher<std_msgs::msg::String>("info/ik_request_mux/selection", state);
      vr_pub_ = node_->create_publisher<std_msgs::msg::Bool>(
        "info/vr_connected", rclcpp::QoS(rclcpp::KeepLast(10)).reliable());
    }
    std_msgs::msg::String m;
    m.data = selection.dump();
    ik_selection_pub_->publish(m);
  }

  // Plays the IK multiplexer: announces its selection, then fences it,
  // retrying until railyard has heard the announcement.
  JsonCommand::Response announce_and_fence(
    const std::string & joint_epoch, const std::string & ik_epoch, std::uint64_t revision,
    int source)
  {
    publish_ik_selection(
      {{"epoch", ik_epoch}, {"ready", true}, {"revision", revision}, {"source", source}});
    JsonCommand::Response r;
    int attempt = 0;
    spin_until([&] {
      // Every attempt carries a new operation id ("announced-1", "announced-2", ...) and a new
      // deadline, so it is judged afresh. The expected previous pair is fixed, which suits the
      // first fence after railyard starts.
      const json fence{
        {"version", 1},
        {"operation_id", "announced-" + std::to_string(++attempt)},
        {"joint_epoch", joint_epoch},
        {"deadline_ns", system_now_ns() + 500000000},
        {"source", source},
        {"new_ik_epoch", ik_epoch},
        {"new_ik_revision", revision},
        {"expected_previous_ik_epoch", ""},
        {"expected_previous_ik_revision", 0}};
      r = call_json("control/joint_mux/fence_ik", fence.dump());
      if (!r.success) { spin_for(20ms); }
      return r.success;
    });
    return r;
  }

  // Needs an earlier publish_ik_selection() or announce_and_fence(), since those create vr_pub_;
  // before that the pointer is null.
  void publish_vr_connected(bool connected)
  {
    std_msgs::msg::Bool m;
    m.data = connected;
    vr_pub_->publish(m);
  }

  void publish_robot_state(const std::vector<std::int16_t> & words)
  {
    std_msgs::msg::Int16MultiArray m;
    m.data = words;
    state_pub_->publish(m);
  }

  // The selection is a null JSON value until the first message. Wait for this before using
  // selection.at(), which throws on a null value.
  bool has_selection() const { return selection.is_object(); }

  json selection;
  // Counts messages, not changes, so a republished identical selection is noticed as well.
  int selections = 0;
  // Starts at a value other than -1, so that idle can only be read here once a message has said
  // so.
  int active_source = -99;
  bool active_seen = false;
  std::deque<double> left;  // first left-arm position of every output
  std::deque<tobrin_msgs::msg::JointCommandEnvelope> batches;  // explicit output
  sensor_msgs::msg::JointState latest;
  bool latest_seen = false;

private:
  template <typename ServiceT>
  typename ServiceT::Response call(
    typename rclcpp::Client<ServiceT>::SharedPtr & client, const std::string & service,
    std::shared_ptr<typename ServiceT::Request> request)
  {
    if (!client) { client = node_->create_client<ServiceT>(service); }
    // A missing service is recorded as a failure but does not stop here, because the fatal ASSERT
    // macros cannot be used in a function that returns a value.
    EXPECT_TRUE(client->wait_for_service(15s)) << service;
    auto future = client->async_send_request(request);
    // Spinning for the reply also runs the subscriptions. On a timeout the default response has
    // success false, so retry loops treat it as a refusal, yet the recorded failure still fails
    // the test.
    if (executor_.spin_until_future_complete(future, 10s) != rclcpp::FutureReturnCode::SUCCESS) {
      ADD_FAILURE() << "no reply from " << service;
      return {};
    }
    return *future.get();
  }

  std::shared_ptr<rclcpp::Node> node_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr selection_sub_;
  rclcpp::Subscription<std_msgs::msg::Int32>::SharedPtr active_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::JointcmdArm>::SharedPtr left_sub_;
  rclcpp::Subscription<sensor_msgs::msg::JointState>::SharedPtr latest_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::JointCommandEnvelope>::SharedPtr batch_sub_;
  rclcpp::Publisher<std_msgs::msg::Int16MultiArray>::SharedPtr state_pub_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr ik_selection_pub_;
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr vr_pub_;
  std::map<std::string, rclcpp::Client<JsonCommand>::SharedPtr> json_clients_;
  std::map<std::string, rclcpp::Client<Int>::SharedPtr> int_clients_;
};

class RailyardTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // rclcpp may be initialised only once per context, hence the check. Without its signal
    // handlers an interrupt keeps its usual effect on the test process.
    if (!rclcpp::ok()) {
      rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
    }
  }
};

}  // namespace railyard_test
