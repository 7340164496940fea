// The ros2 subcommands; each takes the arguments after its own name and
// returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace ros2cli
{

int run_node_command(const std::vector<std::string> & args);
int run_topic_command(const std::vector<std::string> & args);
int run_service_command(const std::vector<std::string> & args);
int run_param_command(const std::vector<std::string> & args);
int run_interface_command(const std::vector<std::string> & args);
int run_launch_command(const std::vector<std::string> & args);

}  // namespace ros2cli
