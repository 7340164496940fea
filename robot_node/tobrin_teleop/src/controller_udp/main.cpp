// headlink: the robot end of the VR headset link (node "udp_pose_receiver").
#include <cstdio>
#include <exception>
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "controller_udp_node.hpp"

int main(int argc, char ** argv)
{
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
