// JSON from the network parsed only after its size and nesting depth were
// checked, so that a hostile or broken peer cannot make a callback spend
// unbounded time or stack under the node mutex.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tobrin_qp_controller
{

inline constexpr std::size_t kMaxNetworkJsonBytes = 256 * 1024;
inline constexpr int kMaxNetworkJsonDepth = 32;

// Deepest nesting of arrays and objects outside strings; -1 for unbalanced
// brackets or an unterminated string.
int json_nesting_depth(const std::string & text);

// The parsed value; nothing when the text is too large, too deep or not
// valid JSON. Never throws.
std::optional<nlohmann::json> parse_bounded_json(
  const std::string & text, std::size_t max_bytes = kMaxNetworkJsonBytes,
  int max_depth = kMaxNetworkJsonDepth);

}  // namespace tobrin_qp_controller
