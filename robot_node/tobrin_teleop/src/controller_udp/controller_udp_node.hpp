// headlink's node "udp_pose_receiver": the robot end of the headset link.
// The executor thread runs every timer and subscription (the 1 ms poll of the
// hand, body and button sockets among them); with enable_tcp a thread of its
// own holds the headset's TCP session.  Decoding lives in the plain files
// beside this one (headset_protocol, hand_packet, body_packet,
// discovery_table, eef_feedback, rtudp_receiver).
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <geometry_msgs/msg/pose.hpp>
#include <geometry_msgs/msg/pose_stamped.hpp>
#include <move/msg/state.hpp>
#include <rclcpp/rclcpp.hpp>
#include <sensor_msgs/msg/joy.hpp>
#include <std_msgs/msg/bool.hpp>
#include <std_msgs/msg/float32.hpp>
#include <std_msgs/msg/int32.hpp>
#include <tf2_ros/buffer.h>
#include <tf2_ros/transform_listener.h>
#include <tobrin_msgs/msg/vr_body.hpp>
#include <visualization_msgs/msg/marker_array.hpp>

#include "discovery_table.hpp"
#include "hand_packet.hpp"
#include "headset_protocol.hpp"
#include "rtudp_receiver.hpp"

namespace tobrin_teleop
{

class ControllerUdpNode : public rclcpp::Node
{
public:
  ControllerUdpNode();
  ~ControllerUdpNode() override;

private:
  using Received = std::optional<std::pair<std::string, sockaddr_in>>;

  // ---- set-up and small handlers (controller_udp_node.cpp)
  void declare_settings();
  void publish_footkey_enable();
  void publish_vr_connected();
  void on_active_source(const std_msgs::msg::Int32 & msg);
  void on_footkey(const std_msgs::msg::Bool & msg);
  static void set_socket_option(int fd, int option);
  static void set_nonblocking(int fd);
  static int make_unbound_udp_socket(bool broadcast);
  static int make_bound_udp_socket(const std::string & address, int port);
  bool teleop_selected() const { return last_active_source_.load() == teleop_mux_source_; }
  bool gate_open() const { return !enable_tcp_ || tcp_connected_.load(); }

  // ---- TCP session (tcp_session.cpp)
  void tcp_session_loop();
  void run_session(int client, const std::string & peer);
  void send_tcp_packet(int fd, uint8_t command, const std::vector<uint8_t> & body);
  // True for a heartbeat: only those keep the session alive.
  void handle_tcp_packet(int fd, uint8_t command, const std::vector<uint8_t> & body);

  // ---- discovery (discovery.cpp)
  void send_broadcast();
  void listen_discovery();
  void refresh_discovery_table(bool force);
  // False when refused (a second headset while a session is up).
  bool update_vr_ip(const std::string & address, const char * label);
  void send_udp(int fd, const std::string & payload, const std::string & address, int port);
  std::string headset_address() const;

  // ---- hand and body packets (hand_packets.cpp, body_packets.cpp)
  void poll_udp();
  Received receive_datagram(int fd, size_t max_bytes);
  // Newest datagram of this poll from the headset (or, while none is known,
  // from an allowed host).
  Received receive_newest_from_headset(int fd, size_t max_bytes);
  void listen_udp_arm(int fd, bool is_left);
  void clear_zero_target(const char * label, bool & flag);
  void publish_disable(
    const rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr & pub, const char * label, bool & flag);
  void listen_udp_body();
  void expire_body_keypoints(int64_t now_ns);

  // ---- feedback and markers (eef_feedback_node.cpp, body_markers.cpp)
  void send_eef_feedback(
    const geometry_msgs::msg::PoseStamped & pose, int fd, int port, bool is_left);
  void publish_body_markers(
    const std::map<std::string, geometry_msgs::msg::Pose> & poses,
    const std::map<std::string, bool> & available, const builtin_interfaces::msg::Time & stamp);
  void maintain_rtudp_link();

  // ---- settings (read once in the constructor, defaults in controller_udp_parameters)
  bool glove_mode_ = false;
  bool footkey_pressed_ = false;
  bool zero_target_left_ = false;
  bool zero_target_right_ = false;
  bool enable_tcp_ = false;
  bool zun_arm_hooks_ = false;
  double position_scale_ = 0.0;
  int32_t teleop_mux_source_ = 0;
  std::atomic<int32_t> last_active_source_{0};
  bool active_source_seen_ = false;
  double height_scale_ = 1.0;
  double robot_height_ = 0.0;
  double eef_feedback_rate_hz_ = 0.0;
  double visual_debug_rate_hz_ = 0.0;
  std::string body_retarget_mode_;
  std::map<std::string, double> human_scale_table_;

