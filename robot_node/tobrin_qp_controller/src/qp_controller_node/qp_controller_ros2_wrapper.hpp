// QPControllerNode: the ROS 2 node around the whole-body QP core. One
// executor thread runs every callback; the node mutex guards the state that
// the control step and the handlers share (members ending in _locked expect
// it held).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rclcpp/rclcpp.hpp>

#include <geometry_msgs/msg/point_stamped.hpp>
#include <geometry_msgs/msg/pose.hpp>
#include <sensor_msgs/msg/joint_state.hpp>
#include <std_msgs/msg/bool.hpp>
#include <std_msgs/msg/int16_multi_array.hpp>
#include <std_msgs/msg/int32.hpp>
#include <std_msgs/msg/string.hpp>
#include <tobrin_msgs/msg/ik_input_envelope.hpp>
#include <tobrin_msgs/msg/ik_request.hpp>
#include <tobrin_msgs/msg/ik_result.hpp>
#include <tobrin_msgs/msg/joint_command_envelope.hpp>
#include <tobrin_msgs/msg/jointcmd_arm.hpp>
#include <tobrin_msgs/msg/jointcmd_body.hpp>
#include <tobrin_msgs/msg/jointcmd_head.hpp>
#include <tobrin_msgs/msg/jointfeedback.hpp>

#include <tobrin_qp_controller/eef_proof.hpp>
#include <tobrin_qp_controller/feedback_validation.hpp>
#include <tobrin_qp_controller/qp_controller_core.hpp>
#include <tobrin_qp_controller/source_session.hpp>
#include <tobrin_qp_controller/vla_action.hpp>
#include <tobrin_qp_controller/wrapper_kinematics_view.hpp>

#include "control_step_timing.hpp"
#include "joint_mapping.hpp"
#include "joint_output_stages.hpp"
#include "node_parameters.hpp"
#include "trace_writer.hpp"

namespace tobrin_qp_controller
{

// An accepted policy or replay input (the absolute input gate fills it).
struct AbsoluteInput
{
  tobrin_msgs::msg::IKInputEnvelope envelope;
  std::int32_t ik_source = -1;  // IK multiplexer source it was accepted under
};

// Per-arm teleop engagement of the 14-joint layout (left 0, right 1). The
// enable handling writes it; the step and the envelope read it.
struct ArmEngagement
{
  bool enable_pressed = false;
  bool release_seen = false;
  bool enabled = false;           // engaged: the arm follows the operator
  bool state_available = false;   // the robot state allows the arm (mode 1 or 3)
  std::int32_t last_state = -1;   // last robot state word, -1 when missing
  std::int64_t grip_ns = 0;
  std::int64_t grip_accept_ns = 0;
  std::int64_t rearm_ns = 0;      // published as arm_rearm_ns
  std::int64_t sample_ns = 0;     // engaged-at time, published as arm_sample_ns
  std::int64_t enable_edge_ns = 0;
  std::int64_t enable_msg_ns = 0;
  std::int64_t revoked_ns = 0;
};

// The identity a pending IK request arrived under.
struct PendingRequest
{
  std::shared_ptr<const tobrin_msgs::msg::IKRequest> request;
  SourceSession session;
  std::int64_t stamp_ns = 0;
  std::uint64_t sequence = 0;
  bool verified = false;
};

class QPControllerNode : public rclcpp::Node
{
public:
  explicit QPControllerNode(const rclcpp::NodeOptions & options);
  ~QPControllerNode() override;

  // Timing of the control step, for benchmarks (read from another thread).
  ControlStepTiming & step_timing() {return timing_;}

private:
  // ---- construction (qp_controller_ros2_wrapper.cpp)
  void check_layout_and_safety_limits();
  void create_entities();
  template<typename MessageT>
  std::function<void(std::shared_ptr<MessageT>)> guarded(
    const char * name, void (QPControllerNode::*handler)(std::shared_ptr<MessageT>));
  void log_start_banner();

  // ---- control step (control_step.cpp); real-time
  void ik_step();
  void ik_step_stages();
  bool ik_request_stream_active();
  bool selected() const;
  bool teleop_selected() const;
  bool teleop_known_active() const;
  void authority_lost_locked();
  void write_trace_context_locked();
  void publish_ik_result(const std::vector<double> & positions);
  void report_rejected_stages(
    const std::vector<double> & core, const std::vector<double> & smoothed,
    const std::vector<double> & filtered, const std::vector<double> & ramped,
    const std::vector<double> & final_q);
  void cancel_go_home_locked(const std::string & reason);
  void begin_teleop_takeover_locked();

