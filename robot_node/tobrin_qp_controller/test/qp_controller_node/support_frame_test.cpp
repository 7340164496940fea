// The support-frame offset, the base pose a control step derives from the
// odometry, and the range a teleop unlock opens.
#include <gtest/gtest.h>

#include <cmath>

#include "ik_request_base_offset.hpp"
#include "qp_controller_ros2_wrapper.hpp"

namespace tobrin_qp_controller
{
namespace
{

// A rotation about z alone: a yaw of 0.2 gives z = sin(0.1) and w = cos(0.1), with x and y left at
// zero.
geometry_msgs::msg::Pose foot(double x, double y, double yaw)
{
  geometry_msgs::msg::Pose p;
  p.position.x = x;
  p.position.y = y;
  p.orientation.z = std::sin(yaw / 2.0);
  p.orientation.w = std::cos(yaw / 2.0);
  return p;
}

// The feet stand at y = 0.1 and -0.1, so their midpoint is (x, 0) and a change of x moves the
// origin along one axis only.
tobrin_msgs::msg::IKRequest feet_request(double x, double yaw_left, double yaw_right)
{
  tobrin_msgs::msg::IKRequest r;
  r.left_foot_pose = foot(x, 0.1, yaw_left);
  r.right_foot_pose = foot(x, -0.1, yaw_right);
  r.available[7] = r.available[8] = true;
  return r;
}

pinocchio::SE3 at(double x, double y, double z)
{
  return pinocchio::SE3(Eigen::Matrix3d::Identity(), Eigen::Vector3d(x, y, z));
}

TEST(SupportFrame, FiltersTheFootMidpointAndTakesItsHeading)
{
  IkRequestBaseOffset offset;
  offset.configure(true, 0.2, false, "base_link", "foot_midpoint", true);
  offset.set_yaw_active(true);
  EXPECT_TRUE(offset.apply(at(1, 2, 3)).isApprox(at(1, 2, 3))) << "nothing sampled yet";

  // The first sample seeds the origin unfiltered and sets the reference heading to the mean of
  // both feet, (0.2 + 0.4) / 2 = 0.3.
  offset.update_from_request(feet_request(0.0, 0.2, 0.4), "base_link");
  EXPECT_NEAR(offset.origin().x(), 0.0, 1e-12);
  offset.update_from_request(feet_request(0.1, 0.2, 0.4), "base_link");
  EXPECT_NEAR(offset.origin().x(), 0.02, 1e-12) << "alpha 0.2 of a 0.1 m step";
  EXPECT_NEAR(offset.yaw_offset(), 0.0, 1e-12) << "heading unchanged since the reference";

  // The mean heading is now 0.6, and 0.6 - 0.3 = 0.3 shows up at once: alpha smooths the origin
  // but not the yaw.
  offset.update_from_request(feet_request(0.1, 0.5, 0.7), "base_link");
  EXPECT_NEAR(offset.yaw_offset(), 0.3, 1e-9);
  // Headings half a turn apart have no mean direction, so the last yaw offset is kept.
  offset.update_from_request(feet_request(0.1, 0.0, M_PI), "base_link");
  EXPECT_NEAR(offset.yaw_offset(), 0.3, 1e-9) << "feet pointing apart give no heading";

  // Filtering would leave the origin near 0.06 here, so reaching 0.1 in one sample proves the
  // restart.
  offset.update_from_request(feet_request(0.1, 0.5, 0.7), "other_frame");
  EXPECT_NEAR(offset.origin().x(), 0.1, 1e-12) << "a new frame restarts the origin";
}

// Engaged hands take the stance's motion since the engagement, not the
// stance: an operator standing off the origin engages without a jump, and a
// step moves the targets back by the step.
TEST(SupportFrame, EngagementTakesTheOffsetAsADifferenceFromTheStance)
{
  IkRequestBaseOffset offset;
  offset.configure(true, 0.2, false, "base_link", "foot_midpoint", false);
  // Outside an engagement the whole origin is subtracted: 0.5 - 0.1 = 0.4.
  offset.update_from_request(feet_request(0.1, 0.0, 0.0), "base_link");
  EXPECT_TRUE(offset.apply(at(0.5, 0.2, 1.0)).isApprox(at(0.4, 0.2, 1.0))) << "not engaged";

  offset.update_from_request(feet_request(0.3, 0.0, 0.0), "base_link");  // filtered to 0.14
  offset.begin_engagement();
  EXPECT_TRUE(offset.apply(at(0.5, 0.2, 1.0)).isApprox(at(0.5, 0.2, 1.0))) << "at engagement";
  // Filtering from 0.14 would give 0.172. Taking 0.3 directly, for origin and reference together,
  // keeps the difference at zero, so the filter's catching up does not drag the hands after
  // engagement.
  offset.update_from_request(feet_request(0.3, 0.0, 0.0), "base_link");
  EXPECT_TRUE(offset.apply(at(0.5, 0.2, 1.0)).isApprox(at(0.5, 0.2, 1.0)))
    << "the first sample seeds origin and reference alike, unfiltered";
  EXPECT_NEAR(offset.origin().x(), 0.3, 1e-12);

  // The origin moves to 0.3 + 0.2 * 0.1 = 0.32, which is 0.02 from the reference, so the target
  // goes from 0.5 to 0.48.
  offset.update_from_request(feet_request(0.4, 0.0, 0.0), "base_link");  // 0.32
  EXPECT_TRUE(offset.apply(at(0.5, 0.2, 1.0)).isApprox(at(0.48, 0.2, 1.0)));
  offset.update_from_request(feet_request(0.4, 0.0, 0.0), "other_frame");
  EXPECT_TRUE(offset.apply(at(0.5, 0.2, 1.0)).isApprox(at(0.5, 0.2, 1.0)))
    << "a re-seeded origin re-takes the reference";

  // The full origin applies again, and the new frame had seeded it at 0.4, hence 0.5 - 0.4 = 0.1.
  offset.end_engagement();
  EXPECT_TRUE(offset.apply(at(0.5, 0.2, 1.0)).isApprox(at(0.1, 0.2, 1.0)));
}

// The mean heading goes from 3.05 to 3.25, which wraps to about -3.03. The raw difference of about
// -6.08 must gain a full turn to give 0.2.
TEST(SupportFrame, UnwrapsAHeadingThatCrossesPi)
{
  IkRequestBaseOffset offset;
  offset.configure(true, 1.0, false, "base_link", "foot_midpoint", true);
  offset.set_yaw_active(true);
  offset.update_from_request(feet_request(0.0, 3.0, 3.1), "base_link");
  offset.update_from_request(feet_request(0.0, 3.2, 3.3), "base_link");
  EXPECT_NEAR(offset.yaw_offset(), 0.2, 1e-9);
}

TEST(SupportFrame, DisabledOrNoneLeavesTargetsUnchanged)
{
  // Each case switches off just one of the two conditions, so either alone has to be enough to
  // disable the shift.
  for (const auto & [enabled, source] :
       {std::pair{false, "foot_midpoint"}, std::pair{true, "none"}}) {
    IkRequestBaseOffset offset;
    offset.configure(enabled, 0.5, true, "base_link", source, true);
    offset.update_from_request(feet_request(0.3, 0.0, 0.0), "base_link");
    EXPECT_TRUE(offset.apply(at(1, 2, 3)).isApprox(at(1, 2, 3))) << source;
  }
}

TEST(SupportFrame, SessionToControlUndoesTheMeasuredBaseMotion)
{
  IkRequestBaseOffset offset;
  offset.configure(true, 0.2, false, "base_link", "foot_midpoint", false);
  offset.configure_closure(true);
  offset.set_closure_active(true);
  const pinocchio::SE3 target = at(0.5, 0.0, 1.0);
  EXPECT_TRUE(offset.session_to_control(target).isApprox(target))
    << "no request in the session yet";
  offset.update_from_request(feet_request(0.0, 0.0, 0.0), "base_link");
  // The target is multiplied by the inverse of the base pose: a base 0.1 m ahead sees it 0.1 m
  // closer.
  offset.set_measured_base_pose(0.1, 0.0, 0.0);
  EXPECT_TRUE(offset.session_to_control(target).isApprox(at(0.4, 0.0, 1.0)));
  // Undoing a quarter turn carries (0.5, 0) to (0, -0.5). Only the translation is compared,
  // because the orientation turns as well.
  offset.set_measured_base_pose(0.0, 0.0, M_PI / 2);
  EXPECT_TRUE(
    offset.session_to_control(target).translation().isApprox(Eigen::Vector3d(0.0, -0.5, 1.0)));
  offset.set_measured_base_pose(std::nan(""), 0.0, 0.0);
  EXPECT_TRUE(offset.session_to_control(target).isApprox(target)) << "an invalid base pose passes";
}

// The pose is extrapolated first and then scaled by the blend. At age 0.55 s the position is 1.0 +
// 10 * 0.01 = 1.1 and the blend 1 - (0.55 - 0.3) / 0.5 = 0.5, which gives x = 0.55. An age of
// exactly 0.3 s still counts as fresh.
TEST(BaseOdometry, FadesWhenStaleAndBoundsTheExtrapolation)
{
  OdometryEstimate odom;
  odom.valid = true;
  odom.x = 1.0;
  odom.vx = 10.0;  // fast, so the extrapolation shows
  odom.receipt_ns = 1'000'000'000;
  struct Case
  {
    double age_s;
    double x;
    double blend;
    bool fresh;
  };
  // Extrapolated at most 0.01 s (0.1 m); stale after 0.3 s, faded over 0.5 s.
  for (const Case c :
       {Case{0.0, 1.0, 1.0, true}, Case{0.005, 1.05, 1.0, true}, Case{0.3, 1.1, 1.0, true},
        Case{0.55, 0.55, 0.5, false}, Case{0.8, 0.0, 0.0, false}, Case{5.0, 0.0, 0.0, false}}) {
    const auto now = odom.receipt_ns + static_cast<std::int64_t>(c.age_s * 1e9);
    const MeasuredBasePose pose = measured_base_pose(odom, now, 0.01, 0.3, 0.5);
    EXPECT_NEAR(pose.x, c.x, 1e-9) << c.age_s;
    EXPECT_NEAR(pose.blend, c.blend, 1e-9) << c.age_s;
    EXPECT_EQ(pose.fresh, c.fresh) << c.age_s;
  }
  // An estimate that was never filled in carries no weight, even at age zero.
  EXPECT_EQ(measured_base_pose(OdometryEstimate{}, 0, 0.01, 0.3, 0.5).blend, 0.0);
  // A zero fade time must give a plain cut-off instead of a division by zero.
  EXPECT_EQ(measured_base_pose(odom, odom.receipt_ns + 600'000'000, 0.01, 0.3, 0.0).blend, 0.0)
    << "no fade time: stale at once";
}

// The result is what the current lock covers and the desired one does not, as a single range. When
// both ends open, that range also spans the middle: {0, 5} to {1, 3} reports {0, 5}, although 1
// and 2 stay locked.
TEST(MotionUnlock, ReleasedRangeOfALockChange)
{
  struct Case
  {
    // Ranges are half-open, so {0, 3} and {3, 5} meet without sharing a joint, and a default range
    // is empty.
    DofRange current, desired, released;
  };
  for (const Case c :
       {Case{{0, 5}, {}, {0, 5}},       // everything opens
        Case{{0, 5}, {0, 5}, {}},       // nothing changes
        Case{{}, {0, 5}, {}},           // only adds locks
        Case{{0, 5}, {0, 3}, {3, 5}},   // the head opens
        Case{{0, 5}, {3, 5}, {0, 3}},   // the body opens
        Case{{0, 5}, {1, 3}, {0, 5}},   // both ends open: one covering range
        Case{{0, 3}, {5, 8}, {0, 3}}})  // no overlap
  {
    EXPECT_EQ(released_dof_range(c.current, c.desired), c.released)
      << c.current.first << "," << c.current.end << " -> " << c.desired.first << ","
      << c.desired.end;
  }
}

}  // namespace
}  // namespace tobrin_qp_controller
