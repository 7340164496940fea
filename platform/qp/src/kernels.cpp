#include "kernels.h"

#include <cmath>
#include <limits>

#define DAQP_KERNEL DAQP_CLONES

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

namespace
{
// Four doubles; aligned(8) makes loads and stores through it unaligned ones.
// The default clone lowers it to pairs of SSE2 operations.
typedef double Quad __attribute__((vector_size(32), aligned(8)));

inline Quad load(const double * p) {return *reinterpret_cast<const Quad *>(p);}
inline void store(double * p, Quad v) {*reinterpret_cast<Quad *>(p) = v;}
inline double sum(Quad v) {return (v[0] + v[1]) + (v[2] + v[3]);}
}  // namespace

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
    double t0 = sum(s0), t1 = sum(s1), t2 = sum(s2), t3 = sum(s3);
    for (int i = whole; i < rows; ++i) {
      t0 += c0[i] * v[i];
      t1 += c1[i] * v[i];
      t2 += c2[i] * v[i];
      t3 += c3[i] * v[i];
    }
    out[k] = t0;
    out[k + 1] = t1;
    out[k + 2] = t2;
    out[k + 3] = t3;
  }
  for (; k < cols; ++k) {
    const double * column = M + static_cast<long>(k) * stride;
    double total = 0.0;
    for (int i = 0; i < rows; ++i) {
      total += column[i] * v[i];
    }
    out[k] = total;
  }
}

DAQP_KERNEL void product(
  const double * __restrict M, int rows, int cols, const double * __restrict w, double * __restrict out)
{
  int i = 0;
  // blocks of eight rows stay in registers across all columns
  for (; i + 8 <= rows; i += 8) {
    Quad a0 = {0, 0, 0, 0}, a1 = a0;
    for (int k = 0; k < cols; ++k) {
      const double * column = M + static_cast<long>(k) * rows + i;
      const double wk = w[k];
      a0 += wk * load(column);
      a1 += wk * load(column + 4);
    }
    store(out + i, a0);
    store(out + i + 4, a1);
  }
  for (; i + 4 <= rows; i += 4) {
    Quad a0 = {0, 0, 0, 0};
    for (int k = 0; k < cols; ++k) {
      a0 += w[k] * load(M + static_cast<long>(k) * rows + i);
    }
    store(out + i, a0);
  }
  for (; i < rows; ++i) {
    double total = 0.0;
    for (int k = 0; k < cols; ++k) {
      total += w[k] * M[static_cast<long>(k) * rows + i];
    }
    out[i] = total;
  }
}

DAQP_KERNEL void subtract_outer(
  double * __restrict M, int rows, int cols, const double * __restrict w, const double * __restrict v)
{
  for (int k = 0; k < cols; ++k) {
    double * column = M + static_cast<long>(k) * rows;
    const double vk = v[k];
    for (int i = 0; i < rows; i += 4) {
      store(column + i, load(column + i) - vk * load(w + i));
    }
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
