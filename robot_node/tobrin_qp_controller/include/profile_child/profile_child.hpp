// Runs a profile reader script in a child process of /usr/bin/python3 and
// collects its standard output, for the programs that trust only the robot
// profile installed with the description package.
//
// The child gets exactly the environment it is given (nothing is inherited),
// runs isolated (-I -B: no user site, no PYTHON* variables, no bytecode
// files), reads /dev/null, writes its errors to /dev/null and its output to a
// pipe. It leads its own process group, so a deadline or an output overrun
// kills everything it started. It is always reaped before run() returns, and
// every descriptor opened here is closed on every path.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace profile_child
{

inline constexpr const char * kInterpreter = "/usr/bin/python3";

struct Options
{
  std::string script;                         // program text, run with -c
  std::vector<std::string> arguments;         // sys.argv[1:]
  std::vector<std::string> environment;       // "NAME=value" entries, the child's whole environment
  std::chrono::milliseconds deadline{15000};  // from just after the spawn, steady clock
  std::size_t output_cap = 65536;             // more output than this is a failure
};

enum class Outcome
{
  exited,  // reaped after it ended on its own; see exit_status
  pipe_failed,
  null_device_failed,
  spawn_failed,
  read_failed,     // poll or read error on the pipe
  output_overrun,  // more than output_cap bytes
  timed_out,       // the deadline passed before end of output and exit
  wait_failed,     // waitpid failed for another reason than an interruption
};

struct Result
{
  Outcome outcome = Outcome::spawn_failed;
  bool exited_normally = false;  // WIFEXITED
  int exit_status = -1;          // WEXITSTATUS when exited_normally
  std::string output;            // what was read (complete only for Outcome::exited)

  // Ended on its own with status 0.
  bool succeeded() const
  {
    return outcome == Outcome::exited && exited_normally && exit_status == 0;
  }
};

// The full argument vector the child runs with.
std::vector<std::string> command_line(const Options & options);

Result run(const Options & options);

// "NAME=value" for each named variable that is set in this process's
// environment (in the order given), for passing selection variables through.
std::vector<std::string> pass_through(const std::vector<std::string> & names);

// "AMENT_PREFIX_PATH=..." made of the prefixes that hold the given packages,
// found through this process's package index, in the order given, without
// duplicates. The isolated interpreter ignores PYTHONPATH, so a script that
// imports from these prefixes adds their lib/python3/site-packages itself.
// Throws std::runtime_error naming a package that is not installed.
std::string package_prefix_path(const std::vector<std::string> & packages);

}  // namespace profile_child
