#include "dual_active_set.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "daqp/constants.h"
#include "kernels.h"

namespace daqp_detail
{
namespace
{

constexpr double kInf = std::numeric_limits<double>::infinity();

// Four doubles; aligned(8) makes loads and stores through it unaligned ones.
typedef double Quad __attribute__((vector_size(32), aligned(8)));

inline Quad load(const double * p)
{
  return *reinterpret_cast<const Quad *>(p);
}
inline void store(double * p, Quad v)
{
  *reinterpret_cast<Quad *>(p) = v;
}

// (c, s) with c a + s b = h and c b - s a = 0.
void make_rotation(double a, double b, double & c, double & s, double & h)
{
  if (b == 0.0) {
    c = 1.0;
    s = 0.0;
    h = a;
    return;
  }
  h = std::sqrt(a * a + b * b);
  c = a / h;
  s = b / h;
}

// The iteration keeps, for the q active constraints with signed normals N
// (a normal points into the feasible side of its bound):
//   L^-1 N = Q [R; 0],  J = L^-T Q,  J' H J = I,
// so J(:, q:n) spans the directions that keep every active constraint, and
// H x + f = N u with u >= 0 on the active inequalities (dual feasibility).
// Each step picks the most violated constraint and moves x and u along the
// directions that keep dual feasibility until that constraint holds,
// dropping active inequalities whose multiplier reaches zero on the way.
class Solver
{
public:
  Solver(const DAQPProblem & qp, const DAQPSettings & settings, Workspace & ws)
  : n_(qp.n),
    ld_(Workspace::padded(qp.n)),
    m_(qp.m),
    ms_(qp.ms),
    H_(qp.H),
    f_(qp.f),
    A_(qp.A),
    primal_tol_(settings.primal_tol),
    zero_tol2_(settings.zero_tol * settings.zero_tol),
    pivot_tol_(settings.pivot_tol),
    iter_limit_(settings.iter_limit),
    ws_(ws)
  {
    for (int i = 0; i < m_; ++i) {
      ws_.lower[i] = std::fabs(qp.blower[i]) < DAQP_INF ? qp.blower[i] : -kInf;
      ws_.upper[i] = std::fabs(qp.bupper[i]) < DAQP_INF ? qp.bupper[i] : kInf;
      ws_.slot_of[i] = -1;
    }
  }

