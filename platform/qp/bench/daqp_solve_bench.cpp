// Solve-time figures (p50, p99) of the dense QP solver on seeded problems
// shaped like the whole-body controller's: 22 velocities, about 60
// inequality rows c.v >= b with no upper bound, about a third of them active.
// The controller's set is built the way the controller builds its problems;
// the last two sets are infeasible (iterations to prove it).
//
// usage: daqp_solve_bench [problems] [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "daqp/api.h"
#include "random_qp.h"

namespace
{

// Joint-like rows (+/- e_i with velocity bounds) plus dense rows (collision,
// centre of mass), all one-sided as the controller passes them.
daqp_test::DenseQp controller_like_qp(std::mt19937_64 & rng, int n, int dense_rows, double pull)
{
  daqp_test::DenseQp qp = daqp_test::random_qp(rng, {n, 0, dense_rows, 0, 0.0, pull});
  std::uniform_real_distribution<double> limit(0.5, 2.0);
  for (int i = 0; i < n; ++i) {
    std::vector<double> a(n, 0.0);
    const double vmax = limit(rng);
    a[i] = -1.0;
    qp.add_row(a, -vmax, DAQP_INF);
    a[i] = 1.0;
    qp.add_row(a, -vmax, DAQP_INF);
  }
  return qp;
}

// The controller's own problem, with made-up but plausible kinematics: the
// Hessian is damping, posture and kinetic energy (the inertia matrix over
// dt^2) plus the frame and COM tasks J'WJ, the linear term the tasks' errors
// over dt (so that the unconstrained velocity is far beyond the limits), and
// the rows, all of them in A and one-sided, in the controller's order: per
// joint -e_i (v_i <= upper) then +e_i (v_i >= lower), two joints held (both
// bounds 0), one at its position limit; a few collision rows dt n'(J2 - J1)
// on a chain of joints; per support polygon edge a COM row and a ZMP row.
daqp_test::DenseQp core_like_qp(std::mt19937_64 & rng, int n)
{
  const double dt = 0.004;
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  daqp_test::DenseQp qp;
  qp.n = n;
  qp.H.assign(static_cast<std::size_t>(n * n), 0.0);
  qp.f.assign(n, 0.0);
  const auto h = [&](int i, int j) -> double & {
    return qp.H[static_cast<std::size_t>(i * n + j)];
  };
  // regularisation, joint damping 0.2^2, posture 0.5^2
  for (int i = 0; i < n; ++i) {
    h(i, i) += 1e-6 + 0.04 + 0.25;
    qp.f[i] -= 0.25 * 0.05 * normal(rng) / dt;
  }
  // kinetic energy 1e-4 / dt^2 M, M = B B' / n + armature
  std::vector<double> B(static_cast<std::size_t>(n * n));
  for (double & v : B) { v = 0.5 * normal(rng); }
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      double mij = i == j ? 0.05 : 0.0;
      for (int k = 0; k < n; ++k) { mij += B[i * n + k] * B[j * n + k] / n; }
      h(i, j) += 1e-4 / (dt * dt) * mij;
    }
  }
  // least-squares tasks: rows of Jacobian on columns [begin, end), weight, error
  const auto task = [&](int rows, int begin, int end, double weight, double error_scale) {
    for (int r = 0; r < rows; ++r) {
      std::vector<double> Jr(n, 0.0);
      for (int k = begin; k < end; ++k) { Jr[k] = 0.5 * normal(rng); }
      const double e = error_scale * normal(rng) / dt;
      for (int i = 0; i < n; ++i) {
        qp.f[i] -= weight * Jr[i] * e;
        for (int j = 0; j < n; ++j) { h(i, j) += weight * Jr[i] * Jr[j]; }
      }
    }
  };
  task(3, 0, n / 2 + 3, 100.0, 0.01);  // left hand position
  task(3, 0, n / 2 + 3, 1.0, 0.05);    // and orientation
  task(3, n / 2 - 3, n, 100.0, 0.01);  // right hand
  task(3, n / 2 - 3, n, 1.0, 0.05);
  task(3, 0, n, 1.0, 0.005);  // centre of mass
  // joint rows
  const int held_a = static_cast<int>(unit(rng) * n);
  const int held_b = (held_a + 1 + static_cast<int>(unit(rng) * (n - 1))) % n;
  const int at_limit = static_cast<int>(unit(rng) * n);
  for (int i = 0; i < n; ++i) {
    double upper = 0.5 * (1.0 + 2.0 * unit(rng));
    double lower = -upper;
    if (i == held_a || i == held_b) {
      upper = lower = 0.0;
    } else if (i == at_limit) {
      upper = std::min(upper, 0.002 * unit(rng) / dt);
    }
    std::vector<double> a(n, 0.0);
    a[i] = -1.0;
    qp.add_row(a, -upper, DAQP_INF);
    a[i] = 1.0;
    qp.add_row(a, lower, DAQP_INF);
  }
  // collision rows within the detection distance
  const int pairs = 2 + static_cast<int>(unit(rng) * 5);
  for (int k = 0; k < pairs; ++k) {
    const int begin = static_cast<int>(unit(rng) * (n / 2));
    std::vector<double> a(n, 0.0);
    for (int j = begin; j < begin + n / 2; ++j) { a[j] = dt * 0.7 * normal(rng); }
    const double distance = 0.006 + 0.144 * unit(rng);
    qp.add_row(a, -(distance - 0.005), DAQP_INF);
  }
  // COM and ZMP rows of a rectangular support polygon
  std::vector<double> Jxy(static_cast<std::size_t>(2 * n));
  for (double & v : Jxy) { v = 0.3 * normal(rng); }
  const double normals[4][2] = {{0.0, 1.0}, {-1.0, 0.0}, {0.0, -1.0}, {1.0, 0.0}};
  const double filtered_velocity[2] = {0.05 * normal(rng), 0.05 * normal(rng)};
  for (const auto & nj : normals) {
    std::vector<double> p(n);
    std::vector<double> c(n);
    for (int i = 0; i < n; ++i) {
      const double nJ = nj[0] * Jxy[i] + nj[1] * Jxy[n + i];
      p[i] = dt * nJ;
      c[i] = -nJ;
    }
    const double margin = 0.01 + 0.09 * unit(rng);
    const double b_com = std::max(-0.05 * dt, margin);
    qp.add_row(p, -b_com, DAQP_INF);
    const double b_zmp = std::max(
      -b_com / dt,
      nj[0] * filtered_velocity[0] + nj[1] * filtered_velocity[1] + 9.81 * dt * margin / 0.9);
    qp.add_row(c, -b_zmp, DAQP_INF);
  }
  return qp;
}

