#include "cli/commands.hpp"
#include "cli/options.hpp"

namespace ros2cli
{
int run_launch_command(const std::vector<std::string> &) {throw UsageError("not yet");}
}  // namespace ros2cli
