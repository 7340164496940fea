// armsteer: turns the operator's hand and body poses into IK requests. One
// node, one executor thread (the transform listener runs its own): every
// callback and timer below shares the state without locks.
//
// Slices: node_setup.cpp (parameters, entities), kinematics.cpp (model,
// feedback, the 2 ms cycle, end-effector poses), hand_engagement.cpp (enable
// state machine), neck_head.cpp (body intake, neck calibration),
// ik_request.cpp (request, envelope, mode services, selections).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <geometry_msgs/msg/pose_stamped.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/spatial/se3.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/bool.hpp>
#include <std_msgs/msg/int32.hpp>
#include <std_msgs/msg/string.hpp>
#include <tf2_ros/buffer.h>
#include <tf2_ros/transform_listener.h>
#include <tobrin_msgs/msg/ik_input_envelope.hpp>
#include <tobrin_msgs/msg/ik_request.hpp>
#include <tobrin_msgs/msg/jointfeedback.hpp>
#include <tobrin_msgs/msg/vr_body.hpp>
#include <tobrin_msgs/srv/int.hpp>
#include <tobrin_qp_controller/feedback_validation.hpp>
#include <tobrin_qp_controller/source_session.hpp>
#include <visualization_msgs/msg/marker_array.hpp>

namespace armsteer
{

// Input freshness windows, ROS ns: a stamp counts when 0 <= now - stamp <= window.
inline constexpr std::int64_t kFreshWindowNs = 499'999'999;
inline constexpr std::int64_t kNeckSampleWindowNs = 250'000'000;
// A body sample may be at most this far in the future or this old.
inline constexpr std::int64_t kBodyFutureSlackNs = 50'000'000;
inline constexpr std::int64_t kBodyMaxAgeNs = 1'000'000'000;
// Fixed engage distances of the per-arm variant, metres.
inline constexpr double kArmHookDistance = 0.1;
inline constexpr double kArmHookDistanceIncremental = 1.0;
// Throttle period of the repeated warnings, ms of the node clock.
inline constexpr int kWarnThrottleMs = 1000;

// True when 0 <= now - stamp <= window: a stamp in the future (after a clock
// step back) is as stale as an old one.
inline bool within_window(
  std::int64_t now, std::int64_t stamp, std::int64_t window = kFreshWindowNs)
{
  const std::int64_t age = now - stamp;
  return age >= 0 && age <= window;
}

enum Side : int
{
  kLeft = 0,
  kRight = 1
};

// Settings, read once at construction and never changed (defaults: armsteer_parameters).
struct Params
{
  std::vector<std::string> left_joints, right_joints;  // stored only
  std::string mjcf_file;
  std::string eef_name[2];
  std::string base_name;
  std::string left_base_name, right_base_name;  // logged only
  float tcp_hook_thres = 0.0f;  // single precision on purpose
  std::string ik_request_topic;
  std::string ik_request_frame;
  std::string vr_connected_topic;
  bool require_vr_connected_for_teleop = false;
  bool require_ik_request_mux = false;
  std::int32_t teleop_ik_source_index = 0;
  std::string teleop_mode_service;
  std::string teleop_mode_topic;
  bool use_incremental_hand_targets = false;
  double incremental_hand_translation_scale = 0.0;  // [0.1, 3.0]
  bool zun_arm_hooks = false;                       // per-arm variant
  bool hook_relative_to_torso[2] = {false, false};
  std::string body_pose_mode_service;
  std::string body_pose_mode_topic;
  std::string torso_frame_name;
  std::int32_t body_joint_num = 0, head_joint_num = 0;
  double visual_debug_rate_hz = 0.0;  // >= 0; 0 turns markers off
};

// Engagement state of one hand.
struct HandState
{
  pinocchio::SE3 hand_target = pinocchio::SE3::Identity();  // controller pose in base_name
  bool hand_target_valid = false;
  std::int64_t hand_target_stamp_ns = 0;
  bool enable_pressed = false;
  bool enable_rising = false;
  bool enable_prev = false;
  bool hooked = false;
  bool rearm_required = true;
  std::int64_t operator_grip_ns = 0;
  std::int64_t enable_msg_ns = 0;
  std::int64_t press_target_stamp_ns = 0;
  std::int64_t rearm_ns = 0;
  pinocchio::SE3 hand_anchor = pinocchio::SE3::Identity();
  pinocchio::SE3 eef_anchor = pinocchio::SE3::Identity();
  bool release_seen = false;
};

class Pilot_arm_node : public rclcpp::Node
{
public:
  Pilot_arm_node();
  virtual ~Pilot_arm_node();

