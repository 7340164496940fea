#include "kernels.h"

#include <cmath>
#include <limits>

#define DAQP_KERNEL DAQP_CLONES

namespace daqp_detail
{

DAQP_KERNEL double dot(const double * __restrict a, const double * __restrict b, int len)
{
  double sum = 0.0;
  for (int i = 0; i < len; ++i) { sum += a[i] * b[i]; }
  return sum;
}

namespace
{
// Four doubles; aligned(8) makes loads and stores through it unaligned ones.
// The default clone lowers it to pairs of SSE2 operations.
typedef double Quad __attribute__((vector_size(32), aligned(8)));

inline Quad load(const double * p)
{
  return *reinterpret_cast<const Quad *>(p);
}
inline void store(double * p, Quad v)
{
  *reinterpret_cast<Quad *>(p) = v;
}
}  // namespace

// The four sums of s0, s1, s2, s3 in one vector.
inline Quad sums(Quad s0, Quad s1, Quad s2, Quad s3)
{
  const Quad a =
    __builtin_shufflevector(s0, s1, 0, 4, 2, 6) + __builtin_shufflevector(s0, s1, 1, 5, 3, 7);
  const Quad b =
    __builtin_shufflevector(s2, s3, 0, 4, 2, 6) + __builtin_shufflevector(s2, s3, 1, 5, 3, 7);
  return __builtin_shufflevector(a, b, 0, 1, 4, 5) + __builtin_shufflevector(a, b, 2, 3, 6, 7);
}

DAQP_KERNEL void transposed_product(
  const double * __restrict M, int stride, int rows, int cols, const double * __restrict v,
  double * __restrict out)
{
  const int whole = rows & ~3;
  int k = 0;
  // four columns at a time share the loads of v
  for (; k + 4 <= cols; k += 4) {
    const double * c0 = M + static_cast<long>(k) * stride;
    const double * c1 = c0 + stride;
    const double * c2 = c1 + stride;
    const double * c3 = c2 + stride;
    Quad s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
    for (int i = 0; i < whole; i += 4) {
      const Quad vi = load(v + i);
      s0 += load(c0 + i) * vi;
      s1 += load(c1 + i) * vi;
      s2 += load(c2 + i) * vi;
      s3 += load(c3 + i) * vi;
    }
    Quad t = sums(s0, s1, s2, s3);
    for (int i = whole; i < rows; ++i) {
      t[0] += c0[i] * v[i];
      t[1] += c1[i] * v[i];
      t[2] += c2[i] * v[i];
      t[3] += c3[i] * v[i];
    }
    store(out + k, t);
  }
  for (; k < cols; ++k) {
    const double * column = M + static_cast<long>(k) * stride;
    double total = 0.0;
    for (int i = 0; i < rows; ++i) { total += column[i] * v[i]; }
    out[k] = total;
  }
}

namespace
{
// out(0:4 Q) := sum over k of w(k) M(0:4 Q, k): Q independent sums, so that
// the sweep is bound by the loads rather than by the latency of one sum.
template <int Q>
inline void product_block(
  const double * __restrict M, int rows, int cols, const double * __restrict w,
  double * __restrict out)
{
  Quad acc[Q];
#pragma GCC unroll 8
  for (int q = 0; q < Q; ++q) { acc[q] = Quad{0, 0, 0, 0}; }
  for (int k = 0; k < cols; ++k) {
    const double * column = M + static_cast<long>(k) * rows;
    const double wk = w[k];
#pragma GCC unroll 8
    for (int q = 0; q < Q; ++q) { acc[q] += wk * load(column + 4 * q); }
  }
#pragma GCC unroll 8
  for (int q = 0; q < Q; ++q) { store(out + 4 * q, acc[q]); }
}
}  // namespace

DAQP_KERNEL void product(
  const double * __restrict M, int rows, int cols, const double * __restrict w,
  double * __restrict out)
{
  int i = 0;
  // blocks of up to 32 rows stay in registers across all columns
  for (; i + 32 <= rows; i += 32) { product_block<8>(M + i, rows, cols, w, out + i); }
  switch ((rows - i) / 4) {
    case 7:
      product_block<7>(M + i, rows, cols, w, out + i);
      break;
    case 6:
      product_block<6>(M + i, rows, cols, w, out + i);
      break;
    case 5:
      product_block<5>(M + i, rows, cols, w, out + i);
      break;
    case 4:
      product_block<4>(M + i, rows, cols, w, out + i);
      break;
    case 3:
      product_block<3>(M + i, rows, cols, w, out + i);
      break;
    case 2:
      product_block<2>(M + i, rows, cols, w, out + i);
      break;
    case 1:
      product_block<1>(M + i, rows, cols, w, out + i);
      break;
    default:
      break;
  }
  i += (rows - i) & ~3;
  for (; i < rows; ++i) {
    double total = 0.0;
    for (int k = 0; k < cols; ++k) { total += w[k] * M[static_cast<long>(k) * rows + i]; }
    out[i] = total;
  }
}

DAQP_KERNEL void subtract_outer(
  double * __restrict M, int rows, int cols, const double * __restrict w,
  const double * __restrict v)
{
  for (int k = 0; k < cols; ++k) {
    double * column = M + static_cast<long>(k) * rows;
    const double vk = v[k];
    for (int i = 0; i < rows; i += 4) { store(column + i, load(column + i) - vk * load(w + i)); }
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
