// A YAML launch file read into the processes to start. Everything that can
// be checked before starting is checked here (files, keys, substitutions,
// packages, executables, parameter files), so that a bad launch file starts
// nothing.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "launch/substitution.hpp"

namespace ros2launch
{

enum class Output
{
  Screen,
  Log,
  Both
};

struct ProcessSpec
{
  std::string label;              // executable name; the runner appends "-N"
  std::vector<std::string> argv;  // argv[0] is the executable's path
  // Parameters given as name/value pairs: argv[index] is replaced by the
  // path of a file holding `yaml` when the process starts.
  std::vector<std::pair<size_t, std::string>> inline_parameters;
  std::map<std::string, std::string> environment;  // set on top of the launcher's own
  Output output = Output::Log;
};

struct DeclaredArgument
{
  std::string name;
  std::string default_value;
  bool has_default = false;
  std::string description;
};

struct LaunchPlan
{
  std::vector<ProcessSpec> processes;
  std::map<std::string, std::string> configurations;  // after the top-level file
};

// Reads `path` with `arguments` (name -> value, from "name:=value").
// Throws LaunchError.
LaunchPlan load_launch_file(
  const std::string & path, const std::map<std::string, std::string> & arguments);

// The arguments the file declares at its top level, without running it, so
// that they can be listed before the required ones are known.
std::vector<DeclaredArgument> declared_arguments(const std::string & path);

// share/<package>/<file>, share/<package>/launch/<file>, or the one file of
// that name below share/<package>. Throws LaunchError.
std::string find_launch_file(const std::string & package, const std::string & file);

}  // namespace ros2launch