  static constexpr double kNeckFilterAlpha = 0.2;
  static const Eigen::Vector3d kNeckHeadTranslationScale;

private:
  // ---- set-up (node_setup.cpp)
  void declare_and_read_parameters();
  void make_entities();
  std::int64_t now_ns() const { return get_clock()->now().nanoseconds(); }

  // ---- kinematics and feedback (kinematics.cpp)
  void pin_init();
  void run_forward_kinematics();
  void joint_feedback_callback(std::shared_ptr<tobrin_msgs::msg::Jointfeedback> msg);
  bool feedback_ready() const;
  void pin_tick();
  void pub_eef_pose(const pinocchio::SE3 & left, const pinocchio::SE3 & right);
  void publish_teleop_eef_feedback(const std::optional<pinocchio::SE3> & torso_reference);
  void publishMarkerArray();

  // ---- hand engagement (hand_engagement.cpp)
  bool source_gate_open() const;
  bool vr_gate_open() const;
  bool gates_open() const { return source_gate_open() && vr_gate_open(); }
  void pose_callback(Side side, const geometry_msgs::msg::PoseStamped & msg);
  void enable_callback(Side side, bool pressed);
  bool enable_release_observed(Side side, bool pressed);
  void complete_release_confirmation();
  void hook(Side side, const std::optional<pinocchio::SE3> & torso_reference);
  void hook_standard(Side side, const std::optional<pinocchio::SE3> & torso_reference);
  void hook_per_arm(Side side);
  double hand_hook_distance(Side side, const std::optional<pinocchio::SE3> & torso_reference) const;
  bool pose_is_fresh(const geometry_msgs::msg::PoseStamped & pose) const;
  bool hand_pose_fresh(Side side) const;
  bool arm_pose_fresh(Side side) const { return hand_pose_fresh(side); }
  void supervise_engagement();
  void request_teleop_rearm();
  void rearm_arm(Side side);
  void vr_connected_callback(const std_msgs::msg::Bool & msg);
  void active_source_callback(const std_msgs::msg::Int32 & msg);
  void clear_both_hooked_state();

  // ---- body intake and neck (neck_head.cpp)
  void vr_body_callback(std::shared_ptr<tobrin_msgs::msg::VrBody> msg);
  bool body_pose_from_vr(
    const tobrin_msgs::msg::VrBody & body, const geometry_msgs::msg::Pose & pose,
    pinocchio::SE3 & out);
  void update_neck_head_sample(const pinocchio::SE3 & head, std::int64_t t);
  void invalidate_neck_head_state(const char * reason);
  void clear_neck_head_state();
  bool calibrate_neck_head_to_torso();
  pinocchio::SE3 neck_torso_target() const;
  pinocchio::SE3 neck_robot_head_target() const;
  std::optional<std::pair<pinocchio::SE3, pinocchio::SE3>> update_neck_head_targets(
    std::int64_t now, bool teleop_active, bool both_hooked_edge);
  bool body_flags_fresh(std::int64_t now) const;

  // ---- request, envelope, modes, selections (ik_request.cpp)
  void process_ik_request();
  void update_teleop_hook_state(std::int64_t now);
  pinocchio::SE3 express_in_ik_request_frame(
    const pinocchio::SE3 & pose, const geometry_msgs::msg::TransformStamped & transform) const;
  pinocchio::SE3 hand_request_target(Side side) const;
  void set_teleop_mode_callback(
    std::shared_ptr<tobrin_msgs::srv::Int::Request> request,
    std::shared_ptr<tobrin_msgs::srv::Int::Response> response);
  void set_body_pose_mode_callback(
    std::shared_ptr<tobrin_msgs::srv::Int::Request> request,
    std::shared_ptr<tobrin_msgs::srv::Int::Response> response);
  void ik_selection_callback(const std_msgs::msg::String & msg);
  void joint_selection_callback(const std_msgs::msg::String & msg);
  void publish_mode(
    const rclcpp::Publisher<std_msgs::msg::Int32>::SharedPtr & pub, std::int32_t mode);

  Params params_;
  std::string share_dir_;
  std::string model_path_;

  // Kinematic model, fixed after pin_init.
  pinocchio::Model model_;
  pinocchio::Data data_;
  Eigen::VectorXd joint_config_;
  pinocchio::FrameIndex eef_frame_[2] = {0, 0};
  pinocchio::FrameIndex torso_frame_ = 0, head_frame_ = 0;
  bool torso_frame_present_ = false, head_frame_present_ = false;
  std::size_t body_count_ = 0, head_count_ = 0;  // clamped joint counts of feedback
  pinocchio::SE3 eef_pose_[2];