  // Sorts the constraints into single-nonzero ones (simple bounds, joint
  // velocity rows: values by lookup) and dense rows, copied with padding, and
  // lays out the scan order: dense rows first, then the singles.
  void gather_rows()
  {
    dense_count_ = 0;
    // first pass: classify; dense rows are copied as they are found
    for (int i = 0; i < ms_; ++i) {
      ws_.single_index[i] = i;
      ws_.single_coef[i] = 1.0;
      ws_.dense_of[i] = -1;
    }
    double * norms = ws_.distance;  // scratch until the first scan
    for (int i = ms_; i < m_; ++i) {
      const double * a = row(i);
      double norm2 = 0.0;
      int nonzeros = 0;
      for (int k = 0; k < n_; ++k) {
        norm2 += a[k] * a[k];
        nonzeros += a[k] != 0.0;
      }
      norms[i] = norm2;
      if (nonzeros == 1) {
        int j = 0;
        while (a[j] == 0.0) { ++j; }
        ws_.single_index[i] = j;
        ws_.single_coef[i] = a[j];
        ws_.dense_of[i] = -1;
      } else {
        ws_.single_index[i] = -1;
        ws_.dense_of[i] = dense_count_++;
      }
    }
    // the dense rows column-major, so that their values are one sweep of
    // independent sums; zero rows pad each column to a multiple of 4
    const int stride = Workspace::padded(dense_count_);
    double * C = ws_.columns;
    for (int r = dense_count_; r < stride; ++r) {
      for (int k = 0; k < n_; ++k) { C[r + static_cast<std::size_t>(k) * stride] = 0.0; }
    }
    for (int i = ms_, r = 0; i < m_; ++i) {
      if (ws_.dense_of[i] < 0) { continue; }
      const double * a = row(i);
      for (int k = 0; k < n_; ++k) { C[r + static_cast<std::size_t>(k) * stride] = a[k]; }
      ++r;
    }
    // second pass: scan positions, in index order within each group; the
    // singles start at a multiple of 4 and the scan ends at one, with filler
    // positions that never count as violated, so that it runs in whole vectors
    singles_begin_ = Workspace::padded(dense_count_);
    scan_end_ = Workspace::padded(singles_begin_ + m_ - dense_count_);
    for (int pos = dense_count_; pos < singles_begin_; ++pos) { fill_scan_gap(pos); }
    for (int pos = singles_begin_ + m_ - dense_count_; pos < scan_end_; ++pos) {
      fill_scan_gap(pos);
    }
    int next_single = singles_begin_;
    for (int i = 0; i < m_; ++i) {
      const int pos = ws_.dense_of[i] >= 0 ? ws_.dense_of[i] : next_single++;
      ws_.scan_pos[i] = pos;
      ws_.scan_index[pos] = i;
      ws_.scan_lower[pos] = ws_.lower[i];
      ws_.scan_upper[pos] = ws_.upper[i];
      ws_.scan_coef[pos] = ws_.single_coef[i];
      ws_.scan_column[pos] = ws_.single_index[i] >= 0 ? ws_.single_index[i] : 0;
      // a zero row can only be infeasible; give it a finite rank
      const double inv = i < ms_ ? 1.0 : (norms[i] > 0.0 ? 1.0 / std::sqrt(norms[i]) : 1.0);
      ws_.inv_norm[pos] = inv;
      ws_.weight[pos] = inv;
    }
  }

  void fill_scan_gap(int pos)
  {
    ws_.scan_index[pos] = -1;
    ws_.scan_lower[pos] = -kInf;
    ws_.scan_upper[pos] = kInf;
    ws_.scan_coef[pos] = 0.0;
    ws_.scan_column[pos] = 0;
    ws_.inv_norm[pos] = 0.0;
    ws_.weight[pos] = 0.0;
  }

  int solve()
  {
    gather_rows();
    if (!factorize()) {
      for (int i = 0; i < n_; ++i) { ws_.x[i] = 0.0; }
      return DAQP_EXIT_NONCONVEX;
    }
    unconstrained_minimum();
    // an active constraint is not checked again, so crossed bounds are caught here
    for (int i = 0; i < m_; ++i) {
      if (ws_.lower[i] - ws_.upper[i] > primal_tol_) { return DAQP_EXIT_INFEASIBLE; }
    }
    const int flag = add_equalities();
    if (flag != DAQP_EXIT_OPTIMAL) { return flag; }
    return add_violated_inequalities();
  }

  int iterations() const { return iter_; }

  void write(double * x, double * lam) const
  {
    for (int i = 0; i < n_; ++i) { x[i] = ws_.x[i]; }
    if (lam == nullptr) { return; }
    for (int i = 0; i < m_; ++i) { lam[i] = 0.0; }
    // signed normal side * a_i: H x + f = u side a_i, so lam = -side u
    for (int k = 0; k < q_; ++k) { lam[ws_.active[k]] = -ws_.side[k] * ws_.u[k]; }
  }

private:
  const double * row(int i) const { return A_ + static_cast<std::size_t>(i - ms_) * n_; }

  double value(int i) const
  {
    const int j = ws_.single_index[i];
    return j >= 0 ? ws_.single_coef[i] * ws_.x[j] : dot(row(i), ws_.x, n_);
  }

  double * column(double * M, int k) const { return M + static_cast<std::size_t>(k) * ld_; }

