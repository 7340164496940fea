// Provenance equality: numbers by exact value across kinds, everything else
// structurally, and no recursion on deep documents.
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "tobrin_qp_controller/json_equality.hpp"

namespace
{

using nlohmann::json;
using tobrin_qp_controller::json_equal;
using tobrin_qp_controller::json_number_less;

struct EqualityCase
{
  const char * name;
  json a;
  json b;
  bool equal;
};

// Numbers must not be compared by converting both to double. 2^53 + 1 would round to 2^53, and the
// largest unsigned value to 2^64, making unequal numbers look equal. Nor may -1 be cast to
// unsigned, where it becomes the largest value.
TEST(JsonEquality, ComparesNumbersByValueAndStructuresExactly)
{
  // The next double above 0.1, the smallest difference an array element can show here.
  const double last_bit = std::nextafter(0.1, 1.0);
  const EqualityCase cases[] = {
    {"integer and float", json(1), json(1.0), true},
    {"unsigned and signed", json(std::uint64_t{7}), json(std::int64_t{7}), true},
    {"float with fraction", json(3), json(3.5), false},
    {"-1 is not the largest unsigned", json(std::int64_t{-1}),
     json(std::numeric_limits<std::uint64_t>::max()), false},
    {"2^53 + 1 is not the float 2^53", json(std::int64_t{9007199254740993}),
     json(9007199254740992.0), false},
    {"largest unsigned is not 2^64 as float", json(std::numeric_limits<std::uint64_t>::max()),
     json(18446744073709551616.0), false},
    {"negative zero", json(-0.0), json(0), true},
    {"NaN equals nothing", json(std::nan("")), json(std::nan("")), false},
    {"text is not a number", json("1"), json(1), false},
    {"boolean is not a number", json(true), json(1), false},
    {"nulls", json(nullptr), json(nullptr), true},
    {"float arrays equal", json::array({0.1, 0.2}), json::array({0.1, 0.2}), true},
    {"float arrays differ in the last bit", json::array({0.1, 0.2}), json::array({last_bit, 0.2}),
     false},
    {"array lengths", json::array({1, 2}), json::array({1, 2, 3}), false},
    {"objects with mixed number kinds", json{{"a", 1}, {"b", {{"c", 2.0}}}},
     json{{"a", 1.0}, {"b", {{"c", std::uint64_t{2}}}}}, true},
    {"objects with other keys", json{{"a", 1}}, json{{"b", 1}}, false},
    {"object is not array", json::object(), json::array(), false},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(json_equal(c.a, c.b), c.equal) << c.name;
    // The two sides often hold different number kinds, so both orders are checked to keep equality
    // symmetric.
    EXPECT_EQ(json_equal(c.b, c.a), c.equal) << c.name << " (swapped)";
  }
}

TEST(JsonEquality, OrdersNumbersExactly)
{
  EXPECT_TRUE(json_number_less(json(3), json(3.5)));
  // Equal values of different kinds are not less than one another.
  EXPECT_FALSE(json_number_less(json(3.0), json(3)));
  EXPECT_TRUE(json_number_less(json(std::int64_t{-1}), json(std::uint64_t{0})));
  // As doubles these two integers would both be 2^53 and the order would be lost.
  EXPECT_TRUE(
    json_number_less(json(std::int64_t{9007199254740992}), json(std::int64_t{9007199254740993})));
  // NaN is unordered, so the answer is false and not an error, unlike text, which throws.
  EXPECT_FALSE(json_number_less(json(std::nan("")), json(1)));
  EXPECT_THROW(json_number_less(json("1"), json(2)), json::type_error);
}

TEST(JsonEquality, DeepDocumentsDoNotExhaustTheStack)
{
  // Built from a parsed text: nlohmann parses and destroys iteratively.
  const std::string open(200000, '[');
  const std::string close(200000, ']');
  const json a = json::parse(open + close);
  const json b = json::parse(open + "1" + close);
  // The documents differ only at the innermost level, an empty array against an array holding 1,
  // so the comparison must walk through all 200,000 levels.
  EXPECT_FALSE(json_equal(a, b));
  EXPECT_TRUE(json_equal(a, json::parse(open + close)));
}

}  // namespace
