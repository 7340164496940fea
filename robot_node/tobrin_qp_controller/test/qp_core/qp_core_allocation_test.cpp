// The control step on the full-body robot, every collision pair a row (most
// of them against boxes), allocates nothing but the configuration it returns.
#include "qp_core_test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

extern "C" void * __libc_malloc(std::size_t size);

namespace
{
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

extern "C" void * malloc(std::size_t size)
{
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

namespace tobrin_qp_controller
{
namespace
{

TEST(QpStepAllocation, OnlyTheReturnedConfiguration)
{
  auto options = robot_options("scene_teleop_vexa.xml", "ik_tasks.yaml", "pelk_v2.json");
  options.collision_detection_distance = 10.0;
  QpControllerCore core(options);
  ASSERT_GT(core.collision_pair_count(), 80u);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(core.step().ok);  // the solver's per-thread scratch grows once
  pinocchio::SE3 target = core.current_task_placement(Access::task(core, "left_hand"));
  target.translation() += Eigen::Vector3d(0.05, -0.2, -0.1);  // towards the torso
  ASSERT_TRUE(core.set_named_task_target("left_hand", target, false));

  // The counter sees allocations at all.
  counting = true;
  {
    std::vector<double> probe(100);
    (void)probe;
  }
  counting = false;
  ASSERT_GT(allocations.load(), 0);
  allocations = 0;

  constexpr int kSteps = 50;
  int ok = 0;
  counting = true;
  for (int i = 0; i < kSteps; ++i) ok += core.step().ok ? 1 : 0;
  counting = false;
  EXPECT_EQ(ok, kSteps);
  EXPECT_EQ(allocations.load(), kSteps);
}

}  // namespace
}  // namespace tobrin_qp_controller
