// The teleoperation side of the robot node's dual-arm road: the operator's
// enables (repeated so they stay fresh), the VR link flag, and the IK input
// envelope and joint batch pairs that the two multiplexers would forward.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/bool.hpp>
#include <tobrin_msgs/msg/ik_input_envelope.hpp>
#include <tobrin_msgs/msg/joint_command_envelope.hpp>

namespace robot_node_peers
{

class TeleopProducer : public rclcpp::Node
{
public:
  explicit TeleopProducer(const std::string & name = "teleop_producer");

  // Republished every 50 ms until changed.
  void set_enables(bool left, bool right);
  void publish_vr_connected(bool connected);

  // The identities the producer stamps on what it sends.
  struct Session
  {
    std::string joint_epoch;
    uint64_t joint_revision = 0;
    std::string ik_epoch;
    uint64_t ik_revision = 0;
  };

  // An IK input and a joint batch computed from it, both stamped `stamp_ns`,
  // asking for both arms under re-arm mark `rearm_ns` (sampled at the stamp).
  tobrin_msgs::msg::IKInputEnvelope input(
    const Session & session, uint64_t input_sequence, int64_t stamp_ns) const;
  tobrin_msgs::msg::JointCommandEnvelope batch(
    const Session & session, uint64_t sequence, uint64_t input_sequence, int64_t stamp_ns,
    uint64_t rearm_ns, double left_joint0) const;

  // Every topic it sends on has a subscriber (the robot node found it).
  bool matched() const;

  void send(const tobrin_msgs::msg::IKInputEnvelope & input);
  void send(const tobrin_msgs::msg::JointCommandEnvelope & batch);

  int64_t now_ns() { return now().nanoseconds(); }

private:
  void republish_enables();

  std::atomic<bool> left_{false};
  std::atomic<bool> right_{false};
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr enable_l_pub_, enable_r_pub_, vr_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::IKInputEnvelope>::SharedPtr input_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::JointCommandEnvelope>::SharedPtr batch_pub_;
  rclcpp::TimerBase::SharedPtr enable_timer_;
};

builtin_interfaces::msg::Time to_stamp(int64_t ns);

}  // namespace robot_node_peers
