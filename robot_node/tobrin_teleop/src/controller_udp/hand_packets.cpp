// The 1 ms poll and the hand controller datagrams: target pose, joystick and,
// while the IK request multiplexer has the teleoperation source selected,
// the enable and gripper commands.
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "controller_udp_node.hpp"
#include "tobrin_qp_controller/bounded_json.hpp"

namespace tobrin_teleop
{

void ControllerUdpNode::poll_udp()
{
  listen_udp_arm(left_socket_, true);
  listen_udp_arm(right_socket_, false);
  listen_udp_body();
  if (button_receiver_) { button_receiver_->poll(); }
}

ControllerUdpNode::Received ControllerUdpNode::receive_datagram(int fd, size_t max_bytes)
{
  std::string buffer(max_bytes, '\0');
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t n =
    ::recvfrom(fd, buffer.data(), max_bytes, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      RCLCPP_WARN_THROTTLE(
        get_logger(), *get_clock(), 5000, "UDP receive failed: %s", std::strerror(errno));
    }
    return std::nullopt;
  }
  buffer.resize(static_cast<size_t>(n));
  return std::make_pair(std::move(buffer), from);
}

ControllerUdpNode::Received ControllerUdpNode::receive_newest_from_headset(int fd, size_t max_bytes)
{
  const std::string headset = headset_address();
  const auto headset_ip = parse_ipv4(headset);
  Received newest;
  // Bounded, so a flood cannot hold the executor; the rest waits for the
  // next poll a millisecond later.  A poll that stops at the bound has not
  // reached the newest datagram: what it kept is older than what is still
  // queued, so it is dropped rather than published as current.
  for (int i = 0; i < RtudpReceiver::kMaxDatagramsPerPoll; ++i) {
    Received got = receive_datagram(fd, max_bytes);
    if (!got) { return newest; }
    const bool counts = headset_ip ? got->second.sin_addr.s_addr == headset_ip->s_addr
                                   : allowed_->allows(got->second.sin_addr);
    if (counts) { newest = std::move(got); }
  }
  return std::nullopt;
}

void ControllerUdpNode::clear_zero_target(const char * label, bool & flag)
{
  if (!flag) { return; }
  RCLCPP_INFO(get_logger(), "%s target_pose position recovered", label);
  flag = false;
}

void ControllerUdpNode::publish_disable(
  const rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr & pub, const char * label, bool & flag)
{
  std_msgs::msg::Bool off;
  off.data = false;
  pub->publish(off);
  if (!flag) {
    RCLCPP_WARN(
      get_logger(), "%s target_pose position is all zero; disabling teleop enable", label);
  }
  flag = true;
}

void ControllerUdpNode::listen_udp_arm(int fd, bool is_left)
{
  if (!gate_open()) { return; }
  const Received got = receive_newest_from_headset(fd, 1024);
  if (!got) { return; }
  const char * label = is_left ? "Left" : "Right";
  bool & zero_flag = is_left ? zero_target_left_ : zero_target_right_;
  const auto & enable_pub = is_left ? enable_left_pub_ : enable_right_pub_;
  const auto refuse = [this](const std::string & why) {
    ++refused_hand_datagrams_;
    const std::string reason = why + " (" + std::to_string(refused_hand_datagrams_) + " refused)";
    RCLCPP_WARN_THROTTLE(
      get_logger(), *get_clock(), 5000, "Invalid controller UDP packet: %s", reason.c_str());
  };
  try {
    const nlohmann::json packet = tobrin_qp_controller::parse_network_json(got->first);
    const HandSample s = decode_hand_packet(packet);
    if (s.all_zero) {
      if (teleop_selected()) { publish_disable(enable_pub, label, zero_flag); }
      return;
    }
    const char * refusal = s.refusal;
    Point3 p{};
    if (!refusal) {
      if (zun_arm_hooks_) {
        p = {
          position_scale_ * s.position[0], position_scale_ * s.position[1],
          position_scale_ * s.position[2]};
      } else {
        std::lock_guard<std::mutex> lock(body_mutex_);
        const double scale = human_scale_table_.at(is_left ? "left_hand" : "right_hand");
        p = map_hand_position(
          s.position, scale, hand_reference(is_left, human_keypoints_, retargeted_keypoints_),
          human_keypoints_, retargeted_keypoints_);
      }
      if (!std::isfinite(p[0] + p[1] + p[2])) { refusal = "mapped hand target is not finite"; }
    }
    if (refusal) {
      // The previous target stays, but a released grip still ends the
      // engagement now: the operator's release must not wait for a pose.
      if (!s.grip && teleop_selected() && !glove_mode_) {
        std_msgs::msg::Bool off;
        off.data = false;
        enable_pub->publish(off);
      }
      refuse(refusal);
      return;
    }
    clear_zero_target(label, zero_flag);
    // A body reference can carry a target out of the box the hand is held
    // in: it is held on the boundary as well.
    p = clamp_to_hand_bounds(p);
    geometry_msgs::msg::PoseStamped pose;
    pose.header.stamp = now();
    pose.header.frame_id = "tracking_base_link";
    pose.pose.position.x = p[0];
    pose.pose.position.y = p[1];
    pose.pose.position.z = p[2];
    pose.pose.orientation.x = s.orientation[0];
    pose.pose.orientation.y = s.orientation[1];
    pose.pose.orientation.z = s.orientation[2];
    pose.pose.orientation.w = s.orientation[3];
    if (s.has_joystick) {
      sensor_msgs::msg::Joy joy;
      joy.header.stamp = pose.header.stamp;
      joy.header.frame_id = is_left ? "vr_controller_left" : "vr_controller_right";
      joy.axes = {s.joystick_x, s.joystick_y};
      joy.buttons = {s.joystick_click ? 1 : 0};
      (is_left ? joy_left_pub_ : joy_right_pub_)->publish(joy);
    }
    (is_left ? target_pose_left_pub_ : target_pose_right_pub_)->publish(pose);
    if (teleop_selected()) {
      if (!glove_mode_) {
        std_msgs::msg::Bool enable;
        enable.data = s.grip;
        enable_pub->publish(enable);
      }
      std_msgs::msg::Float32 grip_value;
      grip_value.data = s.trigger;
      (is_left ? gripper_left_pub_ : gripper_right_pub_)->publish(grip_value);
    }
  } catch (const std::exception & e) {
    // Not readable at all: the previous target and enable stay.
    refuse(e.what());
  }
}

}  // namespace tobrin_teleop
