// Checked reads of the JSON requests that the multiplexer's services take.
//
// The JSON library's own conversions accept a float where an integer is meant
// and wrap or truncate numbers that the target cannot hold; a request read
// that way could select a source it never named. These reads take a key of an
// object and throw the library's own error types (so the reply carries the
// library's error text) for a missing key, a value of another JSON type, a
// float where an integer is required or a number outside the target's range.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tobrin_qp_controller::joint_mux
{

using json = nlohmann::json;

// Parses request text; throws the library's parse error for unreadable text
// and its type error when the document is not an object.
json parse_request_object(const std::string & text);

// A signed integer (not a float, not a boolean) that fits int64.
std::int64_t read_integer(const json & request, const char * key);

// A non-negative integer that fits uint64.
std::uint64_t read_unsigned(const json & request, const char * key);

const std::string & read_text(const json & request, const char * key);

// Compact text of a reply or publication. Text that is not valid UTF-8 is
// replaced rather than thrown on, so that writing a reply never fails.
std::string compact_text(const json & document);

// The boolean under `key`, or `fallback` when the key is absent.
bool read_flag_or(const json & request, const char * key, bool fallback);

}  // namespace tobrin_qp_controller::joint_mux
