// A neighbour of the joint command multiplexer for cross-process tests.
//
//   railyard_test_peer feedback [arm=<rad>] [rate=<Hz>] [state=<w0,w1,...>] [follow=1]
//     publishes info/joint_feedback (all 14 arm positions = arm, body and
//     head 0) and, with state=, info/robot_state at 20 Hz; with follow=1 the
//     arms take the positions of every batch on control/joint_batch and of
//     every arm command on control/joint_cmd_A|B, as a robot that reaches
//     each command at once. SIGUSR1 stops the feedback (the arms still
//     follow), SIGUSR2 lets it go on: a gap in the robot's reports.
//   railyard_test_peer batches index=<i> prefix=<p> [value=<rad>] [rate=<Hz>] [groups=<3|15>]
//       [arms=<mask>] [input_sequence=<n>] [verified=<0|1>]
//     publishes JointCommandEnvelope batches on <p>/joint_batch under the
//     multiplexer's current selection (read from info/joint_cmd_mux/selection,
//     source 0 also carries its upstream IK selection); every position is value.
//   railyard_test_peer legacy prefix=<p> [value=<rad>] [rate=<Hz>]
//     publishes <p>/joint_cmd_A|B|body|head with one stamp per round.
//   railyard_test_peer ik source=<i> topic=<t> [marker=<x>] [rate=<Hz>] [revision_offset=<n>]
//     publishes IKInputEnvelope on <t>/envelope under the IK multiplexer's
//     selection (info/ik_request_mux/selection; revision + revision_offset),
//     with the left hand at x = marker.
//   railyard_test_peer sdk [arms=<mask>] [swap=1]
//     plays the robot node's report of policy batches handed to the robot
//     controller: while railyard selects source 0 and the IK multiplexer's
//     selection is its policy source 2, every batch with arms seen on
//     control/joint_batch goes back on info/vla_sdk_submission, its
//     authorized_arms cut to arms (default 3; an arm left out is one whose
//     submission failed, and a batch left with none is not reported); with
//     swap=1 each pair of reports goes out in reverse order.
//   railyard_test_peer action [prefix=<p>] [offset=<rad>] [rate=<Hz>]
//     plays a joint source acting under railyard's source action: while the
//     grant on info/source_action is active, publishes on <p>/joint_batch
//     (default control/user) the batch that grant names, every position
//     moved by offset.
//
// Prints "ready" once its entities exist.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/int16_multi_array.hpp>
#include <std_msgs/msg/string.hpp>
#include <tobrin_msgs/msg/ik_input_envelope.hpp>
#include <tobrin_msgs/msg/joint_command_envelope.hpp>
#include <tobrin_msgs/msg/jointcmd_arm.hpp>
#include <tobrin_msgs/msg/jointcmd_body.hpp>
#include <tobrin_msgs/msg/jointcmd_head.hpp>
#include <tobrin_msgs/msg/jointfeedback.hpp>

namespace
{

std::atomic<bool> feedback_paused{false};

using Options = std::map<std::string, std::string>;

std::string option(const Options & o, const std::string & key, const std::string & fallback)
{
  const auto it = o.find(key);
  return it == o.end() ? fallback : it->second;
}

rclcpp::QoS command_qos()
{
  return rclcpp::QoS(rclcpp::KeepLast(1)).best_effort().durability_volatile();
}

std::chrono::nanoseconds period(double rate_hz)
{
  return std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate_hz));
}

std::string topic(const std::string & prefix, const std::string & name)
{
  return prefix.empty() ? name : prefix + "/" + name;
}

