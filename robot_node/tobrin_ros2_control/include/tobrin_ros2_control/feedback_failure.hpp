// Why one set of robot feedback was refused, as the machine-readable text the
// robot node reports, and the limit snapping that lets a joint resting on its
// limit pass. Pure values: no ROS, no threads, no logging.
#pragma once

#include <cstddef>
#include <string>

#include "tobrin_ros2_control/command_validation.hpp"

namespace command_validation
{

// Degrees per radian (arms, head, body) and millimetres per metre (lift): the
// units the controller reports feedback in before the link converts it.
inline constexpr double kDegreesPerRadian = 57.29577951308232;
inline constexpr double kMillimetresPerMetre = 1000.0;

enum class FeedbackFault
{
  size_mismatch,
  nonfinite,
  out_of_range,
};

enum class FeedbackField
{
  position,
  velocity,
  effort,
};

struct FeedbackFailure
{
  FeedbackFault fault = FeedbackFault::size_mismatch;
  std::string group;  // "arms" for the combined arm vectors, else a group name
  bool lift = false;  // units in metres
  FeedbackField field = FeedbackField::position;
  // size_mismatch
  std::size_t actual_count = 0;
  std::size_t required_count = 0;
  // nonfinite, out_of_range
  std::string joint;
  std::size_t index = 0;  // joint index within its group
  double value = 0.0;
  double lower = 0.0;  // position only
  double upper = 0.0;

  // "reason=feedback_out_of_range group=left_arm field=position joint=... index=2
  // value=... lower=... upper=... unit=rad", numbers with 17 significant digits.
  std::string text() const;
};

// "feedback_size_mismatch", "feedback_nonfinite", "feedback_out_of_range".
const char * fault_name(FeedbackFault fault);

// The float the controller would report for the double v under scale: v x
// scale rounded to float, widened, divided by scale, rounded to float again.
float single_precision_image(double v, double scale);

// A float feedback value that is exactly the image of a bound stands for that
// bound; anything else is the value widened to double (NaN stays NaN).
double snap_to_limit(float feedback, const Limit & limit, double scale);

}  // namespace command_validation
