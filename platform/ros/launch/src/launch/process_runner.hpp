// Runs the processes of a launch plan: each in its own process group, its
// output read line by line and shown as "[label-N] line"; Ctrl-C or SIGTERM
// stops them all with SIGINT, then SIGTERM and SIGKILL after grace times.
#pragma once

#include <string>

#include "launch/launch_plan.hpp"

namespace ros2launch
{

struct RunOptions
{
  double sigterm_timeout = 5.0;  // s from SIGINT to SIGTERM
  double sigkill_timeout = 5.0;  // s from SIGTERM to SIGKILL
  std::string log_directory;     // where output "log" goes; made when needed
};

// Returns 0 when every process finished cleanly or stopped when asked to
// within the grace times, 1 otherwise.
int run_processes(const LaunchPlan & plan, const RunOptions & options);

}  // namespace ros2launch
