// Runs the ros2 command under test as a child process, its stderr joined to
// the stdout the test reads.
#pragma once

#include <string>
#include <vector>

#include <tobrin_test/child_process.hpp>

namespace ros2cli_test
{

inline std::vector<std::string> ros2(std::vector<std::string> args)
{
  args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", ROS2_PATH});
  return args;
}

}  // namespace ros2cli_test
