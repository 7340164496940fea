// End-effector feedback: each pose of info/eef_left|right, at most
// eef_feedback_rate_hz per side, moved into the tracking frame, mapped into
// the operator's space and sent to the headset with the base odometry.
#include <tf2/exceptions.h>
#include <tf2/time.h>

#include "controller_udp_node.hpp"
#include "eef_feedback.hpp"

namespace tobrin_teleop
{

void ControllerUdpNode::send_eef_feedback(
  const geometry_msgs::msg::PoseStamped & msg, int fd, int port, bool is_left)
{
  const std::string headset = headset_address();
  if (headset.empty()) { return; }
  if (!gate_open()) { return; }
  int64_t & stamp = is_left ? feedback_stamp_left_ns_ : feedback_stamp_right_ns_;
  const int64_t now_ns = steady_now_ns();
  if (stamp != 0 && static_cast<double>(now_ns - stamp) < 1e9 / eef_feedback_rate_hz_) { return; }
  stamp = now_ns;

  // The pose's own frame; the arm teleoperation publishes in "base_link".
  const std::string source = msg.header.frame_id.empty() ? "base_link" : msg.header.frame_id;
  geometry_msgs::msg::TransformStamped tf;
  try {
    // The latest transform: a moving tracking frame has nothing at "now" yet.
    tf = tf_buffer_->lookupTransform("tracking_base_link", source, tf2::TimePointZero);
  } catch (const tf2::TransformException & e) {
    RCLCPP_WARN_THROTTLE(
      get_logger(), *get_clock(), 5000,
      "EEF feedback: no transform from %s to tracking_base_link: %s", source.c_str(), e.what());
    return;
  }
  PoseXyzQuat in;
  in.position = {msg.pose.position.x, msg.pose.position.y, msg.pose.position.z};
  in.orientation = {
    msg.pose.orientation.x, msg.pose.orientation.y, msg.pose.orientation.z, msg.pose.orientation.w};
  const auto & t = tf.transform;
  const PoseXyzQuat out = transform_pose(
    {t.translation.x, t.translation.y, t.translation.z},
    {t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w}, in);
  auto & last = is_left ? last_eef_pose_left_ : last_eef_pose_right_;
  last = {out.position[0],    out.position[1],    out.position[2],   out.orientation[0],
          out.orientation[1], out.orientation[2], out.orientation[3]};
  (is_left ? has_eef_pose_left_ : has_eef_pose_right_) = true;

  Point3 p{};
  if (zun_arm_hooks_) {
    p = operator_space_position(out.position, position_scale_, std::nullopt, {}, {});
  } else {
    std::lock_guard<std::mutex> lock(body_mutex_);
    const auto it = human_scale_table_.find(is_left ? "left_hand" : "right_hand");
    const double scale = it == human_scale_table_.end() ? 1.0 : it->second;
    p = operator_space_position(
      out.position, scale, hand_reference(is_left, human_keypoints_, retargeted_keypoints_),
      human_keypoints_, retargeted_keypoints_);
  }
  send_udp(fd, feedback_datagram(p, out.orientation, base_x_, base_y_, base_yaw_), headset, port);
}

}  // namespace tobrin_teleop
