// waypace: the joint planner program (node "planner_joint_node").
#include <iostream>

#include <rclcpp/rclcpp.hpp>

#include "planner_joint_node.hpp"
#include "planner_joint_parameters.hpp"

int main(int argc, char ** argv)
{
  if (program_parameters::help_requested(argc, argv)) {
    waypace::planner_joint_parameters().print_help(
      std::cout, "waypace",
      "The joint planner: serves go-home and move-to-joints requests through planner sessions "
      "of the joint command multiplexer and streams the granted motion.");
    return 0;
  }
  rclcpp::init(argc, argv);
  // Three threads: a handler may wait up to 1 s for the multiplexer's reply,
  // which another thread takes.
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 3);
  auto node = std::make_shared<waypace::PlannerJointNode>();
  executor.add_node(node);
  executor.spin();
  rclcpp::shutdown();
  return 0;
}