class Peer : public rclcpp::Node
{
public:
  Peer(const std::string & mode, const Options & o) : rclcpp::Node("railyard_test_peer_" + mode)
  {
    const double rate = std::stod(option(o, "rate", mode == "feedback" ? "500" : "250"));
    value_ = std::stod(option(o, mode == "feedback" ? "arm" : "value", "0"));
    if (mode == "feedback") {
      feedback_pub_ =
        create_publisher<tobrin_msgs::msg::Jointfeedback>("info/joint_feedback", command_qos());
      timers_.push_back(create_wall_timer(period(rate), [this] { publish_feedback(); }));
      if (option(o, "follow", "0") == "1") {
        follow_sub_ = create_subscription<tobrin_msgs::msg::JointCommandEnvelope>(
          "control/joint_batch", rclcpp::QoS(rclcpp::KeepLast(10)).best_effort(),
          [this](const tobrin_msgs::msg::JointCommandEnvelope & b) {
            std::copy(b.left_positions.begin(), b.left_positions.end(), arm_positions_.begin());
            std::copy(
              b.right_positions.begin(), b.right_positions.end(), arm_positions_.begin() + 7);
          });
        for (const std::size_t arm : {std::size_t{0}, std::size_t{7}}) {
          arm_subs_.push_back(create_subscription<tobrin_msgs::msg::JointcmdArm>(
            arm == 0 ? "control/joint_cmd_A" : "control/joint_cmd_B",
            rclcpp::QoS(rclcpp::KeepLast(10)).best_effort(),
            [this, arm](const tobrin_msgs::msg::JointcmdArm & m) {
              std::copy(m.positions.begin(), m.positions.end(), arm_positions_.begin() + arm);
            }));
        }
      }
      arm_positions_.fill(value_);
      const std::string words = option(o, "state", "");
      if (!words.empty()) {
        std::stringstream in(words);
        std::string word;
        while (std::getline(in, word, ',')) {
          state_.data.push_back(static_cast<std::int16_t>(std::stoi(word)));
        }
        state_pub_ = create_publisher<std_msgs::msg::Int16MultiArray>(
          "info/robot_state", rclcpp::QoS(rclcpp::KeepLast(10)).reliable());
        timers_.push_back(create_wall_timer(
          std::chrono::milliseconds(50), [this] { state_pub_->publish(state_); }));
      }
    } else if (mode == "batches") {
      index_ = std::stoi(option(o, "index", "0"));
      groups_ = static_cast<std::uint8_t>(std::stoi(option(o, "groups", "15")));
      arms_ = static_cast<std::uint8_t>(std::stoi(option(o, "arms", "0")));
      input_sequence_ = std::stoull(option(o, "input_sequence", "0"));
      verified_ = option(o, "verified", "0") == "1";
      batch_pub_ = create_publisher<tobrin_msgs::msg::JointCommandEnvelope>(
        topic(option(o, "prefix", ""), "joint_batch"), command_qos());
      selection_sub_ = create_subscription<std_msgs::msg::String>(
        "info/joint_cmd_mux/selection",
        rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local(),
        [this](const std_msgs::msg::String & m) {
          selection_ = nlohmann::json::parse(m.data, nullptr, false);
        });
      timers_.push_back(create_wall_timer(period(rate), [this] { publish_batch(); }));
    } else if (mode == "ik") {
      index_ = std::stoi(option(o, "source", "1"));
      revision_offset_ = std::stoull(option(o, "revision_offset", "0"));
      ik_pub_ = create_publisher<tobrin_msgs::msg::IKInputEnvelope>(
        option(o, "topic", "control/ik_request/vr") + "/envelope", command_qos());
      selection_sub_ = create_subscription<std_msgs::msg::String>(
        "info/ik_request_mux/selection",
        rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local(),
        [this](const std_msgs::msg::String & m) {
          selection_ = nlohmann::json::parse(m.data, nullptr, false);
        });
      timers_.push_back(
        create_wall_timer(period(std::stod(option(o, "rate", "100"))), [this] { publish_ik(); }));
      value_ = std::stod(option(o, "marker", "0"));
    } else if (mode == "sdk") {
      arms_ = static_cast<std::uint8_t>(std::stoi(option(o, "arms", "3")));
      swap_ = option(o, "swap", "0") == "1";
      const auto state = rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local();
      selection_sub_ = create_subscription<std_msgs::msg::String>(
        "info/ik_request_mux/selection", state, [this](const std_msgs::msg::String & m) {
          selection_ = nlohmann::json::parse(m.data, nullptr, false);
        });
      joint_selection_sub_ = create_subscription<std_msgs::msg::String>(
        "info/joint_cmd_mux/selection", state, [this](const std_msgs::msg::String & m) {
          joint_selection_ = nlohmann::json::parse(m.data, nullptr, false);
        });
      submission_pub_ = create_publisher<tobrin_msgs::msg::JointCommandEnvelope>(
        "info/vla_sdk_submission", rclcpp::QoS(rclcpp::KeepLast(256))
                                     .reliable()
                                     .durability_volatile()
                                     .lifespan(rclcpp::Duration(0, 250000000)));
      follow_sub_ = create_subscription<tobrin_msgs::msg::JointCommandEnvelope>(
        "control/joint_batch", rclcpp::QoS(rclcpp::KeepLast(64)).best_effort(),
        [this](const tobrin_msgs::msg::JointCommandEnvelope & b) { report_submission(b); });
    } else if (mode == "action") {
      value_ = std::stod(option(o, "offset", "0"));
      batch_pub_ = create_publisher<tobrin_msgs::msg::JointCommandEnvelope>(
        topic(option(o, "prefix", "control/user"), "joint_batch"), command_qos());
      selection_sub_ = create_subscription<std_msgs::msg::String>(
        "info/source_action", rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local(),
        [this](const std_msgs::msg::String & m) {
          selection_ = nlohmann::json::parse(m.data, nullptr, false);
        });
      timers_.push_back(create_wall_timer(period(rate), [this] { publish_action_batch(); }));
    } else {
      const std::string prefix = option(o, "prefix", "");
      left_pub_ = create_publisher<tobrin_msgs::msg::JointcmdArm>(
        topic(prefix, "joint_cmd_A"), command_qos());
      right_pub_ = create_publisher<tobrin_msgs::msg::JointcmdArm>(
        topic(prefix, "joint_cmd_B"), command_qos());
      body_pub_ = create_publisher<tobrin_msgs::msg::JointcmdBody>(
        topic(prefix, "joint_cmd_body"), command_qos());
      head_pub_ = create_publisher<tobrin_msgs::msg::JointcmdHead>(
        topic(prefix, "joint_cmd_head"), command_qos());
      timers_.push_back(create_wall_timer(period(rate), [this] { publish_legacy(); }));
    }
  }

private:
  void publish_feedback()
  {
    if (feedback_paused) { return; }
    tobrin_msgs::msg::Jointfeedback fb;
    fb.header.stamp = now();
    fb.arm_positions = arm_positions_;
    feedback_pub_->publish(fb);
  }

