// Exit flags and the "no bound" magnitude of the dense QP solver.
#ifndef DAQP__CONSTANTS_H_
#define DAQP__CONSTANTS_H_

// A bound whose magnitude is at least this is no bound at all.
#define DAQP_INF 1e30

// Success: every constraint holds and the multipliers have the right signs.
#define DAQP_EXIT_OPTIMAL 1
// Success with relaxed soft constraints. This solver has no soft constraints
// and never returns it; it is defined so that callers can test `>= 1`.
#define DAQP_EXIT_SOFT_OPTIMAL 2

#define DAQP_EXIT_INFEASIBLE -1
// The working set changed many times without the objective increasing.
#define DAQP_EXIT_CYCLE -2
// Only for semi-definite Hessians; with a positive definite H this solver
// never returns it.
#define DAQP_EXIT_UNBOUNDED -3
#define DAQP_EXIT_ITERLIMIT -4
// The Cholesky factorisation of H failed (H not numerically positive definite).
#define DAQP_EXIT_NONCONVEX -5
// Only for a caller-supplied initial working set, which this solver does not
// take; never returned.
#define DAQP_EXIT_OVERDETERMINED_INITIAL -6
// Our addition: missing arrays, inconsistent sizes, or NaN/infinite entries in
// H, f or A (or NaN bounds). x and lam are zeroed when their sizes are valid.
#define DAQP_EXIT_INVALID_INPUT -7

#endif  // DAQP__CONSTANTS_H_
