// Problem, settings and result records of the dense QP solver (C layout).
#ifndef DAQP__TYPES_H_
#define DAQP__TYPES_H_

#ifdef __cplusplus
extern "C" {
#endif

// minimise 0.5 x'Hx + f'x  subject to  blower <= [x(0:ms); A x] <= bupper.
// Constraint i < ms bounds variable i; constraint i >= ms is row i - ms of A.
// A bound with |value| >= DAQP_INF is absent; blower[i] == bupper[i] makes
// constraint i an equality. All arrays belong to the caller.
typedef struct
{
  int n;                  // number of variables
  int m;                  // number of constraints, simple bounds included
  int ms;                 // number of simple bounds (on x[0] .. x[ms-1]), ms <= min(m, n)
  const double * H;       // n x n, symmetric positive definite; only the lower
                          // triangle in row-major order (H[i*n+j], j <= i) is read
  const double * f;       // n, or NULL for a zero linear term
  const double * A;       // (m - ms) x n row-major, NULL when m == ms
  const double * bupper;  // m upper bounds
  const double * blower;  // m lower bounds
  // Mimicked for source compatibility, not read: this solver has no soft or
  // immutable constraints and no hierarchies, so pass NULL / 0.
  const int * sense;
  const int * break_points;
  int nh;
} DAQPProblem;

typedef struct
{
  double primal_tol;  // a constraint counts as violated beyond this (constraint units)
  double zero_tol;  // relative size below which a new normal counts as dependent on the active ones
  double pivot_tol;  // Cholesky pivot relative to its diagonal entry below which H is not PD
  int iter_limit;    // most working-set changes per solve
} DAQPSettings;

typedef struct
{
  double * x;         // caller's array of n: the solution (the last iterate on failure)
  double * lam;       // caller's array of m, or NULL: multipliers with H x + f + A' lam = 0,
                      // lam[i] > 0 at an active upper bound, < 0 at an active lower bound
  double fval;        // 0.5 x'Hx + f'x at x
  int exitflag;       // DAQP_EXIT_* of constants.h
  int iter;           // working-set changes made
  double solve_time;  // seconds spent in daqp_quadprog
} DAQPResult;

#ifdef __cplusplus
}
#endif

#endif  // DAQP__TYPES_H_
