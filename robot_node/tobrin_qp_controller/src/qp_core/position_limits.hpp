// Which position limits of the model count. Internal to the QP core.
#pragma once

#include <cmath>

namespace tobrin_qp_controller::detail
{

// Finite and below 1e20 in magnitude: a joint without a range carries an
// infinite or huge limit, which must not bind.
inline bool usable_limit(double limit)
{
  return std::isfinite(limit) && std::abs(limit) < 1e20;
}

}  // namespace tobrin_qp_controller::detail
