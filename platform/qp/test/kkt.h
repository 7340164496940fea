// Optimality check of a QP answer, independent of how it was computed.
#ifndef DAQP__TEST__KKT_H_
#define DAQP__TEST__KKT_H_

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "random_qp.h"

namespace daqp_test
{

struct KktReport
{
  double stationarity = 0.0;     // |H x + f + A' lam|_inf relative to its terms
  double primal = 0.0;           // largest bound violation
  double dual = 0.0;             // largest multiplier of the wrong sign
  double complementarity = 0.0;  // largest |lam_i| * distance to the bound it claims
  int active = 0;                // constraints with a nonzero multiplier

  double worst() const { return std::max({stationarity, primal, dual, complementarity}); }

  std::string describe() const
  {
    std::ostringstream out;
    out << "stationarity " << stationarity << " primal " << primal << " dual " << dual
        << " complementarity " << complementarity << " active " << active;
    return out.str();
  }
};

// Constraint values [x(0:ms); A x].
inline std::vector<double> constraint_values(const DenseQp & qp, const std::vector<double> & x)
{
  std::vector<double> v(qp.m());
  for (int i = 0; i < qp.m(); ++i) {
    if (i < qp.ms) {
      v[i] = x[i];
    } else {
      double sum = 0.0;
      for (int k = 0; k < qp.n; ++k) { sum += qp.A[(i - qp.ms) * qp.n + k] * x[k]; }
      v[i] = sum;
    }
  }
  return v;
}

inline KktReport check_kkt(
  const DenseQp & qp, const std::vector<double> & x, const std::vector<double> & lam)
{
  KktReport report;
  const int n = qp.n;
  std::vector<double> grad(n);
  double scale = 1.0;
  for (int i = 0; i < n; ++i) {
    double hx = 0.0;
    for (int k = 0; k < n; ++k) { hx += qp.H[i * n + k] * x[k]; }
    grad[i] = hx + qp.f[i];
    scale = std::max({scale, std::fabs(hx), std::fabs(qp.f[i])});
  }
  const std::vector<double> v = constraint_values(qp, x);
  for (int i = 0; i < qp.m(); ++i) {
    const bool has_lower = std::fabs(qp.lower[i]) < DAQP_INF;
    const bool has_upper = std::fabs(qp.upper[i]) < DAQP_INF;
    const bool equality = has_lower && has_upper && qp.lower[i] == qp.upper[i];
    if (i < qp.ms) {
      grad[i] += lam[i];
    } else {
      for (int k = 0; k < n; ++k) {
        const double term = qp.A[(i - qp.ms) * n + k] * lam[i];
        grad[k] += term;
        scale = std::max(scale, std::fabs(term));
      }
    }
    if (has_lower) { report.primal = std::max(report.primal, qp.lower[i] - v[i]); }
    if (has_upper) { report.primal = std::max(report.primal, v[i] - qp.upper[i]); }
    if (lam[i] != 0.0) { ++report.active; }
    if (equality) { continue; }
    // lam > 0 claims the upper bound, lam < 0 the lower one
    if (lam[i] > 0.0) {
      if (!has_upper) {
        report.dual = std::max(report.dual, lam[i]);
      } else {
        report.complementarity =
          std::max(report.complementarity, lam[i] * std::fabs(qp.upper[i] - v[i]));
      }
    } else if (lam[i] < 0.0) {
      if (!has_lower) {
        report.dual = std::max(report.dual, -lam[i]);
      } else {
        report.complementarity =
          std::max(report.complementarity, -lam[i] * std::fabs(v[i] - qp.lower[i]));
      }
    }
  }
  for (double g : grad) {
    report.stationarity = std::max(report.stationarity, std::fabs(g) / scale);
  }
  return report;
}

}  // namespace daqp_test

#endif  // DAQP__TEST__KKT_H_
