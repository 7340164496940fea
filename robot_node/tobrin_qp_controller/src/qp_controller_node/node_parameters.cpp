// The value rules of the controller node's parameters.
#include "node_parameters.hpp"

#include <cstdio>
#include <utility>

#include "parameter_rules.hpp"

namespace tobrin_qp_controller
{

// Brings the node's settings into usable form in place, once they have been read.
// apply_qp_parameter_rules resolves the scene path and output prefix, then passes the numeric
// limits through one helper that stores the result and records each value it changed. Changes to
// the texts, the control period and the body flag are not recorded. Order matters where one
// setting is derived from another, as the period is from the frequency.
std::string normalize_output_prefix(const std::string & prefix)
{
  const auto first = prefix.find_first_not_of('/');
  // An empty prefix, or one made only of slashes, becomes empty. Otherwise just the ends are
  // trimmed: "/control/qp/" becomes "control/qp".
  if (first == std::string::npos) { return ""; }
  const auto last = prefix.find_last_not_of('/');
  return prefix.substr(first, last - first + 1);
}

std::string make_topic(const std::string & prefix, const std::string & name)
{
  // Without this case an empty prefix would yield "/name", which ROS treats as an absolute topic
  // outside the node's namespace.
  return prefix.empty() ? name : prefix + "/" + name;
}

std::string resolve_scene_path(const std::string & description_root, const std::string & scene)
{
  // Empty and absolute paths pass unchanged. With root "/share", "a.xml" becomes
  // "/share/mjcf/a.xml".
  if (scene.empty() || scene.front() == '/') { return scene; }
  return description_root + "/mjcf/" + scene;
}

std::vector<RuledValue> apply_qp_parameter_rules(
  QpNodeParams & p, const std::string & description_root)
{
  std::vector<RuledValue> changed;
  // Each rule keeps what it replaced, so that the node can say so.
  const auto ruled = [&changed](const char * name, double & value, double result, std::string rule) {
    // Compared before the value is overwritten. The negated equality also records a given NaN,
    // which equals nothing.
    if (!(result == value)) { changed.push_back({name, value, result, std::move(rule)}); }
    value = result;
  };
  const auto floor = [&](const char * name, double & value, double least) {
    char rule[32];
    std::snprintf(rule, sizeof(rule), "at least %g", least);
    // The text is copied into a std::string here, so the record does not point into the local
    // buffer.
    ruled(name, value, at_least(value, least), rule);
  };
  const auto no_sign = [&](const char * name, double & value) {
    ruled(name, value, not_negative(value), "not negative");
  };
  const auto unit = [&](const char * name, double & value) {
    ruled(name, value, zero_to_one(value), "0 to 1");
  };
  p.scene_path = resolve_scene_path(description_root, p.mink_scene_file);
  p.output_prefix = normalize_output_prefix(p.output_prefix);
  floor("control_frequency_hz", p.control_frequency_hz, 1.0);
  // Must follow the frequency floor, which keeps the divisor at 1 or more; 250 Hz gives 0.004 s. A
  // period set beforehand is overwritten.
  p.control_period_s = 1.0 / p.control_frequency_hz;
  no_sign("visual_debug_rate_hz", p.visual_debug_rate_hz);
  no_sign("ik_request_timeout", p.ik_request_timeout);
  floor("robot_feedback_timeout", p.robot_feedback_timeout, 0.01);
  // Without body joints there is no body to wait for, so the flag is forced off whatever was
  // configured.
  p.robot_body_active = p.robot_body_active && p.body_joint_num > 0;
  no_sign("teleop_full_body_transition_duration", p.teleop_full_body_transition_duration);
  no_sign("teleop_hold_disarm_delay", p.teleop_hold_disarm_delay);
  // Zero stays allowed: OutputRamp::apply then returns its target at once.
  no_sign("joint_cmd_output_ramp_duration", p.joint_cmd_output_ramp_duration);
  floor("teleop_joint_velocity_limit", p.teleop_joint_velocity_limit, 0.01);
  floor("teleop_joint_tracking_limit", p.teleop_joint_tracking_limit, 0.01);
  // A negative value becomes 0, the setting that makes JointSmoother pass targets through.
  no_sign("joint_smoother_w", p.joint_smoother_w);
  no_sign("joint_smoother_z", p.joint_smoother_z);
  floor("go_home_joint_speed", p.go_home_joint_speed, 0.01);
  no_sign("go_home_min_duration", p.go_home_min_duration);
  unit("support_frame_filter_alpha", p.support_frame_filter_alpha);
  unit("base_odom_filter_alpha", p.base_odom_filter_alpha);
  floor("base_odom_timeout", p.base_odom_timeout, 0.01);
  no_sign("base_odom_extrapolation_limit", p.base_odom_extrapolation_limit);
  no_sign("base_closure_fade_time", p.base_closure_fade_time);
  no_sign("base_closure_max_radius", p.base_closure_max_radius);
  no_sign("base_closure_max_yaw", p.base_closure_max_yaw);
  no_sign("base_odom_jump_translation", p.base_odom_jump_translation);
  no_sign("base_odom_jump_yaw", p.base_odom_jump_yaw);
  no_sign("base_closure_body_energy_scale", p.base_closure_body_energy_scale);
  return changed;
}

}  // namespace tobrin_qp_controller