  // H = L L' (only H's lower triangle is read); false when a pivot is not
  // clearly positive. Then J := L^-T, upper triangular.
  bool factorize()
  {
    // right-looking, column-major: every inner loop is a contiguous update.
    // The updates sweep whole groups of 4 rows from the group that holds the
    // first row they need; rows above the diagonal so swept hold scratch
    // values that nothing reads.
    double * L = ws_.L;
    double * inv_diag = ws_.z;  // 1 / L(j, j); z is free until the first step
    for (int j = 0; j < n_; ++j) {
      double * Lj = column(L, j);
      for (int i = 0; i < j; ++i) { Lj[i] = 0.0; }
      for (int i = j; i < n_; ++i) { Lj[i] = H_[static_cast<std::size_t>(i) * n_ + j]; }
      for (int i = n_; i < ld_; ++i) { Lj[i] = 0.0; }
    }
    for (int k = 0; k < n_; ++k) {
      double * Lk = column(L, k);
      const double hkk = H_[static_cast<std::size_t>(k) * n_ + k];
      const double pivot = Lk[k];
      // relative test: rounding leaves a singular H with pivots of about n eps H_kk
      if (!(pivot > 0.0) || !(pivot > pivot_tol_ * hkk)) { return false; }
      const double inv = 1.0 / std::sqrt(pivot);
      inv_diag[k] = inv;
      // scales the diagonal too: pivot / sqrt(pivot) is L(k, k)
      for (int i = k & ~3; i < ld_; i += 4) { store(Lk + i, load(Lk + i) * inv); }
      for (int j = k + 1; j < n_; ++j) {
        double * Lj = column(L, j);
        const double ljk = Lk[j];
        for (int i = j & ~3; i < ld_; i += 4) { store(Lj + i, load(Lj + i) - ljk * load(Lk + i)); }
      }
    }
    // J = L^-T column by column, from L' J = I read as rows of L J' = I:
    // J(:, k) = (e_k - J(:, 0:k) L(k, 0:k)') / L(k, k), one column sweep each
    double * J = ws_.J;
    double * l_row = ws_.d;
    for (int k = 0; k < n_; ++k) {
      for (int j = 0; j < k; ++j) { l_row[j] = L[k + static_cast<std::size_t>(j) * ld_]; }
      double * Jk = column(J, k);
      product(J, ld_, k, l_row, Jk);
      // J is upper triangular, so Jk(k) had nothing to subtract; one vector
      // sweep (a scalar store into Jk would stall the next column's loads)
      const double inv = inv_diag[k];
      for (int r = 0; r < ld_; ++r) { Jk[r] = ((r == k ? 1.0 : 0.0) - Jk[r]) * inv; }
    }
    // zero columns up to the padded width, so that J' a sweeps whole groups
    for (int k = n_; k < ld_; ++k) {
      double * Jk = column(J, k);
      for (int r = 0; r < ld_; ++r) { Jk[r] = 0.0; }
    }
    return true;
  }

  // x := -H^-1 f = -J J' f.
  void unconstrained_minimum()
  {
    double * x = ws_.x;
    for (int i = 0; i < ld_; ++i) {
      x[i] = 0.0;  // the padding too: padded sweeps multiply it by zeros
    }
    if (f_ == nullptr) { return; }
    for (int k = 0; k < n_; ++k) {
      const double * Jk = column(ws_.J, k);
      const double w = dot(Jk, f_, k + 1);  // J is still upper triangular
      for (int i = 0; i <= k; ++i) { x[i] -= w * Jk[i]; }
    }
  }

