// The free-space estimate asks the file system seldom, but never reports a
// shortage from a stale figure.
#include <gtest/gtest.h>

#include "log_recorder/free_space_gauge.hpp"

namespace
{

using log_recorder::FreeSpaceGauge;
using namespace std::chrono_literals;

struct FakeDisk
{
  uint64_t available = 10'000'000;
  int queries = 0;
  FreeSpaceGauge gauge()
  {
    return FreeSpaceGauge(
      [this] {
        ++queries;
        return available;
      },
      20ms, 1'000'000);
  }
};

TEST(FreeSpaceGauge, OneQueryServesManySmallWrites)
{
  FakeDisk disk;
  auto gauge = disk.gauge();
  const auto t0 = FreeSpaceGauge::Clock::now();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(gauge.enough(500'000, t0 + std::chrono::microseconds(i)));
    gauge.wrote(900);
  }
  EXPECT_EQ(disk.queries, 1);
}

TEST(FreeSpaceGauge, AsksAgainAfterTimeOrBytes)
{
  FakeDisk disk;
  auto gauge = disk.gauge();
  const auto t0 = FreeSpaceGauge::Clock::now();
  gauge.enough(1, t0);
  gauge.enough(1, t0 + 25ms);
  EXPECT_EQ(disk.queries, 2) << "older than 20 ms";
  gauge.wrote(1'000'000);
  gauge.enough(1, t0 + 26ms);
  EXPECT_EQ(disk.queries, 3) << "1 MB written since";
}

TEST(FreeSpaceGauge, ShortageIsConfirmedByAFreshAnswer)
{
  FakeDisk disk;
  auto gauge = disk.gauge();
  const auto t0 = FreeSpaceGauge::Clock::now();
  ASSERT_TRUE(gauge.enough(9'000'000, t0));
  gauge.wrote(900'000);         // the estimate says 9.1 MB left
  disk.available = 10'000'000;  // the writes went to already allocated blocks
  EXPECT_TRUE(gauge.enough(9'500'000, t0 + 1ms)) << "estimate too low: asked again";
  EXPECT_EQ(disk.queries, 2);
  disk.available = 100;  // someone else filled the disk
  EXPECT_FALSE(gauge.enough(9'500'000, t0 + 30ms));
}

}  // namespace
