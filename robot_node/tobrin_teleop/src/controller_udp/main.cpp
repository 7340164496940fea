// headlink: the robot end of the VR headset link (node "udp_pose_receiver").
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "controller_udp_node.hpp"
#include "controller_udp_parameters.hpp"

int main(int argc, char ** argv)
{
  if (program_parameters::help_requested(argc, argv)) {
    tobrin_teleop::controller_udp_parameters().print_help(
      std::cout, "headlink",
      "The robot end of the VR headset link: headset poses, buttons and body tracking to "
      "topics, end-effector feedback back to the headset.");
    return 0;
  }
  try {
    rclcpp::init(argc, argv);
    // Handed over as a temporary: the node is destroyed as soon as spin
    // returns, before shutdown.
    rclcpp::spin(std::make_shared<tobrin_teleop::ControllerUdpNode>());
    rclcpp::shutdown();
  } catch (const std::exception & e) {
    std::fprintf(stderr, "controller_udp fatal error: %s\n", e.what());
    std::fflush(stderr);
    rclcpp::shutdown();
    return 1;
  }
  return 0;
}
