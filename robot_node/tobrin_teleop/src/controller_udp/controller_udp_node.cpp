// Construction, parameters, sockets, the small handlers and the shutdown
// order of the node.
#include "controller_udp_node.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "body_packet.hpp"
#include "controller_udp_parameters.hpp"

namespace tobrin_teleop
{
namespace
{

// Call this right after the failing call, before anything else can change errno; it is copied here
// before the text is put together.
std::string socket_error(const std::string & text)
{
  const int err = errno;
  return text + ": " + std::strerror(err);
}

rclcpp::QoS depth10()
{
  return rclcpp::QoS(rclcpp::KeepLast(10)).reliable().durability_volatile();
}
// Holds one message and does not resend, so a slow subscriber gets the newest body data instead of
// a queue of old poses.
rclcpp::QoS latest_best_effort()
{
  return rclcpp::QoS(rclcpp::KeepLast(1)).best_effort().durability_volatile();
}

// The exchange hands the descriptor to a single caller, so it is closed once even when two threads
// get here together. The shutdown comes first to wake a thread that is blocked on the socket,
// which close alone need not do.
void close_slot(std::atomic<int> & slot)
{
  const int fd = slot.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
}

}  // namespace

// This clock does not jump when the system time is set, which suits ages and intervals. Its values
// cannot be compared with ROS message stamps.
int64_t steady_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

// Builds the node in order of need: settings, publishers, subscriptions, sockets, TF, the TCP
// thread and last the polling timers. A bad setting or a data socket that cannot be opened throws,
// so the node does not start half working.
ControllerUdpNode::ControllerUdpNode() : rclcpp::Node("udp_pose_receiver")
{
  // Has to come first, as the topics, ports, listen address and glove mode used below are read
  // here.
  declare_settings();

  const auto sensor = rclcpp::SensorDataQoS();
  target_pose_left_pub_ =
    create_publisher<geometry_msgs::msg::PoseStamped>("control/target_poseL", sensor);
  enable_left_pub_ = create_publisher<std_msgs::msg::Bool>("control/enableL", sensor);
  target_pose_right_pub_ =
    create_publisher<geometry_msgs::msg::PoseStamped>("control/target_poseR", sensor);
  enable_right_pub_ = create_publisher<std_msgs::msg::Bool>("control/enableR", sensor);
  gripper_left_pub_ = create_publisher<std_msgs::msg::Float32>("control/gripperValueL", depth10());
  gripper_right_pub_ = create_publisher<std_msgs::msg::Float32>("control/gripperValueR", depth10());
  joy_left_pub_ = create_publisher<sensor_msgs::msg::Joy>("control/vr_joy_L", sensor);
  joy_right_pub_ = create_publisher<sensor_msgs::msg::Joy>("control/vr_joy_R", sensor);
  const char * const button_topics[4] = {
    "control/buttonX", "control/buttonY", "control/buttonA", "control/buttonB"};
  for (size_t i = 0; i < 4; ++i) {
    button_pubs_[i] = create_publisher<std_msgs::msg::Bool>(button_topics[i], sensor);
  }
  elbow_left_pub_ = create_publisher<geometry_msgs::msg::PoseStamped>("control/Elbow_left", sensor);
  elbow_right_pub_ =
    create_publisher<geometry_msgs::msg::PoseStamped>("control/Elbow_right", sensor);
  vr_body_pub_ =
    create_publisher<tobrin_msgs::msg::VrBody>("control/vr_body", latest_best_effort());
  markers_pub_ = create_publisher<visualization_msgs::msg::MarkerArray>(
    "control/vr_body_markers", latest_best_effort());
  vr_connected_pub_ = create_publisher<std_msgs::msg::Bool>("info/vr_connected", depth10());

  // The last argument tells send_eef_feedback the side: true for left, false for right. Each side
  // has its own socket and port.
  eef_left_sub_ = create_subscription<geometry_msgs::msg::PoseStamped>(
    eef_topic_left_, sensor, [this](const geometry_msgs::msg::PoseStamped & m) {
      send_eef_feedback(m, feedback_socket_left_, udp_feedback_port_left_, true);
    });
  eef_right_sub_ = create_subscription<geometry_msgs::msg::PoseStamped>(
    eef_topic_right_, sensor, [this](const geometry_msgs::msg::PoseStamped & m) {
      send_eef_feedback(m, feedback_socket_right_, udp_feedback_port_right_, false);
    });
  base_state_sub_ = create_subscription<move::msg::State>(
    "info/base_local_state", depth10(), [this](const move::msg::State & m) {
      // The base controller carries its heading (radians) in orientation.w.
      base_x_ = m.odometry.position.x;
      base_y_ = m.odometry.position.y;
      base_yaw_ = m.odometry.orientation.w;
    });
  // Transient local lets a node that starts late still receive the last selected source, provided
  // the publisher offers it too.
  active_source_sub_ = create_subscription<std_msgs::msg::Int32>(
    "info/ik_request_mux/active_source",
    rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local(),
    [this](const std_msgs::msg::Int32 & m) { on_active_source(m); });
  // The subscription and the timer are created together because publish_footkey_enable reads
  // footkey_sub_, which stays null outside glove mode. The timer repeats the key state every 100
  // ms.
  if (glove_mode_) {
    footkey_sub_ = create_subscription<std_msgs::msg::Bool>(
      "control/footkey", depth10(), [this](const std_msgs::msg::Bool & m) { on_footkey(m); });
    footkey_timer_ =
      create_wall_timer(std::chrono::milliseconds(100), [this] { publish_footkey_enable(); });
  }
  RCLCPP_INFO(get_logger(), "Glove mode: %s", glove_mode_ ? "True" : "False");
  RCLCPP_INFO(get_logger(), "subnet: %s; waiting for VR discovery", subnet_.c_str());
  RCLCPP_INFO(get_logger(), "Headset accepted from: %s", allowed_->describe().c_str());

  left_socket_ = make_bound_udp_socket(listen_address_, udp_port_left_);
  right_socket_ = make_bound_udp_socket(listen_address_, udp_port_right_);
  body_socket_ = make_bound_udp_socket(listen_address_, udp_port_body_);

  // The four flags are matched to button_pubs_ by index, so they have to arrive in the order X, Y,
  // A, B used for the topics above.
  button_receiver_ = std::make_unique<RtudpReceiver>([this](const std::array<bool, 4> & b) {
    for (size_t i = 0; i < 4; ++i) {
      std_msgs::msg::Bool m;
      m.data = b[i];
      button_pubs_[i]->publish(m);
    }
  });
  // Unlike a failed discovery bind further down, this one is fatal: without the port no button
  // state could be received.
  if (!button_receiver_->start(listen_address_)) {
    throw std::runtime_error("bind RTUDP button receiver on UDP port 9870 failed");
  }

  discovery_socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (discovery_socket_ < 0) { throw std::runtime_error(socket_error("create discovery socket")); }
  // Must be set before the bind to have an effect on it.
  set_socket_option(discovery_socket_, SO_REUSEADDR);
  // A failed bind is just a warning, so another program holding the discovery port does not keep
  // the node from starting.
  if (!bind_ipv4(discovery_socket_, listen_address_, discovery_port_)) {
    RCLCPP_WARN(get_logger(), "Could not bind discovery socket: %s", std::strerror(errno));
  }
  // Reading happens in a timer callback, which would otherwise block the executor whenever no
  // datagram is waiting.
  set_nonblocking(discovery_socket_);
  broadcast_socket_ = make_unbound_udp_socket(true);
  feedback_socket_left_ = make_unbound_udp_socket(true);
  feedback_socket_right_ = make_unbound_udp_socket(true);

  // Keeps 10 s of transforms. The true below gives the listener its own thread, so transforms keep
  // arriving while a callback of this node is busy.
  tf_buffer_ = std::make_unique<tf2_ros::Buffer>(get_clock(), tf2::durationFromSec(10.0));
  tf_listener_ = std::make_shared<tf2_ros::TransformListener>(*tf_buffer_, true);

  if (enable_tcp_) {
    // Started after the members above are set up, since the loop runs on its own thread and may
    // begin at once.
    tcp_thread_ = std::thread([this] { tcp_session_loop(); });
    RCLCPP_INFO(get_logger(), "TCP session manager listening on port %d", tcp_port_);
  } else {
    // With no session manager the headset counts as connected from the start.
    tcp_connected_.store(true);
    RCLCPP_INFO(get_logger(), "TCP session manager disabled by parameter enable_tcp=false");
  }

  // The timers come last so that their callbacks find the sockets and the button receiver in
  // place. Datagrams are polled every 1 ms, while discovery, broadcast and link upkeep run once a
  // second.
  poll_timer_ = create_wall_timer(std::chrono::milliseconds(1), [this] { poll_udp(); });
  discovery_timer_ = create_wall_timer(std::chrono::seconds(1), [this] { listen_discovery(); });
  broadcast_timer_ = create_wall_timer(std::chrono::seconds(1), [this] { send_broadcast(); });
  button_link_timer_ =
    create_wall_timer(std::chrono::seconds(1), [this] { maintain_rtudp_link(); });
  connected_timer_ = create_wall_timer(std::chrono::seconds(1), [this] { publish_vr_connected(); });

  RCLCPP_INFO(
    get_logger(), "Listening UDP on %s:%d, %d, %d", listen_address_.c_str(), udp_port_left_,
    udp_port_right_, udp_port_body_);
  RCLCPP_INFO(
    get_logger(), "RTUDP XYAB receiver listening on %s:9870 (PICO control port 9871)",
    listen_address_.c_str());
  RCLCPP_INFO(
    get_logger(), "EEF feedback %.1f Hz; visual debug %.1f Hz", eef_feedback_rate_hz_,
    visual_debug_rate_hz_);
  RCLCPP_INFO(
    get_logger(), "EEF feedback topics: %s / %s", eef_topic_left_.c_str(),
    eef_topic_right_.c_str());
}

// Reads and checks all parameters before a socket is opened. Values that cannot work throw with
// the parameter's name, while the two display and feedback rates are corrected instead.
void ControllerUdpNode::declare_settings()
{
  const auto & parameters = controller_udp_parameters();
  const auto port = [&](const char * name) {
    const auto v = parameters.declare<int64_t>(*this, name);
    // Checked as a 64-bit number before the cast to int, so a very large value cannot wrap round
    // into the port range.
    if (v < 1 || v > 65535) {
      throw std::invalid_argument(std::string(name) + " must be a port number from 1 to 65535");
    }
    return static_cast<int>(v);
  };
  const auto positive = [&](const char * name) {
    const auto v = parameters.declare<double>(*this, name);
    // The finite check is needed beside the comparison because NaN <= 0.0 is false and would pass.
    if (!std::isfinite(v) || v <= 0.0) {
      throw std::invalid_argument(std::string(name) + " must be finite and greater than zero");
    }
    return v;
  };
  glove_mode_ = parameters.declare<bool>(*this, "glove_mode");
  zun_arm_hooks_ = parameters.declare<bool>(*this, "zun_arm_hooks");
  position_scale_ = positive("position_scale");
  const auto robot_ip = parameters.declare<std::string>(*this, "robot_ip");
  tcp_port_ = port("tcp_port");
  tcp_heartbeat_timeout_ = positive("tcp_heartbeat_timeout");
  enable_tcp_ = parameters.declare<bool>(*this, "enable_tcp");
  udp_port_left_ = port("udp_port_left");
  udp_port_right_ = port("udp_port_right");
  udp_feedback_port_left_ = port("udp_feedback_port_left");
  udp_feedback_port_right_ = port("udp_feedback_port_right");
  const auto feedback_rate = parameters.declare<double>(*this, "eef_feedback_rate_hz");
  // Raises slow rates to 1 Hz: 0.5 becomes 1 and 30 stays 30. NaN also becomes 1, since NaN > 1.0
  // is false; infinity passes this line and is replaced by the default below.
  eef_feedback_rate_hz_ = feedback_rate > 1.0 ? feedback_rate : 1.0;
  if (std::isinf(eef_feedback_rate_hz_)) {
    eef_feedback_rate_hz_ = parameters.entry("eef_feedback_rate_hz").default_value.get<double>();
  }
  eef_topic_left_ = parameters.declare<std::string>(*this, "eef_feedback_topic_left");
  eef_topic_right_ = parameters.declare<std::string>(*this, "eef_feedback_topic_right");
  const auto visual_rate = parameters.declare<double>(*this, "visual_debug_rate_hz");
  // 0 means off, and listen_udp_body tests for it before dividing by the rate. Negative, NaN and
  // infinite values all end up as 0.
  visual_debug_rate_hz_ = visual_rate > 0.0 && std::isfinite(visual_rate) ? visual_rate : 0.0;
  udp_port_body_ = port("udp_port_body");
  discovery_port_ = port("discovery_port");
  robot_height_ = positive("robot_height");
  body_retarget_mode_ = parameters.declare<std::string>(*this, "body_retarget_mode");
  teleop_mux_source_ =
    static_cast<int32_t>(parameters.declare<int64_t>(*this, "teleop_mux_source"));
  const auto scale_default =
    parameters.entry("human_scale_table.<keypoint>").default_value.get<double>();
  // Declares one parameter for each tracked keypoint, such as human_scale_table.head, all sharing
  // the default of the <keypoint> entry. The table therefore has a factor for each name that the
  // per-segment retargeting looks up.
  for (const char * name : kTrackedKeypoints) {
    const std::string key = std::string("human_scale_table.") + name;
    const double v = parameters.declare(*this, key, scale_default, "human_scale_table.<keypoint>");
    if (!std::isfinite(v)) { throw std::invalid_argument(key + " must be finite"); }
    human_scale_table_[name] = v;
  }
  // Beyond the headset protocol's own settings: where to listen and whom to
  // accept as the headset.
  listen_address_ = parameters.declare<std::string>(*this, "listen_address");
  if (!parse_ipv4(listen_address_)) {
    throw std::invalid_argument("listen_address must be an IPv4 address");
  }
  auto networks = parameters.declare<std::vector<std::string>>(*this, "allowed_headset_networks");
  // An empty list does not mean that everyone is accepted: it falls back to a network worked out
  // from robot_ip.
  if (networks.empty()) { networks.push_back(default_headset_network(robot_ip)); }
  allowed_ = std::make_unique<AddressFilter>(networks);
  subnet_ = subnet_prefix(robot_ip);
}

// The order matters: the stop flag is set first, then closing the TCP sockets wakes the session
// thread, and the join waits for it to end. The remaining sockets are closed after that, so the
// thread cannot use a descriptor that is already gone.
ControllerUdpNode::~ControllerUdpNode()
{
  stop_.store(true);
  if (button_receiver_) { button_receiver_->stop(); }
  close_slot(client_fd_);
  close_slot(listen_fd_);
  if (tcp_thread_.joinable()) { tcp_thread_.join(); }
  for (int * fd :
       {&left_socket_, &right_socket_, &body_socket_, &discovery_socket_, &broadcast_socket_,
        &feedback_socket_left_, &feedback_socket_right_}) {
    // -1 marks a socket that is not open.
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
}

// Keeps the selected source for the other callbacks. The check for a source of 0 runs on the first
// message alone, as that message shows that a multiplexer is running, and so the warning appears
// once.
void ControllerUdpNode::on_active_source(const std_msgs::msg::Int32 & msg)
{
  last_active_source_.exchange(msg.data);
  if (!active_source_seen_) {
    active_source_seen_ = true;
    if (teleop_mux_source_ == 0) {
      RCLCPP_WARN(
        get_logger(),
        "teleop_mux_source is 0, the IK request multiplexer's idle source, while a multiplexer "
        "is running: enable and gripper commands follow the idle selection; set it to the "
        "multiplexer's teleoperation source (1)");
    }
  }
}

// Sends the new state to both arms at once rather than waiting up to 100 ms for the timer. While
// another source is selected the state is still stored, and the timer sends it once teleoperation
// is selected.
void ControllerUdpNode::on_footkey(const std_msgs::msg::Bool & msg)
{
  footkey_pressed_ = msg.data;
  if (glove_mode_ && teleop_selected()) {
    std_msgs::msg::Bool out;
    out.data = footkey_pressed_;
    enable_left_pub_->publish(out);
    enable_right_pub_->publish(out);
  }
  RCLCPP_INFO(get_logger(), "Footkey fake grip: %s", footkey_pressed_ ? "True" : "False");
}

// Repeats the key state for both arms for as long as teleoperation is selected.
void ControllerUdpNode::publish_footkey_enable()
{
  // A foot key may publish only when its state changes, so a press holds
  // until a release; a foot key that goes away while pressed must not hold
  // the enable forever.
  if (footkey_pressed_ && footkey_sub_->get_publisher_count() == 0) {
    // The function goes on from here, so the released state is published in this same tick if
    // teleoperation is selected.
    footkey_pressed_ = false;
    RCLCPP_WARN(get_logger(), "Foot key gone while pressed; enable released");
  }
  if (!glove_mode_ || !teleop_selected()) { return; }
  std_msgs::msg::Bool out;
  out.data = footkey_pressed_;
  enable_left_pub_->publish(out);
  enable_right_pub_->publish(out);
}

void ControllerUdpNode::publish_vr_connected()
{
  std_msgs::msg::Bool out;
  // With TCP switched off this is true whatever the flag says; otherwise it follows the session
  // state, repeated once a second.
  out.data = !enable_tcp_ || tcp_connected_.load();
  vr_connected_pub_->publish(out);
}

void ControllerUdpNode::maintain_rtudp_link()
{
  if (button_receiver_) { button_receiver_->maintain_link(); }
}

// Fits just those socket-level options that are switched on with an int of 1, such as SO_REUSEADDR
// and SO_BROADCAST.
void ControllerUdpNode::set_socket_option(int fd, int option)
{
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, option, &one, sizeof one) != 0) {
    throw std::runtime_error(socket_error("setsockopt"));
  }
}

