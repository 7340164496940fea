// Dense strictly convex QP solver with a C interface.
//
// Dual active-set method (Goldfarb-Idnani) on the Cholesky factor of H; the
// factorisation of the active constraints is updated, not rebuilt, when one
// joins (a Householder reflection) or leaves (Givens rotations). Sized for
// small dense problems (tens of variables, about a hundred constraints).
//
// Real-time use: each thread keeps one scratch workspace that grows to the
// largest problem it has seen; once it has seen the largest shape, a solve
// allocates nothing. Calls on different threads are independent.
#ifndef DAQP__API_H_
#define DAQP__API_H_

#include "daqp/constants.h"
#include "daqp/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Fills every field of settings with the defaults.
void daqp_default_settings(DAQPSettings * settings);

// Solves qp with settings (NULL: defaults) and writes x, lam, fval, exitflag,
// iter and solve_time of res. Never throws; bad input gives an exit flag.
void daqp_quadprog(DAQPResult * res, const DAQPProblem * qp, const DAQPSettings * settings);

#ifdef __cplusplus
}
#endif

#endif  // DAQP__API_H_
