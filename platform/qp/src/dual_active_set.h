// Goldfarb-Idnani dual active-set iteration on a prepared workspace.
#ifndef DAQP__DUAL_ACTIVE_SET_H_
#define DAQP__DUAL_ACTIVE_SET_H_

#include "daqp/types.h"
#include "workspace.h"

namespace daqp_detail
{

struct SolveOutcome
{
  int exitflag;
  int iter;
};

// Solves a problem whose arrays have been checked (sizes, pointers, finite
// data). Writes x (n) and, when lam is not null, lam (m): the solution, or
// the last iterate when the exit flag is below 1.
SolveOutcome solve_dual_active_set(
  const DAQPProblem & qp, const DAQPSettings & settings, Workspace & ws, double * x, double * lam);

}  // namespace daqp_detail

#endif  // DAQP__DUAL_ACTIVE_SET_H_
