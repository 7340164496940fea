// `ros2 launch <package> <file> | <path> [name:=value ...]`.
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "cli/commands.hpp"
#include "cli/options.hpp"
#include "launch/launch_plan.hpp"
#include "launch/process_runner.hpp"

namespace ros2cli
{

namespace
{

using ros2launch::LaunchError;

// Takes the first of ROS_LOG_DIR, $ROS_HOME/log and $HOME/.ros/log whose variable is set and not
// empty, else /tmp/.ros/log. An empty variable counts as unset, so an empty ROS_HOME does not lead
// to /log.
std::string log_root()
{
  if (const char * dir = std::getenv("ROS_LOG_DIR"); dir && *dir) { return dir; }
  if (const char * home = std::getenv("ROS_HOME"); home && *home) {
    return std::string(home) + "/log";
  }
  const char * home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.ros/log";
}

std::string run_log_directory()
{
  // One byte less than the array is offered below, so the zero in the last byte survives a host
  // name that gets cut off.
  char host[256] = "localhost";
  ::gethostname(host, sizeof(host) - 1);
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[64];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d-%H-%M-%S", &tm);
  // Only the fraction of the second, since the stamp ends at whole seconds: 12.345678 s since the
  // epoch gives 345678. The process id tells apart launches that begin in the same microsecond.
  const auto micros =
    std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  return log_root() + "/" + stamp + "-" + std::to_string(micros) + "-" + host + "-" +
         std::to_string(::getpid());
}

// Seconds from the launch configuration `name`, or 5 when it is not set. The whole text must be a
// number: "2.5" gives 2.5, while "5s" is refused because strtod stops at the 's'.
double grace_time(const ros2launch::LaunchPlan & plan, const std::string & name)
{
  const auto it = plan.configurations.find(name);
  if (it == plan.configurations.end()) { return 5.0; }
  char * end = nullptr;
  const double v = std::strtod(it->second.c_str(), &end);
  // Empty text is tested by itself, since strtod then leaves `end` on the terminator as if all had
  // been read. The form !(v >= 0.0) also refuses "nan", which v < 0.0 would let through.
  if (it->second.empty() || *end != '\0' || !(v >= 0.0)) {
    throw LaunchError(
      "launch argument '" + name + "' must be a number of seconds, not '" + it->second + "'");
  }
  return v;
}

void show_arguments(const std::vector<ros2launch::DeclaredArgument> & arguments)
{
  if (arguments.empty()) {
    std::cout << "No arguments.\n";
    return;
  }
  std::cout << "Arguments (pass arguments as '<name>:=<value>'):\n";
  for (const auto & a : arguments) {
    std::cout << "\n    '" << a.name << "':\n        "
              << (a.description.empty() ? "no description given" : a.description) << "\n";
    if (a.has_default) { std::cout << "        (default: '" << a.default_value << "')\n"; }
  }
}

}  // namespace

int launch(const std::vector<std::string> & args);

int run_launch_command(const std::vector<std::string> & args)
{
  try {
    return launch(args);
  } catch (const LaunchError & e) {
    // Flushed first so that the error comes after what was already printed.
    std::cout.flush();
    std::cerr << "[ERROR] [launch]: " << e.what() << std::endl;
    return 1;
  }
}

int launch(const std::vector<std::string> & args)
{
  const Options o(
    args,
    {"--show-args|-s", "--show-all-subprocesses-output|-a", "--debug|-d", "--noninteractive",
     "--print|--print-description|-p"},
    {"--launch-prefix"});
  if (o.has("--launch-prefix")) { throw UsageError("--launch-prefix is not supported"); }
  std::vector<std::string> files;
  std::map<std::string, std::string> arguments;
  for (const auto & p : o.positional()) {
    // The first ":=" splits: "a:=b:=c" sets a to "b:=c", "a:=" sets it to an empty value, and a
    // repeated name keeps its last value. A word that begins with ":=" has no name and counts as a
    // file.
    const auto sep = p.find(":=");
    if (sep != std::string::npos && sep > 0) {
      arguments[p.substr(0, sep)] = p.substr(sep + 2);
    } else {
      files.push_back(p);
    }
  }
  if (files.empty() || files.size() > 2) {
    throw UsageError(
      "usage: ros2 launch <package_name> <launch_file_name> [name:=value ...]\n"
      "       ros2 launch <path_to_launch_file> [name:=value ...]");
  }
  std::string path;
  if (files.size() == 1) {
    path = files[0];
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      throw LaunchError(
        "file '" + path + "' does not exist (give a path, or a package and a file)");
    }
  } else {
    path = ros2launch::find_launch_file(files[0], files[1]);
  }
  // Must come before load_launch_file, which throws when a required argument was not given.
  if (o.has("--show-args")) {
    show_arguments(ros2launch::declared_arguments(path));
    return 0;
  }
  // Every check runs before the first process starts.
  const auto plan = ros2launch::load_launch_file(path, arguments);
  ros2launch::RunOptions run;
  // Taken from the configurations as the top-level file leaves them, so the command line or an
  // action in that file can set them.
  run.sigterm_timeout = grace_time(plan, "sigterm_timeout");
  run.sigkill_timeout = grace_time(plan, "sigkill_timeout");
  run.log_directory = run_log_directory();
  auto processes = plan;
  bool needs_log = false;
  for (auto & p : processes.processes) {
    if (o.has("--show-all-subprocesses-output") && p.output == ros2launch::Output::Log) {
      p.output = ros2launch::Output::Both;
    }
    needs_log = needs_log || p.output != ros2launch::Output::Screen;
  }
  // With screen output alone, no folder is made.
  if (needs_log) {
    std::error_code ec;
    std::filesystem::create_directories(run.log_directory, ec);
    if (ec) {
      throw LaunchError("cannot make the log folder '" + run.log_directory + "': " + ec.message());
    }
    std::cout << "[INFO] [launch]: All log files can be found below " << run.log_directory
              << std::endl;
  }
  return ros2launch::run_processes(processes, run);
}

}  // namespace ros2cli