  // d := J' (side a_i); returns |d|^2 and sets tail2 := |d(q:n)|^2.
  double project_normal(int i, int side, double & tail2)
  {
    double * d = ws_.d;
    const int j = ws_.single_index[i];
    // d is written in whole vectors: the sweeps that read it next load
    // vectors, which stall on fresh scalar stores
    if (j >= 0) {
      const double scale = side * ws_.single_coef[i];
      const double * Jj = ws_.J + j;  // row j of J, ld_ apart
      for (int k = 0; k < ld_; k += 4) {
        const std::size_t at = static_cast<std::size_t>(k) * ld_;
        const Quad t = {Jj[at], Jj[at + ld_], Jj[at + 2 * ld_], Jj[at + 3 * ld_]};
        store(d + k, scale * t);
      }
    } else {
      // side a_i padded with zeros, so that the sweeps down J have no remainder
      double * a = ws_.r;  // free until dual_direction
      const double * ai = row(i);
      const double sign = side;
      int k = 0;
      for (; k + 4 <= n_; k += 4) { store(a + k, sign * load(ai + k)); }
      if (k < n_) {
        const Quad t = {ai[k], k + 1 < n_ ? ai[k + 1] : 0.0, k + 2 < n_ ? ai[k + 2] : 0.0, 0.0};
        store(a + k, sign * t);
      }
      transposed_product(ws_.J, ld_, ld_, ld_, a, d);
    }
    return split_norms(tail2);
  }

  // |d|^2, and tail2 := |d(q:n)|^2.
  double split_norms(double & tail2) const
  {
    const double * d = ws_.d;
    double head2 = 0.0;
    tail2 = 0.0;
    for (int k = 0; k < q_; ++k) { head2 += d[k] * d[k]; }
    for (int k = q_; k < n_; ++k) { tail2 += d[k] * d[k]; }
    return head2 + tail2;
  }

  // z := J(:, q:n) d(q:n), the step of x that keeps the active constraints.
  void primal_direction() { product(column(ws_.J, q_), ld_, n_ - q_, ws_.d + q_, ws_.z); }

  // r := R^-1 d(0:q), the rate at which the active multipliers fall.
  void dual_direction()
  {
    // restrict: the arrays are distinct parts of the workspace
    double * __restrict r = ws_.r;
    const double * __restrict d = ws_.d;
    const double * __restrict r_inv = ws_.r_inv;
    // column by column: R's columns are zero from the diagonal down, so each
    // update may sweep all q rows in groups of 4 and leaves acc(j:) as it is
    // (one trip count for the whole solve, which the branch predictor learns).
    // The results go to r, not back into acc: a vector load of acc right
    // after a scalar store into it would stall the store forwarding.
    double * __restrict acc = ws_.z;  // free until primal_direction
    const int q = q_;
    const int end = Workspace::padded(q);
    for (int i = 0; i < end; i += 4) { store(acc + i, load(d + i)); }
    for (int j = q - 1; j >= 0; --j) {
      const double rj = acc[j] * r_inv[j];
      r[j] = rj;
      const double * __restrict Rj = column(ws_.R, j);
      for (int i = 0; i < end; i += 4) { store(acc + i, load(acc + i) - rj * load(Rj + i)); }
    }
  }

  // Longest dual step before an active inequality's multiplier reaches zero;
  // slot is -1 when none limits it.
  double dual_step_limit(int & slot) const
  {
    // the ratios in one loop without branches (it vectorises), then the least
    double * __restrict ratio = ws_.z;  // free until primal_direction
    const double * __restrict r = ws_.r;
    const double * __restrict u = ws_.u;
    const int * __restrict is_equality = ws_.is_equality;
    const int q = q_;
    for (int k = 0; k < q; ++k) {
      const double rk = r[k];
      const bool limits = (is_equality[k] == 0) & (rk > 0.0);
      // a multiplier rounded below zero counts as zero, never as a step back
      const double uk = u[k] > 0.0 ? u[k] : 0.0;
      const double quotient = uk / (limits ? rk : 1.0);
      ratio[k] = limits ? quotient : kInf;
    }
    double limit = kInf;
    slot = -1;
    for (int k = 0; k < q; ++k) {
      slot = ratio[k] < limit ? k : slot;
      limit = ratio[k] < limit ? ratio[k] : limit;
    }
    return limit;
  }

