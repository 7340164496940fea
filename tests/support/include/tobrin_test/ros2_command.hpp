// The `ros2` command of the build prefix as a child process, for tests that
// start programs with `ros2 launch` or use the topic and service tools as a
// user would: stderr is joined to the stdout the test reads.
//   ChildProcess launch(tobrin_test::ros2_command({"launch", "pkg", "x.launch.yaml"}));
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace tobrin_test
{

// <TOBRIN_BUILD_PREFIX>/bin/ros2; the test environment sets the variable.
inline std::string ros2_path()
{
  const char * prefix = std::getenv("TOBRIN_BUILD_PREFIX");
  return std::string(prefix ? prefix : "") + "/bin/ros2";
}

// argv for ChildProcess: `ros2 <args>` with stderr on stdout.
inline std::vector<std::string> ros2_command(std::vector<std::string> args)
{
  args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", ros2_path()});
  return args;
}

}  // namespace tobrin_test
