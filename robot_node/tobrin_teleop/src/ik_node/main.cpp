// armsteer: the VR arm teleoperation program (node "pilot_arm_node").
#include <iostream>

#include <rclcpp/rclcpp.hpp>

#include "armsteer_parameters.hpp"
#include "pilot_arm_node.hpp"

// Answers a help request before ROS is initialized; otherwise creates one Pilot_arm_node and
// serves it until shutdown.
int main(int argc, char ** argv)
{
  if (program_parameters::help_requested(argc, argv)) {
    armsteer::armsteer_parameters().print_help(
      std::cout, "armsteer",
      "The VR arm teleoperation: headset hand poses and enables to IK requests for the QP "
      "controller.");
    return 0;
  }
  rclcpp::init(argc, argv);
  auto node = std::make_shared<armsteer::Pilot_arm_node>();
  // Blocks here and runs the node's callbacks on this thread, one at a time.
  rclcpp::spin(node);
  rclcpp::shutdown();
  return 0;
}
