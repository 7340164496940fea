// The multiplexer's side of the robot node's planner and source action
// channels, and of the policy anchor loop: it announces planner grants and
// source actions, forwards batches, sends a producer's direct inputs and
// anchor commands, and records what the robot node reports back (its
// feedback, planner rejections and policy SDK submissions).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/string.hpp>
#include <tobrin_msgs/msg/eef_command.hpp>
#include <tobrin_msgs/msg/joint_command_envelope.hpp>
#include <tobrin_msgs/msg/jointfeedback.hpp>
#include <tobrin_msgs/msg/robot_info.hpp>

namespace robot_node_peers
{

class JointChannelPeer : public rclcpp::Node
{
public:
  explicit JointChannelPeer(const std::string & name = "joint_channel_peer");

  void announce_planner(const std::string & grant_json);
  void announce_source_action(const std::string & action_json);
  // On control/joint_batch, as the multiplexer forwards it.
  void forward(const tobrin_msgs::msg::JointCommandEnvelope & batch);
  // A producer's own copy: source 2 on control/user/joint_batch, 3 on
  // control/replay/joint_batch.
  void send_input(int32_t source, const tobrin_msgs::msg::JointCommandEnvelope & input);
  void send_anchor(const tobrin_msgs::msg::EefCommand & anchor);

  std::optional<tobrin_msgs::msg::Jointfeedback> latest_feedback() const;
  // The newest feedback received that is at least age_ns old by this node's
  // clock; the last second or so is kept.
  std::optional<tobrin_msgs::msg::Jointfeedback> feedback_older_than(int64_t age_ns);
  // The robot profile JSON and the controller's robot type the node publishes.
  std::string profile() const;
  std::string robot_type() const;
  std::vector<std::string> rejections() const;
  std::vector<tobrin_msgs::msg::JointCommandEnvelope> submissions() const;
  void clear_reports();

  int64_t now_ns() { return now().nanoseconds(); }

private:
  mutable std::mutex mutex_;
  static constexpr std::size_t kRecentFeedback = 600;
  std::optional<tobrin_msgs::msg::Jointfeedback> feedback_;
  std::deque<tobrin_msgs::msg::Jointfeedback> recent_;
  std::string profile_, robot_type_;
  std::vector<std::string> rejections_;
  std::vector<tobrin_msgs::msg::JointCommandEnvelope> submissions_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr planner_pub_, source_action_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::JointCommandEnvelope>::SharedPtr batch_pub_, user_pub_,
    replay_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::EefCommand>::SharedPtr anchor_pub_;
  rclcpp::Subscription<tobrin_msgs::msg::Jointfeedback>::SharedPtr feedback_sub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr rejection_sub_, profile_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::RobotInfo>::SharedPtr info_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::JointCommandEnvelope>::SharedPtr submission_sub_;
};

}  // namespace robot_node_peers
