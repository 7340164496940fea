/*
 * Turns JSON values into C++ numbers and strings, or throws the JSON library's own errors when the
 * kind or the range is wrong. Integers pass through a 128-bit value, so the range test happens
 * before the narrowing cast and that cast cannot change the number. The equals and is_ functions
 * answer false for a wrong kind instead of throwing. require_keepable is separate: it bounds a
 * whole document before a caller copies it.
 */
#include "json_read.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "json_numbers.hpp"

namespace tobrin_qp_controller::detail
{
namespace
{

[[noreturn]] void not_a(const char * kind, const json & value)
{
  throw json::type_error::create(
    302, std::string("type must be ") + kind + ", but is " + value.type_name(), &value);
}

[[noreturn]] void out_of_range(const json & value)
{
  throw json::out_of_range::create(406, "number out of range: " + value.dump(), &value);
}

// The value truncated toward zero, as a 128-bit integer, when it lies within
// [lowest, highest]; throws otherwise.
int128 truncated(const json & value, int128 lowest, int128 highest)
{
  int128 result = 0;
  if (value.is_number_unsigned()) {
    result = value.get<json::number_unsigned_t>();
  } else if (value.is_number_integer()) {
    result = value.get<json::number_integer_t>();
  } else if (value.is_number_float()) {
    const double real = value.get<json::number_float_t>();
    // Values beyond +-2^100 cannot fit any target here; NaN fails both tests.
    if (!(real > -0x1p100 && real < 0x1p100)) { out_of_range(value); }
    // The fraction goes before the range test, so -0.5 becomes 0 and fits an unsigned target,
    // while -1.0 is refused.
    result = static_cast<int128>(std::trunc(real));
  } else {
    not_a("number", value);
  }
  if (result < lowest || result > highest) { out_of_range(value); }
  return result;
}

// A JSON integer (not a float with a whole value, not a boolean) within
// [lowest, highest]; throws otherwise.
int128 integer(const json & value, const char * kind, int128 lowest, int128 highest)
{
  // True for signed and unsigned integers, false for floats and booleans, so 5 passes while 5.0
  // and true are type errors.
  if (!value.is_number_integer()) { not_a(kind, value); }
  // An unsigned value is read as unsigned because 2^63 and above would turn negative through the
  // signed read and then pass or fail the wrong range.
  const int128 result = value.is_number_unsigned()
                          ? static_cast<int128>(value.get<json::number_unsigned_t>())
                          : static_cast<int128>(value.get<json::number_integer_t>());
  if (result < lowest || result > highest) { out_of_range(value); }
  return result;
}

}  // namespace

std::uint64_t read_u64(const json & value)
{
  return static_cast<std::uint64_t>(
    integer(value, "unsigned integer", 0, std::numeric_limits<std::uint64_t>::max()));
}

std::int64_t read_i64(const json & value)
{
  // A value of 2^63 is a valid JSON integer but one above the largest int64, so it ends as
  // out_of_range, not as a negative number.
  return static_cast<std::int64_t>(integer(
    value, "integer", std::numeric_limits<std::int64_t>::min(),
    std::numeric_limits<std::int64_t>::max()));
}

std::uint32_t read_u32(const json & value)
{
  return static_cast<std::uint32_t>(
    integer(value, "unsigned integer", 0, std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t read_u64_truncating(const json & value)
{
  return static_cast<std::uint64_t>(truncated(value, 0, std::numeric_limits<std::uint64_t>::max()));
}

std::int32_t read_i32(const json & value, bool accept_bool)
{
  // Without accept_bool a boolean falls through to truncated(), which refuses it as not a number.
  if (value.is_boolean() && accept_bool) { return value.get<bool>() ? 1 : 0; }
  return static_cast<std::int32_t>(truncated(
    value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Accepts integers as well, rounded to the nearest double where they exceed 53 bits. Finiteness is
// not tested here, so callers that need it test it themselves.
double read_double(const json & value)
{
  if (!value.is_number()) { not_a("number", value); }
  return value.get<double>();
}

// The reference points into value and is valid only as long as that string stays in place.
const std::string & read_string(const json & value)
{
  if (!value.is_string()) { not_a("string", value); }
  return value.get_ref<const std::string &>();
}

bool equals_text(const json & value, const std::string & text)
{
  return value.is_string() && value.get_ref<const std::string &>() == text;
}

// A float with the same exact value matches too: 5.0 equals 5, while 5.5 and true do not.
bool equals_u64(const json & value, std::uint64_t number)
{
  return value.is_number() && compare_numbers(value, json(number)) == NumberOrder::equal;
}

bool equals_i64(const json & value, std::int64_t number)
{
  return value.is_number() && compare_numbers(value, json(number)) == NumberOrder::equal;
}

bool is_true(const json & value)
{
  return value.is_boolean() && value.get<bool>();
}

bool is_false(const json & value)
{
  return value.is_boolean() && !value.get<bool>();
}

bool number_equals_double(const json & value, double number)
{
  return value.is_number() && compare_number_with_double(value, number) == NumberOrder::equal;
}

// Walks the document with its own stack, because a recursive walk would meet the very nesting it
// has to refuse. The size is an estimate, not the printed length: {"a":[1,2]} counts 2 for the
// object, 4 for the key, 2 for the array, 1 for each element and 8 for each number, 26 in total.
void require_keepable(const json & document)
{
  std::vector<std::pair<const json *, std::size_t>> pending{{&document, 1}};
  std::size_t bytes = 0;
  // Counted as the elements are met, so a huge container is refused before
  // all of it has been queued.
  const auto add = [&bytes, &document](std::size_t more) {
    bytes += more;
    if (bytes > kMaxKeptBytes) {
      throw json::out_of_range::create(408, "JSON document too large to keep", &document);
    }
  };
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    // The root has depth 1, so a value inside 32 nested containers has depth 33 and is refused.
    if (depth > kMaxKeptDepth) {
      throw json::out_of_range::create(408, "JSON document nested too deeply to keep", &document);
    }
    if (value->is_object()) {
      add(2);
      for (auto it = value->begin(); it != value->end(); ++it) {
        add(it.key().size() + 3);
        pending.emplace_back(&it.value(), depth + 1);
      }
    } else if (value->is_array()) {
      add(2);
      for (const auto & element : *value) {
        add(1);
        pending.emplace_back(&element, depth + 1);
      }
    } else if (value->is_string()) {
      add(value->get_ref<const std::string &>().size() + 2);
    } else if (value->is_binary()) {
      add(value->get_binary().size());
    } else {
      add(8);
    }
  }
}

}  // namespace tobrin_qp_controller::detail
