#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "daqp/api.h"
#include "kkt.h"
#include "random_qp.h"

namespace
{

using daqp_test::check_kkt;
using daqp_test::DenseQp;
using daqp_test::random_qp;
using daqp_test::RandomQpShape;

struct Answer
{
  int exitflag = 0;
  int iter = 0;
  double fval = 0.0;
  std::vector<double> x;
  std::vector<double> lam;
};

Answer solve(const DenseQp & qp, int iter_limit = -1)
{
  DAQPSettings settings;
  daqp_default_settings(&settings);
  if (iter_limit >= 0) { settings.iter_limit = iter_limit; }
  Answer answer;
  answer.x.assign(qp.n, std::numeric_limits<double>::quiet_NaN());
  answer.lam.assign(qp.m(), std::numeric_limits<double>::quiet_NaN());
  DAQPResult res{};
  res.x = answer.x.data();
  res.lam = answer.lam.data();
  DAQPProblem problem = qp.problem();
  daqp_quadprog(&res, &problem, &settings);
  answer.exitflag = res.exitflag;
  answer.iter = res.iter;
  answer.fval = res.fval;
  return answer;
}

// A diagonal problem with f = -H target: the unconstrained minimum is target.
DenseQp diagonal_qp(const std::vector<double> & diag, const std::vector<double> & target)
{
  DenseQp qp;
  qp.n = static_cast<int>(diag.size());
  qp.H.assign(qp.n * qp.n, 0.0);
  qp.f.resize(qp.n);
  for (int i = 0; i < qp.n; ++i) {
    qp.H[i * qp.n + i] = diag[i];
    qp.f[i] = -diag[i] * target[i];
  }
  return qp;
}

void expect_optimal(const DenseQp & qp, const Answer & answer, double tol = 1e-9)
{
  ASSERT_EQ(answer.exitflag, DAQP_EXIT_OPTIMAL);
  const daqp_test::KktReport kkt = check_kkt(qp, answer.x, answer.lam);
  EXPECT_LE(kkt.worst(), tol) << kkt.describe();
}

// Random problems of several shapes: every answer meets the optimality
// conditions, and the set as a whole has active and inactive constraints of
// every kind.
TEST(DaqpQuadprog, RandomProblemsMeetKkt)
{
  const RandomQpShape shapes[] = {
    {5, 0, 8, 0, 0.0, 3.0},      {10, 10, 0, 0, 0.5, 3.0},   // simple bounds only
    {12, 6, 30, 0, 0.3, 5.0},    {22, 0, 60, 0, 0.0, 10.0},  // the controller's shape
    {22, 22, 60, 3, 0.5, 10.0},                              // with equalities
    {30, 10, 100, 5, 0.3, 20.0}, {8, 0, 40, 0, 1.0, 50.0},   // many two-sided rows, pulled far out
  };
  std::mt19937_64 rng(20261221);
  for (const RandomQpShape & shape : shapes) {
    int bound_active = 0;
    int row_active = 0;
    int inactive = 0;
    int upper_active = 0;
    for (int trial = 0; trial < 60; ++trial) {
      const DenseQp qp = random_qp(rng, shape);
      const Answer answer = solve(qp);
      SCOPED_TRACE(
        "n " + std::to_string(shape.n) + " rows " + std::to_string(shape.rows) + " trial " +
        std::to_string(trial));
      expect_optimal(qp, answer);
      if (HasFailure()) { return; }
      double fval = 0.0;
      for (int i = 0; i < qp.n; ++i) {
        for (int k = 0; k < qp.n; ++k) {
          fval += 0.5 * answer.x[i] * qp.H[i * qp.n + k] * answer.x[k];
        }
        fval += qp.f[i] * answer.x[i];
      }
      EXPECT_NEAR(answer.fval, fval, 1e-9 * (1.0 + std::fabs(fval)));
      for (int i = 0; i < qp.m(); ++i) {
        if (answer.lam[i] == 0.0) {
          ++inactive;
        } else {
          ++(i < qp.ms ? bound_active : row_active);
          upper_active += answer.lam[i] > 0.0 && qp.lower[i] != qp.upper[i];
        }
      }
    }
    EXPECT_GT(inactive, 0);
    EXPECT_EQ(bound_active > 0, shape.ms > 0);
    EXPECT_EQ(row_active > 0, shape.rows > 0);
    EXPECT_EQ(upper_active > 0, shape.two_sided > 0.0);
  }
}

// Scaling rows (as collision rows of a few millimetres per period are) changes
// the multipliers but not the feasible set: the same x, and lam scaled back.
TEST(DaqpQuadprog, RowScalingLeavesTheSolution)
{
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 30; ++trial) {
    const DenseQp qp = random_qp(rng, {22, 0, 60, 0, 0.3, 10.0});
    DenseQp scaled = qp;
    for (int r = 0; r < qp.m(); r += 2) {
      const double scale = r % 4 == 0 ? 0.004 : 250.0;
      for (int k = 0; k < qp.n; ++k) { scaled.A[r * qp.n + k] *= scale; }
      scaled.lower[r] *= scale;
      if (std::fabs(scaled.upper[r]) < DAQP_INF) { scaled.upper[r] *= scale; }
    }
    const Answer plain = solve(qp, 100);
    const Answer answer = solve(scaled, 100);
    SCOPED_TRACE(trial);
    expect_optimal(scaled, answer);
    for (int i = 0; i < qp.n; ++i) {
      EXPECT_NEAR(answer.x[i], plain.x[i], 1e-9 * (1.0 + std::fabs(plain.x[i])));
    }
    for (int r = 0; r < qp.m(); ++r) {
      const double scale = r % 2 != 0 ? 1.0 : (r % 4 == 0 ? 0.004 : 250.0);
      EXPECT_NEAR(answer.lam[r] * scale, plain.lam[r], 1e-8 * (1.0 + std::fabs(plain.lam[r])));
    }
    if (HasFailure()) { return; }
  }
}

