// The operator's side of a running control road: what the programs announce
// (selections, active sources, robot profile and state, the static
// transform), what the robot node reports of the simulated controller
// (joint_states, info/joint_feedback), the command streams between the
// programs, and the services a user calls. One node on its own thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <geometry_msgs/msg/pose_array.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/bool.hpp>
#include <std_msgs/msg/int16_multi_array.hpp>
#include <std_msgs/msg/int32.hpp>
#include <std_msgs/msg/string.hpp>
#include <std_srvs/srv/trigger.hpp>
#include <tf2_msgs/msg/tf_message.hpp>
#include <tobrin_msgs/msg/eef_command.hpp>
#include <tobrin_msgs/msg/joint_command_envelope.hpp>
#include <tobrin_msgs/msg/jointcmd_arm.hpp>
#include <tobrin_msgs/msg/jointcmd_body.hpp>
#include <tobrin_msgs/msg/jointcmd_head.hpp>
#include <tobrin_msgs/msg/jointfeedback.hpp>
#include <tobrin_msgs/srv/int.hpp>
#include <tobrin_msgs/srv/json_command.hpp>

#include "tobrin_test/eventually.hpp"

namespace control_road
{

using namespace std::chrono_literals;

// A stream's message count and the steady time of its last message.
struct StreamSeen
{
  // Both fields are written together by seen(). While count is 0, last holds the clock's epoch and
  // not a time, so check count before working out an age from last.
  std::uint64_t count = 0;
  std::chrono::steady_clock::time_point last{};
};

// Subscription callbacks run on the spinner thread and store what arrives under mutex_. The
// accessors copy it out under the same mutex, so a caller's thread holds a snapshot that later
// messages do not change. Publishing and service calls run on the caller's thread, while service
// answers come in through the spinner thread.
class RoadObserver
{
public:
  // rclcpp must be initialised before this runs, because it creates a node. Subscriptions and
  // publishers are all set up before the executor gets the node, so no callback runs on a
  // half-built object.
  explicit RoadObserver(const std::string & name = "road_observer")
  {
    node = std::make_shared<rclcpp::Node>(name);
    // Transient local replays a publisher's last message to a late subscriber, provided the
    // publisher offers it too. That is how a selection announced before this node existed is still
    // seen.
    const auto latched = rclcpp::QoS(1).reliable().transient_local();
    // Best effort at depth 1 may drop messages, so counts on these streams are of messages
    // received, not sent. As a subscription it also matches reliable publishers, but as a
    // publisher it does not reach a subscriber that asks for reliable.
    const auto stream = rclcpp::QoS(1).best_effort();
    text_sub("info/ik_request_mux/selection", latched, ik_selection_);
    text_sub("info/joint_cmd_mux/selection", latched, joint_selection_);
    text_sub("info/robot_profile", latched, profile_);
    text_sub("info/go_home_status", latched, go_home_status_);
    int_sub("info/ik_request_mux/active_source", ik_active_);
    int_sub("info/joint_cmd_mux/active_source", joint_active_);
    subs_.push_back(node->create_subscription<std_msgs::msg::Int16MultiArray>(
      "info/robot_state", rclcpp::QoS(10).reliable(),
      [this](const std_msgs::msg::Int16MultiArray & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The whole vector is replaced on each message. ready_in_mode reads entries 0 and 1 as the
        // two arms.
        robot_state_ = m.data;
      }));
    subs_.push_back(node->create_subscription<sensor_msgs::msg::JointState>(
      "joint_states", rclcpp::QoS(10).reliable(), [this](const sensor_msgs::msg::JointState & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        joint_states_ = m;
        ++joint_states_count_;
      }));
    subs_.push_back(node->create_subscription<tf2_msgs::msg::TFMessage>(
      "/tf_static", rclcpp::QoS(100).reliable().transient_local(),
      [this](const tf2_msgs::msg::TFMessage & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto & t : m.transforms) {
          // Links are appended and not merged, so a transform sent twice is listed twice. Parent
          // "base" with child "cam" becomes "base->cam".
          static_links_.push_back(t.header.frame_id + "->" + t.child_frame_id);
        }
      }));
    // The QP controller's output and what the joint multiplexer passes on.
    subs_.push_back(node->create_subscription<tobrin_msgs::msg::JointCommandEnvelope>(
      "control/qp_controller/joint_batch", stream,
      [this](const tobrin_msgs::msg::JointCommandEnvelope & m) {
        // seen() locks mutex_ itself, so it has to run before the guard below; a std::mutex locked
        // twice by one thread would deadlock. Between the two locks a reader can see the new count
        // with the previous batch.
        seen(qp_output_);
        std::lock_guard<std::mutex> lock(mutex_);
        qp_batch_ = m;
      }));
    // The arm topic and the batch topic below both feed mux_output_, so its count rises whichever
    // form the output takes, and by both if both are published.
    subs_.push_back(node->create_subscription<tobrin_msgs::msg::JointcmdArm>(
      "control/joint_cmd_A", stream,
      [this](const tobrin_msgs::msg::JointcmdArm &) { seen(mux_output_); }));
    subs_.push_back(node->create_subscription<tobrin_msgs::msg::JointCommandEnvelope>(
      "control/joint_batch", stream, [this](const tobrin_msgs::msg::JointCommandEnvelope & m) {
        seen(mux_output_);
        std::lock_guard<std::mutex> lock(mutex_);
        mux_batch_ = m;
        // Once the history is full it keeps the oldest batches and drops new ones, while
        // mux_batch_ goes on following the newest.
        if (mux_batches_.size() < kMuxHistory) { mux_batches_.push_back(m); }
      }));
    subs_.push_back(node->create_subscription<sensor_msgs::msg::JointState>(
      "info/joint_cmd_mux/latest_joint_cmd", latched,
      [this](const sensor_msgs::msg::JointState & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        latest_joint_cmd_ = m;
        // A latched message from before this node joined may already be counted, so compare with
        // an earlier count to detect a new one. The same holds for switch_seed_count_.
        ++latest_joint_cmd_count_;
      }));
    subs_.push_back(node->create_subscription<sensor_msgs::msg::JointState>(
      "info/joint_cmd_mux/switch_seed_joint_cmd", latched,
      [this](const sensor_msgs::msg::JointState & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        switch_seed_ = m;
        ++switch_seed_count_;
      }));
    subs_.push_back(node->create_subscription<tobrin_msgs::msg::EefCommand>(
      "info/eef_cmd", stream, [this](const tobrin_msgs::msg::EefCommand & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        eef_cmd_ = m;
      }));
    // Reliable but not latched, so results published before the match are not replayed.
    // TeleopDriver::bring_up notes the count and waits for it to pass that by more than 3: from 7,
    // it needs 11.
    subs_.push_back(node->create_subscription<geometry_msgs::msg::PoseArray>(
      "info/upper_body_ik_result", rclcpp::QoS(1).reliable(),
      [this](const geometry_msgs::msg::PoseArray & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        upper_body_ = m;
        ++upper_body_count_;
      }));
    vr_connected_ =
      node->create_publisher<std_msgs::msg::Bool>("info/vr_connected", rclcpp::QoS(10).reliable());
    feedback_ = node->create_publisher<tobrin_msgs::msg::Jointfeedback>("info/joint_feedback", stream);
    enable_l_ = node->create_publisher<std_msgs::msg::Bool>("control/enableL", stream);
    enable_r_ = node->create_publisher<std_msgs::msg::Bool>("control/enableR", stream);
    user_a_ = node->create_publisher<tobrin_msgs::msg::JointcmdArm>("control/user/joint_cmd_A", stream);
    user_b_ = node->create_publisher<tobrin_msgs::msg::JointcmdArm>("control/user/joint_cmd_B", stream);
    user_body_ =
      node->create_publisher<tobrin_msgs::msg::JointcmdBody>("control/user/joint_cmd_body", stream);
    user_head_ =
      node->create_publisher<tobrin_msgs::msg::JointcmdHead>("control/user/joint_cmd_head", stream);
    // From the next line on, callbacks may run at any moment, so anything they touch must be set
    // up above here.
    executor_.add_node(node);
    spinner_ = std::thread([this] { executor_.spin(); });
  }

