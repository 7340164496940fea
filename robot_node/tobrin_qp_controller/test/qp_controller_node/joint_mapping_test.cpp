// Joint mapping of the shipped models, its refusals, and the locked ranges
// of the teleop modes.
#include <gtest/gtest.h>

#include <pinocchio/parsers/mjcf.hpp>

#include <stdexcept>
#include <string>

#include "joint_mapping.hpp"

namespace tobrin_qp_controller
{
namespace
{

pinocchio::Model load(const std::string & file)
{
  pinocchio::Model model;
  pinocchio::mjcf::buildModel(std::string(DESCRIPTION_MJCF) + "/" + file, model);
  return model;
}

// Numbering starts at 1, as in the models: names("left_joint", 7) gives left_joint1 to
// left_joint7.
std::vector<std::string> names(const std::string & stem, int n)
{
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) { out.push_back(stem + std::to_string(i)); }
  return out;
}

TEST(JointMapping, EmptyListsTakeTheModelJointsInConfigurationOrder)
{
  const auto model = load("tobrin_zun_mink.xml");
  // With no body, no head and empty lists, the 14 joints split into left 0 to 6 and right 7 to 13.
  const auto m = configure_joint_mapping(model, 0, 0, {});
  ASSERT_EQ(m.left_arm.size(), 7u);
  ASSERT_EQ(m.right_arm.size(), 7u);
  for (int k = 0; k < 7; ++k) {
    EXPECT_EQ(m.left_arm[static_cast<std::size_t>(k)], k);
    EXPECT_EQ(m.right_arm[static_cast<std::size_t>(k)], 7 + k);
  }
  EXPECT_EQ(m.q_names[0], "left_joint1");
  EXPECT_EQ(m.q_names[13], "right_joint7");
}

TEST(JointMapping, FullBodyNamesMapBodyAndHeadFirst)
{
  const auto model = load("scene_teleop_vexa.xml");
  GroupJointNames n;
  n.body = {"lift_joint",  "body_joint1", "body_joint2",
            "body_joint3", "body_joint4", "body_joint5"};
  n.head = {"head_joint1", "head_joint2"};
  n.left_arm = names("left_joint", 7);
  n.right_arm = names("right_joint", 7);
  const auto m = configure_joint_mapping(model, 6, 2, n);
  // Body takes 0 to 5 and head 6 to 7, so the left arm starts at 8 and the right arm ends at 8 + 7
  // + 7 - 1 = 21.
  EXPECT_EQ(m.body, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(m.head, (std::vector<int>{6, 7}));
  EXPECT_EQ(m.left_arm.front(), 8);
  EXPECT_EQ(m.right_arm.back(), 21);
}

TEST(JointMapping, RefusesBadListsWithTheirTexts)
{
  const auto model = load("tobrin_zun_mink.xml");
  auto left = names("left_joint", 7);
  auto right = names("right_joint", 7);
  struct Case
  {
    const char * what;
    GroupJointNames lists;
    const char * text;
  };
  auto six = left;
  six.pop_back();
  auto unknown = left;
  unknown[3] = "no_such_joint";
  auto twice = right;
  // The list still has seven names and the model knows each of them, so neither the count nor the
  // name lookup can refuse it; only the bijection check sees left_joint1 used twice.
  twice[0] = "left_joint1";
  const Case cases[] = {
    {"six left names", {{}, {}, six, right}, "left_arm_joint_names count mismatch"},
    {"unknown name", {{}, {}, unknown, right}, "unknown QP joint: no_such_joint"},
    {"a joint in two groups",
     {{}, {}, left, twice},
     "QP joint mapping is not a scalar bijection with ordered body/head"},
  };
  for (const auto & c : cases) {
    try {
      configure_joint_mapping(model, 0, 0, c.lists);
      // Records the failure without leaving the loop, so the remaining rows are still checked.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::invalid_argument & e) {
      EXPECT_STREQ(e.what(), c.text) << c.what;
    }
  }
}

TEST(JointMapping, BodyJointsMustStandInConfigurationOrder)
{
  const auto model = load("scene_teleop_vexa.xml");
  GroupJointNames n;
  // Only the first two names are swapped. They are all known and unique, but their indices run 1,
  // 0, 2, 3, 4, 5, and the mapping refuses a body that is out of order.
  n.body = {"body_joint1", "lift_joint",  "body_joint2",
            "body_joint3", "body_joint4", "body_joint5"};
  try {
    configure_joint_mapping(model, 6, 2, n);
    FAIL() << "accepted";
  } catch (const std::invalid_argument & e) {
    EXPECT_STREQ(e.what(), "QP joint mapping is not a scalar bijection with ordered body/head");
  }
}

TEST(JointMapping, LayoutCountsAgainstTheModel)
{
  const auto zun = load("tobrin_zun_mink.xml");
  const auto full = load("scene_teleop_vexa.xml");
  EXPECT_TRUE(layout_matches(zun, 0, 0));
  EXPECT_FALSE(layout_matches(zun, 6, 2));  // the defaults need a 22-joint model
  EXPECT_TRUE(layout_matches(full, 6, 2));
  // Both -1 + 9 and 7 + 1 give the right total of 8 next to the 14 arm joints, so a check of the
  // sum alone would accept them; the split itself has to fit.
  EXPECT_FALSE(layout_matches(full, -1, 9));
  EXPECT_FALSE(layout_matches(full, 7, 1));
}

TEST(LockedRange, PerModeTable)
{
  const TeleopModeValues v;  // arms only 1, arms head 2, arms body 3
  struct Case
  {
    std::int32_t mode;
    int B, H;
    bool height_only, other_source;
    DofRange expected;
  };
  // Ranges are half-open over body then head. With B 6 and H 2, mode 1 locks both as [0,8), mode 2
  // the body as [0,6) and mode 3 the head as [6,8). Height only leaves index 0 free and locks the
  // rest of the body: mode 3 gives [1,8), while mode 0 gives [1,3) for B 3 and keeps the head
  // free. With another source nothing is locked, even in mode 1.
  const Case cases[] = {
    {1, 6, 2, false, false, {0, 8}}, {2, 6, 2, false, false, {0, 6}},
    {3, 6, 2, false, false, {6, 8}}, {0, 6, 2, false, false, {}},
    {3, 6, 2, true, false, {1, 8}},  {3, 3, 0, true, false, {1, 3}},
    {0, 3, 2, true, false, {1, 3}},  {1, 6, 2, false, true, {}},
  };
  for (const auto & c : cases) {
    const DofRange r = locked_range_for_mode(c.mode, v, c.B, c.H, c.height_only, c.other_source);
    EXPECT_EQ(r, c.expected) << "mode " << c.mode << " B" << c.B << " H" << c.H << " -> ["
                             << r.first << "," << r.end << ")";
  }
}

TEST(LockedRange, Descriptions)
{
  // With B 3 and H 2 the body is [0,3) and the head [3,5), and the text names the groups the range
  // touches. An empty range such as [2,2) reads "none", and with B 0 the head starts at index 0.
  EXPECT_EQ(describe_dof_range({0, 5}, 3, 2), "body+head [0,5)");
  EXPECT_EQ(describe_dof_range({3, 5}, 3, 2), "head [3,5)");
  EXPECT_EQ(describe_dof_range({1, 3}, 3, 2), "body [1,3)");
  EXPECT_EQ(describe_dof_range({2, 2}, 3, 2), "none");
  EXPECT_EQ(describe_dof_range({0, 2}, 0, 2), "head [0,2)");
}

}  // namespace
}  // namespace tobrin_qp_controller
