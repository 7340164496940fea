// Size, depth and duplicated-key checks around the JSON parser.
#include "tobrin_qp_controller/bounded_json.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace tobrin_qp_controller
{
namespace
{

using json = nlohmann::json;

// Limits on size, depth and duplicated keys leave as out_of_range, while bad syntax leaves as
// parse_error. The two are sibling types, so a refusal thrown inside the parser callback passes
// the parse_error handler below unchanged.
[[noreturn]] void refuse(const std::string & reason)
{
  throw json::out_of_range::create(408, reason, static_cast<const json *>(nullptr));
}


}  // namespace

// Length in bytes (1 to 4) of the well-formed UTF-8 sequence starting at i, or 0 when there is
// none. The lead byte fixes the length and, through low and high, the range of the second byte
// alone; later bytes may be anything from 0x80 to 0xBF. The caller keeps i below text.size().
std::size_t utf8_sequence_length(const std::string & text, std::size_t i)
{
  const auto byte = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) { return 1; }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) { low = 0xA0; }   // overlong
    if (lead == 0xED) { high = 0x9F; }  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) { low = 0x90; }   // overlong
    if (lead == 0xF4) { high = 0x8F; }  // above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read: E2 82 at the end of the text announces three
  // bytes, has two, and gives 0.
  if (i + length > text.size()) { return 0; }
  if (byte(i + 1) < low || byte(i + 1) > high) { return 0; }
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) { return 0; }
  }
  return length;
}

// Deepest bracket nesting, or -1 when brackets or strings do not close. {"a":[1]} gives 2 and a
// bare number 0. The kinds of bracket are not paired, so [} counts as balanced here and is left to
// the parser to reject.
int json_nesting_depth(const std::string & text)
{
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and brackets behind it stay uncounted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      // Checked at once, because a text such as ][ would end at depth 0 and look balanced.
      if (--depth < 0) { return -1; }
    }
  }
  return (in_string || depth != 0) ? -1 : deepest;
}

json parse_network_json(const std::string & text, std::size_t max_bytes, int max_depth)
{
  if (text.size() > max_bytes) { refuse("JSON text too large"); }
  // The parser takes a NUL byte for the end of the input and would read a
  // valid prefix alone; JSON has no raw NUL anywhere, not even in a string.
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
    throw json::parse_error::create(
      101, nul + 1, "NUL byte in JSON text", static_cast<const json *>(nullptr));
  }
  const int depth = json_nesting_depth(text);
  if (depth < 0) {
    throw json::parse_error::create(
      101, text.size(), "unbalanced brackets or an unterminated string",
      static_cast<const json *>(nullptr));
  }
  if (depth > max_depth) { refuse("JSON text nested too deeply"); }
  // The keys met so far in each object being read, innermost last.
  std::vector<std::unordered_set<std::string>> keys;
  const json::parser_callback_t check_keys =
    [&keys](int, json::parse_event_t event, json & parsed) {
      switch (event) {
        case json::parse_event_t::object_start:
          keys.emplace_back();
          break;
        case json::parse_event_t::object_end:
          if (!keys.empty()) { keys.pop_back(); }
          break;
        case json::parse_event_t::key:
          if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
            refuse("JSON object with a duplicated key \"" +
                   valid_utf8_text(parsed.get<std::string>()) + "\"");
          }
          break;
        default:
          break;
      }
      return true;
    };
  try {
    return json::parse(text, check_keys);
  } catch (const json::parse_error & e) {
    // The library's message quotes the offending bytes, which need not be
    // valid UTF-8; its own prefix is put back by create().
    const std::string message = e.what();
    const std::size_t detail = message.find(": ");
    throw json::parse_error::create(
      e.id, e.byte,
      valid_utf8_text(detail == std::string::npos ? message : message.substr(detail + 2)),
      static_cast<const json *>(nullptr));
  }
}

// Every standard exception becomes nullopt, so the caller learns that the text was refused but not
// why.
std::optional<json> parse_bounded_json(
  const std::string & text, std::size_t max_bytes, int max_depth)
{
  try {
    return parse_network_json(text, max_bytes, max_depth);
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

// Valid text comes back unchanged. Each byte that starts no valid sequence becomes one U+FFFD and
// the scan moves on by that single byte, so it picks up again at the next good character. The
// result can be up to three times as long as the input.
std::string valid_utf8_text(const std::string & text)
{
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

// The parser stores 5 as unsigned but -5 as signed and 5.0 as floating point, so the last two
// throw invalid_argument instead of being converted. A missing key throws the library's own
// out_of_range from at().
std::uint64_t unsigned_at(const json & object, const char * key)
{
  const auto & v = object.at(key);
  if (!v.is_number_unsigned()) {
    throw std::invalid_argument(std::string(key) + " is not unsigned");
  }
  return v.get<std::uint64_t>();
}

std::string text_at(const json & object, const char * key)
{
  const auto & v = object.at(key);
  if (!v.is_string()) { throw std::invalid_argument(std::string(key) + " is not text"); }
  return v.get<std::string>();
}

// Strict as well: 0, 1 and "true" are refused.
bool bool_at(const json & object, const char * key)
{
  const auto & v = object.at(key);
  if (!v.is_boolean()) { throw std::invalid_argument(std::string(key) + " is not a bool"); }
  return v.get<bool>();
}

}  // namespace tobrin_qp_controller
