/*
 * Compares JSON documents and numbers by exact value, whatever kind of number the parser chose.
 * Numbers are first brought into one form, a 128-bit integer or a double, and then compared
 * without rounding either side. Document equality walks both trees with its own stack and hands
 * number pairs to that comparison. So 1 equals 1.0, and 9007199254740993 does not equal
 * 9007199254740992.0, although a cast to double would make them the same.
 */
#include "tobrin_qp_controller/json_equality.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "json_numbers.hpp"

namespace tobrin_qp_controller
{
namespace detail
{
namespace
{

using json = nlohmann::json;

// A JSON number held exactly: integers of both kinds as a 128-bit integer.
struct ExactNumber
{
  bool is_float = false;
  // Meaningful while is_float is false; real takes its place otherwise.
  int128 integer = 0;
  double real = 0.0;
};

ExactNumber exact(const json & value)
{
  ExactNumber n;
  // Unsigned has to be tested first, because is_number_integer() is true for unsigned values too,
  // and reading 2^64 - 1 as signed would give -1.
  if (value.is_number_unsigned()) {
    n.integer = value.get<json::number_unsigned_t>();
  } else if (value.is_number_integer()) {
    n.integer = value.get<json::number_integer_t>();
  } else {
    n.is_float = true;
    n.real = value.get<json::number_float_t>();
  }
  return n;
}

// Compares i with the floor of d, and lets a fraction decide when those are equal. For i = 2 and d
// = 2.5 the floor is 2, and the fraction makes i less. For i = -2 and d = -2.5 the floor is -3, so
// i is greater.
NumberOrder compare_integer_with_double(int128 i, double d)
{
  if (std::isnan(d)) { return NumberOrder::unordered; }
  // JSON integers lie within (-2^64, 2^64); anything this large is beyond them.
  if (d >= 0x1p100) { return NumberOrder::less; }
  // Together with the test above this also catches both infinities, which must not reach the
  // integer cast.
  if (d <= -0x1p100) { return NumberOrder::greater; }
  const double whole = std::floor(d);
  const auto f = static_cast<int128>(whole);  // exact: |whole| < 2^100
  if (i < f) { return NumberOrder::less; }
  if (i > f) { return NumberOrder::greater; }
  return whole == d ? NumberOrder::equal : NumberOrder::less;
}

NumberOrder flip(NumberOrder order)
{
  switch (order) {
    case NumberOrder::less:
      return NumberOrder::greater;
    case NumberOrder::greater:
      return NumberOrder::less;
    default:
      return order;
  }
}

NumberOrder compare_exact(const ExactNumber & a, const ExactNumber & b)
{
  if (!a.is_float && !b.is_float) {
    return a.integer < b.integer   ? NumberOrder::less
           : a.integer > b.integer ? NumberOrder::greater
                                   : NumberOrder::equal;
  }
  if (a.is_float && b.is_float) {
    if (std::isnan(a.real) || std::isnan(b.real)) { return NumberOrder::unordered; }
    return a.real < b.real   ? NumberOrder::less
           : a.real > b.real ? NumberOrder::greater
                             : NumberOrder::equal;
  }
  if (!a.is_float) { return compare_integer_with_double(a.integer, b.real); }
  // The helper takes the integer first, so the operands are swapped and the answer is turned
  // round.
  return flip(compare_integer_with_double(b.integer, a.real));
}

}  // namespace

NumberOrder compare_numbers(const json & a, const json & b)
{
  return compare_exact(exact(a), exact(b));
}

NumberOrder compare_number_with_double(const json & a, double b)
{
  ExactNumber nb;
  nb.is_float = true;
  nb.real = b;
  return compare_exact(exact(a), nb);
}

}  // namespace detail

bool json_equal(const nlohmann::json & a, const nlohmann::json & b)
{
  using json = nlohmann::json;
  // An explicit stack instead of recursion, so deep nesting cannot exhaust the call stack here.
  // The pointers refer into a and b, which outlive the loop.
  std::vector<std::pair<const json *, const json *>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    // Must come before the type test, since 1 and 1.0 have different types. A NaN compares as
    // unordered, so a document holding one does not equal itself.
    if (x->is_number() && y->is_number()) {
      if (detail::compare_numbers(*x, *y) != detail::NumberOrder::equal) { return false; }
      continue;
    }
    if (x->type() != y->type()) { return false; }
    switch (x->type()) {
      case json::value_t::null:
        break;
      case json::value_t::boolean:
        if (x->get<bool>() != y->get<bool>()) { return false; }
        break;
      case json::value_t::string:
        if (x->get_ref<const std::string &>() != y->get_ref<const std::string &>()) {
          return false;
        }
        break;
      case json::value_t::binary:
        if (x->get_binary() != y->get_binary()) { return false; }
        break;
      case json::value_t::array: {
        if (x->size() != y->size()) { return false; }
        for (std::size_t i = 0; i < x->size(); ++i) { pending.emplace_back(&(*x)[i], &(*y)[i]); }
        break;
      }
      case json::value_t::object: {
        if (x->size() != y->size()) { return false; }
        // Both objects keep their keys sorted, so equal objects list the same
        // keys in the same order.
        auto xi = x->begin();
        auto yi = y->begin();
        for (; xi != x->end(); ++xi, ++yi) {
          if (xi.key() != yi.key()) { return false; }
          pending.emplace_back(&xi.value(), &yi.value());
        }
        break;
      }
      default:  // discarded values equal nothing
        return false;
    }
  }
  return true;
}

bool json_number_less(const nlohmann::json & a, const nlohmann::json & b)
{
  using json = nlohmann::json;
  for (const json * value : {&a, &b}) {
    if (!value->is_number()) {
      throw json::type_error::create(
        302, std::string("type must be number, but is ") + value->type_name(), value);
    }
  }
  // False in both directions when one side is NaN.
  return detail::compare_numbers(a, b) == detail::NumberOrder::less;
}

}  // namespace tobrin_qp_controller
