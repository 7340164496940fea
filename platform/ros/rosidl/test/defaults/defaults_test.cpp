// Defaults written in a definition are the values a new structure holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "rosidl_test_defaults/msg/defaults.hpp"

TEST(Defaults, SequencesStartWithExactlyTheListedElements)
{
  const rosidl_test_defaults::msg::Defaults d;
  // An empty list is an empty sequence, not one value-initialised element.
  EXPECT_TRUE(d.empty_bytes.empty());
  EXPECT_TRUE(d.empty_strings.empty());
  EXPECT_TRUE(d.empty_bounded.empty());
  EXPECT_EQ(d.one_int, std::vector<int32_t>{7});
  EXPECT_EQ(d.two_ints, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(d.one_string, std::vector<std::string>{"a"});
  EXPECT_EQ(d.two_strings, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.flags, std::vector<bool>{true});
  EXPECT_EQ(d.bounded_strings, (std::vector<std::string>{"p", "q"}));
}

TEST(Defaults, FixedArraysAndScalars)
{
  const rosidl_test_defaults::msg::Defaults d;
  EXPECT_EQ(d.fixed[0], 1.5);
  EXPECT_EQ(d.fixed[1], -2.0);
  EXPECT_EQ(d.top, 255);
  EXPECT_EQ(d.lowest, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(d.text, "x");
}
