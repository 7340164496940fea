// Seeded random strictly convex QPs in the solver's array layout, for tests
// and the benchmark.
#ifndef DAQP__TEST__RANDOM_QP_H_
#define DAQP__TEST__RANDOM_QP_H_

#include <random>
#include <vector>

#include "daqp/api.h"

namespace daqp_test
{

// Owns the arrays that a DAQPProblem points into.
struct DenseQp
{
  int n = 0;
  int ms = 0;
  std::vector<double> H;      // n x n row-major, symmetric
  std::vector<double> f;      // n
  std::vector<double> A;      // (m - ms) x n row-major
  std::vector<double> lower;  // m
  std::vector<double> upper;  // m

  int m() const { return static_cast<int>(lower.size()); }

  DAQPProblem problem() const
  {
    DAQPProblem qp{};
    qp.n = n;
    qp.m = m();
    qp.ms = ms;
    qp.H = H.data();
    qp.f = f.data();
    qp.A = A.empty() ? nullptr : A.data();
    qp.bupper = upper.data();
    qp.blower = lower.data();
    return qp;
  }

  void add_row(const std::vector<double> & a, double lo, double up)
  {
    A.insert(A.end(), a.begin(), a.end());
    lower.push_back(lo);
    upper.push_back(up);
  }
};

struct RandomQpShape
{
  int n;
  int ms;            // simple bounds on the first ms variables
  int rows;          // general rows
  int equalities;    // of the general rows, these come last and have lower == upper
  double two_sided;  // fraction of inequality rows that also get an upper bound
  double pull;       // size of f: larger pulls the unconstrained minimum further out
};

// x = 0 satisfies every constraint (equalities through 0), so the problem is
// feasible; H = M M'/n + 0.1 I is well conditioned.
inline DenseQp random_qp(std::mt19937_64 & rng, const RandomQpShape & shape)
{
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> margin(0.05, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  DenseQp qp;
  const int n = shape.n;
  qp.n = n;
  qp.ms = shape.ms;
  std::vector<double> M(static_cast<std::size_t>(n * n));
  for (double & v : M) { v = normal(rng); }
  qp.H.assign(static_cast<std::size_t>(n * n), 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int k = 0; k < n; ++k) { sum += M[i * n + k] * M[j * n + k]; }
      qp.H[i * n + j] = sum / n + (i == j ? 0.1 : 0.0);
    }
  }
  qp.f.resize(n);
  for (double & v : qp.f) { v = shape.pull * normal(rng); }
  for (int i = 0; i < shape.ms; ++i) {
    qp.lower.push_back(-margin(rng));
    qp.upper.push_back(unit(rng) < shape.two_sided ? margin(rng) : DAQP_INF);
  }
  std::vector<double> a(n);
  for (int r = 0; r < shape.rows; ++r) {
    for (double & v : a) { v = normal(rng); }
    if (r >= shape.rows - shape.equalities) {
      qp.add_row(a, 0.0, 0.0);
    } else {
      qp.add_row(a, -margin(rng), unit(rng) < shape.two_sided ? margin(rng) : DAQP_INF);
    }
  }
  return qp;
}

}  // namespace daqp_test

#endif  // DAQP__TEST__RANDOM_QP_H_
