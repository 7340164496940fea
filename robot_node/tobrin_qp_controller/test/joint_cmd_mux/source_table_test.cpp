// Parameter checks and the source table: normalised prefixes, fitted names,
// default modes, and the hardening of non-finite and extreme numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "source_table.hpp"

namespace
{

using namespace tobrin_qp_controller::joint_mux;
// Checks the functions that turn raw source parameters into usable ones. fit_source_table rewrites
// both vectors in place, with the prefix list deciding the length. The mode helpers work from the
// prefixes or their count, and the checked_ functions return a usable number and append a note to
// the caller's vector for some corrections. The tests share only the two constants here, so their
// order does not matter.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SourceTable, PrefixesAreNormalisedAndNamesFitted)
{
  // Two names against four prefixes: the missing names are made from their index. "///" trims to
  // an empty prefix but keeps its place, so later sources do not shift.
  std::vector<std::string> names{"a", "b"};
  std::vector<std::string> prefixes{"/control/x/", "///", "control/plan", "y"};
  fit_source_table(names, prefixes);
  EXPECT_EQ(prefixes, (std::vector<std::string>{"control/x", "", "control/plan", "y"}));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "source_2", "source_3"}));

  std::vector<std::string> many{"a", "b", "c", "d"};
  std::vector<std::string> two{"p", "q"};
  fit_source_table(many, two);
  EXPECT_EQ(many, (std::vector<std::string>{"a", "b"}));

  // With no prefixes at all, three defaults are filled in first and the names then follow their
  // count.
  std::vector<std::string> none;
  std::vector<std::string> empty;
  fit_source_table(none, empty);
  EXPECT_EQ(
    empty, (std::vector<std::string>{"control/teleop_ik", "control/model", "control/replay"}));
  EXPECT_EQ(none, (std::vector<std::string>{"source_0", "source_1", "source_2"}));
}

TEST(SourceTable, TopicsJoinWithOneSlash)
{
  // An empty prefix must not leave a leading slash, which would make the ROS topic name absolute.
  EXPECT_EQ(make_topic("", "joint_batch"), "joint_batch");
  EXPECT_EQ(make_topic("control", "joint_batch"), "control/joint_batch");
}

TEST(SourceTable, ModesDefaultByLayoutAndPlannerPrefix)
{
  const std::vector<std::string> prefixes{"control/qp_controller", "control/plan", "control/user"};
  EXPECT_EQ(
    default_source_modes(prefixes, false),
    (std::vector<std::string>{"legacy", "explicit", "legacy"}));
  EXPECT_EQ(
    default_source_modes(prefixes, true),
    (std::vector<std::string>{"explicit", "explicit", "explicit"}));
  EXPECT_TRUE(valid_source_modes({"legacy", "explicit"}, 2));
  // The count must match exactly, and the words are compared without trimming or folding case.
  EXPECT_FALSE(valid_source_modes({"legacy"}, 2));
  EXPECT_FALSE(valid_source_modes({"legacy", "explicit", "legacy"}, 2));
  EXPECT_FALSE(valid_source_modes({"Legacy", "explicit"}, 2));
  EXPECT_FALSE(valid_source_modes({"legacy ", "explicit"}, 2));
}

TEST(SourceTable, NumbersAreClampedAndNonFiniteValuesRejected)
{
  struct Case
  {
    const char * name;
    double value;
    double expected;
    // Values raised to the lower bound, NaN included, expect no note; infinite or too large ones
    // expect exactly one.
    bool noted;
  };
  const Case durations[] = {
    {"default", 2.0, 2.0, false},         {"negative", -1.0, 0.0, false}, {"NaN", kNaN, 0.0, false},
    {"+inf never ends", kInf, 2.0, true}, {"huge", 1e9, 60.0, true},      {"zero", 0.0, 0.0, false},
  };
  for (const auto & c : durations) {
    std::vector<SettingNote> notes;
    EXPECT_EQ(checked_duration(c.value, notes), c.expected) << c.name;
    EXPECT_EQ(notes.size(), c.noted ? 1u : 0u) << c.name;
  }
  const Case rates[] = {
    {"default", 100.0, 100.0, false},
    {"zero", 0.0, 1.0, false},
    {"half", 0.5, 1.0, false},
    {"NaN", kNaN, 1.0, false},
    {"+inf busy loop", kInf, 100.0, true},
    {"too fast", 1e6, 1000.0, true},
  };
  for (const auto & c : rates) {
    std::vector<SettingNote> notes;
    // The 100.0 is the fallback: +inf returns it, while the finite 1e6 is cut to the 1000 limit.
    EXPECT_EQ(checked_rate("transition_rate_hz", c.value, 100.0, notes), c.expected) << c.name;
    EXPECT_EQ(notes.size(), c.noted ? 1u : 0u) << c.name;
  }
  const Case timeouts[] = {
    {"default", 0.5, 0.5, false}, {"zero", 0.0, 0.01, false},     {"NaN", kNaN, 0.01, false},
    {"+inf", kInf, 0.5, true},    {"an hour", 3600.0, 2.0, true},
  };
  for (const auto & c : timeouts) {
    std::vector<SettingNote> notes;
    EXPECT_EQ(checked_feedback_timeout(c.value, notes), c.expected) << c.name;
    EXPECT_EQ(notes.size(), c.noted ? 1u : 0u) << c.name;
  }
  EXPECT_EQ(clamp_joint_count(9, 6), 6);
  EXPECT_EQ(clamp_joint_count(-4, 6), 0);
  EXPECT_EQ(clamp_joint_count(5, 3), 3);
  EXPECT_EQ(clamp_request_history(0), 1);
  EXPECT_EQ(clamp_request_history(1000000), 262144);
}

}  // namespace
