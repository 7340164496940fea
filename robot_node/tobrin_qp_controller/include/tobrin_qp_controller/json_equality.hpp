// Equality of provenance values carried as JSON. Two values are equal when
// they have the same shape and every number has the same mathematical value,
// whatever its JSON kind: 1, 1u and 1.0 are equal, 2^53 + 1 and 2^53 (as a
// float) are not, nor are -1 and 18446744073709551615. Arrays of floats
// therefore match only when every element is the same double.
//
// nlohmann's operator== is not used for this: it compares mixed integer kinds
// through a signed cast and integers against floats through a double cast,
// which makes distinct values equal. Both functions walk the documents
// without recursion, so a deeply nested untrusted document cannot exhaust the
// stack.
#pragma once

#include <nlohmann/json.hpp>

namespace tobrin_qp_controller
{

bool json_equal(const nlohmann::json & a, const nlohmann::json & b);

// Exact numeric order of two JSON numbers (false when either is NaN); throws
// the JSON library's type error when either value is not a number.
bool json_number_less(const nlohmann::json & a, const nlohmann::json & b);

}  // namespace tobrin_qp_controller
