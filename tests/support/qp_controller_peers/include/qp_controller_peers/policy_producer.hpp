// A policy (or replay) producer as the QP controller sees it: grants on
// "info/vla_action" / "info/replay_action" and the absolute IK inputs that
// the IK request multiplexer forwards on "control/ik_request/envelope" (or,
// in front of a real multiplexer, its input topic), and the end-effector
// proofs that anchor a delta grant on "info/vla_command_anchor".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <geometry_msgs/msg/pose.hpp>
#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/string.hpp>
#include <tobrin_msgs/msg/eef_command.hpp>
#include <tobrin_msgs/msg/ik_input_envelope.hpp>

namespace qp_controller_peers
{

class PolicyProducer : public rclcpp::Node
{
public:
  explicit PolicyProducer(
    const std::string & name = "policy_producer",
    const std::string & input_topic = "control/ik_request/envelope");

  // The selections a grant and its inputs are made for.
  struct Selections
  {
    std::string joint_epoch;
    std::uint64_t joint_revision = 0;
    std::string ik_epoch;
    std::uint64_t ik_revision = 0;
  };

  // An active absolute grant for both arms with the given hand targets,
  // covering inputs begin .. begin + 1023, made for the robot profile given
  // (its "profile_id", "model_digest" and "frames"."qp"). It is stamped
  // `stamp_ns` (now when 0), the stamp of the input it announces, on both
  // clocks.
  nlohmann::json grant(
    const Selections & selections, std::uint64_t generation, std::uint64_t input_begin,
    const nlohmann::json & profile, const geometry_msgs::msg::Pose & left,
    const geometry_msgs::msg::Pose & right, std::int64_t stamp_ns = 0);
  // A streamed grant ("vla_stream": true) for the arms given (bit 1 left,
  // 2 right), covering inputs begin .. begin + 1048575; it announces no
  // poses, each input brings its own.
  nlohmann::json stream_grant(
    const Selections & selections, std::uint64_t generation, std::uint64_t input_begin,
    const nlohmann::json & profile, std::uint32_t arms, std::int64_t stamp_ns = 0);

  // A "delta" grant continuing `held` (the producer's live grant) in its
  // session at the next generation, with inputs from input_begin: the hands
  // moved by dx from the anchor poses, which `proof` reports as submitted
  // to the robot (stamped `stamp_ns` on the anchor's side).
  nlohmann::json delta_grant(
    const nlohmann::json & held, std::uint64_t input_begin, const geometry_msgs::msg::Pose & left,
    const geometry_msgs::msg::Pose & right, double dx, std::int64_t stamp_ns,
    tobrin_msgs::msg::EefCommand & proof);
  void publish_proof(const tobrin_msgs::msg::EefCommand & proof);

  void publish_grant(const nlohmann::json & grant, std::int32_t source = 2);
  void publish_grant_text(const std::string & text, std::int32_t source = 2);

  // A verified absolute input (targets in "base_link") of IK source
  // `source`, stamped `stamp_ns`, with the joint state given.
  tobrin_msgs::msg::IKInputEnvelope input(
    const Selections & selections, std::uint64_t sequence, std::int64_t stamp_ns,
    const geometry_msgs::msg::Pose & left, const geometry_msgs::msg::Pose & right,
    const std::vector<double> & joint_positions, std::int32_t source = 2) const;
  void send(const tobrin_msgs::msg::IKInputEnvelope & input);

  std::int64_t now_ns() { return now().nanoseconds(); }

private:
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr vla_pub_, replay_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::IKInputEnvelope>::SharedPtr input_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::EefCommand>::SharedPtr proof_pub_;
};

}  // namespace qp_controller_peers
