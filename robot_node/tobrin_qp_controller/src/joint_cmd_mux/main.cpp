// railyard: the joint command multiplexer.
#include <iostream>
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "joint_cmd_mux_node.hpp"
#include "joint_cmd_mux_parameters.hpp"

int main(int argc, char ** argv)
{
  // Help is handled before rclcpp::init, so it needs neither a ROS context nor a node.
  if (program_parameters::help_requested(argc, argv)) {
    tobrin_qp_controller::joint_cmd_mux_parameters().print_help(
      std::cout, "railyard",
      "The joint command multiplexer: forwards the selected source's joint commands to the "
      "robot, blending on a switch.");
    return 0;
  }
  rclcpp::init(argc, argv);
  auto node = std::make_shared<tobrin_qp_controller::JointCmdMuxNode>();
  // Spins on a single-threaded executor, so the node's callbacks run one after another. It returns
  // on shutdown.
  rclcpp::spin(node);
  rclcpp::shutdown();
  return 0;
}
