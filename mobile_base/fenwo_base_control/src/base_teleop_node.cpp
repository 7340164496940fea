// basewheel: the mobile base teleoperation node on two executor threads.
#include <iostream>
#include <memory>

#include "base_teleop_parameters.hpp"
#include "fenwo_base_control/base_teleop.hpp"

int main(int argc, char ** argv)
{
  // Handled before rclcpp::init, so the help text needs no ROS context and starts no node.
  if (program_parameters::help_requested(argc, argv)) {
    fenwo_base_control::base_teleop_parameters().print_help(
      std::cout, "basewheel",
      "Mobile base teleoperation: drives the base from the thumbsticks (mode 1) or by "
      "following the operator's body (mode 2); mode 0 parks it.");
    return 0;
  }
  rclcpp::init(argc, argv);
  auto node = std::make_shared<fenwo_base_control::BaseTeleop>(rclcpp::NodeOptions());
  // Two threads are the minimum: one can block in a mode change or an anchoring while the other
  // handles the base's service replies.
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 2);
  executor.add_node(node);
  executor.spin();
  // Destroyed before rclcpp::shutdown(), so that after a spin that ended with a valid context the
  // destructor can still send the stop and the parking request.
  node.reset();
  rclcpp::shutdown();
  return 0;
}
