// Robot information and the validated robot profile, published at the end of
// construction and on the robot info timer.
#include "tobrin_robot_node.hpp"

std::string TobrinRobotNode::format_version(int value)
{
  if (value < 0) { return "error:" + std::to_string(value); }
  return std::to_string((value >> 16) & 0xff) + "." + std::to_string((value >> 8) & 0xff) + "." +
         std::to_string(value & 0xff);
}

void TobrinRobotNode::publish_robot_info()
{
  tobrin_msgs::msg::RobotInfo info;
  info.header.stamp = now();
  info.robot_type = robot_info_type;
  info.controller_version = controller_version;
  info.controller_version_text = controller_version_text;
  robot_info_pub->publish(info);

  std_msgs::msg::String profile;
  profile.data = tobrin_robot_node::published_profile_text(
    robot_profile_text, robot && robot->zun_family, sdk_version_text,
    robot && robot->controller_verified);
  robot_profile_pub->publish(profile);
}
