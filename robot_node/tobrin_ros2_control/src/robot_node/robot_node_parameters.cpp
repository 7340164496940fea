/*
 * Builds the single table of parameter names, defaults or types, and help notes that the accessor
 * hands out by const reference. A lambda fills a local table through one chain of calls and its
 * result initialises a function-local static, so the work is done on the first call and later
 * calls return the same object. Required entries give a type without a default, ordinary entries
 * carry their type in the default value, and computed entries give a type and say in words where
 * the default comes from.
 */
#include "robot_node_parameters.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tobrin_robot_node
{

const program_parameters::ParameterTable & robot_node_parameters()
{
  // Initialisation of a local static runs once even when threads make the first call together, and
  // the reference stays valid until the program's static objects are destroyed.
  static const program_parameters::ParameterTable table = [] {
    // Both arms share these defaults, so an edit here changes left and right together. Each list
    // needs seven entries, one per arm joint.
    const std::vector<double> arm_k{2.0, 2.0, 2.0, 1.6, 1.0, 1.0, 1.0};
    const std::vector<double> arm_d{0.6, 0.6, 0.6, 0.4, 0.2, 0.2, 0.2};
    // A typed empty list, so that the default still says "array of strings" when there are no
    // joints to name.
    const std::vector<std::string> none;
    const char * const zun_only = "dual-arm family only";
    // A prefix that ends in a space. It is wrapped in std::string where it is used because two
    // character pointers cannot be joined with +.
    const char * const planner_only = "profiles with a planner only: ";
    // Returns an owning string because the text is put together at run time: "left_pd.k" gives a
    // note that the entry is another name for left_pd.k.
    const auto zun_gains = [](const char * legacy) {
      return std::string("robot_type \"zun\" only: another name for ") + legacy +
             ", its default; given both, they must agree";
    };
    program_parameters::ParameterTable t;
    // In the plain add calls the C++ type of the default is the sole statement of the parameter's
    // type: 5.0 makes a period a double, 50 makes a percentage an integer. Changing 5.0 to 5 would
    // therefore change the type, not just the spelling.
    t.add_required("left_joints", rclcpp::PARAMETER_STRING_ARRAY, "seven joint names")
      .add_required("right_joints", rclcpp::PARAMETER_STRING_ARRAY, "seven joint names")
      .add("head_joints", none, "none or two")
      .add("body_joints", none, "at most six with the lift joints")
      .add("lift_joints", none, "at most two")
      .add("left_pd.k", arm_k, "seven arm gains")
      .add("left_pd.d", arm_d, "seven arm gains")
      .add("right_pd.k", arm_k, "seven arm gains")
      .add("right_pd.d", arm_d, "seven arm gains")
      .add("body_pd.k", std::vector<double>{12.0, 12.0, 12.0, 8.0, 6.0, 4.0})
      .add("body_pd.d", std::vector<double>{4.0, 4.0, 4.0, 3.0, 2.0, 1.0})
      .add("robot_ip", "192.168.10.10", "the controller's address on the robot's private network")
      .add_required("left_tool", rclcpp::PARAMETER_DOUBLE_ARRAY, "ten tool dynamics values")
      .add_required("right_tool", rclcpp::PARAMETER_DOUBLE_ARRAY, "ten tool dynamics values")
      .add("speed_ratio", 50, "body speed, percent")
      .add("accel_ratio", 50, "body acceleration, percent")
      .add("pd_cmd_cycle_time_ms", 10, "control period of the full-body family")
      .add("robot_type", "unknown")
      .add("robot_info_topic", "info/robot_info")
      .add("robot_info_publish_period_s", 5.0, "at least 0.1")
      .add("publish_cmd_pos_debug", false)
      .add("check_cmd_timestamp", true)
      .add("Interference", false, "true is refused")
      .add("sdk_interference_enable", false, "true is refused")
      .add("ff_mode", false)
      .add("mode1_targets", std::vector<int64_t>{1, 1, 1, 1})
      .add("mode3_targets", std::vector<int64_t>{3, 1, 1, 1})
      .add("arm_supported_control_modes", std::vector<int64_t>{2, 3})
      .add("body_supported_control_modes", std::vector<int64_t>{1, 2})
      .add("lift_supported_control_modes", std::vector<int64_t>{1})
      .add(
        "robot_profile", "",
        "installed profile to load; empty: the one that matches robot_type and the joints")
      .add_computed(
        "home_joints", rclcpp::PARAMETER_DOUBLE_ARRAY,
        std::string(planner_only) + "the profile's planner home")
      .add_computed(
        "home_vel_limit", rclcpp::PARAMETER_DOUBLE_ARRAY,
        std::string(planner_only) + "the profile's planner velocity limits")
      .add_computed(
        "home_acc_limit", rclcpp::PARAMETER_DOUBLE_ARRAY,
        std::string(planner_only) + "the profile's planner acceleration limits")
      .add_computed("left_kd.k", rclcpp::PARAMETER_DOUBLE_ARRAY, zun_gains("left_pd.k"))
      .add_computed("left_kd.d", rclcpp::PARAMETER_DOUBLE_ARRAY, zun_gains("left_pd.d"))
      .add_computed("right_kd.k", rclcpp::PARAMETER_DOUBLE_ARRAY, zun_gains("right_pd.k"))
      .add_computed("right_kd.d", rclcpp::PARAMETER_DOUBLE_ARRAY, zun_gains("right_pd.d"))
      .add("control_rate", 500, zun_only)
      .add("joint_states_rate", 100, zun_only)
      .add("ff_interval", 5, zun_only)
      .add("pub_joint_states", true, zun_only);
    return t;
  }();
  return table;
}

}  // namespace tobrin_robot_node
