// ironhull: the robot node program.
#include <iostream>
#include <memory>

#include <rclcpp/rclcpp.hpp>

#include "robot_node_parameters.hpp"
#include "robot_node_texts.hpp"
#include "tobrin_robot_node.hpp"

int main(int argc, char ** argv)
{
  // Answered before rclcpp::init(), so asking for help neither starts ROS nor contacts a robot.
  if (program_parameters::help_requested(argc, argv)) {
    tobrin_robot_node::robot_node_parameters().print_help(
      std::cout, "ironhull",
      "The robot node: links the controller, checks the installed robot profile, and serves the "
      "robot's commands, state and feedback.");
    return 0;
  }
  rclcpp::init(argc, argv);
  try {
    auto node = std::make_shared<TobrinRobotNode>();
    rclcpp::spin(node);
    rclcpp::shutdown();
    node.reset();  // the destructor revokes, idles and unlinks after spinning
    return 0;
  } catch (const std::exception & e) {
    // A constructor that throws ends up here as well, with ROS still initialized; hence the check
    // before shutting down. The exit code 1 tells the caller that the program failed.
    RCLCPP_FATAL(
      rclcpp::get_logger("tobrin_robot_node"), tobrin_robot_node::texts::kStartupFailed, e.what());
    if (rclcpp::ok()) { rclcpp::shutdown(); }
    return 1;
  }
}
