#include "daqp/api.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>

#include "dual_active_set.h"
#include "kernels.h"
#include "workspace.h"

namespace
{

using daqp_detail::all_finite;

bool no_nan(const double * v, int count)
{
  for (int i = 0; i < count; ++i) {
    if (std::isnan(v[i])) { return false; }
  }
  return true;
}

bool sizes_valid(const DAQPProblem & qp)
{
  return qp.n > 0 && qp.m >= 0 && qp.ms >= 0 && qp.ms <= qp.m && qp.ms <= qp.n && qp.H != nullptr &&
         (qp.m == 0 || (qp.bupper != nullptr && qp.blower != nullptr)) &&
         (qp.m == qp.ms || qp.A != nullptr);
}

// Only the lower triangle of H is read, so only it is checked.
bool data_finite(const DAQPProblem & qp)
{
  const std::size_t n = static_cast<std::size_t>(qp.n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!all_finite(qp.H + i * n, static_cast<long>(i) + 1)) { return false; }
  }
  return (qp.f == nullptr || all_finite(qp.f, qp.n)) &&
         (qp.m == qp.ms || all_finite(qp.A, static_cast<long>(qp.m - qp.ms) * qp.n)) &&
         no_nan(qp.bupper, qp.m) && no_nan(qp.blower, qp.m);
}

double objective(const DAQPProblem & qp, const double * x)
{
  const std::size_t n = static_cast<std::size_t>(qp.n);
  double value = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double * Hi = qp.H + i * n;
    double row = 0.5 * Hi[i] * x[i];
    for (std::size_t j = 0; j < i; ++j) { row += Hi[j] * x[j]; }
    value += x[i] * (row + (qp.f != nullptr ? qp.f[i] : 0.0));
  }
  return value;
}

}  // namespace

extern "C" void daqp_default_settings(DAQPSettings * settings)
{
  if (settings == nullptr) { return; }
  settings->primal_tol = 1e-9;
  settings->zero_tol = 1e-11;
  settings->pivot_tol = 1e-14;
  settings->iter_limit = 1000;
}

extern "C" void daqp_quadprog(
  DAQPResult * res, const DAQPProblem * qp, const DAQPSettings * settings)
{
  if (res == nullptr) { return; }
  const auto start = std::chrono::steady_clock::now();
  res->iter = 0;
  res->fval = 0.0;
  if (qp == nullptr || res->x == nullptr || !sizes_valid(*qp) || !data_finite(*qp)) {
    if (qp != nullptr && res->x != nullptr && qp->n > 0) {
      for (int i = 0; i < qp->n; ++i) { res->x[i] = 0.0; }
      if (res->lam != nullptr && qp->m > 0) {
        for (int i = 0; i < qp->m; ++i) { res->lam[i] = 0.0; }
      }
    }
    res->exitflag = DAQP_EXIT_INVALID_INPUT;
    res->solve_time = 0.0;
    return;
  }
  DAQPSettings defaults;
  if (settings == nullptr) {
    daqp_default_settings(&defaults);
    settings = &defaults;
  }
  const daqp_detail::SolveOutcome outcome = daqp_detail::solve_dual_active_set(
    *qp, *settings, daqp_detail::thread_workspace(), res->x, res->lam);
  res->exitflag = outcome.exitflag;
  res->iter = outcome.iter;
  res->fval = objective(*qp, res->x);
  res->solve_time = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
