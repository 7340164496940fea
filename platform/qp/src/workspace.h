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

  // Rounded up to a multiple of 4: the stride of every n-long row or column
  // (zero beyond n), so that sweeps over them need no remainder loops.
  static int padded(int count) { return (count + 3) & ~3; }

  // Matrices hold padded(n) doubles per row or column, zero beyond n unless stated.
  double * L = nullptr;  // Cholesky factor of H, lower triangle, by columns (the
                         // entries above the diagonal are factorisation scratch)
  double * J = nullptr;  // L^-T Q by columns: columns 0..q-1 span the active normals,
                         // q..n-1 the rest, then zero columns up to padded(n)
  double * R = nullptr;  // upper-triangular q x q factor of the active normals above
                         // its diagonal, by columns, zero from the diagonal down
  // vectors of padded(n).
  double * x = nullptr;       // current iterate
  double * z = nullptr;       // primal step direction
  double * d = nullptr;       // J' times the normal being added
  double * r = nullptr;       // dual step direction of the active multipliers
  double * u = nullptr;       // multipliers of the active set, by slot
  double * r_diag = nullptr;  // R(j, j), by slot
  double * r_inv = nullptr;   // 1 / R(j, j), by slot (saves a division chain)
  // m vectors by constraint index.
  double * lower = nullptr;        // lower bounds, -inf where absent
  double * upper = nullptr;        // upper bounds, +inf where absent
  double * single_coef = nullptr;  // the one nonzero of a row with a single nonzero
  // Scan order (up to padded(m) + 8): the dense rows first, then from the
  // next multiple of 4 the single-nonzero constraints, then fillers up to a
  // multiple of 4, so that the violation scan reads every array in sequence
  // and in whole vectors. Fillers and gaps are never violated.
  double * scan_lower = nullptr;
  double * scan_upper = nullptr;
  double * scan_coef = nullptr;  // single_coef of the singles
  double * inv_norm = nullptr;   // 1 / |normal| for ranking violations
  double * weight = nullptr;     // inv_norm while inactive, 0 while active
  double * values = nullptr;     // constraint values at x
  double * distance = nullptr;   // scan scratch
  double * columns = nullptr;    // the dense rows of A, column-major with
                                 // padded(dense count) rows: their values in one sweep
  // Active set by slot (n), and slot of each constraint (m, -1 when inactive).
  int * active = nullptr;       // constraint index in slot
  int * side = nullptr;         // +1: lower bound active, -1: upper bound active
  int * is_equality = nullptr;  // slot holds an equality (never dropped)
  int * slot_of = nullptr;
  int * single_index = nullptr;  // column of that nonzero, -1 for a dense row (m)
  int * dense_of = nullptr;      // index among the dense rows, -1 for a single (m)
  int * scan_pos = nullptr;      // position in scan order (m)
  int * scan_index = nullptr;    // constraint index at each scan position, -1 for fillers
  int * scan_column = nullptr;   // single_index of the singles (m)

private:
  std::vector<double> reals_;
  std::vector<int> ints_;
};

// The calling thread's workspace.
Workspace & thread_workspace();

}  // namespace daqp_detail

#endif  // DAQP__WORKSPACE_H_