void ControllerUdpNode::set_nonblocking(int fd)
{
  // The present flags are read first and O_NONBLOCK is added to them, since F_SETFL replaces the
  // whole set.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw std::runtime_error(socket_error("set nonblocking"));
  }
}

// Makes a socket for sending, whose local port the system picks at the first send. The caller owns
// the descriptor; if the broadcast option fails it is closed here, so that the exception does not
// leak it.
int ControllerUdpNode::make_unbound_udp_socket(bool broadcast)
{
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) { throw std::runtime_error(socket_error("create UDP socket")); }
  if (broadcast) {
    try {
      set_socket_option(fd, SO_BROADCAST);
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
  return fd;
}

// Returns a non-blocking socket bound to the port, which the caller must close. On failure the
// socket is closed before the exception leaves.
int ControllerUdpNode::make_bound_udp_socket(const std::string & address, int port)
{
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) { throw std::runtime_error(socket_error("create UDP socket")); }
  if (!bind_ipv4(fd, address, port)) {
    // The text is made before the close, which could overwrite the errno of the failed bind.
    const std::string text = socket_error("bind UDP port " + std::to_string(port));
    ::close(fd);
    throw std::runtime_error(text);
  }
  try {
    set_nonblocking(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

}  // namespace tobrin_teleop
