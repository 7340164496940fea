// Failure texts of refused feedback, byte for byte, and the limit snapping.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tobrin_ros2_control/feedback_failure.hpp"

using command_validation::FeedbackFailure;
using command_validation::FeedbackFault;
using command_validation::FeedbackField;

TEST(FeedbackFailureText, EveryShape)
{
  // Fault and field are left at their defaults, which the expected text shows to be a size
  // mismatch of positions.
  FeedbackFailure size;
  size.group = "arms";
  size.actual_count = 13;
  size.required_count = 14;
  EXPECT_EQ(
    size.text(),
    "reason=feedback_size_mismatch group=arms field=position actual_count=13 required_count=14");

  FeedbackFailure range;
  range.fault = FeedbackFault::out_of_range;
  range.group = "left_arm";
  range.joint = "Joint3_L";
  range.index = 2;
  // The text keeps 17 significant digits, so this value prints as -1.0009999999999999, while -1.0
  // and 0.5, being exact in binary, stay short.
  range.value = -1.001;
  range.lower = -1.0;
  range.upper = 0.5;
  EXPECT_EQ(
    range.text(),
    "reason=feedback_out_of_range group=left_arm field=position joint=Joint3_L index=2 "
    "value=-1.0009999999999999 lower=-1 upper=0.5 unit=rad");

  // A nonfinite fault names the joint and the value but no bounds, so lower and upper stay unset.
  FeedbackFailure nan;
  nan.fault = FeedbackFault::nonfinite;
  nan.group = "right_arm";
  nan.field = FeedbackField::velocity;
  nan.joint = "Joint3_R";
  nan.index = 2;
  nan.value = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(
    nan.text(),
    "reason=feedback_nonfinite group=right_arm field=velocity joint=Joint3_R index=2 value=nan "
    "unit=rad/s");

  // The copy keeps the nonfinite fault, the index and the joint name, which is why Joint3_R still
  // appears in the lift's text.
  FeedbackFailure lift = nan;
  lift.group = "lift";
  lift.lift = true;
  lift.field = FeedbackField::effort;
  lift.value = INFINITY;
  EXPECT_EQ(
    lift.text(),
    "reason=feedback_nonfinite group=lift field=effort joint=Joint3_R index=2 value=inf unit=N");
}

// A joint resting on its limit reports the float image of the limit; that
// image stands for the limit itself, in degrees and in millimetres.
TEST(SnapToLimit, ImageOfABoundIsTheBound)
{
  const command_validation::Limit arm{-2.8973, 2.8973};
  const command_validation::Limit lift{0.0, 0.62};
  // Each limit is paired with the scale of its feedback unit: degrees for the arm, millimetres for
  // the lift.
  for (const auto & [limit, scale] :
       {std::pair{arm, command_validation::kDegreesPerRadian},
        std::pair{lift, command_validation::kMillimetresPerMetre}}) {
    const float low = command_validation::single_precision_image(limit.lower, scale);
    const float high = command_validation::single_precision_image(limit.upper, scale);
    EXPECT_EQ(command_validation::snap_to_limit(low, limit, scale), limit.lower);
    EXPECT_EQ(command_validation::snap_to_limit(high, limit, scale), limit.upper);
    // One float step from the upper image towards zero is already an ordinary reading and must
    // come back merely widened: snapping matches the image itself, not a band around it.
    const float inside = std::nextafter(high, 0.0f);
    EXPECT_EQ(command_validation::snap_to_limit(inside, limit, scale), static_cast<double>(inside));
  }
  // the plain widened float of 2.8973 lies outside the double limit
  EXPECT_GT(static_cast<double>(static_cast<float>(2.8973)), 2.8973);
  // NaN compares unequal even to itself, hence isnan; it must pass through and not turn into a
  // bound.
  EXPECT_TRUE(
    std::isnan(command_validation::snap_to_limit(NAN, arm, command_validation::kDegreesPerRadian)));
}
