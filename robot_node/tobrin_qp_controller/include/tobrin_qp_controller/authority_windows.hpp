// Time windows of the command authority checks, in nanoseconds. A stamp is
// fresh while now - stamp is at most the window (both ends inclusive).
#pragma once

#include <cstdint>

namespace tobrin_qp_controller
{

// Grants, inputs, joint batches, arm enables and re-arm samples: fresh for
// less than half a second.
inline constexpr std::int64_t kFreshnessWindowNs = 499999999;

// A grant expires this long after its stamp ("expires_ns" = stamp + window).
inline constexpr std::int64_t kGrantWindowNs = 500000000;

// Policy delta actions and the end-effector proofs that anchor them.
inline constexpr std::int64_t kDeltaFreshnessWindowNs = 249999999;

}  // namespace tobrin_qp_controller