  void publish_batch()
  {
    if (!selection_.is_object() || !selection_.contains("epoch")) { return; }
    tobrin_msgs::msg::JointCommandEnvelope b;
    b.header.stamp = now();
    b.source = index_ + 1;
    b.owner_epoch = selection_.value("epoch", "");
    b.selection_revision = selection_.value("revision", 0ULL);
    b.sequence = ++sequence_;
    if (index_ == 0) {
      b.upstream_ik_epoch = selection_.value("upstream_ik_epoch", "");
      b.upstream_ik_revision = selection_.value("upstream_ik_revision", 0ULL);
      b.upstream_verified = verified_;
    }
    b.valid_groups = groups_;
    b.left_positions.fill(value_);
    b.right_positions.fill(value_);
    if (groups_ == 15) {
      const int body = selection_.value("body_joint_count", 0);
      const int head = selection_.value("head_joint_count", 0);
      for (int i = 0; i < body; ++i) { b.body_positions[static_cast<std::size_t>(i)] = value_; }
      for (int i = 0; i < head; ++i) { b.head_positions[static_cast<std::size_t>(i)] = value_; }
    }
    b.authorized_arms = arms_;
    b.input_sequence = input_sequence_ == 0 ? 0 : input_sequence_ + sequence_;
    batch_pub_->publish(b);
  }

  void publish_ik()
  {
    if (!selection_.is_object() || !selection_.contains("epoch")) { return; }
    tobrin_msgs::msg::IKInputEnvelope e;
    e.request.header.stamp = now();
    e.request.left_hand_pose.position.x = value_;
    e.request.available[0] = true;
    e.source = index_;
    e.owner_epoch = selection_.value("epoch", "");
    e.selection_revision = selection_.value("revision", 0ULL) + revision_offset_;
    e.sequence = ++sequence_;
    ik_pub_->publish(e);
  }

  void report_submission(const tobrin_msgs::msg::JointCommandEnvelope & b)
  {
    const auto source_of = [](const nlohmann::json & j) {
      return j.is_object() ? j.value("source", -1) : -1;
    };
    if (source_of(selection_) != 2 || source_of(joint_selection_) != 0) { return; }
    tobrin_msgs::msg::JointCommandEnvelope report = b;
    report.authorized_arms = static_cast<std::uint8_t>(b.authorized_arms & arms_);
    if (report.authorized_arms == 0) { return; }
    if (!swap_) {
      submission_pub_->publish(report);
    } else if (!held_report_) {
      held_report_ = report;
    } else {
      submission_pub_->publish(report);
      submission_pub_->publish(*held_report_);
      held_report_.reset();
    }
  }