  // Feedback bookkeeping.
  tobrin_qp_controller::FeedbackValidation validator_;
  bool feedback_ok_ = false;
  bool feedback_fresh_ = false;
  std::int64_t feedback_rx_ns_ = 0;
  std::int64_t feedback_stamp_ns_ = 0;
  std::uint64_t feedback_count_ = 0;
  std::uint64_t fk_count_ = 0;
  bool size_warned_ = false;
  std::vector<Eigen::Vector3d> points_a_, points_b_;  // debug points, never filled here
  std::vector<bool> flags_a_, flags_b_;
  std::int64_t last_marker_ns_ = 0;  // steady clock

  // Engagement.
  HandState hands_[2];
  bool release_pending_ = false;
  std::int64_t rearm_request_ns_ = 0;
  std::optional<std::int32_t> active_source_;
  std::optional<bool> vr_connected_;

  // Body intake, in base_name, VrBody order.
  std::array<pinocchio::SE3, 9> vr_body_poses_;
  std::array<bool, 9> vr_body_available_{};
  std::int64_t vr_body_stamp_ns_ = 0;

  // Neck and head calibration.
  bool head_sample_valid_ = false, torso_sample_valid_ = false;
  std::int64_t head_sample_ns_ = 0, torso_sample_ns_ = 0;
  bool head_filter_ready_ = false, torso_filter_ready_ = false;
  bool neck_calibrated_ = false;
  bool head_still_ = false;
  std::int64_t head_still_since_ns_ = 0;
  pinocchio::SE3 head_raw_, head_filtered_, head_reference_;
  Eigen::Matrix3d torso_rotation_filtered_ = Eigen::Matrix3d::Identity();
  Eigen::Matrix3d torso_rotation_reference_ = Eigen::Matrix3d::Identity();
  pinocchio::SE3 robot_torso_reference_, robot_head_reference_;
  bool neck_blend_active_ = false;
  std::int64_t neck_output_ns_ = 0;
  bool neck_output_valid_ = false;
  pinocchio::SE3 neck_torso_output_, neck_head_output_;
  std::int64_t both_hooked_ns_ = 0;
  bool neck_stall_warned_ = false;

  // Request stage.
  std::int32_t teleop_mode_ = 0;
  std::int32_t body_pose_mode_ = 0;
  bool both_hands_hooked_ = false;
  bool both_hooked_edge_ = false;
  bool teleop_gate_ok_ = false;
  bool teleop_active_ = false;
  std::optional<pinocchio::SE3> captured_torso_reference_;
  tobrin_qp_controller::SourceSession ik_selection_;
  bool ik_selection_ready_ = false;
  tobrin_qp_controller::SourceSession joint_selection_;
  std::uint64_t envelope_sequence_ = 0;
  tobrin_msgs::msg::IKRequest request_;  // reused every cycle

  // Transforms: the listener is declared after the buffer, so it stops first.
  std::shared_ptr<tf2_ros::Buffer> tf_buffer_;
  std::shared_ptr<tf2_ros::TransformListener> tf_listener_;

  rclcpp::Subscription<tobrin_msgs::msg::Jointfeedback>::SharedPtr feedback_sub_;
  rclcpp::Publisher<geometry_msgs::msg::PoseStamped>::SharedPtr eef_cmd_a_pub_, eef_cmd_b_pub_;
  rclcpp::Subscription<geometry_msgs::msg::PoseStamped>::SharedPtr pose_sub_[2];
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr enable_sub_[2];
  rclcpp::Subscription<tobrin_msgs::msg::VrBody>::SharedPtr vr_body_sub_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr vr_connected_sub_;
  rclcpp::Subscription<std_msgs::msg::Int32>::SharedPtr active_source_sub_;
  rclcpp::Publisher<geometry_msgs::msg::PoseStamped>::SharedPtr eef_pub_[2];
  rclcpp::Publisher<geometry_msgs::msg::PoseStamped>::SharedPtr teleop_eef_pub_[2];
  rclcpp::Publisher<tobrin_msgs::msg::IKRequest>::SharedPtr request_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::IKInputEnvelope>::SharedPtr envelope_pub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr joint_selection_sub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr ik_selection_sub_;
  rclcpp::Publisher<std_msgs::msg::Int32>::SharedPtr teleop_mode_pub_, body_pose_mode_pub_;
  rclcpp::Service<tobrin_msgs::srv::Int>::SharedPtr teleop_mode_srv_, body_pose_mode_srv_;
  rclcpp::Publisher<std_msgs::msg::Bool>::SharedPtr collision_a_pub_, collision_b_pub_;
  rclcpp::Publisher<visualization_msgs::msg::MarkerArray>::SharedPtr marker_pub_;
  rclcpp::TimerBase::SharedPtr timer_l_, timer_r_, tick_timer_;
};

}  // namespace armsteer
