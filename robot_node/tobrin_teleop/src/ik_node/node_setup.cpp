// Construction: parameters, the model path, transforms, every topic, service
// and timer, in the order the node's peers see them appear.
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include <ament_index_cpp/get_package_share_directory.hpp>

#include "armsteer_parameters.hpp"
#include "armsteer_texts.hpp"
#include "pilot_arm_node.hpp"

namespace armsteer
{

namespace
{

// Keeps one sample and never resends a lost one, so a slow reader gets the newest pose instead of
// a backlog. A best-effort subscription also matches a reliable publisher; the reverse pairing
// does not connect.
rclcpp::QoS command_stream_qos()
{
  return rclcpp::QoS(1).best_effort();
}
// Transient local hands the last message to a subscriber that joins late. Both ends have to ask
// for it: a subscription with this profile does not match a volatile publisher.
rclcpp::QoS latched_qos()
{
  return rclcpp::QoS(1).reliable().transient_local();
}
// Reliable but volatile: up to ten changes queue in order, yet a message published before this
// node subscribed is not replayed.
rclcpp::QoS connection_qos()
{
  return rclcpp::QoS(10).reliable();
}

// Integer parameters are held in 32 bits: the low 32 bits of the value.
std::int32_t low32(std::int64_t v)
{
  // The step through uint32 takes the value modulo 2^32, so nothing is refused here: 4294967297
  // becomes 1 and 2147483648 becomes -2147483648. Range checks therefore have to follow on the
  // narrowed value, as they do for the modes and the joint counts.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

}  // namespace

// Defined out of class because a static const member of class type cannot take its value in the
// header without constexpr or inline.
const Eigen::Vector3d Pilot_arm_node::kNeckHeadTranslationScale{1.0, 1.0, 1.0};

// Parameters come first, since the model path, the topic names and the conditional subscriptions
// depend on them; a rejected setting throws before any topic of make_entities exists. The timers
// come last, after pin_init has fixed the model they work on.
Pilot_arm_node::Pilot_arm_node() : rclcpp::Node("pilot_arm_node")
{
  // Looked up even when mjcf_file is a rooted path, so a package that is not installed ends
  // construction with an exception either way.
  share_dir_ = ament_index_cpp::get_package_share_directory("tobrin_description");
  declare_and_read_parameters();

  const std::filesystem::path mjcf(params_.mjcf_file);
  // A rooted path such as /data/arm.xml is taken as it stands; arm.xml becomes the share directory
  // plus /mjcf/arm.xml.
  model_path_ =
    mjcf.has_root_directory() ? params_.mjcf_file : share_dir_ + "/mjcf/" + params_.mjcf_file;

  // The buffer runs on the node's clock, so it follows simulated time when the node does. Ten
  // seconds of history bounds how old a stamp can be and still be looked up.
  tf_buffer_ = std::make_shared<tf2_ros::Buffer>(get_clock(), tf2::durationFromSec(10.0));
  tf_listener_ = std::make_shared<tf2_ros::TransformListener>(*tf_buffer_);

  // The subscriptions exist before the model does, which works because no callback runs until an
  // executor spins the finished node.
  make_entities();
  pin_init();

  // Per-arm presses: the 1 ms timers judge one between cycles when the
  // kinematics are current then; every cycle judges it too (ik_request.cpp).
  timer_l_ = create_wall_timer(std::chrono::milliseconds(1), [this]() {
    // The setting is tested on each firing, so without zun_arm_hooks the timer still runs but does
    // nothing. std::nullopt tells hook that no torso reference is at hand between cycles.
    if (params_.zun_arm_hooks) { hook(kLeft, std::nullopt); }
  });
  timer_r_ = create_wall_timer(std::chrono::milliseconds(1), [this]() {
    if (params_.zun_arm_hooks) { hook(kRight, std::nullopt); }
  });
  // Wall timers follow the steady clock, so the cycle keeps its 2 ms period even if the node clock
  // is simulated or stepped, while now_ns reads the node clock.
  tick_timer_ = create_wall_timer(std::chrono::milliseconds(2), [this]() { pin_tick(); });
  RCLCPP_INFO(get_logger(), "IK loop: 500 Hz; visual debug: %.1f Hz", params_.visual_debug_rate_hz);
}

Pilot_arm_node::~Pilot_arm_node() = default;

// Fills params_ once and checks it. Settings that would make the node misbehave throw
// std::invalid_argument, while out-of-range modes and counts fall back or are clamped. The two
// modes go to members outside params_, because they are running state that the mode services deal
// with, not fixed settings.
void Pilot_arm_node::declare_and_read_parameters()
{
  Params & p = params_;
  const auto & parameters = armsteer_parameters();
  const auto text = [&](const char * name) { return parameters.declare<std::string>(*this, name); };
  const auto flag = [&](const char * name) { return parameters.declare<bool>(*this, name); };
  const auto integer = [&](const char * name) {
    return low32(parameters.declare<std::int64_t>(*this, name));
  };
  p.left_joints = parameters.declare<std::vector<std::string>>(*this, "left_joints");
  p.right_joints = parameters.declare<std::vector<std::string>>(*this, "right_joints");
  // Declared so that the names exist on the node and can be queried or set; the values read here
  // are dropped.
  for (const char * unused : {"urdf_file", "srdf_file"}) { parameters.declare(*this, unused); }
  p.mjcf_file = text("mjcf_file");
  p.eef_name[kLeft] = text("eef_name_left");
  p.eef_name[kRight] = text("eef_name_right");
  for (const char * unused : {"elbow_name_left", "elbow_name_right"}) {
    parameters.declare(*this, unused);
  }
  p.base_name = text("base_name");
  p.left_base_name = text("left_base_name");
  p.right_base_name = text("right_base_name");
  for (const char * unused : {"left_base_nameJ", "right_base_nameJ"}) {
    parameters.declare(*this, unused);
  }
  const auto ref_dir = parameters.declare<std::vector<double>>(*this, "elbow_ref_dir");
  // single precision on purpose: 0.15f lies just above 0.15
  p.tcp_hook_thres = static_cast<float>(parameters.declare<double>(*this, "tcp_hook_thres"));
  p.ik_request_topic = text("ik_request_topic");
  p.ik_request_frame = text("ik_request_frame");
  p.vr_connected_topic = text("vr_connected_topic");
  p.require_vr_connected_for_teleop = flag("require_vr_connected_for_teleop");
  p.require_ik_request_mux = flag("require_ik_request_mux");
  p.teleop_ik_source_index = integer("teleop_ik_source_index");
  const std::int32_t teleop_mode = integer("teleop_mode");
  p.teleop_mode_service = text("teleop_mode_service");
  p.teleop_mode_topic = text("teleop_mode_topic");
  p.use_incremental_hand_targets = flag("use_incremental_hand_targets");
  p.incremental_hand_translation_scale =
    parameters.declare<double>(*this, "incremental_hand_translation_scale");
  {
    const double s = p.incremental_hand_translation_scale;
    // The finite test is needed for NaN, which compares false with both bounds and would pass.
    // Both ends are allowed: 0.1 and 3.0 are accepted, 3.01 throws.
    if (!std::isfinite(s) || s < 0.1 || s > 3.0) {
      throw std::invalid_argument(texts::kScaleRange);
    }
  }
  p.zun_arm_hooks = flag("zun_arm_hooks");
  const auto sides =
    parameters.declare<std::vector<bool>>(*this, "absolute_hand_hook_relative_to_torso");
  const std::int32_t body_mode = integer("body_pose_mode");
  const bool neck_default = flag("neck_mode_default");
  p.body_pose_mode_service = text("body_pose_mode_service");
  p.body_pose_mode_topic = text("body_pose_mode_topic");
  p.torso_frame_name = text("torso_frame_name");
  p.body_joint_num = integer("body_joint_num");
  p.head_joint_num = integer("head_joint_num");
  const double rate = parameters.declare<double>(*this, "visual_debug_rate_hz");

  // The size is checked before indexing; the order is left, then right.
  if (sides.size() != 2) { throw std::invalid_argument(texts::kHookSides); }
  p.hook_relative_to_torso[kLeft] = sides[0];
  p.hook_relative_to_torso[kRight] = sides[1];
  // neck_mode_default wins: when true the mode is 1 even if body_pose_mode says 0. Otherwise 0 and
  // 1 stand and anything else, such as 5, becomes 0.
  body_pose_mode_ = neck_default ? 1 : (body_mode == 0 || body_mode == 1 ? body_mode : 0);
  // Modes 0 to 3 stand; -1 or 7 starts the node in mode 0 without an error.
  teleop_mode_ = teleop_mode >= 0 && teleop_mode <= 3 ? teleop_mode : 0;
  // Tests the raw counts, before the clamp: a body_joint_num of -1 is refused here although the
  // clamp would have turned it into 0.
  if (p.zun_arm_hooks && (p.body_joint_num != 0 || p.head_joint_num != 0)) {
    throw std::invalid_argument(texts::kZunLayout);
  }
  // Clamping while still signed matters: -1 becomes 0, where a direct cast to size_t would give a
  // huge count. A body count of 9 becomes 6; params_ keeps the raw number.
  body_count_ = static_cast<std::size_t>(std::clamp(p.body_joint_num, 0, 6));
  head_count_ = static_cast<std::size_t>(std::clamp(p.head_joint_num, 0, 3));
  // NaN needs its own test because std::max(NaN, 0.0) returns its first argument. Negative rates
  // become 0.
  p.visual_debug_rate_hz = std::isnan(rate) ? 0.0 : std::max(rate, 0.0);
  if (ref_dir.size() == 3) {
    RCLCPP_INFO(get_logger(), "ref_dir loaded: [%f, %f, %f]", ref_dir[0], ref_dir[1], ref_dir[2]);
  } else {
    RCLCPP_WARN(get_logger(), "ref_dir size != 3, using default");
  }

  RCLCPP_INFO(get_logger(), "left_base_name: %s", p.left_base_name.c_str());
  RCLCPP_INFO(get_logger(), "right_base_name: %s", p.right_base_name.c_str());
  RCLCPP_INFO(get_logger(), "eef_name_left: %s", p.eef_name[kLeft].c_str());
  RCLCPP_INFO(get_logger(), "eef_name_right: %s", p.eef_name[kRight].c_str());
  RCLCPP_INFO(get_logger(), "ik_request_topic: %s", p.ik_request_topic.c_str());
  {
    std::string topic = p.ik_request_topic;
    // Works on a copy, so /control/ik_request and control/ik_request both match while the
    // configured topic keeps its spelling. A match only warns; the node still publishes there.
    if (!topic.empty() && topic.front() == '/') { topic.erase(0, 1); }
    if (topic == "control/ik_request") {
      RCLCPP_WARN(
        get_logger(),
        "ik_request_topic %s is the QP controller's own input: requests bypass the IK request "
        "multiplexer; use its teleoperation input control/ik_request/vr",
        p.ik_request_topic.c_str());
    }
  }
  RCLCPP_INFO(get_logger(), "ik_request_frame: %s", p.ik_request_frame.c_str());
  RCLCPP_INFO(
    get_logger(), "VR connection gate: %s (topic: %s)",
    p.require_vr_connected_for_teleop ? "enabled" : "disabled", p.vr_connected_topic.c_str());
  RCLCPP_INFO(
    get_logger(), "incremental hand targets: %s",
    p.use_incremental_hand_targets ? "enabled" : "disabled");
  RCLCPP_INFO(get_logger(), "body pose mode: %s", texts::body_pose_mode_name(body_pose_mode_));
}

// Needs params_ and both modes already settled, since names, conditional subscriptions and the
// first mode messages come from them. The lambdas capture this, and the node's own members hold
// the entities, so they must not be handed to an owner that outlives the node.
void Pilot_arm_node::make_entities()
{
  using geometry_msgs::msg::PoseStamped;
  // SensorDataQoS is best effort with a depth of five, so a short burst of feedback can queue
  // here, unlike the one-deep command streams.
  feedback_sub_ = create_subscription<tobrin_msgs::msg::Jointfeedback>(
    "info/joint_feedback", rclcpp::SensorDataQoS(),
    [this](std::shared_ptr<tobrin_msgs::msg::Jointfeedback> m) {
      joint_feedback_callback(std::move(m));
    });
  eef_cmd_a_pub_ = create_publisher<PoseStamped>("control/eef_cmd_A", command_stream_qos());
  eef_cmd_b_pub_ = create_publisher<PoseStamped>("control/eef_cmd_B", command_stream_qos());
  // Both hands share one callback; the side is fixed in each lambda, since the handler is given it
  // separately from the message.
  pose_sub_[kLeft] = create_subscription<PoseStamped>(
    "control/target_poseL", command_stream_qos(),
    [this](std::shared_ptr<PoseStamped> m) { pose_callback(kLeft, *m); });
  pose_sub_[kRight] = create_subscription<PoseStamped>(
    "control/target_poseR", command_stream_qos(),
    [this](std::shared_ptr<PoseStamped> m) { pose_callback(kRight, *m); });
  enable_sub_[kLeft] = create_subscription<std_msgs::msg::Bool>(
    "control/enableL", command_stream_qos(),
    [this](std::shared_ptr<std_msgs::msg::Bool> m) { enable_callback(kLeft, m->data); });
  enable_sub_[kRight] = create_subscription<std_msgs::msg::Bool>(
    "control/enableR", command_stream_qos(),
    [this](std::shared_ptr<std_msgs::msg::Bool> m) { enable_callback(kRight, m->data); });
  vr_body_sub_ = create_subscription<tobrin_msgs::msg::VrBody>(
    "control/vr_body", command_stream_qos(),
    [this](std::shared_ptr<tobrin_msgs::msg::VrBody> m) { vr_body_callback(std::move(m)); });
  // Without the requirement there is no subscription, so vr_connected_callback is never called
  // from here and the gate cannot count on a message arriving.
  if (params_.require_vr_connected_for_teleop) {
    vr_connected_sub_ = create_subscription<std_msgs::msg::Bool>(
      params_.vr_connected_topic, connection_qos(),
      [this](std::shared_ptr<std_msgs::msg::Bool> m) { vr_connected_callback(*m); });
  }
  active_source_sub_ = create_subscription<std_msgs::msg::Int32>(
    "info/ik_request_mux/active_source", latched_qos(),
    [this](std::shared_ptr<std_msgs::msg::Int32> m) { active_source_callback(*m); });
  eef_pub_[kLeft] = create_publisher<PoseStamped>("info/eef_left", command_stream_qos());
  eef_pub_[kRight] = create_publisher<PoseStamped>("info/eef_right", command_stream_qos());
  teleop_eef_pub_[kLeft] =
    create_publisher<PoseStamped>("info/teleop_eef_left", command_stream_qos());
  teleop_eef_pub_[kRight] =
    create_publisher<PoseStamped>("info/teleop_eef_right", command_stream_qos());
  request_pub_ =
    create_publisher<tobrin_msgs::msg::IKRequest>(params_.ik_request_topic, command_stream_qos());
  // The name follows the request topic: control/ik_request/vr gives
  // control/ik_request/vr/envelope, so changing the parameter moves both.
  envelope_pub_ = create_publisher<tobrin_msgs::msg::IKInputEnvelope>(
    params_.ik_request_topic + "/envelope", command_stream_qos());
  if (params_.zun_arm_hooks) {
    joint_selection_sub_ = create_subscription<std_msgs::msg::String>(
      "info/joint_cmd_mux/selection", latched_qos(),
      [this](std::shared_ptr<std_msgs::msg::String> m) { joint_selection_callback(*m); });
  }
  ik_selection_sub_ = create_subscription<std_msgs::msg::String>(
    "info/ik_request_mux/selection", latched_qos(),
    [this](std::shared_ptr<std_msgs::msg::String> m) { ik_selection_callback(*m); });

  using tobrin_msgs::srv::Int;
  teleop_mode_pub_ =
    create_publisher<std_msgs::msg::Int32>(params_.teleop_mode_topic, latched_qos());
  teleop_mode_srv_ = create_service<Int>(
    params_.teleop_mode_service,
    [this](std::shared_ptr<Int::Request> req, std::shared_ptr<Int::Response> res) {
      set_teleop_mode_callback(std::move(req), std::move(res));
    });
  // Announces the mode actually in force, after the fallback: a configured 7 is published as 0.
  // The latched publisher keeps it for peers that start later.
  publish_mode(teleop_mode_pub_, teleop_mode_);
  body_pose_mode_pub_ =
    create_publisher<std_msgs::msg::Int32>(params_.body_pose_mode_topic, latched_qos());
  body_pose_mode_srv_ = create_service<Int>(
    params_.body_pose_mode_service,
    [this](std::shared_ptr<Int::Request> req, std::shared_ptr<Int::Response> res) {
      set_body_pose_mode_callback(std::move(req), std::move(res));
    });
  // No service request is handled before the node spins, so this start-up value is the first one
  // published.
  publish_mode(body_pose_mode_pub_, body_pose_mode_);
  collision_a_pub_ =
    create_publisher<std_msgs::msg::Bool>("info/collision_statusA", rclcpp::SensorDataQoS());
  collision_b_pub_ =
    create_publisher<std_msgs::msg::Bool>("info/collision_statusB", rclcpp::SensorDataQoS());
  marker_pub_ = create_publisher<visualization_msgs::msg::MarkerArray>(
    "info/collision_marker", command_stream_qos());
}

// The latched topics hold just the last value, so code that changes a mode has to publish again or
// late subscribers read the old one.
void Pilot_arm_node::publish_mode(
  const rclcpp::Publisher<std_msgs::msg::Int32>::SharedPtr & pub, std::int32_t mode)
{
  std_msgs::msg::Int32 msg;
  msg.data = mode;
  pub->publish(msg);
}

}  // namespace armsteer
