// Small dense vector kernels of the QP iteration. They are compiled with
// reassociation allowed (so that the sums vectorise) and, where DAQP_CLONES
// allows, in an AVX2/FMA variant chosen at load time on processors that have it.
#ifndef DAQP__KERNELS_H_
#define DAQP__KERNELS_H_

// On x86-64 with GCC: an AVX2/FMA clone beside the baseline one, picked when
// the library is loaded. Elsewhere the plain build.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define DAQP_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define DAQP_CLONES
#endif

namespace daqp_detail
{

// a . b over len elements.
double dot(const double * a, const double * b, int len);

// out(k) := M(0:rows, k) . v for k < cols; M column-major, columns `stride` apart.
void transposed_product(
  const double * M, int stride, int rows, int cols, const double * v, double * out);

// out := sum over k < cols of w(k) M(:, k); M column-major with `rows` rows.
void product(const double * M, int rows, int cols, const double * w, double * out);

// True when every element is finite (no NaN, no infinity).
bool all_finite(const double * v, long len);

// M(:, k) -= w v(k) for k < cols; M column-major with `rows` rows, a multiple of 4.
void subtract_outer(double * M, int rows, int cols, const double * w, const double * v);

// (a, b) := (c a + s b, c b - s a), elementwise over len.
void rotate(double * a, double * b, int len, double c, double s);

}  // namespace daqp_detail

#endif  // DAQP__KERNELS_H_