// A row that no point meets together with rows [first, last): the negated
// sum of a few of them with weights, bounded beyond what their bounds allow.
void add_infeasible_row(std::mt19937_64 & rng, daqp_test::DenseQp & qp, int first, int last, int k)
{
  std::uniform_int_distribution<int> pick(first, last - 1);
  std::uniform_real_distribution<double> weight(0.5, 1.5);
  std::vector<double> a(qp.n, 0.0);
  double bound = 0.1;
  for (int j = 0; j < k; ++j) {
    const int i = pick(rng);
    const double w = weight(rng);
    for (int c = 0; c < qp.n; ++c) {
      a[c] -= w * qp.A[static_cast<std::size_t>(i - qp.ms) * qp.n + c];
    }
    bound -= w * qp.lower[i];
  }
  qp.add_row(a, bound, DAQP_INF);
}

struct Figures
{
  double p50_us, p99_us, max_us, mean_active, mean_iter;
  int failures;
  int infeasible;
};

Figures measure(const std::vector<daqp_test::DenseQp> & problems, int repeats)
{
  DAQPSettings settings;
  daqp_default_settings(&settings);
  settings.iter_limit = 100;
  std::vector<double> x(64);
  std::vector<double> lam(256);
  std::vector<double> times;
  times.reserve(problems.size() * repeats);
  double active = 0.0;
  double iter = 0.0;
  int failures = 0;
  int infeasible = 0;
  // The controller builds each problem right before solving it, so the data
  // is in cache: copy it into one staging problem outside the timed region.
  daqp_test::DenseQp staged = problems.front();
  for (int rep = 0; rep < repeats; ++rep) {
    for (const auto & qp : problems) {
      staged.H = qp.H;
      staged.f = qp.f;
      staged.A = qp.A;
      staged.lower = qp.lower;
      staged.upper = qp.upper;
      DAQPResult res{};
      res.x = x.data();
      res.lam = lam.data();
      DAQPProblem problem = staged.problem();
      const auto start = std::chrono::steady_clock::now();
      daqp_quadprog(&res, &problem, &settings);
      const auto stop = std::chrono::steady_clock::now();
      times.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
      if (res.exitflag < 1) { ++failures; }
      if (rep == 0 && res.exitflag == DAQP_EXIT_INFEASIBLE) { ++infeasible; }
      if (rep == 0) {
        iter += res.iter;
        active +=
          std::count_if(lam.begin(), lam.begin() + qp.m(), [](double v) { return v != 0.0; });
      }
    }
  }
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) { return times[static_cast<std::size_t>(q * (times.size() - 1))]; };
  return {at(0.5),  at(0.99),  times.back(), active / problems.size(), iter / problems.size(),
          failures, infeasible};
}

