/*
 * Sorts a command line in one pass. Words outside a "--ros-args" section go to non_ros unchanged,
 * and words inside become remap rules, parameter entries or log levels in the order given. Remaps,
 * parameters and named log levels share split_rule for the "left:=right" form. An error throws, so
 * a caller never gets a partial result.
 */
#include "arguments.hpp"

#include <iterator>
#include <stdexcept>

#include "rclcpp/exceptions.hpp"

namespace rclcpp::detail
{
namespace
{

// Case does not matter: "WARN" and "Warning" both give Warn. Unknown text gives nullopt, so the
// caller can quote the whole rule in its error.
std::optional<Logger::Level> level_from_text(std::string text)
{
  for (auto & c : text) { c = static_cast<char>(::tolower(c)); }
  if (text == "debug") { return Logger::Level::Debug; }
  if (text == "info") { return Logger::Level::Info; }
  if (text == "warn" || text == "warning") { return Logger::Level::Warn; }
  if (text == "error") { return Logger::Level::Error; }
  if (text == "fatal") { return Logger::Level::Fatal; }
  if (text == "unset") { return Logger::Level::Unset; }
  return std::nullopt;
}

bool split_rule(const std::string & rule, std::string & left, std::string & right)
{
  // Cuts at the first ":=", so "a:=b:=c" gives "a" and "b:=c". An empty left side is refused, but
  // "a:=" is accepted with an empty right side.
  const auto at = rule.find(":=");
  if (at == std::string::npos || at == 0) { return false; }
  left = rule.substr(0, at);
  right = rule.substr(at + 2);
  return true;
}

void add_remap(const std::string & rule, RosArguments & out)
{
  std::string from, to;
  if (!split_rule(rule, from, to)) {
    throw exceptions::UnknownROSArgsError("malformed remapping rule '" + rule + "'");
  }
  RemapRule r;
  // "node:from:=to" applies to one node only.
  const auto colon = from.find(':');
  if (colon != std::string::npos) {
    r.node = from.substr(0, colon);
    from = from.substr(colon + 1);
  }
  // Tested after the node prefix is gone, so "talker:__ns:=/demo" is a Namespace rule limited to
  // talker. Other names keep the default kind, Name.
  if (from == "__node" || from == "__name") {
    r.kind = RemapRule::Kind::NodeName;
  } else if (from == "__ns") {
    r.kind = RemapRule::Kind::Namespace;
  }
  r.from = from;
  r.to = to;
  out.remaps.push_back(r);
}

}  // namespace

RosArguments parse_ros_arguments(const std::vector<std::string> & args)
{
  RosArguments out;
  bool in_ros = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string & a = args[i];
    if (a == "--ros-args") {
      in_ros = true;
      continue;
    }
    // Checked before "--", so a "--" outside a ROS section stays with the program's own arguments.
    if (!in_ros) {
      out.non_ros.push_back(a);
      continue;
    }
    if (a == "--") {
      in_ros = false;
      continue;
    }
    // Advances the loop's own index, so the value is not examined again as a flag.
    auto next = [&](const char * flag) -> const std::string & {
      if (i + 1 >= args.size()) {
        throw exceptions::UnknownROSArgsError(std::string("argument ") + flag + " needs a value");
      }
      return args[++i];
    };
    if (a == "-r" || a == "--remap") {
      add_remap(next("--remap"), out);
    } else if (a == "-p" || a == "--param") {
      std::string name, value;
      const std::string & rule = next("--param");
      if (!split_rule(rule, name, value)) {
        throw exceptions::UnknownROSArgsError("malformed parameter rule '" + rule + "'");
      }
      // Without a node prefix the entry applies to all nodes. "talker:rate:=5" gives pattern
      // "/talker" and name "rate".
      std::string pattern = "/**";
      const auto colon = name.find(':');
      if (colon != std::string::npos) {
        pattern = "/" + name.substr(0, colon);
        name = name.substr(colon + 1);
      }
      out.parameters.push_back({pattern, name, parse_parameter_value(value)});
    } else if (a == "--params-file") {
      // Appended at this point in the list, so files and single parameters override each other
      // purely by position.
      auto file = read_parameter_file(next("--params-file"));
      out.parameters.insert(
        out.parameters.end(), std::make_move_iterator(file.entries.begin()),
        std::make_move_iterator(file.entries.end()));
    } else if (a == "--log-level") {
      const std::string & rule = next("--log-level");
      std::string name, level_text;
      // "talker:=debug" sets one logger; a bare "debug" sets the default, where the last one given
      // wins.
      if (split_rule(rule, name, level_text)) {
        const auto level = level_from_text(level_text);
        if (!level) { throw exceptions::UnknownROSArgsError("unknown log level '" + rule + "'"); }
        out.logger_levels.emplace_back(name, *level);
      } else {
        const auto level = level_from_text(rule);
        if (!level) { throw exceptions::UnknownROSArgsError("unknown log level '" + rule + "'"); }
        out.default_log_level = level;
      }
    } else if (
      a == "-e" || a == "--enclave" || a == "--log-config-file" || a == "--log-file-name") {
      // Ignored, but the value must be consumed or it would be reported as an unknown argument.
      next(a.c_str());
    } else if (
      a == "--enable-rosout-logs" || a == "--disable-rosout-logs" || a == "--enable-stdout-logs" ||
      a == "--disable-stdout-logs" || a == "--enable-external-lib-logs" ||
      a == "--disable-external-lib-logs") {
      // accepted; this layer logs to stderr only
    } else {
      throw exceptions::UnknownROSArgsError("Found unknown ROS arguments: '" + a + "'");
    }
  }
  return out;
}

}  // namespace rclcpp::detail