  ~RoadObserver()
  {
    // cancel() makes spin() return and join() waits for a callback in progress. Both must come
    // before the members go, since the callbacks write into them through this.
    executor_.cancel();
    spinner_.join();
  }

  // The callbacks hold this and references to its fields, so a copy would leave them writing into
  // the original.
  RoadObserver(const RoadObserver &) = delete;
  RoadObserver & operator=(const RoadObserver &) = delete;

  // Polls `condition` (which reads through the accessors) until it holds.
  static bool wait(const std::function<bool()> & condition, std::chrono::milliseconds timeout = 30s)
  {
    return tobrin_test::eventually(condition, timeout);
  }

  // Latched JSON texts, parsed; null while not seen.
  nlohmann::json ik_selection() const { return parsed(ik_selection_); }
  nlohmann::json joint_selection() const { return parsed(joint_selection_); }
  nlohmann::json robot_profile() const { return parsed(profile_); }
  nlohmann::json go_home_status() const { return parsed(go_home_status_); }
  // nullopt until the first message, which keeps "not heard yet" apart from a source numbered 0.
  std::optional<std::int32_t> ik_active_source() const { return locked(ik_active_); }
  std::optional<std::int32_t> joint_active_source() const { return locked(joint_active_); }
  std::vector<std::int16_t> robot_state() const { return locked(robot_state_); }
  std::vector<std::string> static_links() const { return locked(static_links_); }
  std::optional<sensor_msgs::msg::JointState> joint_states() const { return locked(joint_states_); }
  std::uint64_t joint_states_count() const { return locked(joint_states_count_); }
  std::optional<sensor_msgs::msg::JointState> latest_joint_cmd() const
  {
    return locked(latest_joint_cmd_);
  }
  std::uint64_t latest_joint_cmd_count() const { return locked(latest_joint_cmd_count_); }
  // The seed railyard sends a source it switches to.
  std::optional<sensor_msgs::msg::JointState> switch_seed() const { return locked(switch_seed_); }
  std::uint64_t switch_seed_count() const { return locked(switch_seed_count_); }
  std::optional<geometry_msgs::msg::PoseArray> upper_body() const { return locked(upper_body_); }
  // railyard's statement of where its last command puts the hands.
  std::optional<tobrin_msgs::msg::EefCommand> eef_cmd() const { return locked(eef_cmd_); }
  std::uint64_t upper_body_count() const { return locked(upper_body_count_); }
  // Count and time are copied under one lock, so they belong to the same message.
  StreamSeen qp_output() const { return locked(qp_output_); }
  StreamSeen mux_output() const { return locked(mux_output_); }
  // The newest batch of the QP controller and of railyard's explicit output.
  std::optional<tobrin_msgs::msg::JointCommandEnvelope> qp_batch() const
  {
    return locked(qp_batch_);
  }
  std::optional<tobrin_msgs::msg::JointCommandEnvelope> mux_batch() const
  {
    return locked(mux_batch_);
  }
  // railyard's explicit output from the start, up to kMuxHistory batches.
  std::vector<tobrin_msgs::msg::JointCommandEnvelope> mux_batches() const
  {
    // The whole history is copied while the mutex is held, and callbacks wait meanwhile, so this
    // is better called once at the end than inside a polling condition.
    return locked(mux_batches_);
  }