  // ---- configuration seeding (configuration_seeding.cpp)
  bool sync_configuration_from_positions(
    const std::vector<double> & positions, const std::string & reason, bool force);
  std::optional<std::vector<double>> planning_seed_from_positions(
    const std::vector<double> & positions, const std::string & reason) const;
  bool sync_configuration_from_latest_robot_feedback(const std::string & reason, bool anchor_com);
  bool sync_configuration_from_latest_joint_cmd(const std::string & reason, bool anchor_com);
  bool sync_configuration_from_request(const tobrin_msgs::msg::IKRequest & request);
  bool start_joint_cmd_output_ramp(const std::string & reason);
  void mark_unseeded() {needs_seed_ = true; seeded_ = false;}
  void latest_joint_cmd_callback(const sensor_msgs::msg::JointState::SharedPtr msg);
  void switch_seed_joint_cmd_callback(const sensor_msgs::msg::JointState::SharedPtr msg);

  // ---- robot inputs (robot_inputs.cpp)
  void robot_joint_feedback_callback(const tobrin_msgs::msg::Jointfeedback::SharedPtr msg);
  void robot_mode_callback(const std_msgs::msg::Int16MultiArray::SharedPtr msg);
  bool robot_feedback_fresh() const;
  void revoke_arm_locked(int arm, std::int64_t now_ns);

  // ---- selections and authority (selections.cpp)
  void joint_selection_callback(const std_msgs::msg::String::SharedPtr msg);
  void ik_selection_callback(const std_msgs::msg::String::SharedPtr msg);
  void joint_active_source_callback(const std_msgs::msg::Int32::SharedPtr msg);
  void ik_active_source_topic_callback(const std_msgs::msg::Int32::SharedPtr msg);
  void update_joint_active_source(std::int32_t source);
  void ik_request_mux_active_source_callback(std::int32_t source);
  void release_teleop_holds_locked();
  void teleop_mode_callback(const std_msgs::msg::Int32::SharedPtr msg);
  void body_pose_mode_callback(const std_msgs::msg::Int32::SharedPtr msg);
  void vr_connected_callback(const std_msgs::msg::Bool::SharedPtr msg);
  DofRange desired_locked_velocity_range() const;
  void set_locked_velocity_range(const DofRange & range, const char * reason);

  // ---- robot profile (profile_intake.cpp)
  void robot_profile_callback(const std_msgs::msg::String::SharedPtr msg);

  // ---- IK request intake (ik_request_intake.cpp)
  void ik_request_callback(const tobrin_msgs::msg::IKRequest::SharedPtr msg);

  // ---- output chain and publication (joint_command_output.cpp)
  std::vector<double> smoothed_joint_cmd_positions(const std::vector<double> & q);
  std::vector<double> filtered_vla_joint_cmd_positions(const std::vector<double> & v);
  std::vector<double> ramped_joint_cmd_positions(const std::vector<double> & v);
  std::optional<std::vector<double>> limited_teleop_joint_cmd(const std::vector<double> & v);
  void ramp_new_teleop_groups(std::vector<double> & out, const std::vector<double> & target);
  void normalize_joint_output_roundoff(std::vector<double> & v);
  bool valid_complete_joint_output(const std::vector<double> & v);
  bool publish_joint_commands(const std::vector<double> & positions);
  void reset_joint_cmd_smoother(const std::vector<double> & positions);
  void hold_unarmed_arms_at_feedback(std::vector<double> & out) const;

  // ---- request target placement (request_target_placement.cpp)
  std::optional<pinocchio::SE3> request_target_to_world(
    const geometry_msgs::msg::Pose & pose, const std::string & frame, bool apply_support_offset);
  void set_request_target(
    const std::string & task, const geometry_msgs::msg::Pose & pose, const std::string & frame,
    bool apply_support_offset);
  bool set_height_only_torso_target(const geometry_msgs::msg::Pose & pose, const std::string & frame);
  void sync_view_from_core();

  std::int64_t ros_now_ns() const {return get_clock()->now().nanoseconds();}
  static std::int64_t steady_now_ns();

  // ---- settings, fixed after construction
  QpNodeParams params_;
  std::string config_root_, description_root_;
  bool zun14_ = false;
  JointMapping mapping_;
  TeleopModeValues mode_values_;
  std::vector<double> lower_limits_, upper_limits_;  // model position limits, nq
  std::vector<double> velocity_limits_;               // per velocity index

  // ---- owned objects
  std::mutex mutex_;
  std::unique_ptr<QpControllerCore> core_;
  void start_trace_writer();
  WrapperKinematicsView view_;
  VlaAction vla_action_;
  EefProofQueue eef_proofs_;
  FeedbackValidation feedback_validation_;
  nlohmann::json robot_profile_;  // null until the first profile
  std::optional<AbsoluteInput> accepted_absolute_input_, parked_absolute_input_;

