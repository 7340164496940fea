// Scratch memory of the dense QP solver, carved from grow-only buffers.
#ifndef DAQP__WORKSPACE_H_
#define DAQP__WORKSPACE_H_

#include <cstddef>
#include <vector>

namespace daqp_detail
{

// Arrays of one solve for n variables and m constraints. `reserve` only
// allocates when the shape needs more room than any earlier solve did, so a
// caller that keeps solving problems of one size allocates once.
class Workspace
{
public:
  void reserve(int n, int m);

  // Rounded up to a multiple of 4: the row count of `columns` (for m) and of
  // J and R (for n), so that column sweeps need no remainder loops.
  static int padded(int count) {return (count + 3) & ~3;}

  // Matrices are column-major with padded(n) rows (zero below row n), unless stated.
  double * L = nullptr;   // Cholesky factor of H, lower triangle
  double * J = nullptr;   // L^-T Q: columns 0..q-1 span the active normals, q..n-1 the rest
  double * R = nullptr;   // upper-triangular q x q factor of the active normals
  // vectors of padded(n).
  double * x = nullptr;   // current iterate
  double * z = nullptr;   // primal step direction
  double * d = nullptr;   // J' times the normal being added
  double * r = nullptr;   // dual step direction of the active multipliers
  double * u = nullptr;   // multipliers of the active set, by slot
  double * r_inv = nullptr;  // 1 / R(j, j), by slot (saves a division chain)
  // m vectors.
  double * lower = nullptr;      // lower bounds, -inf where absent
  double * upper = nullptr;      // upper bounds, +inf where absent
  double * inv_norm = nullptr;   // 1 / |normal| for ranking violations
  double * values = nullptr;     // constraint values [x(0:ms); A x] at x (padded m)
  double * weight = nullptr;     // inv_norm while inactive, 0 while active
  double * single_coef = nullptr;  // the one nonzero of a row with a single nonzero
  double * columns = nullptr;    // the dense rows of A, column-major with
                                 // padded(dense count) rows: their values in one sweep
  double * dense_values = nullptr;  // values of the dense rows (padded m)
  double * distance = nullptr;   // scan scratch (padded m)
  // Active set by slot (n), and slot of each constraint (m, -1 when inactive).
  int * active = nullptr;        // constraint index in slot
  int * side = nullptr;          // +1: lower bound active, -1: upper bound active
  int * is_equality = nullptr;   // slot holds an equality (never dropped)
  int * slot_of = nullptr;
  int * single_index = nullptr;  // column of that nonzero, -1 for a dense row (m)
  int * dense_of = nullptr;      // constraint index of each dense row (m)
  int * singles = nullptr;       // constraints with a single nonzero, simple bounds included (m)

private:
  std::vector<double> reals_;
  std::vector<int> ints_;
};

// The calling thread's workspace.
Workspace & thread_workspace();

}  // namespace daqp_detail

#endif  // DAQP__WORKSPACE_H_
