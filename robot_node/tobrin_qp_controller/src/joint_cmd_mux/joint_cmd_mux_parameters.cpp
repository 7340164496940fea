/*
 * Binds each listed MuxSettings member to a parameter name and declares single parameters by that
 * binding. A caller hands declare_setting a pointer to a member; declare_field finds the member's
 * name with name_of and lets the shared table declare the parameter on the node. The same list
 * fills the table that prints the help, so both take names from one place. The list and the table
 * are built on first use and stay constant afterwards.
 */
#include "joint_cmd_mux_parameters.hpp"

#include <stdexcept>
#include <variant>

namespace tobrin_qp_controller
{
namespace
{

using joint_mux::MuxSettings;
using Field = program_parameters::SettingField<MuxSettings>;

// A function-local static is built at the first call, so it does not depend on the initialisation
// order of other files.
const std::vector<Field> & fields()
{
  using S = MuxSettings;
  // A member that is declared through declare_setting needs an entry here, or name_of throws. The
  // ranges in the texts are descriptions; the limits are applied where the node reads the values.
  static const std::vector<Field> list = {
    {"source_names", &S::source_names, "one per source; missing names are made up"},
    {"source_prefixes", &S::source_prefixes, "the topic prefix of each source"},
    {"output_prefix", &S::output_prefix, "leading and trailing \"/\" are dropped"},
    {"switch_service", &S::switch_service},
    {"compat_set_input_service", &S::compat_set_input_service, "empty: none"},
    {"compat_input_mode_topic", &S::compat_input_mode_topic, "empty: none"},
    {"latest_joint_cmd_topic", &S::latest_joint_cmd_topic},
    {"switch_seed_joint_cmd_topic", &S::switch_seed_joint_cmd_topic},
    {"joint_feedback_topic", &S::joint_feedback_topic},
    {"body_joint_count", &S::body_joint_count, "0 to 6"},
    {"head_joint_count", &S::head_joint_count, "0 to 3"},
    {"publish_cached_on_switch", &S::publish_cached_on_switch},
    {"transition_duration", &S::transition_duration, "s, at most 60"},
    {"transition_rate_hz", &S::transition_rate_hz, "1 to 1000"},
    {"latest_joint_cmd_rate_hz", &S::latest_joint_cmd_rate_hz, "1 to 1000"},
    {"smooth_initial_output", &S::smooth_initial_output},
    {"smooth_on_switch", &S::smooth_on_switch},
    {"require_initial_feedback", &S::require_initial_feedback},
    {"require_robot_movable", &S::require_robot_movable},
    {"robot_body_active", &S::robot_body_active, "only with body joints"},
    {"robot_lift_active", &S::robot_lift_active},
    {"robot_body_movable_modes", &S::robot_body_movable_modes},
    {"robot_lift_movable_modes", &S::robot_lift_movable_modes},
    {"feedback_timeout", &S::feedback_timeout, "s, 0.01 to 2"},
    {"source_action_request_history", &S::source_action_request_history, "1 to 262144"},
    {"active_source", &S::active_source, "the source selected at start; -1: none"},
    {"ik_source_count", &S::ik_source_count, "sources of the IK request multiplexer, 1 to 1024"},
  };
  return list;
}

// Searches by member pointer instead of by text, so a misspelt member fails to compile. The search
// is linear, which is enough for a short list read at start.
template <typename T>
const char * name_of(T MuxSettings::*setting)
{
  for (const auto & field : fields()) {
    // get_if gives null for an entry whose member has another type, so a double setting is
    // compared with the double entries alone.
    const auto * member = std::get_if<T MuxSettings::*>(&field.member);
    if (member != nullptr && *member == setting) { return field.name; }
  }
  // Reached when a member has no entry in fields(). The exception leaves through the
  // declare_setting call that asked for it.
  throw std::logic_error("a setting without a parameter in railyard's table");
}

// Wire is the type the parameter has in ROS and must be named by the caller; T is deduced from the
// member. They differ for int members, which are declared as 64-bit integers.
template <typename Wire, typename T>
Wire declare_field(rclcpp::Node & node, T MuxSettings::*setting)
{
  return joint_cmd_mux_parameters().declare<Wire>(node, name_of(setting));
}

}  // namespace

const program_parameters::ParameterTable & joint_cmd_mux_parameters()
{
  // The lambda runs once and lets the table be filled before it becomes const.
  static const program_parameters::ParameterTable table = [] {
    program_parameters::ParameterTable t;
    t.add_settings(fields());
    // Has no MuxSettings member, because its default depends on the final prefixes and the layout.
    // The node declares it straight from the table with a default worked out at that time.
    t.add_computed(
      "source_modes", rclcpp::PARAMETER_STRING_ARRAY,
      "one per source: \"explicit\" for the planner's prefix (\"control/plan\") and in the "
      "arms-only layout, else \"legacy\"");
    return t;
  }();
  return table;
}

bool declare_setting(rclcpp::Node & node, bool MuxSettings::*setting)
{
  return declare_field<bool>(node, setting);
}
// Narrowing to int is left to the caller, after its check: 4294967296 cut to 32 bits would be 0
// and pass as a valid count.
std::int64_t declare_setting(rclcpp::Node & node, int MuxSettings::*setting)
{
  return declare_field<std::int64_t>(node, setting);
}
std::int64_t declare_setting(rclcpp::Node & node, std::int64_t MuxSettings::*setting)
{
  return declare_field<std::int64_t>(node, setting);
}
double declare_setting(rclcpp::Node & node, double MuxSettings::*setting)
{
  return declare_field<double>(node, setting);
}
std::string declare_setting(rclcpp::Node & node, std::string MuxSettings::*setting)
{
  return declare_field<std::string>(node, setting);
}
std::vector<std::int64_t> declare_setting(
  rclcpp::Node & node, std::vector<std::int64_t> MuxSettings::*setting)
{
  return declare_field<std::vector<std::int64_t>>(node, setting);
}
std::vector<std::string> declare_setting(
  rclcpp::Node & node, std::vector<std::string> MuxSettings::*setting)
{
  return declare_field<std::vector<std::string>>(node, setting);
}

}  // namespace tobrin_qp_controller
