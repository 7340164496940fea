// JSON from the network parsed only after its size and nesting depth were
// checked, so that a hostile or broken peer cannot make a callback spend
// unbounded time or stack under the node mutex; and readers of its keys that
// take a value only of the kind asked for.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The value of `key` of a JSON object, of exactly that kind; throws
// std::invalid_argument or nlohmann's out_of_range (a missing key) otherwise.
std::uint64_t unsigned_at(const nlohmann::json & object, const char * key);
std::string text_at(const nlohmann::json & object, const char * key);
bool bool_at(const nlohmann::json & object, const char * key);

}  // namespace tobrin_qp_controller
