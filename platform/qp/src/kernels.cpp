#include "kernels.h"

#include <cmath>
#include <limits>

#define DAQP_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))

namespace daqp_detail
{

DAQP_KERNEL double dot(const double * __restrict a, const double * __restrict b, int len)
{
  double sum = 0.0;
  for (int i = 0; i < len; ++i) {
    sum += a[i] * b[i];
  }
  return sum;
}

DAQP_KERNEL void transposed_product(
  const double * __restrict M, int rows, int cols, const double * __restrict v, double * __restrict out)
{
  for (int k = 0; k < cols; ++k) {
    const double * column = M + static_cast<long>(k) * rows;
    double sum = 0.0;
    for (int i = 0; i < rows; ++i) {
      sum += column[i] * v[i];
    }
    out[k] = sum;
  }
}

DAQP_KERNEL void product(
  const double * __restrict M, int rows, int cols, const double * __restrict w, double * __restrict out)
{
  for (int i = 0; i < rows; ++i) {
    out[i] = 0.0;
  }
  for (int k = 0; k < cols; ++k) {
    const double * column = M + static_cast<long>(k) * rows;
    const double wk = w[k];
    for (int i = 0; i < rows; ++i) {
      out[i] += wk * column[i];
    }
  }
}

DAQP_KERNEL void row_products(
  const double * __restrict A, int n, const int * __restrict rows, int count,
  const double * __restrict x, double * __restrict out)
{
  int k = 0;
  // four rows at a time share the loads of x
  for (; k + 4 <= count; k += 4) {
    const double * a0 = A + static_cast<long>(rows[k]) * n;
    const double * a1 = A + static_cast<long>(rows[k + 1]) * n;
    const double * a2 = A + static_cast<long>(rows[k + 2]) * n;
    const double * a3 = A + static_cast<long>(rows[k + 3]) * n;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int i = 0; i < n; ++i) {
      s0 += a0[i] * x[i];
      s1 += a1[i] * x[i];
      s2 += a2[i] * x[i];
      s3 += a3[i] * x[i];
    }
    out[k] = s0;
    out[k + 1] = s1;
    out[k + 2] = s2;
    out[k + 3] = s3;
  }
  for (; k < count; ++k) {
    const double * a = A + static_cast<long>(rows[k]) * n;
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
      sum += a[i] * x[i];
    }
    out[k] = sum;
  }
}

DAQP_KERNEL bool all_finite(const double * __restrict v, long len)
{
  // an integer reduction, so that it vectorises without touching NaN semantics
  unsigned bad = 0;
  for (long i = 0; i < len; ++i) {
    bad |= !(std::fabs(v[i]) <= std::numeric_limits<double>::max());
  }
  return bad == 0;
}

DAQP_KERNEL void rotate(double * __restrict a, double * __restrict b, int len, double c, double s)
{
  for (int i = 0; i < len; ++i) {
    const double ai = a[i];
    const double bi = b[i];
    a[i] = c * ai + s * bi;
    b[i] = c * bi - s * ai;
  }
}

}  // namespace daqp_detail