  // Positions of joint_states by name; nullopt when a name is missing.
  std::optional<std::vector<double>> positions(const std::vector<std::string> & names) const
  {
    // One lock spans the whole lookup, so all values come from the same message. The result
    // follows the order of `names`, not that of the message.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!joint_states_) { return std::nullopt; }
    std::vector<double> out;
    for (const auto & name : names) {
      std::size_t i = 0;
      // Linear search; if a name occurs twice in the message, the first one counts.
      while (i < joint_states_->name.size() && joint_states_->name[i] != name) { ++i; }
      // Also covers a message with fewer positions than names: with names A, B and the single
      // position 0.1, asking for A gives 0.1 and asking for B gives nullopt. One failed name fails
      // the whole call.
      if (i >= joint_states_->position.size()) { return std::nullopt; }
      out.push_back(joint_states_->position[i]);
    }
    return out;
  }

  // Sent best effort and not latched, so a single call can be lost. TeleopDriver repeats it every
  // 20 ms.
  void publish_enable(bool left, bool right)
  {
    std_msgs::msg::Bool l, r;
    l.data = left;
    r.data = right;
    enable_l_->publish(l);
    enable_r_->publish(r);
  }

  // One joint feedback sample that no reader accepts (a joint that is not a number).
  void publish_broken_feedback()
  {
    tobrin_msgs::msg::Jointfeedback broken;
    // Stamped with the current time so that the sample is not stale as well; what is wrong with it
    // is the NaN in every arm position.
    broken.header.stamp = node->now();
    broken.arm_positions.fill(std::numeric_limits<double>::quiet_NaN());
    feedback_->publish(broken);
  }

