// Fake VR controller bridge for tests: publishes the topics the bridge
// publishes towards the teleoperation nodes, with the bridge's quality of
// service, each call once. Poses are stamped with the node clock unless a
// stamp is given, in the bridge's frame "tracking_base_link" by default.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <geometry_msgs/msg/pose.hpp>
#include <geometry_msgs/msg/pose_stamped.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/bool.hpp>
#include <tobrin_msgs/msg/vr_body.hpp>

namespace vr_headset_peer
{

enum class Hand
{
  kLeft,
  kRight
};

// Pose at `x y z` with the unit quaternion (qx qy qz qw) given.
geometry_msgs::msg::Pose make_pose(
  double x, double y, double z, double qx = 0.0, double qy = 0.0, double qz = 0.0, double qw = 1.0);

class FakeVrBridge : public rclcpp::Node
{
public:
  explicit FakeVrBridge(
    const std::string & name = "fake_vr_bridge", const std::string & frame = "tracking_base_link");

  // control/target_poseL|R; `stamp_ns` overrides the stamp (ROS ns, may be
  // negative or in the future).
  void publish_pose(
    Hand hand, const geometry_msgs::msg::Pose & pose,
    std::optional<std::int64_t> stamp_ns = std::nullopt);
  // control/enableL|R
  void publish_enable(Hand hand, bool pressed);
  // control/vr_body with the nine poses and flags in message order.
  void publish_body(
    const std::array<geometry_msgs::msg::Pose, 9> & poses, const std::array<bool, 9> & available,
    std::optional<std::int64_t> stamp_ns = std::nullopt);
  // info/vr_connected
  void publish_vr_connected(bool connected);

  std::int64_t now_ns() { return get_clock()->now().nanoseconds(); }

private:
  std::string frame_;
  rclcpp::Publisher<geometry_msgs::msg::PoseStamped>::SharedPtr pose_pub_[2];
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr enable_pub_[2];
  rclcpp::Publisher<tobrin_msgs::msg::VrBody>::SharedPtr body_pub_;
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr connected_pub_;
};

}  // namespace vr_headset_peer
