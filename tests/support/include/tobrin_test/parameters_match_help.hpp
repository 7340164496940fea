// Checks that a running program declares exactly the parameters its --help
// lists: the help is printed from the table the node declares from, and this
// is what proves the two did not drift apart.
#pragma once

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <rclcpp/rclcpp.hpp>

#include "tobrin_test/child_process.hpp"

namespace tobrin_test
{

// The parameter names `program --help` lists (a name may hold a placeholder such as
// "<joint>"); empty when the program does not answer --help with exit 0.
inline std::vector<std::string> help_parameter_names(const std::string & program)
{
  ChildProcess child({program, "--help"});
  if (!child.started() || child.wait_exit(std::chrono::seconds(10)) != 0) { return {}; }
  std::vector<std::string> names;
  std::istringstream lines(child.output());
  bool in_table = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Parameters", 0) == 0) {
      in_table = true;
    } else if (in_table && line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ') {
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  return names;
}

struct HelpComparison
{
  std::vector<std::string> declared_not_listed;  // the node declares it, --help does not say it
  std::vector<std::string> listed_not_declared;  // --help says it (no placeholder), the node lacks it
};

// Compares the parameters `remote_node` declares (asked over its parameter services
// through `node`) with `program --help`. The layer's own use_sim_time is not the
// program's, so it is left out.
inline HelpComparison compare_parameters_with_help(
  const std::string & program, const std::shared_ptr<rclcpp::Node> & node,
  const std::string & remote_node, std::chrono::seconds timeout = std::chrono::seconds(10))
{
  const std::vector<std::string> listed = help_parameter_names(program);
  std::vector<std::regex> patterns;
  for (const auto & name : listed) {
    const std::string escaped = std::regex_replace(name, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    patterns.emplace_back(std::regex_replace(escaped, std::regex("<[^>]*>"), "[^.]+"));
  }
  rclcpp::SyncParametersClient client(node, remote_node);
  HelpComparison result;
  if (!client.wait_for_service(timeout)) {
    result.declared_not_listed.push_back("(no parameter service on " + remote_node + ")");
    return result;
  }
  // Asked until answered: an earlier run of the program killed by a test leaves its endpoints
  // behind until their lease ends, and a request can go to those.
  std::vector<std::string> declared;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (declared.empty() && std::chrono::steady_clock::now() < end) {
    declared = client.list_parameters({}, 0, std::chrono::seconds(1)).names;
  }
  for (const auto & name : declared) {
    if (name == "use_sim_time") { continue; }
    bool found = false;
    for (const auto & pattern : patterns) { found = found || std::regex_match(name, pattern); }
    if (!found) { result.declared_not_listed.push_back(name); }
  }
  for (const auto & name : listed) {
    if (name.find('<') != std::string::npos) { continue; }
    bool found = false;
    for (const auto & d : declared) { found = found || d == name; }
    if (!found) { result.listed_not_declared.push_back(name); }
  }
  return result;
}

}  // namespace tobrin_test