  void step(double t, bool move_x)
  {
    if (move_x) {
      double * __restrict x = ws_.x;
      const double * __restrict z = ws_.z;
      for (int i = 0; i < n_; ++i) { x[i] += t * z[i]; }
    }
    double * __restrict u = ws_.u;
    const double * __restrict r = ws_.r;
    const int q = q_;
    for (int k = 0; k < q; ++k) { u[k] -= t * r[k]; }
  }

  // Appends constraint i with the d of project_normal and the z of
  // primal_direction (both callers step along z first): reflects d(q:n) onto
  // d(q), carrying J along, and makes d(0:q+1) the new column of R.
  // tail2 is |d(q:n)|^2 as project_normal or split_norms gave it.
  void add(int i, int side, bool equality, double multiplier, double tail2)
  {
    double * d = ws_.d;
    const int span = n_ - q_;
    if (span > 1) {
      // one Householder reflection of J(:, q:n) maps d(q:n) onto sigma e_1:
      // v = d(q:n) - sigma e_1, J(:, q:n) -= (2 / v'v) (J(:, q:n) v) v'
      const double sigma = d[q_] > 0.0 ? -std::sqrt(tail2) : std::sqrt(tail2);
      double * v = ws_.r;  // free until the next dual_direction
      for (int k = 0; k < span; ++k) { v[k] = d[q_ + k]; }
      v[0] -= sigma;
      // v'v = |d|^2 - 2 sigma d_q + sigma^2 = 2 (sigma^2 - sigma d_q)
      const double beta = 1.0 / (sigma * sigma - sigma * d[q_]);
      // J(:, q:n) v = z - sigma J(:, q), with z = J(:, q:n) d(q:n) of this step
      double * w = ws_.z;
      const double * Jq = column(ws_.J, q_);
      for (int r = 0; r < ld_; ++r) { w[r] = beta * (w[r] - sigma * Jq[r]); }
      subtract_outer(column(ws_.J, q_), ld_, span, w, v);
      d[q_] = sigma;
      for (int k = q_ + 1; k < n_; ++k) { d[k] = 0.0; }
    }
    // new column q of R: above the diagonal in R, the diagonal apart
    double * Rq = column(ws_.R, q_);
    for (int k = 0; k < q_; ++k) { Rq[k] = d[k]; }
    for (int k = q_; k < ld_; ++k) { Rq[k] = 0.0; }
    ws_.r_diag[q_] = d[q_];
    ws_.r_inv[q_] = 1.0 / d[q_];
    ws_.active[q_] = i;
    ws_.side[q_] = side;
    ws_.is_equality[q_] = equality ? 1 : 0;
    ws_.u[q_] = multiplier;
    ws_.slot_of[i] = q_;
    ws_.weight[ws_.scan_pos[i]] = 0.0;
    ++q_;
  }

