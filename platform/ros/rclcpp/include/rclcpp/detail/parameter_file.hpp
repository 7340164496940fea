// The one reader of YAML parameter files, shared by `--params-file` and
// `ros2 param load` so that a file means the same to both: node keys whole
// ("/ns/node") or nested ("ns:" then "node:"), every entry applied in file
// order (a node key given twice applies both, the later value winning), and
// plain scalars typed as a node reads them: quoted or "!!str" text is a
// string; plain text is a bool (yes/true/on, no/false/off in three cases),
// else an integer when C's strtol reads it whole in base 0 ("0x1F" 31, "017"
// 15), else a double when strtod reads it whole ("008" 8.0, "1e3" 1000.0,
// ".inf", ".nan"), else a string. A sequence is an array of one type
// (integers among doubles read as doubles); an empty one is an empty string
// array, which takes the declared array type.
//
// A file is bounded in what it may expand to: YAML aliases repeat a map
// without costing bytes, so aliases, the nodes of the expanded file and its
// nesting are counted from the text, and a file beyond the limits is refused
// before any of it is expanded.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "rclcpp/parameter_value.hpp"

namespace rclcpp::detail
{

inline constexpr std::size_t kMaxParameterFileAliases = 1024;
// Keys, values, array elements and maps, with aliases expanded.
inline constexpr std::size_t kMaxParameterFileNodes = 500000;
inline constexpr std::size_t kMaxParameterFileDepth = 64;
inline constexpr std::size_t kMaxNodeKeyBytes = 4096;

struct ParameterEntry
{
  std::string node_pattern;  // "/**" for "-p" values
  std::string name;
  ParameterValue value;
};

struct ParameterFile
{
  std::vector<std::string> node_keys;   // as normalised, each once, in file order
  std::vector<ParameterEntry> entries;  // in file order
};

// Throws std::runtime_error naming the file for an unreadable or malformed
// file and for one beyond the limits above.
ParameterFile read_parameter_file(const std::string & path);

// Whether the parameter file key `pattern` ("/**", "/ns/*", "node") names
// the node: "*" is one token, "**" any number of them. Time linear in the
// pattern for a given node name, without recursion.
bool node_pattern_matches(const std::string & pattern, const std::string & node_fqn);

}  // namespace rclcpp::detail
