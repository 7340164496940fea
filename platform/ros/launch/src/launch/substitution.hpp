// Substitutions in launch file values: $(var name), $(env NAME [default]),
// $(find-pkg-share pkg), $(dirname); they may nest, "$(find-pkg-share $(var p))".
#pragma once

#include <map>
#include <stdexcept>
#include <string>

namespace ros2launch
{

// A launch file the launcher refuses: the message says where and why.
class LaunchError : public std::runtime_error
{
public:
  using std::runtime_error::runtime_error;
};

struct SubstitutionContext
{
  const std::map<std::string, std::string> * configurations = nullptr;  // launch arguments and lets
  const std::map<std::string, std::string> * environment = nullptr;     // set_env of the scope
  std::string current_dir;                                              // of the launch file
};

// Longest value a substitution may produce: values that grow from one `let`
// to the next (each doubling the last) stop here instead of exhausting memory.
inline constexpr size_t kMaxSubstitutionBytes = 64 * 1024;

// Throws LaunchError for an unknown substitution, an undefined variable, an
// unset environment variable without default, a package not installed,
// unbalanced parentheses, or a result longer than kMaxSubstitutionBytes.
std::string substitute(const std::string & text, const SubstitutionContext & context);

}  // namespace ros2launch
