/*
 * Checks the command validation rules against fixed values, so the results depend on no clock or
 * running node. Stamps are judged against a given time, positions against a run of limits placed
 * at an offset, and the submission history is driven through repeated, older and newer sequences.
 * The history cases depend on their order, since each remember() call builds on what the earlier
 * ones left behind.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "tobrin_ros2_control/command_validation.hpp"

namespace
{

using command_validation::Limit;
using command_validation::positions_valid;
using command_validation::SubmissionHistory;
using command_validation::SubmissionWindow;
using command_validation::timestamp_valid;

// A fixed time makes the ages exact: 999 s plus 900000000 ns lies 100000000 ns before it.
constexpr int64_t kNow = 1000LL * 1000000000LL;  // 1000 s

TEST(TimestampValid, Table)
{
  struct Case
  {
    int32_t sec;
    uint32_t nanosec;
    int64_t now;
    bool fresh;
    bool expected;
  };
  const Case cases[] = {
    {0, 0, kNow, false, false},              // unset stamp
    {999, 1000000000u, kNow, false, false},  // nanosec out of range
    {-1, 0, kNow, false, false},             // negative seconds
    {999, 900000000u, kNow, true, true},     // exactly 100 ms old
    {999, 899999999u, kNow, true, false},    // 100 ms and 1 ns old
    {999, 899999999u, kNow, false, true},    // old but freshness not asked
    {1000, 1u, kNow, false, false},          // 1 ns in the future
    {1000, 1u, kNow, true, false},
    {1000, 0u, kNow, true, true},  // now itself
    {0, 1u, 1, true, true},
  };
  for (const auto & c : cases) {
    EXPECT_EQ(timestamp_valid(c.sec, c.nanosec, c.now, c.fresh), c.expected)
      << c.sec << "." << c.nanosec << " fresh=" << c.fresh;
  }
}

TEST(PositionsValid, LimitsOffsetsAndNonFiniteValues)
{
  const std::vector<Limit> seven(7, Limit{-1.0, 1.0});
  std::array<double, 7> values{0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(positions_valid(values, seven, 0));
  EXPECT_FALSE(positions_valid(values, seven, 1));  // 8 > 7
  EXPECT_FALSE(positions_valid(values, {}, 0));     // no limits
  // Two limits from offset 5 cover values 5 and 6, as 5 + 2 = 7 just fits; from offset 6 they
  // would need an eighth value.
  EXPECT_TRUE(positions_valid(values, {{-1, 1}, {-1, 1}}, 5));
  EXPECT_FALSE(positions_valid(values, {{-1, 1}, {-1, 1}}, 6));

  values[6] = 1.0;   // on the upper bound
  values[0] = -1.0;  // on the lower bound
  EXPECT_TRUE(positions_valid(values, seven, 0));
  // The next double above 1.0: the bound itself is accepted, with no tolerance beyond it.
  values[6] = std::nextafter(1.0, 2.0);
  EXPECT_FALSE(positions_valid(values, seven, 0));
  // Back inside the limits, so that index 3 is the only reason for the refusals below.
  values[6] = 0.0;
  for (const double bad :
       {std::nan(""), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    // The last of these, minus infinity, stays in place for the check after the loop, where the
    // single limit covers index 0 alone.
    values[3] = bad;
    EXPECT_FALSE(positions_valid(values, seven, 0)) << bad;
  }
  // only the limited values are looked at
  EXPECT_TRUE(positions_valid(values, {{-1, 1}}, 0));
}

TEST(SubmissionHistory, RemembersFirstWindowAndRefusesOldSequences)
{
  SubmissionHistory history;
  const SubmissionWindow w1{1, 2}, w2{3, 4}, w3{5, 6}, w4{7, 8};
  EXPECT_EQ(history.remember("e", 1, 0, w1), std::nullopt);  // 0 is never new
  EXPECT_EQ(history.remember("e", 1, 5, w1), std::optional<SubmissionWindow>(w1));
  // A repeated sequence keeps its first window: w2 is dropped and w1 comes back.
  EXPECT_EQ(history.remember("e", 1, 5, w2), std::optional<SubmissionWindow>(w1));
  // 4 is below the highest sequence, 5, and was never recorded, so there is no window to return.
  EXPECT_EQ(history.remember("e", 1, 4, w3), std::nullopt);
  EXPECT_EQ(history.remember("e", 1, 6, w4), std::optional<SubmissionWindow>(w4));
  EXPECT_EQ(history.highest_sequence, 6u);

  // another selection starts afresh
  EXPECT_EQ(history.remember("e", 2, 1, w3), std::optional<SubmissionWindow>(w3));
  // Only the first argument changes here, and that alone also clears the entries.
  EXPECT_EQ(history.remember("f", 2, 1, w2), std::optional<SubmissionWindow>(w2));
  EXPECT_EQ(history.entries.size(), 1u);
}

TEST(SubmissionHistory, ForgetsTheOldestBeyondSixtyFour)
{
  SubmissionHistory history;
  // Starts at 1 because 0 is refused; the 65th entry pushes out sequence 1 and leaves 2 as the
  // oldest.
  for (uint64_t sequence = 1; sequence <= 65; ++sequence) {
    ASSERT_TRUE(history.remember("e", 0, sequence, {int64_t(sequence), 0}).has_value());
  }
  EXPECT_EQ(history.entries.size(), SubmissionHistory::kCapacity);
  // A forgotten sequence is not mistaken for a new one, since 1 is still below the highest, 65.
  EXPECT_EQ(history.remember("e", 0, 1, {}), std::nullopt);
  EXPECT_EQ(history.remember("e", 0, 2, {}), std::optional<SubmissionWindow>({2, 0}));
}

TEST(GroupNames, InObjectOrder)
{
  using command_validation::Group;
  EXPECT_STREQ(command_validation::group_name(Group::left_arm), "left_arm");
  EXPECT_STREQ(command_validation::group_name(Group::right_arm), "right_arm");
  EXPECT_STREQ(command_validation::group_name(Group::head), "head");
  EXPECT_STREQ(command_validation::group_name(Group::body), "body");
  EXPECT_STREQ(command_validation::group_name(Group::lift), "lift");
  EXPECT_EQ(static_cast<int>(Group::lift), 4);
}

}  // namespace