  // The batch the held source action names: its selection, generation,
  // stamp, arms and target.
  void publish_action_batch()
  {
    const nlohmann::json & g = selection_;
    if (!g.is_object() || !g.value("active", false)) { return; }
    try {
      tobrin_msgs::msg::JointCommandEnvelope b;
      const std::int64_t stamp = g.at("stamp_ns").get<std::int64_t>();
      b.header.stamp.sec = static_cast<std::int32_t>(stamp / 1000000000);
      b.header.stamp.nanosec = static_cast<std::uint32_t>(stamp % 1000000000);
      b.header.frame_id = "base_link";
      b.source = g.at("source").get<std::int32_t>() + 1;
      b.owner_epoch = g.at("epoch").get<std::string>();
      b.selection_revision = g.at("revision").get<std::uint64_t>();
      b.sequence = ++sequence_;
      b.valid_groups = 3;
      b.authorized_arms = g.at("arms").get<std::uint8_t>();
      b.input_sequence = g.at("generation").get<std::uint64_t>();
      for (std::size_t j = 0; j < 7; ++j) {
        b.left_positions[j] = g.at("left").at(j).get<double>() + value_;
        b.right_positions[j] = g.at("right").at(j).get<double>() + value_;
      }
      batch_pub_->publish(b);
    } catch (const std::exception &) {
      // Not a grant this peer can act under.
    }
  }

  void publish_legacy()
  {
    const auto stamp = now();
    tobrin_msgs::msg::JointcmdArm arm;
    arm.header.stamp = stamp;
    arm.positions.fill(value_);
    left_pub_->publish(arm);
    right_pub_->publish(arm);
    tobrin_msgs::msg::JointcmdBody body;
    body.header.stamp = stamp;
    body.positions.fill(value_);
    body_pub_->publish(body);
    tobrin_msgs::msg::JointcmdHead head;
    head.header.stamp = stamp;
    head.positions.fill(value_);
    head_pub_->publish(head);
  }

  double value_ = 0.0;
  std::array<double, 14> arm_positions_{};
  rclcpp::Subscription<tobrin_msgs::msg::JointCommandEnvelope>::SharedPtr follow_sub_;
  std::vector<rclcpp::Subscription<tobrin_msgs::msg::JointcmdArm>::SharedPtr> arm_subs_;
  int index_ = 0;
  std::uint8_t groups_ = 15;
  std::uint8_t arms_ = 0;
  std::uint64_t input_sequence_ = 0;
  bool verified_ = false;
  std::uint64_t sequence_ = 0;
  std::uint64_t revision_offset_ = 0;
  rclcpp::Publisher<tobrin_msgs::msg::IKInputEnvelope>::SharedPtr ik_pub_;
  nlohmann::json selection_;  // IK selection, joint selection or source action, by mode
  nlohmann::json joint_selection_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr joint_selection_sub_;
  rclcpp::Publisher<tobrin_msgs::msg::JointCommandEnvelope>::SharedPtr submission_pub_;
  bool swap_ = false;
  std::optional<tobrin_msgs::msg::JointCommandEnvelope> held_report_;
  std_msgs::msg::Int16MultiArray state_;
  std::vector<rclcpp::TimerBase::SharedPtr> timers_;
  rclcpp::Publisher<tobrin_msgs::msg::Jointfeedback>::SharedPtr feedback_pub_;
  rclcpp::Publisher<std_msgs::msg::Int16MultiArray>::SharedPtr state_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::JointCommandEnvelope>::SharedPtr batch_pub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr selection_sub_;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdArm>::SharedPtr left_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdArm>::SharedPtr right_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdBody>::SharedPtr body_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdHead>::SharedPtr head_pub_;
};

}  // namespace

int main(int argc, char ** argv)
{
  if (argc < 2) {
    std::fprintf(
      stderr, "usage: railyard_test_peer feedback|batches|legacy|ik|sdk|action [key=value...]\n");
    return 2;
  }
  const std::string mode = argv[1];
  Options options;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const auto eq = a.find('=');
    if (eq != std::string::npos) { options[a.substr(0, eq)] = a.substr(eq + 1); }
  }
  rclcpp::init(argc, argv);
  std::signal(SIGUSR1, [](int) { feedback_paused = true; });
  std::signal(SIGUSR2, [](int) { feedback_paused = false; });
  auto peer = std::make_shared<Peer>(mode, options);
  std::printf("ready\n");
  std::fflush(stdout);
  rclcpp::spin(peer);
  rclcpp::shutdown();
  return 0;
}
