/*
 * Gives the command line tools their node and the time to discover peers. The node has to exist
 * before the other two functions are called, since both work through its interfaces.
 */
#include "cli/cli_node.hpp"

#include <unistd.h>

namespace ros2cli
{

std::shared_ptr<rclcpp::Node> make_cli_node()
{
  if (!rclcpp::ok()) {
    // Only a program name is passed, so the tool's own arguments are not read as ROS arguments.
    const char * argv[] = {"ros2"};
    rclcpp::init(1, argv);
  }
  // A tool's node serves no parameters of its own.
  return std::make_shared<rclcpp::Node>(
    "_ros2cli_" + std::to_string(::getpid()),
    rclcpp::NodeOptions().start_parameter_services(false).start_parameter_event_publisher(false));
}

void wait_for_discovery(
  const std::shared_ptr<rclcpp::Node> & node, std::chrono::duration<double> spin_time)
{
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::nanoseconds>(spin_time);
  auto graph = node->get_node_graph_interface();
  while (rclcpp::ok()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) { break; }
    // Waits in slices of at most 50 ms so that a shutdown is noticed soon; a graph change does not
    // end the loop early.
    graph->wait_for_graph_change(
      std::min<std::chrono::nanoseconds>(end - now, std::chrono::milliseconds(50)));
  }
}

std::string resolve(
  const std::shared_ptr<rclcpp::Node> & node, const std::string & name, bool is_service)
{
  return node->get_node_base_interface()->resolve_topic_or_service_name(name, is_service);
}

}  // namespace ros2cli
