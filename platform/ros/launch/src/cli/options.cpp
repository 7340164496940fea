/*
 * Sorts a subcommand's arguments into options and positionals in one left-to-right pass in the
 * constructor, then answers lookups from the result. Values are kept as text under the first
 * spelling of their option, so lookups must use that spelling and an alias finds nothing. Text
 * becomes a number only in number() and integer(), so a malformed number is reported at the
 * lookup, not while parsing. Bad usage is thrown as UsageError.
 */
#include "cli/options.hpp"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace ros2cli
{

namespace
{

// "--once|-1" -> {"--once", "-1"}
std::vector<std::string> spellings(const std::string & entry)
{
  std::vector<std::string> out;
  std::stringstream in(entry);
  std::string s;
  while (std::getline(in, s, '|')) { out.push_back(s); }
  return out;
}

// The whole string must parse, so "-1" and "-.5" count as numbers while "-1x" and "-n" don't.
bool looks_like_number(const std::string & s)
{
  if (s.size() < 2 || s[0] != '-') { return false; }
  char * end = nullptr;
  std::strtod(s.c_str(), &end);
  return *end == '\0';
}

}  // namespace

Options::Options(
  const std::vector<std::string> & args, const std::vector<std::string> & flags,
  const std::vector<std::string> & valued)
{
  std::map<std::string, std::pair<std::string, bool>> known;  // spelling -> {name, takes value}
  for (const auto & f : flags) {
    const auto s = spellings(f);
    for (const auto & one : s) { known[one] = {s[0], false}; }
  }
  for (const auto & v : valued) {
    const auto s = spellings(v);
    for (const auto & one : s) { known[one] = {s[0], true}; }
  }
  bool only_positional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // A negative number is a value unless it is an option's own spelling ("-1").
    if (
      only_positional || arg.size() < 2 || arg[0] != '-' ||
      (looks_like_number(arg) && !known.count(arg))) {
      positional_.push_back(arg);
      continue;
    }
    // Only the first "--" gets here; a later one is positional, as is a lone "-".
    if (arg == "--") {
      only_positional = true;
      continue;
    }
    std::string inline_value;
    bool has_inline = false;
    const auto eq = arg.find('=');
    // Only long options split, at the first '=': "--x=a=b" gives "--x" the value "a=b".
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_inline = true;
    }
    const auto it = known.find(arg);
    if (it == known.end()) { throw UsageError("unrecognized arguments: " + args[i]); }
    const auto & [name, takes_value] = it->second;
    if (!takes_value) {
      if (has_inline) { throw UsageError("argument " + arg + ": ignored explicit argument"); }
      values_[name] = "";
    } else if (has_inline) {
      values_[name] = inline_value;
    } else if (i + 1 < args.size()) {
      // Advancing i consumes the value, so "--spin-time -1" doesn't read "-1" again. A repeated
      // option overwrites its earlier value.
      values_[name] = args[++i];
    } else {
      throw UsageError("argument " + arg + ": expected one argument");
    }
  }
}

std::string Options::value(const std::string & name, const std::string & fallback) const
{
  const auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

double Options::number(const std::string & name, double fallback) const
{
  const auto it = values_.find(name);
  if (it == values_.end()) { return fallback; }
  char * end = nullptr;
  errno = 0;
  const double v = std::strtod(it->second.c_str(), &end);
  // An empty string needs its own test because strtod leaves end at the terminator there too;
  // errno catches range errors such as "1e999".
  if (it->second.empty() || *end != '\0' || errno != 0) {
    throw UsageError("argument " + name + ": invalid float value: '" + it->second + "'");
  }
  return v;
}

// Reads base 10 only: "010" is ten, while "0x10" and "2.5" leave text over and are refused.
long Options::integer(const std::string & name, long fallback) const
{
  const auto it = values_.find(name);
  if (it == values_.end()) { return fallback; }
  char * end = nullptr;
  errno = 0;
  const long v = std::strtol(it->second.c_str(), &end, 10);
  if (it->second.empty() || *end != '\0' || errno != 0) {
    throw UsageError("argument " + name + ": invalid int value: '" + it->second + "'");
  }
  return v;
}

}  // namespace ros2cli
