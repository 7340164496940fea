// The one reader of JSON text that comes from the network. Size and nesting
// depth are checked before the parser runs, so that a hostile or broken peer
// cannot make a callback spend unbounded time or stack (the JSON library
// copies, compares and prints recursively); a duplicated key is refused
// rather than silently taking one of the values, so that every program reads
// a document the same way. Plus readers of a key's value that take it only of
// the kind asked for, and a text form of untrusted bytes that is valid UTF-8
// (the JSON library throws when it prints invalid UTF-8).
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

// The parsed value. Throws the JSON library's out_of_range error (408) for a
// text too large, nested too deeply or with a duplicated key, and its
// parse_error for invalid JSON (unbalanced brackets are found before
// parsing); every message is valid UTF-8.
nlohmann::json parse_network_json(
  const std::string & text, std::size_t max_bytes = kMaxNetworkJsonBytes,
  int max_depth = kMaxNetworkJsonDepth);

// The same, as nothing instead of an exception. Never throws.
std::optional<nlohmann::json> parse_bounded_json(
  const std::string & text, std::size_t max_bytes = kMaxNetworkJsonBytes,
  int max_depth = kMaxNetworkJsonDepth);

// Length of the valid UTF-8 sequence starting at text[i] (1 for ASCII), or 0
// (overlong forms, surrogates and values above U+10FFFF are not valid).
std::size_t utf8_sequence_length(const std::string & text, std::size_t i);

// `text` with every byte that is not part of a valid UTF-8 sequence replaced
// by U+FFFD, so that it can go into a JSON document.
std::string valid_utf8_text(const std::string & text);

// The value of `key` of a JSON object, of exactly that kind; throws
// std::invalid_argument or nlohmann's out_of_range (a missing key) otherwise.
std::uint64_t unsigned_at(const nlohmann::json & object, const char * key);
std::string text_at(const nlohmann::json & object, const char * key);
bool bool_at(const nlohmann::json & object, const char * key);

}  // namespace tobrin_qp_controller