  void publish_vr_connected(bool connected)
  {
    std_msgs::msg::Bool m;
    m.data = connected;
    vr_connected_->publish(m);
  }

  // One full command of the policy source's legacy group topics, stamped now.
  void publish_user_command(
    const std::array<double, 7> & left, const std::array<double, 7> & right,
    const std::array<double, 6> & body, const std::array<double, 3> & head)
  {
    // The clock is read once so that all four messages carry the same stamp and can be recognised
    // as one command.
    const auto stamp = node->now();
    tobrin_msgs::msg::JointcmdArm a, b;
    a.header.stamp = b.header.stamp = stamp;
    a.positions = left;
    b.positions = right;
    tobrin_msgs::msg::JointcmdBody bd;
    bd.header.stamp = stamp;
    bd.positions = body;
    tobrin_msgs::msg::JointcmdHead hd;
    hd.header.stamp = stamp;
    hd.positions = head;
    // Four separate best-effort topics: a receiver may get some groups of a command and miss
    // others.
    user_a_->publish(a);
    user_b_->publish(b);
    user_body_->publish(bd);
    user_head_->publish(hd);
  }

  // A service call retried until answered: a request sent before the
  // server matched would never be.
  template <typename ServiceT>
  std::shared_ptr<typename ServiceT::Response> call(
    const std::string & service, std::shared_ptr<typename ServiceT::Request> request,
    std::chrono::milliseconds timeout = 30s)
  {
    // The answer is delivered by the spinner thread, so call() must not be used inside a callback
    // of this node: it would block the very thread it waits for.
    auto client = node->create_client<ServiceT>(service);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The deadline is checked only between attempts, and one attempt can take 2 s plus 10 s. With
    // a 30 s timeout, an attempt begun at 29 s may end at 41 s. A timeout of zero sends nothing
    // and returns nullptr.
    while (std::chrono::steady_clock::now() < deadline) {
      if (!client->wait_for_service(2s)) { continue; }
      auto future = client->async_send_request(request);
      // A server that is merely slow may still carry out a request given up here, and the next
      // round sends it again, so the service has to tolerate repeats.
      if (future.wait_for(10s) == std::future_status::ready) { return future.get(); }
      // The client keeps an entry for each unanswered request until it is removed.
      client->remove_pending_request(future);
    }
    // nullptr means that no answer came. A server's refusal is an ordinary response with success
    // false, so callers check both.
    return nullptr;
  }

  std::shared_ptr<std_srvs::srv::Trigger::Response> trigger(const std::string & service)
  {
    return call<std_srvs::srv::Trigger>(service, std::make_shared<std_srvs::srv::Trigger::Request>());
  }

  std::shared_ptr<tobrin_msgs::srv::Int::Response> call_int(
    const std::string & service, std::int64_t data)
  {
    auto request = std::make_shared<tobrin_msgs::srv::Int::Request>();
    request->data = data;
    return call<tobrin_msgs::srv::Int>(service, request);
  }

  // The command text is sent as given; it is not checked for being valid JSON here.
  std::shared_ptr<tobrin_msgs::srv::JsonCommand::Response> call_json(
    const std::string & service, const std::string & command)
  {
    auto request = std::make_shared<tobrin_msgs::srv::JsonCommand::Request>();
    request->command_json = command;
    return call<tobrin_msgs::srv::JsonCommand>(service, request);
  }

