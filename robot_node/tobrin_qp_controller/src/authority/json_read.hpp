// Checked reads of untrusted JSON numbers and overflow-free time arithmetic.
//
// The JSON library converts numbers with plain casts: a float outside the
// target range is undefined behaviour, a negative integer wraps to a huge
// unsigned one, a fraction is cut off. The integer reads take JSON integers
// only (5.0 and 5.9 are refused as the library's type_error, so two texts
// never name the same generation or revision), and throw its out_of_range
// error for any value the target cannot hold, so that the callers' error
// handling refuses the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "json_numbers.hpp"

namespace tobrin_qp_controller::detail
{

using json = nlohmann::json;

std::uint64_t read_u64(const json & value);
std::int64_t read_i64(const json & value);
std::uint32_t read_u32(const json & value);
// A selection session's numbers, which are the library's conversions of any
// JSON number: a fraction is cut off, and booleans read as 0 and 1 when
// accept_bool is set. Still refused when out of range.
std::uint64_t read_u64_truncating(const json & value);
std::int32_t read_i32(const json & value, bool accept_bool);
double read_double(const json & value);
const std::string & read_string(const json & value);

// json_equal(value, json(x)) without building a temporary for strings.
bool equals_text(const json & value, const std::string & text);
bool equals_u64(const json & value, std::uint64_t number);
bool equals_i64(const json & value, std::int64_t number);
bool is_true(const json & value);   // the boolean true
bool is_false(const json & value);  // the boolean false

// Number of a JSON value that is exactly equal to `number` (an exact
// comparison, not through a cast).
bool number_equals_double(const json & value, double number);

// Bounds for documents that are copied and kept: the JSON library copies and
// prints recursively, so nesting is limited, and kept copies are multiplied
// by the binding queues, so size is limited. Throws the JSON library's
// out_of_range error, so that callers that handle that library's errors
// refuse such a document like any other unreadable one.
inline constexpr std::size_t kMaxKeptDepth = 32;
inline constexpr std::size_t kMaxKeptBytes = 64 * 1024;
void require_keepable(const json & document);

// Header stamp in ns; 0 when sec is negative or nanosec above 999,999,999.
template <typename Stamp>
std::int64_t stamp_ns(const Stamp & stamp)
{
  if (stamp.sec < 0 || stamp.nanosec > 999999999u) { return 0; }
  return static_cast<std::int64_t>(stamp.sec) * 1000000000LL +
         static_cast<std::int64_t>(stamp.nanosec);
}

// sec * 1e9 + nanosec without the validity test (cannot overflow int64).
template <typename Stamp>
std::int64_t raw_stamp_ns(const Stamp & stamp)
{
  return static_cast<std::int64_t>(stamp.sec) * 1000000000LL +
         static_cast<std::int64_t>(stamp.nanosec);
}

// later - earlier, exact.
inline int128 difference(std::int64_t later, std::int64_t earlier)
{
  return static_cast<int128>(later) - static_cast<int128>(earlier);
}

// stamp <= now and now - stamp <= max_age.
inline bool within(std::int64_t now, std::int64_t stamp, std::int64_t max_age)
{
  return stamp <= now && difference(now, stamp) <= max_age;
}

inline std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b)
{
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) { return std::nullopt; }
  return sum;
}

}  // namespace tobrin_qp_controller::detail
