// Declaration of the controller node's parameters and their value rules.
#include "node_parameters.hpp"

#include "parameter_rules.hpp"

namespace
{
// Read at start only: a change at run time would not be taken, so a set is refused.
const auto kReadOnly = rcl_interfaces::msg::ParameterDescriptor().set__read_only(true);
}  // namespace

namespace tobrin_qp_controller
{

std::string normalize_output_prefix(const std::string & prefix)
{
  const auto first = prefix.find_first_not_of('/');
  if (first == std::string::npos) { return ""; }
  const auto last = prefix.find_last_not_of('/');
  return prefix.substr(first, last - first + 1);
}

std::string make_topic(const std::string & prefix, const std::string & name)
{
  return prefix.empty() ? name : prefix + "/" + name;
}

std::string resolve_scene_path(const std::string & description_root, const std::string & scene)
{
  if (scene.empty() || scene.front() == '/') { return scene; }
  return description_root + "/mjcf/" + scene;
}

namespace
{

template <typename T>
void declare(rclcpp::Node & node, const char * name, T & value)
{
  value = node.declare_parameter<T>(name, value, kReadOnly);
}

void declare(rclcpp::Node & node, const char * name, std::int32_t & value)
{
  value = static_cast<std::int32_t>(node.declare_parameter<std::int64_t>(name, value, kReadOnly));
}

// Declared for the parameter files that set them; nothing reads them.
void declare_unused(rclcpp::Node & node)
{
  node.declare_parameter<bool>("enable_viewer", false, kReadOnly);
  node.declare_parameter<std::vector<std::string>>(
    "collision_pairs", std::vector<std::string>{}, kReadOnly);
  node.declare_parameter<std::string>("left_hand_target", "left_tool_target", kReadOnly);
  node.declare_parameter<std::string>("right_hand_target", "right_tool_target", kReadOnly);
  node.declare_parameter<std::string>("torso_target", "torso_target", kReadOnly);
  node.declare_parameter<std::string>("pelvis_target", "pelvis_target", kReadOnly);
  node.declare_parameter<std::string>("head_target", "head_target", kReadOnly);
  node.declare_parameter<std::string>("com_target", "com_marker", kReadOnly);
}

}  // namespace

QpNodeParams declare_qp_node_parameters(rclcpp::Node & node)
{
  QpNodeParams p;
  std::string joint_cmd_output_prefix = p.output_prefix;
  declare(node, "mink_scene_file", p.mink_scene_file);
  declare(node, "ik_tasks_file", p.ik_tasks_file);
  declare(node, "collision_pairs_file", p.collision_pairs_file);
  declare(node, "velocity_limits_file", p.velocity_limits_file);
  declare(node, "control_frequency_hz", p.control_frequency_hz);
  declare(node, "posture_cost", p.posture_cost);
  declare(node, "damping_cost", p.damping_cost);
  declare(node, "kinetic_cost", p.kinetic_cost);
  declare(node, "qp_damping", p.qp_damping);
  declare(node, "qp_solver", p.qp_solver);
  declare(node, "collision_minimum_distance", p.collision_minimum_distance);
  declare(node, "collision_detection_distance", p.collision_detection_distance);

  declare(node, "body_joint_num", p.body_joint_num);
  declare(node, "ik_head_joint_count", p.ik_head_joint_count);
  declare(node, "body_joint_names", p.body_joint_names);
  declare(node, "head_joint_names", p.head_joint_names);
  declare(node, "left_arm_joint_names", p.left_arm_joint_names);
  declare(node, "right_arm_joint_names", p.right_arm_joint_names);

  declare(node, "ik_request_topic", p.ik_request_topic);
  declare(node, "ik_result_topic", p.ik_result_topic);
  declare(node, "publish_ik_result", p.publish_ik_result);
  declare(node, "publish_joint_cmd", p.publish_joint_cmd);
  declare(node, "joint_cmd_output_prefix", joint_cmd_output_prefix);
  p.output_prefix = joint_cmd_output_prefix;
  declare(node, "ik_request_mux_active_source_topic", p.ik_request_mux_active_source_topic);
  declare(node, "vr_connected_topic", p.vr_connected_topic);
  declare(node, "teleop_mode_topic", p.teleop_mode_topic);
  declare(node, "body_pose_mode_topic", p.body_pose_mode_topic);
  declare(node, "robot_joint_feedback_topic", p.robot_joint_feedback_topic);
  declare(node, "joint_cmd_mux_active_source_topic", p.joint_cmd_mux_active_source_topic);
  declare(node, "joint_cmd_mux_latest_joint_cmd_topic", p.joint_cmd_mux_latest_joint_cmd_topic);
  declare(
    node, "joint_cmd_mux_switch_seed_joint_cmd_topic", p.joint_cmd_mux_switch_seed_joint_cmd_topic);
  declare(node, "base_teleop_mode_topic", p.base_teleop_mode_topic);
  declare(node, "base_teleop_reanchor_topic", p.base_teleop_reanchor_topic);
  declare(node, "base_local_odom_topic", p.base_local_odom_topic);
  declare(node, "base_closure_error_topic", p.base_closure_error_topic);
  declare(node, "support_frame_marker_topic", p.support_frame_marker_topic);
  declare(node, "base_pose_topic", p.base_pose_topic);
  declare(node, "upper_body_ik_result_topic", p.upper_body_ik_result_topic);
  declare(node, "upper_body_ik_markers_topic", p.upper_body_ik_markers_topic);
  declare(node, "publish_zmp_debug", p.publish_zmp_debug);
  declare(node, "visual_output_frame", p.visual_output_frame);
  declare(node, "base_pose_frame", p.base_pose_frame);
  declare(node, "visual_debug_rate_hz", p.visual_debug_rate_hz);

  declare(node, "joint_cmd_mux_qp_source_index", p.joint_cmd_mux_qp_source_index);
  declare(node, "teleop_ik_source_index", p.teleop_ik_source_index);
  declare(node, "vla_ik_request_source_index", p.vla_ik_request_source_index);
  declare(node, "require_joint_cmd_mux", p.require_joint_cmd_mux);
  declare(node, "require_vr_connected_for_teleop", p.require_vr_connected_for_teleop);
  declare(node, "require_robot_movable_for_ik_request", p.require_robot_movable_for_ik_request);
  declare(node, "ik_request_timeout", p.ik_request_timeout);
  declare(node, "robot_feedback_timeout", p.robot_feedback_timeout);
  declare(node, "robot_body_active", p.robot_body_active);
  declare(node, "robot_lift_active", p.robot_lift_active);
  declare(node, "robot_body_movable_modes", p.robot_body_movable_modes);
  declare(node, "robot_lift_movable_modes", p.robot_lift_movable_modes);
  declare(node, "sync_from_robot_feedback_on_startup", p.sync_from_robot_feedback_on_startup);
  declare(node, "sync_from_latest_joint_cmd_on_startup", p.sync_from_latest_joint_cmd_on_startup);
  declare(node, "sync_on_qp_mux_switch", p.sync_on_qp_mux_switch);

  declare(node, "teleop_full_body_mode_value", p.teleop_full_body_mode_value);
  declare(node, "teleop_arms_only_mode_value", p.teleop_arms_only_mode_value);
  declare(node, "teleop_arms_head_mode_value", p.teleop_arms_head_mode_value);
  declare(node, "teleop_arms_body_mode_value", p.teleop_arms_body_mode_value);
  declare(node, "body_height_only", p.body_height_only);
  declare(node, "use_incremental_hand_targets", p.use_incremental_hand_targets);
  declare(node, "teleop_full_body_transition_duration", p.teleop_full_body_transition_duration);
  declare(node, "teleop_hold_disarm_delay", p.teleop_hold_disarm_delay);

  declare(node, "joint_cmd_output_ramp_duration", p.joint_cmd_output_ramp_duration);
  declare(node, "teleop_joint_velocity_limit", p.teleop_joint_velocity_limit);
  declare(node, "teleop_joint_tracking_limit", p.teleop_joint_tracking_limit);
  declare(node, "joint_smoother_w", p.joint_smoother_w);
  declare(node, "joint_smoother_z", p.joint_smoother_z);
  declare(node, "vla_joint_output_filter_enabled", p.vla_joint_output_filter_enabled);
  declare(node, "vla_joint_output_filter_cutoff_hz", p.vla_joint_output_filter_cutoff_hz);

  declare(node, "go_home_joint_speed", p.go_home_joint_speed);
  declare(node, "go_home_min_duration", p.go_home_min_duration);
  declare(node, "home_position_lower_limits", p.home_position_lower_limits);
  declare(node, "home_position_upper_limits", p.home_position_upper_limits);
  declare(node, "require_go_home_on_startup", p.require_go_home_on_startup);

  declare(node, "support_frame_enabled", p.support_frame_enabled);
  declare(node, "support_frame_filter_alpha", p.support_frame_filter_alpha);
  declare(node, "support_frame_use_z", p.support_frame_use_z);
  declare(node, "support_frame_use_yaw", p.support_frame_use_yaw);
  declare(node, "support_frame_source", p.support_frame_source);
  declare(node, "ik_request_default_frame", p.ik_request_default_frame);
  declare(node, "base_closure_enabled", p.base_closure_enabled);
  declare(node, "base_odom_filter_alpha", p.base_odom_filter_alpha);
  declare(node, "base_odom_timeout", p.base_odom_timeout);
  declare(node, "base_odom_extrapolation_limit", p.base_odom_extrapolation_limit);
  declare(node, "base_closure_fade_time", p.base_closure_fade_time);
  declare(node, "base_closure_max_radius", p.base_closure_max_radius);
  declare(node, "base_closure_max_yaw", p.base_closure_max_yaw);
  declare(node, "base_odom_jump_translation", p.base_odom_jump_translation);
  declare(node, "base_odom_jump_yaw", p.base_odom_jump_yaw);
  declare(node, "base_closure_body_energy_scale", p.base_closure_body_energy_scale);

  declare(node, "debug", p.debug);
  declare_unused(node);
  return p;
}

void apply_qp_parameter_rules(QpNodeParams & p, const std::string & description_root)
{
  p.scene_path = resolve_scene_path(description_root, p.mink_scene_file);
  p.output_prefix = normalize_output_prefix(p.output_prefix);
  p.control_frequency_hz = at_least(p.control_frequency_hz, 1.0);
  p.control_period_s = 1.0 / p.control_frequency_hz;
  p.visual_debug_rate_hz = not_negative(p.visual_debug_rate_hz);
  p.ik_request_timeout = not_negative(p.ik_request_timeout);
  p.robot_feedback_timeout = at_least(p.robot_feedback_timeout, 0.01);
  p.robot_body_active = p.robot_body_active && p.body_joint_num > 0;
  p.teleop_full_body_transition_duration = not_negative(p.teleop_full_body_transition_duration);
  p.teleop_hold_disarm_delay = not_negative(p.teleop_hold_disarm_delay);
  p.joint_cmd_output_ramp_duration = not_negative(p.joint_cmd_output_ramp_duration);
  p.teleop_joint_velocity_limit = at_least(p.teleop_joint_velocity_limit, 0.01);
  p.teleop_joint_tracking_limit = at_least(p.teleop_joint_tracking_limit, 0.01);
  p.joint_smoother_w = not_negative(p.joint_smoother_w);
  p.joint_smoother_z = not_negative(p.joint_smoother_z);
  p.go_home_joint_speed = at_least(p.go_home_joint_speed, 0.01);
  p.go_home_min_duration = not_negative(p.go_home_min_duration);
  p.support_frame_filter_alpha = zero_to_one(p.support_frame_filter_alpha);
  p.base_odom_filter_alpha = zero_to_one(p.base_odom_filter_alpha);
  p.base_odom_timeout = at_least(p.base_odom_timeout, 0.01);
  p.base_odom_extrapolation_limit = not_negative(p.base_odom_extrapolation_limit);
  p.base_closure_fade_time = not_negative(p.base_closure_fade_time);
  p.base_closure_max_radius = not_negative(p.base_closure_max_radius);
  p.base_closure_max_yaw = not_negative(p.base_closure_max_yaw);
  p.base_odom_jump_translation = not_negative(p.base_odom_jump_translation);
  p.base_odom_jump_yaw = not_negative(p.base_odom_jump_yaw);
  p.base_closure_body_energy_scale = not_negative(p.base_closure_body_energy_scale);
}

}  // namespace tobrin_qp_controller