  // Removes slot k: shifts the later columns of R left, then restores its
  // triangular form with rotations of adjacent rows, carried into J.
  void drop(int k)
  {
    ws_.slot_of[ws_.active[k]] = -1;
    const int pos = ws_.scan_pos[ws_.active[k]];
    ws_.weight[pos] = ws_.inv_norm[pos];
    double * R = ws_.R;
    double * diag = ws_.r_diag;
    // after the shift the diagonal of column j + 1 lies below that of column
    // j: sub(j), rotated away with R(j, j)
    double * sub = ws_.z;  // free until the next primal_direction
    for (int j = k; j < q_ - 1; ++j) {
      double * to = column(R, j);
      const double * from = column(R, j + 1);
      for (int i = 0; i < ld_; ++i) { to[i] = from[i]; }
      sub[j] = diag[j + 1];
      ws_.active[j] = ws_.active[j + 1];
      ws_.side[j] = ws_.side[j + 1];
      ws_.is_equality[j] = ws_.is_equality[j + 1];
      ws_.u[j] = ws_.u[j + 1];
      ws_.slot_of[ws_.active[j]] = j;
    }
    --q_;
    for (int j = k; j < q_; ++j) {
      double * Rj = column(R, j);
      double c, s, h;
      make_rotation(Rj[j], sub[j], c, s, h);
      diag[j] = h;
      Rj[j] = 0.0;
      ws_.r_inv[j] = 1.0 / h;
      if (s == 0.0) { continue; }
      for (int col = j + 1; col < q_; ++col) {
        double * Rc = column(R, col);
        const double a = Rc[j];
        const double b = Rc[j + 1];
        Rc[j] = c * a + s * b;
        Rc[j + 1] = c * b - s * a;
      }
      rotate(column(ws_.J, j), column(ws_.J, j + 1), ld_, c, s);
      // d = J' n follows J, so the constraint being added needs no new product
      const double dj = ws_.d[j];
      const double dj1 = ws_.d[j + 1];
      ws_.d[j] = c * dj + s * dj1;
      ws_.d[j + 1] = c * dj1 - s * dj;
    }
  }

  // Equalities first; they stay active for good. One that depends on those
  // already active is skipped when it holds and infeasible when it does not.
  int add_equalities()
  {
    for (int i = 0; i < m_; ++i) {
      if (!(ws_.lower[i] == ws_.upper[i])) { continue; }
      if (iter_ >= iter_limit_) { return DAQP_EXIT_ITERLIMIT; }
      double tail2;
      const double all2 = project_normal(i, 1, tail2);
      const double residual = value(i) - ws_.lower[i];
      if (!(tail2 > zero_tol2_ * all2)) {
        if (std::fabs(residual) <= primal_tol_) { continue; }
        return DAQP_EXIT_INFEASIBLE;
      }
      dual_direction();
      primal_direction();
      const double t = -residual / tail2;
      step(t, true);
      add(i, 1, true, t, tail2);
      ++iter_;
    }
    return DAQP_EXIT_OPTIMAL;
  }

  // Violation beyond primal_tol of constraint i at value v, with the side it
  // is violated on; 0 when it holds.
  double violation(int i, double v, int & side) const
  {
    const double below = ws_.lower[i] - v;
    const double above = v - ws_.upper[i];
    side = below > above ? 1 : -1;
    const double worst = below > above ? below : above;
    return worst > primal_tol_ ? worst : 0.0;
  }

  // The most violated constraint by distance (violation / |normal|) among
  // those violated beyond primal_tol; -1 when none. (Taking the violated ones
  // of one scan in turn, rechecked, saves scans but doubles the iterations.)
  int most_violated(int & side)
  {
    // values and bounds in scan order: the dense rows in one sweep, then the
    // singles by lookup
    double * __restrict values = ws_.values;
    const double * __restrict x = ws_.x;
    if (dense_count_ > 0) { product(ws_.columns, Workspace::padded(dense_count_), n_, x, values); }
    // distances first in loops without branches (they vectorise), then the
    // largest; active constraints weigh 0
    double * __restrict distance = ws_.distance;
    const double * __restrict lower = ws_.scan_lower;
    const double * __restrict upper = ws_.scan_upper;
    const double * __restrict weight = ws_.weight;
    const double * __restrict coef = ws_.scan_coef;
    const int * __restrict col = ws_.scan_column;
    const double tol = primal_tol_;
    // the distances are >= 0 and never NaN, so their bit patterns order as
    // integers, and an integer maximum vectorises where a double one cannot
    // the singles' values by lookup, stored four at a time where the scan
    // below loads them (a vector load of fresh scalar stores would stall)
    for (int i = singles_begin_; i < scan_end_; i += 4) {
      const Quad v = {x[col[i]], x[col[i + 1]], x[col[i + 2]], x[col[i + 3]]};
      store(values + i, v * load(coef + i));
    }
    std::int64_t largest = 0;
    for (int i = 0; i < scan_end_; ++i) {
      const double below = lower[i] - values[i];
      const double above = values[i] - upper[i];
      const double worst = below > above ? below : above;
      const double d = worst > tol ? worst * weight[i] : 0.0;
      distance[i] = d;
      std::int64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      largest = bits > largest ? bits : largest;
    }
    if (largest == 0) { return -1; }
    double best_distance;
    std::memcpy(&best_distance, &largest, sizeof best_distance);
    int pos = 0;
    while (distance[pos] != best_distance) { ++pos; }
    // ties go to the lowest constraint index, whichever group it is in
    int best = ws_.scan_index[pos];
    if (pos < singles_begin_) {
      for (int other = singles_begin_; other < scan_end_; ++other) {
        if (distance[other] == best_distance) {
          if (ws_.scan_index[other] < best) {
            best = ws_.scan_index[other];
            pos = other;
          }
          break;
        }
      }
    }
    violation(best, values[pos], side);
    return best;
  }

