// Reading a multiplexer selection: required keys and their types, the
// optional operator grip, and which republications count as unchanged.
#include <gtest/gtest.h>

#include "zun_selection.hpp"

using tobrin_robot_node::parse_decimal_ns;
using tobrin_robot_node::parse_zun_selection;
using tobrin_robot_node::same_zun_selection;

TEST(ZunSelection, RequiredKeysAndTypes)
{
  // Left open on purpose: there is no upstream revision and no closing brace, so each joint case
  // appends its own ending and differs in that one key only.
  const std::string joint_base = R"("epoch":"e","revision":4,"source":0,"upstream_ik_epoch":"i")";
  struct Case
  {
    std::string text;
    bool is_ik;
    bool accepted;
  };
  // The flag picks which key set applies: joint selections (source 0) need both upstream keys, IK
  // selections (source 1) do not. A wrong type in a required key refuses the text, while a wrong
  // type in the optional ready key only reads as false. 4294967296 is 2^32, which would wrap to 0
  // if it were narrowed to 32 bits without a range check.
  const Case cases[] = {
    {"{" + joint_base + R"(,"upstream_ik_revision":2})", false, true},
    {"{" + joint_base + "}", false, false},                                  // no upstream revision
    {"{" + joint_base + R"(,"upstream_ik_revision":-2})", false, false},     // signed revision
    {"{" + joint_base + R"(,"upstream_ik_revision":2.5})", false, false},    // fraction
    {R"({"epoch":"e","revision":1,"source":1})", true, true},                // IK: ready optional
    {R"({"epoch":"e","revision":1,"source":1,"ready":"yes"})", true, true},  // not boolean: false
    {R"({"epoch":7,"revision":1,"source":1})", true, false},
    {R"({"epoch":"e","revision":1,"source":4294967296})", true, false},  // beyond int32
    {R"({"epoch":"e","revision":1})", true, false},
    {R"(["epoch"])", true, false},
    {"{not json", true, false},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_zun_selection(c.text, c.is_ik);
    EXPECT_EQ(parsed.has_value(), c.accepted);
    // Both accepted IK texts lack a boolean ready, so false is the expected value for either.
    if (parsed && c.is_ik) { EXPECT_FALSE(parsed->selection.ready); }
  }
  const auto joint = parse_zun_selection("{" + joint_base + R"(,"upstream_ik_revision":2})", false);
  ASSERT_TRUE(joint);
  // The two epochs and the two revisions differ ("e" and "i", 4 and 2), so a parser that swapped
  // own and upstream fields would fail here.
  EXPECT_EQ(joint->selection.epoch, "e");
  EXPECT_EQ(joint->selection.revision, 4u);
  EXPECT_EQ(joint->selection.upstream_ik_epoch, "i");
  EXPECT_EQ(joint->selection.upstream_ik_revision, 2u);
}

TEST(ZunSelection, OperatorGripReadsOnlyAWholeDecimalNumber)
{
  // Whitespace is tolerated after the digits but not before them, and a minus sign is accepted. An
  // empty result means refused, which keeps a refusal distinct from a parsed 0.
  EXPECT_EQ(parse_decimal_ns("1700000000123456789"), 1700000000123456789LL);
  EXPECT_EQ(parse_decimal_ns("42 \t\n"), 42);
  EXPECT_EQ(parse_decimal_ns("-5"), -5);
  EXPECT_FALSE(parse_decimal_ns("42ns"));
  EXPECT_FALSE(parse_decimal_ns(" 42"));
  EXPECT_FALSE(parse_decimal_ns(""));
  EXPECT_FALSE(parse_decimal_ns("99999999999999999999"));  // beyond 64 bits

  // The argument is spliced into the JSON as it stands, so the caller's own quotes decide between
  // a text and a number. An unusable grip reads as 0 and does not refuse the selection.
  const auto grip = [](const std::string & value) {
    return parse_zun_selection(
             R"({"epoch":"e","revision":1,"source":1,"operator_grip_ns":)" + value + "}", true)
      ->operator_grip_ns;
  };
  EXPECT_EQ(grip("\"123\""), 123);
  EXPECT_EQ(grip("\"123abc\""), 0) << "letters after the digits";
  EXPECT_EQ(grip("123"), 0) << "a number, not a text";
}

TEST(ZunSelection, UnchangedRepublication)
{
  const auto held =
    parse_zun_selection(R"({"epoch":"e","revision":1,"source":1,"ready":true})", true)->selection;
  const auto again =
    parse_zun_selection(R"({"epoch":"e","revision":1,"source":1,"ready":true})", true)->selection;
  const auto not_ready =
    parse_zun_selection(R"({"epoch":"e","revision":1,"source":1,"ready":false})", true)->selection;
  const auto no_ready =
    parse_zun_selection(R"({"epoch":"e","revision":1,"source":1})", true)->selection;
  EXPECT_TRUE(same_zun_selection(held, again, true));
  EXPECT_FALSE(same_zun_selection(held, not_ready, true));
  // A missing ready parses as false, so against a held true it counts as a change just like an
  // explicit false.
  EXPECT_FALSE(same_zun_selection(held, no_ready, true));

  // The text stops after the last colon, so appending "1}" or "2}" completes it.
  const std::string joint =
    R"({"epoch":"e","revision":1,"source":0,"upstream_ik_epoch":"i","upstream_ik_revision":)";
  const auto j1 = parse_zun_selection(joint + "1}", false)->selection;
  const auto j2 = parse_zun_selection(joint + "2}", false)->selection;
  EXPECT_TRUE(same_zun_selection(j1, j1, false));
  EXPECT_FALSE(same_zun_selection(j1, j2, false)) << "only the upstream IK revision differs";
}
