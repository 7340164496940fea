#include "arguments.hpp"

#include <yaml-cpp/yaml.h>

#include <functional>
#include <stdexcept>

#include "rclcpp/exceptions.hpp"

namespace rclcpp::detail
{
namespace
{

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

// YAML scalars keep their tag: a quoted "1" stays a string.
ParameterValue scalar_value(const YAML::Node & node)
{
  const std::string & text = node.Scalar();
  if (node.Tag() == "!") { return ParameterValue(text); }
  bool b;
  if (
    YAML::convert<bool>::decode(node, b) && text != "y" && text != "n" && text != "Y" &&
    text != "N") {
    return ParameterValue(b);
  }
  try {
    size_t used = 0;
    const long long i = std::stoll(text, &used, 10);
    if (used == text.size()) { return ParameterValue(static_cast<int64_t>(i)); }
  } catch (const std::exception &) {}
  double d;
  if (YAML::convert<double>::decode(node, d)) { return ParameterValue(d); }
  return ParameterValue(text);
}

template <typename T>
std::vector<T> sequence_of(const YAML::Node & node, ParameterType type, const std::string & where)
{
  std::vector<T> out;
  for (const auto & item : node) {
    if (!item.IsScalar()) { throw std::runtime_error("nested sequence in parameter " + where); }
    const ParameterValue v = scalar_value(item);
    if constexpr (std::is_same_v<T, double>) {
      if (v.get_type() == PARAMETER_INTEGER) {  // [1, 2.5] reads as doubles
        out.push_back(static_cast<double>(v.get<int64_t>()));
        continue;
      }
    }
    if (v.get_type() != type) {
      throw std::runtime_error("sequence of mixed types in parameter " + where);
    }
    out.push_back(v.get<T>());
  }
  return out;
}

// An empty sequence carries no type; it is kept as an empty string array
// and takes the declared array type when the node declares the parameter.
ParameterValue yaml_value(const YAML::Node & node, const std::string & where)
{
  if (node.IsScalar()) { return scalar_value(node); }
  if (!node.IsSequence()) { throw std::runtime_error("unsupported value for parameter " + where); }
  if (node.size() == 0) { return ParameterValue(std::vector<std::string>{}); }
  ParameterType type = scalar_value(node[0]).get_type();
  for (const auto & item : node) {
    if (item.IsScalar() && scalar_value(item).get_type() == PARAMETER_DOUBLE) {
      type = PARAMETER_DOUBLE;
    }
  }
  switch (type) {
    case PARAMETER_BOOL:
      return ParameterValue(sequence_of<bool>(node, type, where));
    case PARAMETER_INTEGER:
      return ParameterValue(sequence_of<int64_t>(node, type, where));
    case PARAMETER_DOUBLE:
      return ParameterValue(sequence_of<double>(node, type, where));
    default:
      return ParameterValue(sequence_of<std::string>(node, PARAMETER_STRING, where));
  }
}

void flatten(
  const YAML::Node & node, const std::string & prefix, const std::string & pattern,
  std::vector<ParameterEntry> & out)
{
  for (const auto & kv : node) {
    const std::string key = kv.first.as<std::string>();
    const std::string name = prefix.empty() ? key : prefix + "." + key;
    if (kv.second.IsMap()) {
      flatten(kv.second, name, pattern, out);
    } else {
      out.push_back({pattern, name, yaml_value(kv.second, name)});
    }
  }
}

// Node keys may be written whole ("/ns/node") or nested ("ns:" then "node:").
void read_node_entries(
  const YAML::Node & map, const std::string & prefix, const std::string & path,
  std::vector<ParameterEntry> & out)
{
  for (const auto & entry : map) {
    std::string key = entry.first.as<std::string>();
    while (!key.empty() && key.back() == '/') { key.pop_back(); }
    if (key.empty() || key[0] != '/') { key = "/" + key; }
    const std::string pattern = prefix + key;
    if (!entry.second.IsMap()) {
      throw std::runtime_error("entry '" + pattern + "' in '" + path + "' is not a map");
    }
    const YAML::Node params = entry.second["ros__parameters"];
    if (params) {
      if (!params.IsMap()) {
        throw std::runtime_error(
          "ros__parameters of '" + pattern + "' in '" + path + "' is not a map");
      }
      flatten(params, "", pattern, out);
    } else {
      read_node_entries(entry.second, pattern, path, out);
    }
  }
}

void read_params_file(const std::string & path, std::vector<ParameterEntry> & out)
{
  YAML::Node root;
  try {
    root = YAML::LoadFile(path);
  } catch (const std::exception & e) {
    throw std::runtime_error("failed to read parameter file '" + path + "': " + e.what());
  }
  if (!root.IsMap()) { throw std::runtime_error("parameter file '" + path + "' is not a map"); }
  read_node_entries(root, "", path, out);
}

bool split_rule(const std::string & rule, std::string & left, std::string & right)
{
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

ParameterValue parse_parameter_value(const std::string & text)
{
  try {
    return yaml_value(YAML::Load(text), text);
  } catch (const YAML::Exception &) {
    return ParameterValue(text);
  }
}

bool node_pattern_matches(const std::string & pattern, const std::string & node_fqn)
{
  // Token-wise glob: "*" one token, "**" any number of tokens.
  auto tokens = [](const std::string & s) {
    std::vector<std::string> t;
    size_t i = 0;
    while (i < s.size()) {
      if (s[i] == '/') {
        ++i;
        continue;
      }
      const size_t j = s.find('/', i);
      t.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
      i = j == std::string::npos ? s.size() : j;
    }
    return t;
  };
  const auto p = tokens(pattern);
  const auto n = tokens(node_fqn);
  std::function<bool(size_t, size_t)> match = [&](size_t i, size_t j) -> bool {
    if (i == p.size()) { return j == n.size(); }
    if (p[i] == "**") {
      for (size_t k = j; k <= n.size(); k++) {
        if (match(i + 1, k)) { return true; }
      }
      return false;
    }
    if (j == n.size()) { return false; }
    if (p[i] != "*" && p[i] != n[j]) { return false; }
    return match(i + 1, j + 1);
  };
  return match(0, 0);
}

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
    if (!in_ros) {
      out.non_ros.push_back(a);
      continue;
    }
    if (a == "--") {
      in_ros = false;
      continue;
    }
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
      std::string pattern = "/**";
      const auto colon = name.find(':');
      if (colon != std::string::npos) {
        pattern = "/" + name.substr(0, colon);
        name = name.substr(colon + 1);
      }
      out.parameters.push_back({pattern, name, parse_parameter_value(value)});
    } else if (a == "--params-file") {
      read_params_file(next("--params-file"), out.parameters);
    } else if (a == "--log-level") {
      const std::string & rule = next("--log-level");
      std::string name, level_text;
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