  // ---- selections (selections.cpp)
  SourceSession joint_selection_, ik_selection_;
  bool ik_selection_ready_ = false;
  std::int32_t joint_active_source_ = 0;
  bool joint_active_source_known_ = false;
  std::int32_t ik_active_source_ = 0;
  bool ik_active_source_known_ = false;
  std::string upstream_ik_epoch_;
  std::uint64_t upstream_ik_revision_ = 0;
  std::int64_t takeover_stamp_floor_ = 0;
  bool takeover_stamp_floor_known_ = false;
  std::int32_t teleop_mode_ = 0;
  std::int32_t body_pose_mode_ = 0;
  bool body_pose_mode_known_ = false;
  bool vr_connected_ = false;
  bool vr_connected_known_ = false;

  // ---- robot state (robot_inputs.cpp)
  std::int32_t robot_movable_ = 0;
  bool feedback_valid_ = false;
  std::vector<double> feedback_positions_;
  bool feedback_received_ = false;
  std::int64_t feedback_sample_ns_ = 0;
  std::int64_t feedback_receipt_steady_ns_ = 0;
  bool feedback_receipt_known_ = false;
  std::int64_t robot_state_receipt_steady_ns_ = 0;
  bool robot_state_receipt_known_ = false;
  std::array<ArmEngagement, 2> arms_;
  bool not_movable_warned_ = false;

  // ---- seeding (configuration_seeding.cpp)
  bool needs_seed_ = true;
  bool seeded_ = false;
  bool resync_on_authority_ = false;
  bool seed_skip_warned_ = false;
  std::optional<std::vector<double>> latest_joint_cmd_;
  bool startup_sync_done_ = false;
  std::optional<std::vector<double>> switch_seed_;
  bool switch_seed_fresh_ = false;
  std::int64_t last_feedback_sync_log_ns_ = 0;

  // ---- control step state
  bool had_authority_ = false;
  bool ik_takeover_pending_ = false;
  bool takeover_hold_active_ = false;
  std::optional<std::vector<double>> takeover_hold_;
  bool go_home_active_ = false;
  bool go_home_satisfied_ = false;
  std::optional<std::vector<double>> last_home_command_;
  PendingRequest latest_ik_request_;
  std::int64_t newest_request_stamp_ns_ = 0;
  std::optional<std::int64_t> applied_request_ns_;  // ROS time a request was last applied
  bool stream_pause_warned_ = false;
  std::int64_t next_visual_due_steady_ns_ = 0;
  bool visual_limiter_started_ = false;
  bool wait_go_home_logged_ = false;
  // Step snapshot: the identity the published envelope carries.
  SourceSession step_joint_session_, step_ik_session_;
  std::int64_t sample_ns_ = 0;
  std::uint64_t input_sequence_ = 0;
  bool step_verified_ = false;

  // ---- output chain (joint_command_output.cpp)
  JointSmoother smoother_;
  OutputRamp output_ramp_;
  bool output_limiting_active_ = false;
  std::optional<std::vector<double>> previous_limited_output_;
  std::optional<std::vector<double>> last_published_command_;
  std::uint64_t output_sequence_ = 0;
  TeleopGroups teleop_groups_;
  std::vector<bool> hold_mask_;
  std::vector<double> hold_positions_;
  DofRange locked_range_;

  // ---- request placement (request_target_placement.cpp)
  std::map<std::string, pinocchio::SE3> base_closure_poses_;
  bool height_ref_valid_ = false;
  pinocchio::SE3 height_ref_pose_ = pinocchio::SE3::Identity();
  double height_ref_request_z_ = 0.0;
  double height_ref_q0_ = 0.0;
  std::string height_ref_frame_;

  ControlStepTiming timing_;
  TraceWriter trace_writer_;  // declared after the core: stops before the core goes

  // ---- ROS entities, declared last so that they go first
  rclcpp::Publisher<tobrin_msgs::msg::JointCommandEnvelope>::SharedPtr joint_batch_pub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr joint_selection_sub_, ik_selection_sub_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr robot_profile_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::IKRequest>::SharedPtr ik_request_sub_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr vr_connected_sub_;
  rclcpp::Publisher<tobrin_msgs::msg::IKResult>::SharedPtr ik_result_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdArm>::SharedPtr joint_cmd_a_pub_, joint_cmd_b_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdBody>::SharedPtr joint_cmd_body_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::JointcmdHead>::SharedPtr joint_cmd_head_pub_;
  rclcpp::Publisher<geometry_msgs::msg::PointStamped>::SharedPtr zmp_pub_, com_pub_;
  rclcpp::Subscription<std_msgs::msg::Int16MultiArray>::SharedPtr robot_state_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::Jointfeedback>::SharedPtr feedback_sub_;
  rclcpp::Subscription<sensor_msgs::msg::JointState>::SharedPtr latest_joint_cmd_sub_, switch_seed_sub_;
  rclcpp::Subscription<std_msgs::msg::Int32>::SharedPtr joint_active_source_sub_, ik_active_source_sub_;
  rclcpp::Subscription<std_msgs::msg::Int32>::SharedPtr teleop_mode_sub_, body_pose_mode_sub_;
  rclcpp::TimerBase::SharedPtr control_timer_;
};

}  // namespace tobrin_qp_controller
