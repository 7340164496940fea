// ros2: the launcher and the node, topic and service tools.
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/options.hpp"
#include "interfaces/type_library.hpp"
#include "rclcpp/rclcpp.hpp"

namespace
{

const char * kUsage =
  "usage: ros2 <command> [<args>]\n"
  "\n"
  "Commands:\n"
  "  launch   Run a launch file: ros2 launch <package> <file> | <path> [name:=value ...]\n"
  "  node     node list\n"
  "  topic    topic list | type | info | echo | pub | hz\n"
  "  service  service list | type | call\n";

}  // namespace

int main(int argc, char ** argv)
{
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    std::cout << kUsage;
    return args.empty() ? 2 : 0;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  for (const auto & a : rest) {
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
  }
  int status = 0;
  try {
    if (args[0] == "launch") {
      status = ros2cli::run_launch_command(rest);
    } else if (args[0] == "node") {
      status = ros2cli::run_node_command(rest);
    } else if (args[0] == "topic") {
      status = ros2cli::run_topic_command(rest);
    } else if (args[0] == "service") {
      status = ros2cli::run_service_command(rest);
    } else {
      throw ros2cli::UsageError("unknown command '" + args[0] + "'");
    }
  } catch (const ros2cli::UsageError & e) {
    std::cerr << "ros2: " << e.what() << "\n\n" << kUsage;
    status = 2;
  } catch (const std::exception & e) {
    std::cerr << e.what() << std::endl;
    status = 1;
  }
  if (rclcpp::ok()) { rclcpp::shutdown(); }
  return status;
}