// An infeasible set reports how many were proven so instead of failures.
void report(
  const char * name, const std::vector<daqp_test::DenseQp> & problems, int repeats,
  bool infeasible = false)
{
  const Figures f = measure(problems, repeats);
  const auto rows = std::minmax_element(
    problems.begin(), problems.end(),
    [](const daqp_test::DenseQp & a, const daqp_test::DenseQp & b) { return a.m() < b.m(); });
  char m[32];
  if (rows.first->m() == rows.second->m()) {
    std::snprintf(m, sizeof m, "%d", rows.first->m());
  } else {
    std::snprintf(m, sizeof m, "%d-%d", rows.first->m(), rows.second->m());
  }
  char outcome[48];
  if (infeasible) {
    std::snprintf(outcome, sizeof outcome, "infeasible %d/%zu", f.infeasible, problems.size());
  } else {
    std::snprintf(outcome, sizeof outcome, "failed %d", f.failures);
  }
  std::printf(
    "%-28s n=%d m=%-5s  active %.1f  iter %.1f  p50 %.2f us  p99 %.2f us  max %.1f us  %s\n", name,
    problems[0].n, m, f.mean_active, f.mean_iter, f.p50_us, f.p99_us, f.max_us, outcome);
}

}  // namespace

int main(int argc, char ** argv)
{
  const char * usage =
    "usage: daqp_solve_bench [problems (2000)] [repeats (5)]\n"
    "Solve time percentiles of seeded problem sets (dense rows, joint rows with dense rows,\n"
    "the controller's problem shape, and two infeasible sets: dense rows with a row that\n"
    "contradicts three of them, 8 equalities among the rows with a row that contradicts\n"
    "three equalities).\n";
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("%s", usage);
    return 0;
  }
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  if (count < 1 || repeats < 1 || argc > 3) {
    std::fprintf(stderr, "%s", usage);
    return 2;
  }
  std::mt19937_64 rng(20261221);
  std::vector<daqp_test::DenseQp> dense;
  std::vector<daqp_test::DenseQp> mixed;
  for (int k = 0; k < count; ++k) {
    dense.push_back(daqp_test::random_qp(rng, {22, 0, 60, 0, 0.0, 6.0}));
    mixed.push_back(controller_like_qp(rng, 22, 16, 8.0));
  }
  // its own generator, so that the first two sets stay as they were
  std::mt19937_64 core_rng(20261222);
  std::vector<daqp_test::DenseQp> core;
  for (int k = 0; k < count; ++k) { core.push_back(core_like_qp(core_rng, 22)); }
  report("dense rows", dense, repeats);
  report("joint rows + 16 dense rows", mixed, repeats);
  std::mt19937_64 infeasible_rng(20261223);
  std::vector<daqp_test::DenseQp> rows_infeasible;
  std::vector<daqp_test::DenseQp> equalities_infeasible;
  for (int k = 0; k < count; ++k) {
    rows_infeasible.push_back(daqp_test::random_qp(infeasible_rng, {22, 0, 60, 0, 0.0, 6.0}));
    add_infeasible_row(infeasible_rng, rows_infeasible.back(), 0, 60, 3);
    equalities_infeasible.push_back(daqp_test::random_qp(infeasible_rng, {22, 0, 60, 8, 0.0, 6.0}));
    add_infeasible_row(infeasible_rng, equalities_infeasible.back(), 52, 60, 3);
  }
  report("controller's problem", core, repeats);
  report("dense rows, infeasible", rows_infeasible, repeats, true);
  report("8 equalities, infeasible", equalities_infeasible, repeats, true);
  return 0;
}
