// turnout: the IK request multiplexer.
#include <iostream>
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "ik_request_mux_node.hpp"
#include "ik_request_mux_parameters.hpp"

int main(int argc, char ** argv)
{
  // Help is answered before ROS is initialised, so it needs no context and creates no node.
  if (program_parameters::help_requested(argc, argv)) {
    tobrin_qp_controller::ik_request_mux_parameters().print_help(
      std::cout, "turnout",
      "The IK request multiplexer: forwards the selected source's IK requests to the QP "
      "controller.");
    return 0;
  }
  rclcpp::init(argc, argv);
  auto node = std::make_shared<tobrin_qp_controller::IkRequestMuxNode>();
  // This spin runs callbacks on one thread, which the node's unlocked state depends on. It returns
  // when ROS shuts down.
  rclcpp::spin(node);
  rclcpp::shutdown();
  return 0;
}
