// waypace: the joint planner program (node "planner_joint_node").
#include <rclcpp/rclcpp.hpp>

#include "planner_joint_node.hpp"

int main(int argc, char ** argv)
{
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
