// The clock-domain text and its per-process cache.
#include <sstream>

#include <gtest/gtest.h>

#include "hesk/clock_domain.hpp"

namespace
{

// Each row feeds the two kernel texts through string streams and compares the whole result; an
// empty expected text means the input must be refused.
TEST(ClockDomain, BuildsTextOrNothingFromTheKernelFiles)
{
  struct Case
  {
    const char * boot_id;
    const char * offsets;
    const char * expected;
  };
  // Output puts monotonic first whatever the input order, and padding is ignored. Nanoseconds must
  // lie in 0 to 999,999,999, while seconds may be negative. An extra, repeated or missing clock
  // refuses the whole text.
  const Case cases[] = {
    {"abc\n", "monotonic 0 0\nboottime 0 0\n", "clock-v2:abc:monotonic:0:0:boottime:0:0"},
    {"abc\n", "boottime -5 10\nmonotonic 7 999999999\n",
     "clock-v2:abc:monotonic:7:999999999:boottime:-5:10"},
    {"abc", "monotonic           0         0\nboottime            0         0",
     "clock-v2:abc:monotonic:0:0:boottime:0:0"},
    {"abc def\n", "monotonic 0 0\nboottime 0 0\n", ""},
    {"", "monotonic 0 0\nboottime 0 0\n", ""},
    {"abc\n", "monotonic 0 0\nboottime 0 0\nrealtime 0 0\n", ""},
    {"abc\n", "monotonic 0 0\nmonotonic 0 0\nboottime 0 0\n", ""},
    {"abc\n", "monotonic 0 0\n", ""},
    {"abc\n", "monotonic 0 1000000000\nboottime 0 0\n", ""},
    {"abc\n", "monotonic 0 -1\nboottime 0 0\n", ""},
    {"abc\n", "monotonic 0\nboottime 0 0\n", ""},
    {"abc\n", "monotonic 0 0\nboottime 0 x\n", ""},
    {"abc\n", "monotonic 99999999999999999999 0\nboottime 0 0\n", ""},
    {"abc\n", "", ""},
  };
  for (const auto & c : cases) {
    std::istringstream boot(c.boot_id);
    std::istringstream offsets(c.offsets);
    EXPECT_EQ(hesk::clock_domain_from_streams(boot, offsets), c.expected) << c.offsets;
  }
}

TEST(ClockDomain, UnreadableStreamGivesNothing)
{
  std::istringstream boot("abc");
  std::istringstream offsets("monotonic 0 0\nboottime 0 0\n");
  // The text itself is valid, so the empty result can come only from the stream's failed state.
  offsets.setstate(std::ios::failbit);
  EXPECT_EQ(hesk::clock_domain_from_streams(boot, offsets), "");
}

TEST(ClockDomain, ProcessDomainIsComputedOnce)
{
  const std::string & first = hesk::comparable_clock_domain();
  const std::string & second = hesk::comparable_clock_domain();
  // Compares addresses, not contents: both calls must return the same cached string.
  EXPECT_EQ(&first, &second);
  // An empty domain is allowed; otherwise the prefix must stand at position 0.
  if (!first.empty()) { EXPECT_EQ(first.rfind("clock-v2:", 0), 0u); }
}

}  // namespace
