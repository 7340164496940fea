// What the VR arm teleoperation node sends: an IKRequest on its topic
// (default "control/ik_request/vr") and the same request in an
// IKInputEnvelope on that name plus "/envelope", stamped now, numbered, and
// naming the IK request multiplexer's current selection, which the producer
// follows on "info/ik_request_mux/selection".
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/string.hpp>
#include <tobrin_msgs/msg/ik_input_envelope.hpp>
#include <tobrin_msgs/msg/ik_request.hpp>

namespace vr_arm_producer
{

class VrArmProducer : public rclcpp::Node
{
public:
  explicit VrArmProducer(
    const std::string & name = "vr_arm_producer",
    const std::string & topic = "control/ik_request/vr", std::int32_t source = 1);

  // True once the multiplexer's selection was seen.
  bool selection_known() const;

  // Stamps `request` now and sends it with its envelope under the current
  // selection; the stamp (ROS ns), or nullopt while no selection is known.
  std::optional<std::int64_t> send(tobrin_msgs::msg::IKRequest request);

  // The sequence number of the last envelope sent (0: none yet).
  std::uint64_t sequence() const;

private:
  mutable std::mutex mutex_;
  std::string epoch_;
  std::uint64_t revision_ = 0;
  bool known_ = false;
  std::uint64_t sequence_ = 0;
  std::int32_t source_;
  rclcpp::Publisher<tobrin_msgs::msg::IKRequest>::SharedPtr request_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::IKInputEnvelope>::SharedPtr envelope_pub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr selection_sub_;
};

// A request with both hands at the given poses (frame "base_link"), every
// other pose unused with a unit quaternion.
tobrin_msgs::msg::IKRequest hands_request(
  const geometry_msgs::msg::Pose & left, const geometry_msgs::msg::Pose & right);

// A request that names no pose: what the node sends while no hand is engaged.
tobrin_msgs::msg::IKRequest idle_request();

}  // namespace vr_arm_producer