// Without constraints (A null, m = 0) the answer is -H^-1 f.
TEST(DaqpQuadprog, UnconstrainedMinimum)
{
  DenseQp qp = diagonal_qp({2.0, 4.0, 0.5}, {1.0, -2.0, 3.0});
  qp.H[1] = qp.H[3] = 1.0;  // couple x0 and x1
  const Answer answer = solve(qp);
  expect_optimal(qp, answer);
  EXPECT_EQ(answer.iter, 0);
  EXPECT_TRUE(answer.lam.empty());
}

// The call exactly as the controller makes it: A row-major, no simple bounds,
// upper bounds 1e30, the iteration limit 100. Rows c.x >= b with the minimum
// at (1, 1) outside: x0 + x1 >= 3 binds, x0 >= -5 does not.
TEST(DaqpQuadprog, OneSidedRowsWithInfiniteUpperBounds)
{
  DenseQp qp = diagonal_qp({1.0, 1.0}, {1.0, 1.0});
  qp.add_row({1.0, 1.0}, 3.0, 1e30);
  qp.add_row({1.0, 0.0}, -5.0, 1e30);
  const Answer answer = solve(qp, 100);
  expect_optimal(qp, answer);
  EXPECT_NEAR(answer.x[0], 1.5, 1e-12);
  EXPECT_NEAR(answer.x[1], 1.5, 1e-12);
  EXPECT_NEAR(answer.lam[0], -0.5, 1e-12);  // lower bound active: lam < 0
  EXPECT_EQ(answer.lam[1], 0.0);
}

// Bounds of magnitude 1e30 or more, and infinities, bound nothing.
TEST(DaqpQuadprog, HugeBoundsMeanNone)
{
  const double bounds[][2] = {
    {-1e30, 1e30},
    {-1e31, 1e31},
    {1e30, -1e30},
    {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()}};
  for (const auto & bound : bounds) {
    DenseQp qp = diagonal_qp({1.0, 1.0}, {1e6, -1e6});
    qp.ms = 2;
    for (int i = 0; i < 2; ++i) {
      qp.lower.push_back(bound[0]);
      qp.upper.push_back(bound[1]);
    }
    qp.add_row({1.0, 1.0}, bound[0], bound[1]);
    const Answer answer = solve(qp);
    expect_optimal(qp, answer);
    EXPECT_NEAR(answer.x[0], 1e6, 1e-6);
    EXPECT_NEAR(answer.x[1], -1e6, 1e-6);
    EXPECT_EQ(answer.lam, std::vector<double>(3, 0.0));
  }
}