  // control/set_ready, then control/set_mode `mode`, until info/robot_state
  // shows both arms in `arm_state`; empty on success, else what failed.
  std::string ready_in_mode(std::int64_t mode, std::int16_t arm_state)
  {
    // The mode is requested only after set_ready has succeeded, and the first failing step ends
    // the sequence with its own message.
    const auto ready = trigger("control/set_ready");
    if (!ready || !ready->success) { return "control/set_ready failed"; }
    const auto moded = call_int("control/set_mode", mode);
    if (!moded || !moded->success) {
      return "control/set_mode " + std::to_string(mode) + " failed";
    }
    if (!wait([&] {
          const auto state = robot_state();
          // The size check comes first because the vector is empty until a state arrives. With
          // arm_state 1, {1, 1} passes while {1, 0} keeps waiting, up to wait()'s default of 30 s.
          return state.size() >= 2 && state[0] == arm_state && state[1] == arm_state;
        })) {
      return "the arms never reported state " + std::to_string(arm_state);
    }
    return "";
  }

  // Already added to executor_; rclcpp refuses a node that is added to a second executor.
  rclcpp::Node::SharedPtr node;

private:
  // The argument is a reference, so the field is first read under the lock, and the returned copy
  // is complete before the guard releases it.
  template <typename T>
  T locked(const T & value) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return value;
  }

  nlohmann::json parsed(const std::string & text) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With exceptions off, malformed text gives a discarded value instead of a throw. is_object()
    // is false for that as for null, so one check by the caller covers both "not seen" and "not
    // readable".
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text, nullptr, false);
  }

  // Takes the mutex itself, so the caller must not hold it. The time is that of arrival here, not
  // the message's own stamp.
  void seen(StreamSeen & s)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++s.count;
    s.last = std::chrono::steady_clock::now();
  }

  // `into` is kept by reference in the callback and written for as long as the subscription lives,
  // so it must be a member and not a local.
  void text_sub(const std::string & topic, const rclcpp::QoS & qos, std::string & into)
  {
    subs_.push_back(node->create_subscription<std_msgs::msg::String>(
      topic, qos, [this, &into](const std_msgs::msg::String & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        into = m.data;
      }));
  }

  void int_sub(const std::string & topic, std::optional<std::int32_t> & into)
  {
    subs_.push_back(node->create_subscription<std_msgs::msg::Int32>(
      topic, rclcpp::QoS(1).reliable().transient_local(),
      [this, &into](const std_msgs::msg::Int32 & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        into = m.data;
      }));
  }

  // mutable because the const accessors lock it too. It guards the received data below, not the
  // publishers.
  mutable std::mutex mutex_;
  // An empty string stands for "not seen", which parsed() turns into null.
  std::string ik_selection_, joint_selection_, profile_, go_home_status_;
  std::optional<std::int32_t> ik_active_, joint_active_;
  std::vector<std::int16_t> robot_state_;
  std::vector<std::string> static_links_;
  std::optional<sensor_msgs::msg::JointState> joint_states_;
  std::uint64_t joint_states_count_ = 0;
  std::optional<sensor_msgs::msg::JointState> latest_joint_cmd_;
  std::uint64_t latest_joint_cmd_count_ = 0;
  std::optional<sensor_msgs::msg::JointState> switch_seed_;
  std::uint64_t switch_seed_count_ = 0;
  std::optional<geometry_msgs::msg::PoseArray> upper_body_;
  std::optional<tobrin_msgs::msg::EefCommand> eef_cmd_;
  std::uint64_t upper_body_count_ = 0;
  StreamSeen qp_output_, mux_output_;
  std::optional<tobrin_msgs::msg::JointCommandEnvelope> qp_batch_, mux_batch_;
  static constexpr std::size_t kMuxHistory = 20000;
  std::vector<tobrin_msgs::msg::JointCommandEnvelope> mux_batches_;
  rclcpp::Publisher<tobrin_msgs::msg::Jointfeedback>::SharedPtr feedback_;
  // The node holds only weak references to its subscriptions, so dropping an entry here would end
  // that subscription. The common base type lets one list hold every message type.
  std::vector<rclcpp::SubscriptionBase::SharedPtr> subs_;
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr enable_l_, enable_r_, vr_connected_;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdArm>::SharedPtr user_a_, user_b_;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdBody>::SharedPtr user_body_;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdHead>::SharedPtr user_head_;
  // Single-threaded, so callbacks run one at a time; the mutex is there for the callers' threads.
  rclcpp::executors::SingleThreadedExecutor executor_;
  // Has to be joined before it is destroyed, since destroying a joinable std::thread terminates
  // the program.
  std::thread spinner_;
};

}  // namespace control_road
