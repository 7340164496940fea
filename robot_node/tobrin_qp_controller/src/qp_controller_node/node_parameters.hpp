// Every setting of the QP controller node, with its default: read once at
// construction, value rules applied in one place, then held const.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tobrin_qp_controller
{

struct QpNodeParams
{
  // Model and solver (handed to the QP core unchanged).
  std::string mink_scene_file = "scene_teleop_vexa.xml";  // as given
  std::string scene_path;                                 // resolved against the description share
  std::string ik_tasks_file = "ik_tasks.yaml";
  std::string collision_pairs_file;     // empty: no collision rows
  std::string velocity_limits_file;     // empty: no velocity rows
  double control_frequency_hz = 250.0;  // at least 1
  double control_period_s = 0.004;      // 1 / control_frequency_hz
  double posture_cost = 0.5;
  double damping_cost = 0.2;
  double kinetic_cost = 0.0001;
  double qp_damping = 0.1;
  std::string qp_solver = "daqp";
  double collision_minimum_distance = 0.005;
  double collision_detection_distance = 0.15;

  // Layout: configuration order body, head, left arm (7), right arm (7).
  std::int64_t body_joint_num = 6;
  std::int64_t ik_head_joint_count = 2;
  std::vector<std::string> body_joint_names, head_joint_names;
  std::vector<std::string> left_arm_joint_names, right_arm_joint_names;

  // Topics and outputs.
  std::string ik_request_topic = "control/ik_request";
  std::string ik_result_topic = "control/ik_result";
  bool publish_ik_result = true;
  bool publish_joint_cmd = true;
  std::string output_prefix = "control/qp_controller";  // normalised, no leading/trailing "/"
  std::string ik_request_mux_active_source_topic = "info/ik_request_mux/active_source";
  std::string vr_connected_topic = "info/vr_connected";
  std::string teleop_mode_topic = "info/teleop_motion_mode";
  std::string body_pose_mode_topic = "info/body_pose_mode";
  std::string robot_joint_feedback_topic = "info/joint_feedback";
  std::string joint_cmd_mux_active_source_topic = "info/joint_cmd_mux/active_source";
  std::string joint_cmd_mux_latest_joint_cmd_topic = "info/joint_cmd_mux/latest_joint_cmd";
  std::string joint_cmd_mux_switch_seed_joint_cmd_topic =
    "info/joint_cmd_mux/switch_seed_joint_cmd";
  std::string base_teleop_mode_topic = "/info/base_teleop/active_mode";
  std::string base_teleop_reanchor_topic = "/info/base_teleop/reanchor_seq";
  std::string base_local_odom_topic = "/info/base_local_odom";
  std::string base_closure_error_topic = "info/base_closure_error";
  std::string support_frame_marker_topic = "info/collision_marker";
  std::string base_pose_topic = "info/base_pose";
  std::string upper_body_ik_result_topic = "info/upper_body_ik_result";
  std::string upper_body_ik_markers_topic = "info/upper_body_ik_result_markers";
  bool publish_zmp_debug = true;
  std::string visual_output_frame = "base_link";
  std::string base_pose_frame = "tracking_base_link";
  double visual_debug_rate_hz = 20.0;  // not negative; 0 turns visual output off

  // Selection, gating and start-up synchronisation.
  std::int32_t joint_cmd_mux_qp_source_index = 0;
  std::int32_t teleop_ik_source_index = 0;
  std::int32_t vla_ik_request_source_index = 2;
  bool require_joint_cmd_mux = false;
  bool require_vr_connected_for_teleop = false;
  bool require_robot_movable_for_ik_request = true;
  double ik_request_timeout = 0.5;      // s, not negative; 0: the watchdog never pauses
  double robot_feedback_timeout = 0.5;  // s, at least 0.01
  bool robot_body_active = true;        // only with body joints; off in the 14-joint layout
  bool robot_lift_active = false;       // off in the 14-joint layout
  std::vector<std::int64_t> robot_body_movable_modes = {1, 2};
  std::vector<std::int64_t> robot_lift_movable_modes = {1};
  bool sync_from_robot_feedback_on_startup = true;
  bool sync_from_latest_joint_cmd_on_startup = true;
  bool sync_on_qp_mux_switch = true;

  // Teleoperation.
  std::int32_t teleop_full_body_mode_value = 0;
  std::int32_t teleop_arms_only_mode_value = 1;
  std::int32_t teleop_arms_head_mode_value = 2;
  std::int32_t teleop_arms_body_mode_value = 3;
  bool body_height_only = false;
  bool use_incremental_hand_targets = false;
  double teleop_full_body_transition_duration = 0.35;
  double teleop_hold_disarm_delay = 0.1;

  // Joint output.
  double joint_cmd_output_ramp_duration = 2.0;  // s, not negative
  double teleop_joint_velocity_limit = 0.6;     // at least 0.01
  // at least 0.01: how far the 14-joint teleop feedback may lag the last
  // limited output before tracking counts as lost
  double teleop_joint_tracking_limit = 0.15;
  double joint_smoother_w = 30.0;  // rad/s, not negative; 0 turns the smoother off
  double joint_smoother_z = 1.0;   // not negative
  bool vla_joint_output_filter_enabled = false;
  double vla_joint_output_filter_cutoff_hz = 8.0;

  // Going home.
  double go_home_joint_speed = 0.3;  // at least 0.01
  double go_home_min_duration = 1.0;
  std::vector<double> home_position_lower_limits, home_position_upper_limits;
  bool require_go_home_on_startup = true;

  // Support frame and base closure.
  bool support_frame_enabled = true;
  double support_frame_filter_alpha = 0.2;
  bool support_frame_use_z = true;
  bool support_frame_use_yaw = true;
  std::string support_frame_source = "foot_midpoint";
  std::string ik_request_default_frame = "base_link";
  bool base_closure_enabled = false;
  double base_odom_filter_alpha = 0.35;
  double base_odom_timeout = 0.3;
  double base_odom_extrapolation_limit = 0.01;
  double base_closure_fade_time = 0.5;
  double base_closure_max_radius = 0.25;
  double base_closure_max_yaw = 0.349066;
  double base_odom_jump_translation = 0.5;
  double base_odom_jump_yaw = 0.785398;
  double base_closure_body_energy_scale = 0.25;

  // true: every configuration re-seed that is not forced is skipped
  bool debug = false;
};

// A value that a rule replaced: the parameter, what was given, what is used.
struct RuledValue
{
  std::string name;
  double given;
  double used;
  std::string rule;
};

// The value rules that need no model: clamps, the control period, the scene
// path and the output prefix; returns the values the clamps changed. The
// 14-joint overrides come once the model is known.
std::vector<RuledValue> apply_qp_parameter_rules(
  QpNodeParams & params, const std::string & description_root);

}  // namespace tobrin_qp_controller
