// Size and depth checks in front of the JSON parser.
#include "bounded_json.hpp"

#include <stdexcept>

namespace tobrin_qp_controller
{

// One pass with a counter and no recursion, so the cost grows only with the length. Brackets
// inside strings are skipped: [{"a":"]"}] gives 2. The kinds of brackets are not matched, so [}
// counts as balanced here and is left to the parser to refuse.
int json_nesting_depth(const std::string & text)
{
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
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
      // Stops at the first surplus closing bracket; otherwise text such as ][ would end at zero
      // and look balanced.
      if (--depth < 0) { return -1; }
    }
  }
  return (in_string || depth != 0) ? -1 : deepest;
}

std::optional<nlohmann::json> parse_bounded_json(
  const std::string & text, std::size_t max_bytes, int max_depth)
{
  // The order matters: the size limit bounds the scan, and the scan bounds what the parser is
  // given.
  if (text.size() > max_bytes) { return std::nullopt; }
  const int depth = json_nesting_depth(text);
  if (depth < 0 || depth > max_depth) { return std::nullopt; }
  // The last argument turns exceptions off; bad text then yields a discarded value.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) { return std::nullopt; }
  return value;
}

std::uint64_t unsigned_at(const nlohmann::json & object, const char * key)
{
  const auto & v = object.at(key);
  // The parser stores a whole number without a sign as unsigned, so 5 passes while -5 and 5.0
  // throw.
  if (!v.is_number_unsigned()) {
    throw std::invalid_argument(std::string(key) + " is not unsigned");
  }
  return v.get<std::uint64_t>();
}

std::string text_at(const nlohmann::json & object, const char * key)
{
  const auto & v = object.at(key);
  if (!v.is_string()) { throw std::invalid_argument(std::string(key) + " is not text"); }
  return v.get<std::string>();
}

bool bool_at(const nlohmann::json & object, const char * key)
{
  const auto & v = object.at(key);
  if (!v.is_boolean()) { throw std::invalid_argument(std::string(key) + " is not a bool"); }
  return v.get<bool>();
}

}  // namespace tobrin_qp_controller
