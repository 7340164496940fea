// Command-line options of the ros2 subcommands: flags, options with one
// value and positional arguments, as argparse reads them.
#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace ros2cli
{

// Bad usage: the caller prints it with the usage text and exits with 2.
class UsageError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

class Options
{
public:
  // `flags` take no value, `valued` take the next argument (or "--x=v");
  // each entry may list aliases, "--once|-1".
  Options(
    const std::vector<std::string> & args, const std::vector<std::string> & flags,
    const std::vector<std::string> & valued);

  bool has(const std::string & name) const { return values_.count(name) > 0; }
  std::string value(const std::string & name, const std::string & fallback) const;
  double number(const std::string & name, double fallback) const;
  long integer(const std::string & name, long fallback) const;
  const std::vector<std::string> & positional() const { return positional_; }

private:
  std::map<std::string, std::string> values_;  // by the first spelling of each option
  std::vector<std::string> positional_;
};

}  // namespace ros2cli
