// Solve-time figures (p50, p99) of the dense QP solver on seeded problems
// shaped like the whole-body controller's: 22 velocities, about 60
// inequality rows c.v >= b with no upper bound, about a third of them active.
//
// usage: daqp_solve_bench [problems] [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

struct Figures
{
  double p50_us, p99_us, max_us, mean_active, mean_iter;
  int failures;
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
      if (res.exitflag < 1) {
        ++failures;
      }
      if (rep == 0) {
        iter += res.iter;
        active += std::count_if(lam.begin(), lam.begin() + qp.m(), [](double v) {return v != 0.0;});
      }
    }
  }
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) {return times[static_cast<std::size_t>(q * (times.size() - 1))];};
  return {at(0.5), at(0.99), times.back(), active / problems.size(), iter / problems.size(), failures};
}

void report(const char * name, const std::vector<daqp_test::DenseQp> & problems, int repeats)
{
  const Figures f = measure(problems, repeats);
  std::printf("%-34s n=%d m=%d  active %.1f  iter %.1f  p50 %.2f us  p99 %.2f us  max %.1f us  failed %d\n",
    name, problems[0].n, problems[0].m(), f.mean_active, f.mean_iter, f.p50_us, f.p99_us, f.max_us,
    f.failures);
}

}  // namespace

int main(int argc, char ** argv)
{
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  if (count < 1 || repeats < 1) {
    std::fprintf(stderr, "usage: daqp_solve_bench [problems] [repeats]\n");
    return 2;
  }
  std::mt19937_64 rng(20261221);
  std::vector<daqp_test::DenseQp> dense;
  std::vector<daqp_test::DenseQp> mixed;
  for (int k = 0; k < count; ++k) {
    dense.push_back(daqp_test::random_qp(rng, {22, 0, 60, 0, 0.0, 6.0}));
    mixed.push_back(controller_like_qp(rng, 22, 16, 8.0));
  }
  report("dense rows", dense, repeats);
  report("joint rows + 16 dense rows", mixed, repeats);
  return 0;
}
