/*
 * Ties each parameter name to a member of BaseTeleopParameters and a help text, and builds the
 * parameter table from that list. BaseTeleop::declare_parameters walks the same list to fill its
 * settings, and main prints the table for --help, so both see the same names. Both objects are
 * built on first use and then shared by reference for the rest of the program.
 */
#include "base_teleop_parameters.hpp"

namespace fenwo_base_control
{

// A new parameter needs a member with its default in BaseTeleopParameters and one entry here;
// declaration and help then follow. The member's type decides how the value is read, for example a
// double gets the finite check and an int is saturated.
const std::vector<BaseTeleopParameterField> & base_teleop_parameter_fields()
{
  using P = BaseTeleopParameters;
  // The ranges in the help texts are words only. The clamps in declare_parameters enforce them, so
  // the two have to be changed together.
  static const std::vector<BaseTeleopParameterField> fields{
    {"control_frequency", &P::control_frequency, "Hz; at least 1"},
    {"joy_left_topic", &P::joy_left_topic, ""},
    {"joy_right_topic", &P::joy_right_topic, ""},
    {"manual_cmd_topic", &P::manual_cmd_topic, "velocity commands to the base"},
    {"position_cmd_topic", &P::position_cmd_topic, "velocity commands forwarded to the base in mode 2"},
    {"joy_deadzone", &P::joy_deadzone, ""},
    {"vx_scale", &P::vx_scale, "m/s at full stick"},
    {"vy_scale", &P::vy_scale, "m/s at full stick"},
    {"wz_scale", &P::wz_scale, "rad/s at full stick"},
    {"max_lin_accel", &P::max_lin_accel, "m/s^2"},
    {"max_ang_accel", &P::max_ang_accel, "rad/s^2"},
    {"joy_timeout", &P::joy_timeout, "s; an older thumbstick message counts as none"},
    {"max_linear_speed", &P::max_linear_speed, "m/s; cap of every command to the base"},
    {"max_angular_speed", &P::max_angular_speed, "rad/s; cap of every command to the base"},
    {"enable_wholebody_base_teleop", &P::enable_wholebody_base_teleop, "allows mode 2"},
    {"vr_body_topic", &P::vr_body_topic, ""},
    {"vr_body_timeout", &P::vr_body_timeout, "s"},
    {"ik_request_topic", &P::ik_request_topic, ""},
    {"target_topic", &P::target_topic, "base target poses in mode 2"},
    {"local_state_topic", &P::local_state_topic, ""},
    {"reset_service", &P::reset_service, "resets the base's local frame"},
    {"reset_timeout", &P::reset_timeout, "s; wait for each base service"},
    {"wholebody_scale", &P::wholebody_scale, ""},
    {"wholebody_yaw_filter_alpha", &P::wholebody_yaw_filter_alpha, "0..1"},
    {"wholebody_source", &P::wholebody_source, "\"pelvis\" or \"foot_midpoint\""},
    {"midpoint_filter_alpha", &P::midpoint_filter_alpha, "0..1"},
    {"wholebody_follow_yaw", &P::wholebody_follow_yaw, ""},
    {"ik_timeout", &P::ik_timeout, "s"},
    {"local_state_timeout", &P::local_state_timeout, "s"},
    {"recovery_stable_time", &P::recovery_stable_time, "s"},
    {"max_target_speed", &P::max_target_speed, "m/s"},
    {"max_target_lead", &P::max_target_lead, "m"},
    {"max_target_yaw_rate", &P::max_target_yaw_rate, "rad/s"},
    {"max_support_yaw_difference", &P::max_support_yaw_difference, "rad; 0..pi"},
    {"max_yaw_sample_jump", &P::max_yaw_sample_jump, "rad; 0..pi"},
    {"set_control_mode_service", &P::set_control_mode_service, ""},
    {"manual_control_mode", &P::manual_control_mode, "the base's control mode for driving; 0..255"},
    {"auto_control_mode", &P::auto_control_mode, "0..255"},
    {"zero_cmd_burst", &P::zero_cmd_burst, "1..1000"},
  };
  return fields;
}

const program_parameters::ParameterTable & base_teleop_parameters()
{
  // The lambda fills the table once, when it is first asked for; C++ makes this initialization run
  // a single time even with several threads.
  static const program_parameters::ParameterTable table = [] {
    program_parameters::ParameterTable t;
    t.add_settings(base_teleop_parameter_fields());
    return t;
  }();
  return table;
}

}  // namespace fenwo_base_control
