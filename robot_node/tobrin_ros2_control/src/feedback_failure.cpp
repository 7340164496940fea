/*
 * Turns a rejected feedback reading into one line of key=value text, and matches readings to
 * limits at single precision. The text depends on the fault: a size mismatch reports two counts,
 * while other faults name the joint, its value and its unit.
 */
#include "tobrin_ros2_control/feedback_failure.hpp"

#include <cstdio>

namespace command_validation
{
namespace
{

std::string number(double v)
{
  char buffer[40];
  // Seventeen significant digits let the text be read back as the same double, and even the
  // longest such number fits the buffer.
  std::snprintf(buffer, sizeof(buffer), "%.17g", v);
  return buffer;
}

const char * field_name(FeedbackField field)
{
  switch (field) {
    case FeedbackField::position:
      return "position";
    case FeedbackField::velocity:
      return "velocity";
    case FeedbackField::effort:
      return "effort";
  }
  return "unknown";
}

const char * unit(FeedbackField field, bool lift)
{
  switch (field) {
    case FeedbackField::position:
      return lift ? "m" : "rad";
    case FeedbackField::velocity:
      return lift ? "m/s" : "rad/s";
    case FeedbackField::effort:
      return lift ? "N" : "Nm";
  }
  return "";
}

}  // namespace

const char * fault_name(FeedbackFault fault)
{
  switch (fault) {
    case FeedbackFault::size_mismatch:
      return "feedback_size_mismatch";
    case FeedbackFault::nonfinite:
      return "feedback_nonfinite";
    case FeedbackFault::out_of_range:
      return "feedback_out_of_range";
  }
  return "feedback_unknown";
}

std::string FeedbackFailure::text() const
{
  std::string out =
    std::string("reason=") + fault_name(fault) + " group=" + group + " field=" + field_name(field);
  if (fault == FeedbackFault::size_mismatch) {
    return out + " actual_count=" + std::to_string(actual_count) +
           " required_count=" + std::to_string(required_count);
  }
  out += " joint=" + joint + " index=" + std::to_string(index) + " value=" + number(value);
  if (field == FeedbackField::position) {
    out += " lower=" + number(lower) + " upper=" + number(upper);
  }
  return out + " unit=" + unit(field, lift);
}

// Puts a limit through the rounding a reading has had: scaled, cut to float, then scaled back to
// float.
float single_precision_image(double v, double scale)
{
  const double device = static_cast<double>(static_cast<float>(v * scale));
  return static_cast<float>(device / scale);
}

// Gives back the exact limit when the reading is that limit after rounding. With scale 1 and an
// upper limit of 0.1, a reading of 0.1f widens to about 0.1000000015, just above the limit, and is
// returned as 0.1.
double snap_to_limit(float feedback, const Limit & limit, double scale)
{
  if (feedback == single_precision_image(limit.lower, scale)) { return limit.lower; }
  if (feedback == single_precision_image(limit.upper, scale)) { return limit.upper; }
  return static_cast<double>(feedback);
}

}  // namespace command_validation
