// tarnwell: runs the QP controller node on one thread until ROS shuts down.
#include <tobrin_qp_controller/qp_controller_node.hpp>

#include <exception>
#include <iostream>

#include <rclcpp/rclcpp.hpp>

#include "qp_controller_node_parameters.hpp"

int main(int argc, char ** argv)
{
  if (program_parameters::help_requested(argc, argv)) {
    tobrin_qp_controller::qp_controller_node_parameters().print_help(
      std::cout, "tarnwell",
      "The QP controller: solves the whole-body IK for the selected IK requests and sends the "
      "joint commands to the joint command multiplexer.");
    return 0;
  }
  rclcpp::init(argc, argv);
  std::shared_ptr<rclcpp::Node> node;
  try {
    node = tobrin_qp_controller::make_qp_controller_node(rclcpp::NodeOptions());
  } catch (const std::exception & e) {
    // A node that cannot be built does not start; say why in one line.
    RCLCPP_FATAL(rclcpp::get_logger("qp_controller"), "QP controller startup failed: %s", e.what());
    if (rclcpp::ok()) { rclcpp::shutdown(); }
    return 1;
  }
  rclcpp::spin(node);
  rclcpp::shutdown();
  return 0;
}
