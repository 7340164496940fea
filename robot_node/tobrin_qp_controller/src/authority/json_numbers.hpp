// Exact comparison of JSON numbers of any kind (signed, unsigned, float).
#pragma once

#include <nlohmann/json.hpp>

namespace tobrin_qp_controller::detail
{

// 128-bit integer for exact arithmetic on int64 and uint64 values (a GCC and
// Clang extension; __extension__ keeps -Wpedantic quiet about it).
__extension__ typedef __int128 int128;

enum class NumberOrder
{
  less,
  equal,
  greater,
  unordered
};

// Both values must be numbers.
NumberOrder compare_numbers(const nlohmann::json & a, const nlohmann::json & b);
NumberOrder compare_number_with_double(const nlohmann::json & a, double b);

}  // namespace tobrin_qp_controller::detail
