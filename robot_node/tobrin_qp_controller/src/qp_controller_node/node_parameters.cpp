// The value rules of the controller node's parameters.
#include "node_parameters.hpp"

#include "parameter_rules.hpp"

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