// Infeasible sets of every kind report -1.
TEST(DaqpQuadprog, InfeasibleReportsMinusOne)
{
  struct Case
  {
    const char * name;
    void (*build)(DenseQp &);
  };
  const Case cases[] = {
    {"bound above its own upper bound",
     [](DenseQp & qp) {
       qp.ms = 1;
       qp.lower = {1.0};
       qp.upper = {0.0};
     }},
    {"two rows in opposite directions",
     [](DenseQp & qp) {
       qp.add_row({1.0, 1.0, 0.0}, 1.0, DAQP_INF);
       qp.add_row({-1.0, -1.0, 0.0}, 0.0, DAQP_INF);
     }},
    {"simple bound against a row",
     [](DenseQp & qp) {
       qp.ms = 1;
       qp.lower = {-DAQP_INF};
       qp.upper = {0.0};
       qp.add_row({1.0, 0.0, 0.0}, 2.0, DAQP_INF);
     }},
    {"three rows with an empty intersection",
     [](DenseQp & qp) {
       qp.add_row({1.0, 0.0, 0.0}, 1.0, DAQP_INF);
       qp.add_row({0.0, 1.0, 0.0}, 1.0, DAQP_INF);
       qp.add_row({-1.0, -1.0, 0.0}, -1.5, DAQP_INF);
     }},
    {"zero row that cannot hold",
     [](DenseQp & qp) {
       qp.add_row({0.0, 0.0, 0.0}, 1.0, DAQP_INF);
     }},
    {"inconsistent equalities",
     [](DenseQp & qp) {
       qp.add_row({1.0, 2.0, 0.0}, 1.0, 1.0);
       qp.add_row({2.0, 4.0, 0.0}, 3.0, 3.0);
     }},
    {"equality against an inequality",
     [](DenseQp & qp) {
       qp.add_row({0.0, 0.0, 1.0}, 1.0, 1.0);
       qp.add_row({0.0, 0.0, 1.0}, -DAQP_INF, 0.5);
     }},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    DenseQp qp = diagonal_qp({1.0, 2.0, 3.0}, {0.0, 0.0, 0.0});
    c.build(qp);
    const Answer answer = solve(qp);
    EXPECT_EQ(answer.exitflag, DAQP_EXIT_INFEASIBLE);
    for (double v : answer.x) { EXPECT_TRUE(std::isfinite(v)); }
  }
}

// A Hessian that is not numerically positive definite reports -5 before any
// iteration, with x and lam zeroed.
TEST(DaqpQuadprog, NotPositiveDefiniteReportsMinusFive)
{
  const std::vector<std::vector<double>> hessians = {
    {1.0, 2.0, 2.0, 1.0},    // indefinite
    {-1.0, 0.0, 0.0, 1.0},   // negative diagonal
    {0.0, 0.0, 0.0, 1.0},    // zero pivot
    {1.0, 0.0, 0.0, 0.0},    // singular positive semidefinite: zero last pivot
    {1.0, 1.0, 1.0, 1.0},    // singular: pivot lost in rounding
    {2.0, 1.0, 1.0, 0.5},    // singular: rounding leaves a pivot of about 1e-16, not 0
    {1.0, 0.0, 0.0, 1e-12},  // badly scaled but clearly positive definite
  };
  const int expected[] = {DAQP_EXIT_NONCONVEX, DAQP_EXIT_NONCONVEX, DAQP_EXIT_NONCONVEX,
                          DAQP_EXIT_NONCONVEX, DAQP_EXIT_NONCONVEX, DAQP_EXIT_NONCONVEX,
                          DAQP_EXIT_OPTIMAL};
  for (std::size_t c = 0; c < hessians.size(); ++c) {
    SCOPED_TRACE(c);
    DenseQp qp;
    qp.n = 2;
    qp.H = hessians[c];
    qp.f = {1.0, 1.0};
    qp.add_row({1.0, 0.0}, 0.0, DAQP_INF);
    const Answer answer = solve(qp);
    EXPECT_EQ(answer.exitflag, expected[c]);
    if (expected[c] == DAQP_EXIT_NONCONVEX) {
      EXPECT_EQ(answer.iter, 0);
      EXPECT_EQ(answer.x, std::vector<double>(2, 0.0));
      EXPECT_EQ(answer.lam, std::vector<double>(1, 0.0));
    }
  }
}

