/*
 * Each publish call builds one message on the spot and sends it from the caller's thread; no timer
 * repeats it, so a test that needs a steady stream must call again. The constructor creates the
 * publishers, and the per-hand arrays hold left at index 0 and right at 1, which the publish
 * methods rely on. Poses and the body also get a stamp and the node's frame.
 */
#include <vr_headset_peer/vr_headset_peer.hpp>

namespace vr_headset_peer
{

namespace
{

builtin_interfaces::msg::Time to_time(std::int64_t ns)
{
  builtin_interfaces::msg::Time t;
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, but nanosec is unsigned and counts forward from sec, so a
  // negative remainder borrows a second: -1 ns gives sec 0, rem -1, then sec -1, nanosec
  // 999999999.
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  t.sec = static_cast<std::int32_t>(sec);
  t.nanosec = static_cast<std::uint32_t>(rem);
  return t;
}

}  // namespace

geometry_msgs::msg::Pose make_pose(
  double x, double y, double z, double qx, double qy, double qz, double qw)
{
  geometry_msgs::msg::Pose p;
  p.position.x = x;
  p.position.y = y;
  p.position.z = z;
  // The quaternion is copied without normalising, so unit length is up to the caller.
  p.orientation.x = qx;
  p.orientation.y = qy;
  p.orientation.z = qz;
  p.orientation.w = qw;
  return p;
}

FakeVrBridge::FakeVrBridge(const std::string & name, const std::string & frame)
: rclcpp::Node(name), frame_(frame)
{
  // Best effort does not match a subscription that requests reliable delivery.
  const auto stream = rclcpp::QoS(1).best_effort();
  pose_pub_[0] = create_publisher<geometry_msgs::msg::PoseStamped>("control/target_poseL", stream);
  pose_pub_[1] = create_publisher<geometry_msgs::msg::PoseStamped>("control/target_poseR", stream);
  enable_pub_[0] = create_publisher<std_msgs::msg::Bool>("control/enableL", stream);
  enable_pub_[1] = create_publisher<std_msgs::msg::Bool>("control/enableR", stream);
  body_pub_ = create_publisher<tobrin_msgs::msg::VrBody>("control/vr_body", stream);
  connected_pub_ =
    create_publisher<std_msgs::msg::Bool>("info/vr_connected", rclcpp::QoS(10).reliable());
}

void FakeVrBridge::publish_pose(
  Hand hand, const geometry_msgs::msg::Pose & pose, std::optional<std::int64_t> stamp_ns)
{
  geometry_msgs::msg::PoseStamped msg;
  // Only an absent stamp falls back to the clock; an explicit 0 is sent as 0.
  msg.header.stamp = to_time(stamp_ns.value_or(now_ns()));
  msg.header.frame_id = frame_;
  msg.pose = pose;
  pose_pub_[hand == Hand::kLeft ? 0 : 1]->publish(msg);
}

void FakeVrBridge::publish_enable(Hand hand, bool pressed)
{
  std_msgs::msg::Bool msg;
  msg.data = pressed;
  enable_pub_[hand == Hand::kLeft ? 0 : 1]->publish(msg);
}

void FakeVrBridge::publish_body(
  const std::array<geometry_msgs::msg::Pose, 9> & poses, const std::array<bool, 9> & available,
  std::optional<std::int64_t> stamp_ns)
{
  tobrin_msgs::msg::VrBody msg;
  msg.header.stamp = to_time(stamp_ns.value_or(now_ns()));
  msg.header.frame_id = frame_;
  msg.left_elbow_pose = poses[0];
  msg.right_elbow_pose = poses[1];
  msg.torso_pose = poses[2];
  msg.head_pose = poses[3];
  msg.pelvis_pose = poses[4];
  msg.left_foot_pose = poses[5];
  msg.right_foot_pose = poses[6];
  msg.left_knee_pose = poses[7];
  msg.right_knee_pose = poses[8];
  // Flag i belongs to poses[i] in the order assigned above; a pose is sent even when its flag is
  // false.
  for (std::size_t i = 0; i < 9; ++i) { msg.available[i] = available[i]; }
  body_pub_->publish(msg);
}

void FakeVrBridge::publish_vr_connected(bool connected)
{
  std_msgs::msg::Bool msg;
  msg.data = connected;
  connected_pub_->publish(msg);
}

}  // namespace vr_headset_peer
