// Once a thread has solved its largest problem, solves allocate nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "daqp/api.h"
#include "random_qp.h"

namespace
{
std::atomic<long> g_allocations{0};
}  // namespace

void * operator new(std::size_t size)
{
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void * p = std::malloc(size == 0 ? 1 : size)) { return p; }
  throw std::bad_alloc();
}

// The counting operator new above takes its memory from malloc, which GCC does
// not see when it inlines these into a destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void * p) noexcept
{
  std::free(p);
}
void operator delete(void * p, std::size_t) noexcept
{
  std::free(p);
}
#pragma GCC diagnostic pop

namespace
{

TEST(DaqpAllocation, SolvesAfterTheLargestShapeAllocateNothing)
{
  std::mt19937_64 rng(3);
  std::vector<daqp_test::DenseQp> problems;
  for (int k = 0; k < 50; ++k) {
    problems.push_back(daqp_test::random_qp(rng, {22, 0, 60 - k % 7, 0, 0.0, 10.0}));
    problems.push_back(daqp_test::random_qp(rng, {10, 5, 20, 2, 0.5, 5.0}));
  }
  std::vector<double> x(22);
  std::vector<double> lam(60);
  DAQPSettings settings;
  daqp_default_settings(&settings);
  settings.iter_limit = 100;
  auto run = [&](const daqp_test::DenseQp & qp) {
    DAQPResult res{};
    res.x = x.data();
    res.lam = lam.data();
    DAQPProblem problem = qp.problem();
    daqp_quadprog(&res, &problem, &settings);
    return res.exitflag;
  };
  ASSERT_EQ(run(problems[0]), DAQP_EXIT_OPTIMAL);  // sizes the workspace
  const long before = g_allocations.load();
  for (const auto & qp : problems) { EXPECT_EQ(run(qp), DAQP_EXIT_OPTIMAL); }
  EXPECT_EQ(g_allocations.load() - before, 0);
}

}  // namespace