// A problem that needs more working-set changes than allowed stops with -4
// and its last iterate; the exact number it needs is enough.
TEST(DaqpQuadprog, IterationLimitReportsMinusFour)
{
  std::mt19937_64 rng(7);
  const DenseQp qp = random_qp(rng, {22, 0, 60, 0, 0.0, 10.0});
  const Answer full = solve(qp, 100);
  expect_optimal(qp, full);
  ASSERT_GT(full.iter, 5);
  const Answer stopped = solve(qp, full.iter - 1);
  EXPECT_EQ(stopped.exitflag, DAQP_EXIT_ITERLIMIT);
  EXPECT_EQ(stopped.iter, full.iter - 1);
  for (double v : stopped.x) { EXPECT_TRUE(std::isfinite(v)); }
  const Answer zero = solve(qp, 0);
  EXPECT_EQ(zero.exitflag, DAQP_EXIT_ITERLIMIT);
  const Answer exact = solve(qp, full.iter);
  EXPECT_EQ(exact.exitflag, DAQP_EXIT_OPTIMAL);
  EXPECT_EQ(exact.x, full.x);
}

// Many constraints through one vertex, and rows repeated or scaled, neither
// cycle nor lose optimality.
TEST(DaqpQuadprog, DegenerateAndDuplicateConstraints)
{
  {
    SCOPED_TRACE("five rows through the vertex (1, 1)");
    DenseQp qp = diagonal_qp({1.0, 1.0}, {0.0, 0.0});
    qp.add_row({1.0, 0.0}, 1.0, DAQP_INF);
    qp.add_row({0.0, 1.0}, 1.0, DAQP_INF);
    qp.add_row({1.0, 1.0}, 2.0, DAQP_INF);
    qp.add_row({2.0, 1.0}, 3.0, DAQP_INF);
    qp.add_row({1.0, 3.0}, 4.0, DAQP_INF);
    const Answer answer = solve(qp);
    expect_optimal(qp, answer);
    EXPECT_NEAR(answer.x[0], 1.0, 1e-12);
    EXPECT_NEAR(answer.x[1], 1.0, 1e-12);
  }
  {
    SCOPED_TRACE("one row five times, once scaled, and as a simple bound");
    DenseQp qp = diagonal_qp({1.0, 1.0}, {0.0, 0.0});
    qp.ms = 1;
    qp.lower = {1.0};
    qp.upper = {DAQP_INF};
    for (int k = 0; k < 5; ++k) { qp.add_row({1.0, 0.0}, 1.0, DAQP_INF); }
    qp.add_row({3.0, 0.0}, 3.0, DAQP_INF);
    const Answer answer = solve(qp);
    expect_optimal(qp, answer);
    EXPECT_NEAR(answer.x[0], 1.0, 1e-12);
    EXPECT_NEAR(answer.x[1], 0.0, 1e-12);
  }
  {
    SCOPED_TRACE("a held joint: v <= 0 and v >= 0 as two rows, twice");
    DenseQp qp = diagonal_qp({1.0, 1.0, 1.0}, {2.0, -2.0, 1.0});
    for (int k = 0; k < 2; ++k) {
      qp.add_row({-1.0, 0.0, 0.0}, -0.0, DAQP_INF);
      qp.add_row({1.0, 0.0, 0.0}, 0.0, DAQP_INF);
    }
    qp.add_row({0.0, 1.0, 0.0}, -0.5, DAQP_INF);
    const Answer answer = solve(qp, 100);
    expect_optimal(qp, answer);
    EXPECT_NEAR(answer.x[0], 0.0, 1e-12);
    EXPECT_NEAR(answer.x[1], -0.5, 1e-12);
    EXPECT_NEAR(answer.x[2], 1.0, 1e-12);
  }
  {
    SCOPED_TRACE("a joint beyond its limit: v <= -2.5 and v >= -2.5 as two rows");
    DenseQp qp = diagonal_qp({1.0, 1.0}, {0.0, 0.0});
    qp.add_row({-1.0, 0.0}, 2.5, DAQP_INF);
    qp.add_row({1.0, 0.0}, -2.5, DAQP_INF);
    qp.add_row({0.0, -1.0}, -1.0, DAQP_INF);
    const Answer answer = solve(qp, 100);
    expect_optimal(qp, answer);
    EXPECT_NEAR(answer.x[0], -2.5, 1e-12);
    EXPECT_NEAR(answer.x[1], 0.0, 1e-12);
  }
  {
    SCOPED_TRACE("random problems with every row duplicated and one copy slightly tighter");
    std::mt19937_64 rng(99);
    for (int trial = 0; trial < 40; ++trial) {
      DenseQp qp = random_qp(rng, {15, 5, 25, 2, 0.3, 10.0});
      const int rows = qp.m() - qp.ms;
      for (int r = 0; r < rows; ++r) {
        std::vector<double> a(qp.A.begin() + r * qp.n, qp.A.begin() + (r + 1) * qp.n);
        const double lo = qp.lower[qp.ms + r];
        const double up = qp.upper[qp.ms + r];
        qp.add_row(a, lo, up);
        if (r % 3 == 0 && lo != up) {
          for (double & v : a) { v *= 2.0; }
          qp.add_row(a, 2.0 * lo + 1e-7, std::fabs(up) < DAQP_INF ? 2.0 * up : up);
        }
      }
      const Answer answer = solve(qp, 100);
      expect_optimal(qp, answer);
      if (HasFailure()) { return; }
    }
  }
}

