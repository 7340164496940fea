// armsteer: the VR arm teleoperation program (node "pilot_arm_node").
#include <rclcpp/rclcpp.hpp>

#include "pilot_arm_node.hpp"

int main(int argc, char ** argv)
{
  rclcpp::init(argc, argv);
  auto node = std::make_shared<armsteer::Pilot_arm_node>();
  rclcpp::spin(node);
  rclcpp::shutdown();
  return 0;
}
