// A policy producer as it stands outside the control road: it streams
// absolute hand targets on "control/ik_request/vla/envelope" (the IK request
// multiplexer's policy source) under streamed grants on "info/vla_action".
// Every grant goes through a forging hook first and may be replaced by any
// text, and the inputs can be stamped in the past, so that the same producer
// plays the honest and the adversarial policy.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <geometry_msgs/msg/pose.hpp>
#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/string.hpp>
#include <tobrin_msgs/msg/ik_input_envelope.hpp>

namespace road_policy_producer
{

// What a grant is made for: the two multiplexers' selections and the robot
// profile the robot node publishes.
struct Context
{
  std::string joint_epoch;
  std::uint64_t joint_revision = 0;
  std::string ik_epoch;
  std::uint64_t ik_revision = 0;
  nlohmann::json profile;
};

class RoadPolicyProducer : public rclcpp::Node
{
public:
  explicit RoadPolicyProducer(const std::string & name = "road_policy_producer");

  // A streamed absolute grant of `generation` for `arms` (1 left, 2 right,
  // 3 both), covering inputs from `input_begin` on, stamped `stamp_ns` on
  // both clocks (now when 0).
  nlohmann::json stream_grant(
    const Context & context, std::uint64_t generation, std::uint64_t input_begin,
    std::uint32_t arms = 3, std::int64_t stamp_ns = 0);
  void publish_grant_text(const std::string & text);

  // One verified absolute input of the policy source with both hands at the
  // poses given and the 14 measured arm joints.
  tobrin_msgs::msg::IKInputEnvelope input(
    const Context & context, std::uint64_t sequence, std::int64_t stamp_ns,
    const std::array<geometry_msgs::msg::Pose, 2> & hands,
    const std::vector<double> & arm_joints) const;
  void send(const tobrin_msgs::msg::IKInputEnvelope & input);

  std::int64_t now_ns() { return now().nanoseconds(); }

private:
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr grant_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::IKInputEnvelope>::SharedPtr input_pub_;
};

// Streams in its own thread: a new generation every `renew` (a fresh grant
// through `forge`, which may rewrite it or return another text to send
// instead), then inputs of that generation every 10 ms, each stamped
// `input_age` in the past, with the hands where `hands` says.
class PolicyStream
{
public:
  using Forge = std::function<std::string(nlohmann::json &)>;
  // both hand poses and the 14 arm joints they come from
  using Hands = std::function<std::optional<
    std::pair<std::array<geometry_msgs::msg::Pose, 2>, std::vector<double>>>()>;

  PolicyStream(
    std::shared_ptr<RoadPolicyProducer> producer, Context context, Hands hands,
    std::uint64_t first_generation, Forge forge = {},
    std::chrono::milliseconds renew = std::chrono::milliseconds(200),
    std::chrono::nanoseconds input_age = std::chrono::nanoseconds(0), std::uint32_t arms = 3);
  ~PolicyStream();
  PolicyStream(const PolicyStream &) = delete;
  PolicyStream & operator=(const PolicyStream &) = delete;

  // No new grant from now on; inputs of the last one go on.
  void stop_renewing();
  // The last generation announced and its grant text.
  std::uint64_t generation() const;
  std::string grant_text() const;
  void stop();

private:
  void run();

  std::shared_ptr<RoadPolicyProducer> producer_;
  Context context_;
  Hands hands_;
  Forge forge_;
  std::chrono::milliseconds renew_;
  std::chrono::nanoseconds input_age_;
  std::uint32_t arms_;
  mutable std::mutex mutex_;
  std::uint64_t generation_;
  std::string grant_text_;
  bool renewing_ = true;
  bool running_ = true;
  std::thread thread_;
};

}  // namespace road_policy_producer