// Two constraints violated by the same distance: the one of lower index
// enters the working set and carries the multiplier (the other then holds),
// whether both are dense rows or one is a simple bound, which is scanned
// after the dense rows.
TEST(DaqpQuadprog, EqualViolationsTakeTheLowerIndex)
{
  {
    SCOPED_TRACE("two equal dense rows");
    DenseQp qp = diagonal_qp({1.0, 1.0}, {0.0, 0.0});
    qp.add_row({1.0, 1.0}, 1.0, DAQP_INF);
    qp.add_row({1.0, 1.0}, 1.0, DAQP_INF);
    const Answer answer = solve(qp);
    expect_optimal(qp, answer);
    EXPECT_LT(answer.lam[0], 0.0);
    EXPECT_EQ(answer.lam[1], 0.0);
  }
  {
    // x0 >= 1 and x0 + 1e-20 x1 >= 1 (norm 1 in rounding): distance 1 each
    SCOPED_TRACE("a simple bound and a dense row");
    DenseQp qp = diagonal_qp({1.0, 1.0}, {0.0, 0.0});
    qp.ms = 1;
    qp.lower = {1.0};
    qp.upper = {DAQP_INF};
    qp.add_row({1.0, 1e-20}, 1.0, DAQP_INF);
    const Answer answer = solve(qp);
    expect_optimal(qp, answer);
    EXPECT_LT(answer.lam[0], 0.0);
    EXPECT_EQ(answer.lam[1], 0.0);
  }
}

// Equalities (lower == upper) hold exactly; a repeated consistent one is
// harmless and its multiplier may have either sign.
TEST(DaqpQuadprog, EqualityConstraints)
{
  DenseQp qp = diagonal_qp({1.0, 1.0, 1.0}, {0.0, 0.0, 0.0});
  qp.add_row({1.0, 1.0, 1.0}, 3.0, 3.0);
  qp.add_row({2.0, 2.0, 2.0}, 6.0, 6.0);
  qp.add_row({1.0, -1.0, 0.0}, -1.0, -1.0);
  qp.add_row({0.0, 0.0, 1.0}, -DAQP_INF, 0.5);
  const Answer answer = solve(qp);
  expect_optimal(qp, answer);
  EXPECT_NEAR(answer.x[2], 0.5, 1e-12);
  EXPECT_NEAR(answer.x[0] + answer.x[1], 2.5, 1e-12);
  EXPECT_NEAR(answer.x[0] - answer.x[1], -1.0, 1e-12);
  EXPECT_GT(answer.lam[3], 0.0);  // upper bound active
}

