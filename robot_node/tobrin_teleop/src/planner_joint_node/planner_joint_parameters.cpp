/*
 * Builds the parameter table for this node on first use and hands out the same constant table
 * afterwards, with robot_profile as its one required string.
 */
#include "planner_joint_parameters.hpp"

namespace waypace
{

const program_parameters::ParameterTable & planner_joint_parameters()
{
  static const program_parameters::ParameterTable table = [] {
    program_parameters::ParameterTable t;
    t.add_required(
      "robot_profile", rclcpp::PARAMETER_STRING,
      "must equal the robot profile's \"profile_id\"; sent with every session request");
    return t;
  }();
  return table;
}

}  // namespace waypace