  int add_violated_inequalities()
  {
    // In exact arithmetic a constraint is added after at most q drops, and
    // every addition raises the objective; more drops in a row mean the
    // rounding has taken over.
    int drops_in_a_row = 0;
    for (;;) {
      int side;
      const int p = most_violated(side);
      if (p < 0) { return DAQP_EXIT_OPTIMAL; }
      const double bound = side > 0 ? ws_.lower[p] : -ws_.upper[p];
      double multiplier = 0.0;
      bool projected = false;  // d already holds J' n (kept up by drop)
      for (;;) {
        if (iter_ >= iter_limit_) { return DAQP_EXIT_ITERLIMIT; }
        double tail2;
        const double all2 = projected ? split_norms(tail2) : project_normal(p, side, tail2);
        projected = true;
        dual_direction();
        int slot;
        const double dual_limit = dual_step_limit(slot);
        const bool dependent = !(tail2 > zero_tol2_ * all2);
        double t = dual_limit;
        bool full = false;
        if (dependent) {
          // x cannot move without breaking an active constraint: trade
          // multipliers until one active inequality can leave
          if (slot < 0) { return DAQP_EXIT_INFEASIBLE; }
        } else {
          primal_direction();
          const double shortfall = bound - side * value(p);
          const double t_full = shortfall > 0.0 ? shortfall / tail2 : 0.0;
          if (t_full <= dual_limit) {
            t = t_full;
            full = true;
          }
        }
        step(t, !dependent);
        multiplier += t;
        ++iter_;
        if (full) {
          add(p, side, false, multiplier, tail2);
          drops_in_a_row = 0;
          break;
        }
        drop(slot);
        if (++drops_in_a_row > n_) { return DAQP_EXIT_CYCLE; }
      }
    }
  }

  const int n_;
  const int ld_;  // row count (column stride) of J and R
  const int m_, ms_;
  const double * H_;
  const double * f_;
  const double * A_;
  const double primal_tol_;
  const double zero_tol2_;
  const double pivot_tol_;
  const int iter_limit_;
  Workspace & ws_;
  int q_ = 0;
  int iter_ = 0;
  int dense_count_ = 0;
  int singles_begin_ = 0;  // scan position of the first single
  int scan_end_ = 0;       // scan positions, fillers included
};

}  // namespace

// Everything the solver calls in this file is inlined here (flatten), so an
// AVX2/FMA clone (DAQP_CLONES) covers the whole iteration.
__attribute__((flatten)) DAQP_CLONES SolveOutcome solve_dual_active_set(
  const DAQPProblem & qp, const DAQPSettings & settings, Workspace & ws, double * x, double * lam)
{
  ws.reserve(qp.n, qp.m);
  Solver solver(qp, settings, ws);
  const int flag = solver.solve();
  solver.write(x, lam);
  return {flag, solver.iterations()};
}

}  // namespace daqp_detail
