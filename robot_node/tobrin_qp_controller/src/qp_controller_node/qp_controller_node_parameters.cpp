/*
 * Binds parameter names to the members of QpNodeParams and uses that one binding for both the help
 * text and the node. fields() holds the settings the node reads and unread() the names it only
 * accepts; qp_controller_node_parameters() puts both lists into one table on its first call.
 * declare_qp_node_parameters() then goes through the same two lists, declares each name through
 * the table and stores the values of the first list in the struct. The values come back as
 * declared; the node's constructor applies the value rules afterwards.
 */
#include "qp_controller_node_parameters.hpp"

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tobrin_qp_controller
{
namespace
{

using Field = program_parameters::SettingField<QpNodeParams>;

// In declaration order.
const std::vector<Field> & fields()
{
  using P = QpNodeParams;
  // A new setting needs one entry here to be both declared and shown in the help. The parameter
  // name may differ from the member: joint_cmd_output_prefix fills output_prefix. The third text
  // is a note for the reader and enforces nothing: "at least 1" for control_frequency_hz does not
  // stop a value of 0 here. The constructor gets corrected values from apply_qp_parameter_rules.
  static const std::vector<Field> list = {
    {"mink_scene_file", &P::mink_scene_file, "a relative name lies under the description's mjcf/"},
    {"ik_tasks_file", &P::ik_tasks_file, "relative to the package's config/"},
    {"collision_pairs_file", &P::collision_pairs_file, "empty: no collision rows"},
    {"velocity_limits_file", &P::velocity_limits_file, "empty: no velocity rows"},
    {"control_frequency_hz", &P::control_frequency_hz, "at least 1"},
    {"posture_cost", &P::posture_cost},
    {"damping_cost", &P::damping_cost},
    {"kinetic_cost", &P::kinetic_cost},
    {"qp_damping", &P::qp_damping},
    {"qp_solver", &P::qp_solver},
    {"collision_minimum_distance", &P::collision_minimum_distance, "m"},
    {"collision_detection_distance", &P::collision_detection_distance, "m"},

    {"body_joint_num", &P::body_joint_num},
    {"ik_head_joint_count", &P::ik_head_joint_count},
    {"body_joint_names", &P::body_joint_names, "empty: the model's joints in order"},
    {"head_joint_names", &P::head_joint_names, "empty: the model's joints in order"},
    {"left_arm_joint_names", &P::left_arm_joint_names, "empty: the model's joints in order"},
    {"right_arm_joint_names", &P::right_arm_joint_names, "empty: the model's joints in order"},

    {"ik_request_topic", &P::ik_request_topic},
    {"ik_result_topic", &P::ik_result_topic},
    {"publish_ik_result", &P::publish_ik_result},
    {"publish_joint_cmd", &P::publish_joint_cmd},
    {"joint_cmd_output_prefix", &P::output_prefix, "leading and trailing \"/\" are dropped"},
    {"ik_request_mux_active_source_topic", &P::ik_request_mux_active_source_topic},
    {"vr_connected_topic", &P::vr_connected_topic},
    {"teleop_mode_topic", &P::teleop_mode_topic},
    {"body_pose_mode_topic", &P::body_pose_mode_topic},
    {"robot_joint_feedback_topic", &P::robot_joint_feedback_topic},
    {"joint_cmd_mux_active_source_topic", &P::joint_cmd_mux_active_source_topic},
    {"joint_cmd_mux_latest_joint_cmd_topic", &P::joint_cmd_mux_latest_joint_cmd_topic},
    {"joint_cmd_mux_switch_seed_joint_cmd_topic", &P::joint_cmd_mux_switch_seed_joint_cmd_topic},
    {"base_teleop_mode_topic", &P::base_teleop_mode_topic},
    {"base_teleop_reanchor_topic", &P::base_teleop_reanchor_topic},
    {"base_local_odom_topic", &P::base_local_odom_topic},
    {"base_closure_error_topic", &P::base_closure_error_topic},
    {"support_frame_marker_topic", &P::support_frame_marker_topic},
    {"base_pose_topic", &P::base_pose_topic},
    {"upper_body_ik_result_topic", &P::upper_body_ik_result_topic},
    {"upper_body_ik_markers_topic", &P::upper_body_ik_markers_topic},
    {"publish_zmp_debug", &P::publish_zmp_debug},
    {"visual_output_frame", &P::visual_output_frame},
    {"base_pose_frame", &P::base_pose_frame},
    {"visual_debug_rate_hz", &P::visual_debug_rate_hz, "0 turns visual output off"},

    {"joint_cmd_mux_qp_source_index", &P::joint_cmd_mux_qp_source_index},
    {"teleop_ik_source_index", &P::teleop_ik_source_index},
    {"vla_ik_request_source_index", &P::vla_ik_request_source_index},
    {"require_joint_cmd_mux", &P::require_joint_cmd_mux},
    {"require_vr_connected_for_teleop", &P::require_vr_connected_for_teleop},
    {"require_robot_movable_for_ik_request", &P::require_robot_movable_for_ik_request},
    {"ik_request_timeout", &P::ik_request_timeout, "s; 0: the request watchdog never pauses"},
    {"robot_feedback_timeout", &P::robot_feedback_timeout, "s, at least 0.01"},
    {"robot_body_active", &P::robot_body_active, "only with body joints"},
    {"robot_lift_active", &P::robot_lift_active},
    {"robot_body_movable_modes", &P::robot_body_movable_modes},
    {"robot_lift_movable_modes", &P::robot_lift_movable_modes},
    {"sync_from_robot_feedback_on_startup", &P::sync_from_robot_feedback_on_startup},
    {"sync_from_latest_joint_cmd_on_startup", &P::sync_from_latest_joint_cmd_on_startup},
    {"sync_on_qp_mux_switch", &P::sync_on_qp_mux_switch},

    {"teleop_full_body_mode_value", &P::teleop_full_body_mode_value},
    {"teleop_arms_only_mode_value", &P::teleop_arms_only_mode_value},
    {"teleop_arms_head_mode_value", &P::teleop_arms_head_mode_value},
    {"teleop_arms_body_mode_value", &P::teleop_arms_body_mode_value},
    {"body_height_only", &P::body_height_only},
    {"use_incremental_hand_targets", &P::use_incremental_hand_targets},
    {"teleop_full_body_transition_duration", &P::teleop_full_body_transition_duration, "s"},
    {"teleop_hold_disarm_delay", &P::teleop_hold_disarm_delay, "s"},

    {"joint_cmd_output_ramp_duration", &P::joint_cmd_output_ramp_duration, "s"},
    {"teleop_joint_velocity_limit", &P::teleop_joint_velocity_limit, "rad/s, at least 0.01"},
    {"teleop_joint_tracking_limit", &P::teleop_joint_tracking_limit,
     "rad, at least 0.01: how far 14-joint feedback may lag the output"},
    {"joint_smoother_w", &P::joint_smoother_w, "rad/s; 0 turns the smoother off"},
    {"joint_smoother_z", &P::joint_smoother_z},
    {"vla_joint_output_filter_enabled", &P::vla_joint_output_filter_enabled, "14-joint layout only"},
    {"vla_joint_output_filter_cutoff_hz", &P::vla_joint_output_filter_cutoff_hz},

    {"go_home_joint_speed", &P::go_home_joint_speed, "rad/s, at least 0.01"},
    {"go_home_min_duration", &P::go_home_min_duration, "s"},
    {"home_position_lower_limits", &P::home_position_lower_limits,
     "empty (with the upper ones): the model's limits"},
    {"home_position_upper_limits", &P::home_position_upper_limits,
     "empty (with the lower ones): the model's limits"},
    {"require_go_home_on_startup", &P::require_go_home_on_startup},

    {"support_frame_enabled", &P::support_frame_enabled},
    {"support_frame_filter_alpha", &P::support_frame_filter_alpha, "0 to 1"},
    {"support_frame_use_z", &P::support_frame_use_z},
    {"support_frame_use_yaw", &P::support_frame_use_yaw},
    {"support_frame_source", &P::support_frame_source},
    {"ik_request_default_frame", &P::ik_request_default_frame},
    {"base_closure_enabled", &P::base_closure_enabled},
    {"base_odom_filter_alpha", &P::base_odom_filter_alpha, "0 to 1"},
    {"base_odom_timeout", &P::base_odom_timeout, "s, at least 0.01"},
    {"base_odom_extrapolation_limit", &P::base_odom_extrapolation_limit, "s"},
    {"base_closure_fade_time", &P::base_closure_fade_time, "s"},
    {"base_closure_max_radius", &P::base_closure_max_radius, "m"},
    {"base_closure_max_yaw", &P::base_closure_max_yaw, "rad"},
    {"base_odom_jump_translation", &P::base_odom_jump_translation, "m"},
    {"base_odom_jump_yaw", &P::base_odom_jump_yaw, "rad"},
    {"base_closure_body_energy_scale", &P::base_closure_body_energy_scale},

    {"debug", &P::debug, "true: every configuration re-seed that is not forced is skipped"},
  };
  // The list is a function static, so the reference stays valid after the call and repeated calls
  // do not build it again.
  return list;
}

// Accepted for the parameter files that set them; nothing reads them.
const std::vector<std::pair<const char *, rclcpp::ParameterValue>> & unread()
{
  // The second value is the default and also fixes the parameter's type: enable_viewer is a bool
  // because its default is false, and collision_pairs is a string list although its default is
  // empty. Changing a default to another type would make parameter files with the old type fail at
  // startup.
  static const std::vector<std::pair<const char *, rclcpp::ParameterValue>> list = {
    {"enable_viewer", false},
    {"collision_pairs", std::vector<std::string>{}},
    {"left_hand_target", "left_tool_target"},
    {"right_hand_target", "right_tool_target"},
    {"torso_target", "torso_target"},
    {"pelvis_target", "pelvis_target"},
    {"head_target", "head_target"},
    {"com_target", "com_marker"},
  };
  return list;
}

}  // namespace

// Needs neither a node nor rclcpp::init, which is why main can print the help and return before
// ROS is started.
const program_parameters::ParameterTable & qp_controller_node_parameters()
{
  // The lambda fills a local table and returns it, so the static can be const. C++ runs this
  // initialiser once, even when two threads make the first call together.
  static const program_parameters::ParameterTable table = [] {
    program_parameters::ParameterTable t;
    t.add_settings(fields());
    // These names join the same table as the settings, because declare_qp_node_parameters looks
    // them up there too. The note tells a reader of the help that setting them changes nothing.
    for (const auto & [name, value] : unread()) { t.add(name, value, "not read"); }
    return t;
  }();
  return table;
}

// The struct starts with its own defaults and each listed member is then overwritten with the
// declared value. An exception from a declaration passes through to the node's constructor, so no
// partly filled struct is returned.
QpNodeParams declare_qp_node_parameters(rclcpp::Node & node)
{
  const auto & table = qp_controller_node_parameters();
  QpNodeParams p;
  for (const auto & field : fields()) {
    // field.member is a variant of member pointers, one alternative for each member type. The
    // visit recovers the real type T, so one loop serves the whole list: a double member is
    // declared as double, a string list as a string list. A member of a new type needs an
    // alternative in SettingField as well.
    std::visit(
      [&](auto member) {
        using T = std::decay_t<decltype(p.*member)>;
        // ROS 2 has a single integer parameter type, of 64 bits. A 32-bit member is therefore
        // declared as std::int64_t and narrowed on assignment; the branch is chosen at compile
        // time.
        if constexpr (std::is_same_v<T, std::int32_t>) {
          p.*member = static_cast<std::int32_t>(table.declare<std::int64_t>(node, field.name));
        } else {
          p.*member = table.declare<T>(node, field.name);
        }
      },
      field.member);
  }
  // The returned values are dropped, since QpNodeParams has no member for these names. The
  // declaration alone makes the node know them.
  for (const auto & item : unread()) { table.declare(node, item.first); }
  // Values outside their range are still in here. The caller must run apply_qp_parameter_rules
  // before it uses them.
  return p;
}

}  // namespace tobrin_qp_controller