// Missing arrays, bad sizes and non-finite data are refused without a crash.
TEST(DaqpQuadprog, InvalidInputIsRefused)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case
  {
    const char * name;
    void (*spoil)(DAQPProblem &, DenseQp &);
  };
  const Case cases[] = {
    {"no Hessian", [](DAQPProblem & p, DenseQp &) { p.H = nullptr; }},
    {"no variables", [](DAQPProblem & p, DenseQp &) { p.n = 0; }},
    {"negative m", [](DAQPProblem & p, DenseQp &) { p.m = -1; }},
    {"more simple bounds than constraints", [](DAQPProblem & p, DenseQp &) { p.ms = 3; }},
    {"more simple bounds than variables",
     [](DAQPProblem & p, DenseQp & qp) {
       qp.add_row({0.0, 1.0}, 0.0, 1.0);
       p = qp.problem();
       p.ms = 3;
     }},
    {"rows without A", [](DAQPProblem & p, DenseQp &) { p.A = nullptr; }},
    {"no lower bounds", [](DAQPProblem & p, DenseQp &) { p.blower = nullptr; }},
    {"NaN in f",
     [](DAQPProblem &, DenseQp & qp) { qp.f[1] = std::numeric_limits<double>::quiet_NaN(); }},
    {"infinity in H",
     [](DAQPProblem &, DenseQp & qp) { qp.H[2] = std::numeric_limits<double>::infinity(); }},
    // not finite on the diagonal: invalid input, not a nonconvex Hessian
    {"minus infinity on H's diagonal",
     [](DAQPProblem &, DenseQp & qp) { qp.H[0] = -std::numeric_limits<double>::infinity(); }},
    {"NaN on H's diagonal",
     [](DAQPProblem &, DenseQp & qp) { qp.H[3] = std::numeric_limits<double>::quiet_NaN(); }},
    {"NaN in A",
     [](DAQPProblem &, DenseQp & qp) { qp.A[3] = std::numeric_limits<double>::quiet_NaN(); }},
    {"NaN bound",
     [](DAQPProblem &, DenseQp & qp) { qp.upper[0] = std::numeric_limits<double>::quiet_NaN(); }},
    {"NaN lower bound",
     [](DAQPProblem &, DenseQp & qp) { qp.lower[1] = std::numeric_limits<double>::quiet_NaN(); }},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    DenseQp qp = diagonal_qp({1.0, 1.0}, {1.0, 1.0});
    qp.add_row({1.0, 1.0}, 0.0, 1.0);
    qp.add_row({1.0, -1.0}, 0.0, 1.0);
    DAQPProblem problem = qp.problem();
    c.spoil(problem, qp);
    std::vector<double> x(2, nan);
    std::vector<double> lam(4, nan);  // room for the three-row case
    DAQPResult res{};
    res.x = x.data();
    res.lam = lam.data();
    daqp_quadprog(&res, &problem, nullptr);
    EXPECT_EQ(res.exitflag, DAQP_EXIT_INVALID_INPUT);
    // Whatever the solver can index is zeroed, the multipliers as well.
    if (problem.n == 2) {
      EXPECT_EQ(x, std::vector<double>(2, 0.0));
      if (problem.m > 0) {
        EXPECT_EQ(
          std::vector<double>(lam.begin(), lam.begin() + problem.m),
          std::vector<double>(problem.m, 0.0));
      }
    }
  }
  DAQPResult res{};
  daqp_quadprog(&res, nullptr, nullptr);
  EXPECT_EQ(res.exitflag, DAQP_EXIT_INVALID_INPUT);
  daqp_quadprog(nullptr, nullptr, nullptr);
}

// The scratch workspace is shared by all solves of a thread: a solve after
// problems of other shapes gives bit for bit the answer of a fresh thread.
TEST(DaqpQuadprog, WorkspaceReuseLeavesNoTrace)
{
  std::mt19937_64 rng(5);
  const DenseQp big = random_qp(rng, {30, 10, 100, 4, 0.3, 20.0});
  const DenseQp small = random_qp(rng, {4, 2, 6, 1, 0.5, 5.0});
  const DenseQp mid = random_qp(rng, {22, 0, 60, 0, 0.0, 10.0});
  Answer fresh;
  std::thread([&] { fresh = solve(mid); }).join();
  solve(big);
  solve(small);
  const Answer again = solve(mid);
  solve(mid, 3);  // stopped half way
  const Answer after_stop = solve(mid);
  EXPECT_EQ(again.x, fresh.x);
  EXPECT_EQ(again.lam, fresh.lam);
  EXPECT_EQ(after_stop.x, fresh.x);
  EXPECT_EQ(after_stop.iter, fresh.iter);
}

// Without lam the solve still runs; settings NULL means the defaults.
TEST(DaqpQuadprog, OptionalMultipliersAndSettings)
{
  DenseQp qp = diagonal_qp({1.0, 1.0}, {1.0, 1.0});
  qp.add_row({1.0, 1.0}, 3.0, DAQP_INF);
  std::vector<double> x(2);
  DAQPResult res{};
  res.x = x.data();
  DAQPProblem problem = qp.problem();
  daqp_quadprog(&res, &problem, nullptr);
  EXPECT_EQ(res.exitflag, DAQP_EXIT_OPTIMAL);
  EXPECT_NEAR(x[0], 1.5, 1e-12);
  EXPECT_GE(res.solve_time, 0.0);
}

}  // namespace
