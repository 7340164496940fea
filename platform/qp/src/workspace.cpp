#include "workspace.h"

namespace daqp_detail
{

void Workspace::reserve(int n, int m)
{
  const std::size_t un = static_cast<std::size_t>(padded(n));
  const std::size_t nn = un * static_cast<std::size_t>(n);
  const std::size_t um = static_cast<std::size_t>(m);
  const std::size_t pm = static_cast<std::size_t>(padded(m));
  // scan-order arrays: up to 3 fillers after the dense rows and at the end
  const std::size_t sm = pm + 8;
  const std::size_t real_count = 2 * nn + un * un + 7 * un + 3 * um + 7 * sm + pm * un;
  const std::size_t int_count = 3 * un + 4 * um + 2 * sm;
  // grow only, so that solves of any shape seen before allocate nothing
  if (real_count > reals_.size()) { reals_.resize(real_count); }
  if (int_count > ints_.size()) { ints_.resize(int_count); }
  double * p = reals_.data();
  L = p;
  p += nn;
  J = p;
  p += un * un;  // zero columns pad it to a square
  R = p;
  p += nn;
  x = p;
  p += un;
  z = p;
  p += un;
  d = p;
  p += un;
  r = p;
  p += un;
  r_diag = p;
  p += un;
  u = p;
  p += un;
  r_inv = p;
  p += un;
  lower = p;
  p += um;
  upper = p;
  p += um;
  single_coef = p;
  p += um;
  scan_lower = p;
  p += sm;
  scan_upper = p;
  p += sm;
  scan_coef = p;
  p += sm;
  inv_norm = p;
  p += sm;
  weight = p;
  p += sm;
  values = p;
  p += sm;
  distance = p;
  p += sm;
  columns = p;
  int * k = ints_.data();
  active = k;
  k += un;
  side = k;
  k += un;
  is_equality = k;
  k += un;
  slot_of = k;
  k += um;
  single_index = k;
  k += um;
  dense_of = k;
  k += um;
  scan_pos = k;
  k += um;
  scan_index = k;
  k += sm;
  scan_column = k;
}

Workspace & thread_workspace()
{
  static thread_local Workspace workspace;
  return workspace;
}

}  // namespace daqp_detail