  std::mutex body_mutex_;
  KeypointMap human_keypoints_;
  KeypointMap retargeted_keypoints_;
  int64_t last_body_ns_ = 0;  // steady clock, last handled body packet
  uint64_t refused_hand_datagrams_ = 0;
  uint64_t refused_body_datagrams_ = 0;
  static constexpr int64_t kBodyFreshnessNs = 500'000'000;

  std::array<double, 7> last_eef_pose_left_{0, 0, 0, 0, 0, 0, 1};
  std::array<double, 7> last_eef_pose_right_{0, 0, 0, 0, 0, 0, 1};
  bool has_eef_pose_left_ = false;
  bool has_eef_pose_right_ = false;
  double base_x_ = 0.0;
  double base_y_ = 0.0;
  double base_yaw_ = 0.0;
  int64_t feedback_stamp_left_ns_ = 0;
  int64_t feedback_stamp_right_ns_ = 0;
  int64_t last_marker_time_ns_ = 0;
  double tcp_heartbeat_timeout_ = 0.0;

  std::string listen_address_;
  std::string subnet_;
  std::unique_ptr<AddressFilter> allowed_;
  mutable std::mutex vr_ip_mutex_;
  std::string vr_ip_;
  int tcp_port_ = 0;
  int udp_port_left_ = 0;
  int udp_port_right_ = 0;
  int udp_feedback_port_left_ = 0;
  int udp_feedback_port_right_ = 0;
  int udp_port_body_ = 0;
  int discovery_port_ = 0;
  std::string eef_topic_left_;
  std::string eef_topic_right_;

  int left_socket_ = -1;
  int right_socket_ = -1;
  int body_socket_ = -1;
  int discovery_socket_ = -1;
  int broadcast_socket_ = -1;
  int feedback_socket_left_ = -1;
  int feedback_socket_right_ = -1;
  std::unique_ptr<RtudpReceiver> button_receiver_;

  std::atomic<bool> tcp_connected_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> listen_fd_{-1};
  std::atomic<int> client_fd_{-1};
  std::thread tcp_thread_;
  // Session thread only: after a write timed out, replies are dropped until
  // then, so a headset that stops reading cannot stall the session loop.
  int64_t tcp_send_blocked_until_ns_ = 0;

  std::mutex discovery_mutex_;
  DiscoveryTable discovery_table_;
  std::string last_table_text_;

  std::unique_ptr<tf2_ros::Buffer> tf_buffer_;
  std::shared_ptr<tf2_ros::TransformListener> tf_listener_;

  rclcpp::Publisher<geometry_msgs::msg::PoseStamped>::SharedPtr target_pose_left_pub_;
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr enable_left_pub_;
  rclcpp::Publisher<geometry_msgs::msg::PoseStamped>::SharedPtr target_pose_right_pub_;
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr enable_right_pub_;
  rclcpp::Publisher<std_msgs::msg::Float32>::SharedPtr gripper_left_pub_;
  rclcpp::Publisher<std_msgs::msg::Float32>::SharedPtr gripper_right_pub_;
  rclcpp::Publisher<sensor_msgs::msg::Joy>::SharedPtr joy_left_pub_;
  rclcpp::Publisher<sensor_msgs::msg::Joy>::SharedPtr joy_right_pub_;
  std::array<rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr, 4> button_pubs_;
  rclcpp::Publisher<geometry_msgs::msg::PoseStamped>::SharedPtr elbow_left_pub_;
  rclcpp::Publisher<geometry_msgs::msg::PoseStamped>::SharedPtr elbow_right_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::VrBody>::SharedPtr vr_body_pub_;
  rclcpp::Publisher<visualization_msgs::msg::MarkerArray>::SharedPtr markers_pub_;
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr vr_connected_pub_;

  rclcpp::Subscription<geometry_msgs::msg::PoseStamped>::SharedPtr eef_left_sub_;
  rclcpp::Subscription<geometry_msgs::msg::PoseStamped>::SharedPtr eef_right_sub_;
  rclcpp::Subscription<move::msg::State>::SharedPtr base_state_sub_;
  rclcpp::Subscription<std_msgs::msg::Int32>::SharedPtr active_source_sub_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr footkey_sub_;

  rclcpp::TimerBase::SharedPtr footkey_timer_;
  rclcpp::TimerBase::SharedPtr poll_timer_;
  rclcpp::TimerBase::SharedPtr discovery_timer_;
  rclcpp::TimerBase::SharedPtr broadcast_timer_;
  rclcpp::TimerBase::SharedPtr button_link_timer_;
  rclcpp::TimerBase::SharedPtr connected_timer_;
};

int64_t steady_now_ns();

}  // namespace tobrin_teleop
