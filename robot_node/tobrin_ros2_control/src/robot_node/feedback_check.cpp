/*
 * Decides whether one set of joint feedback is usable and, if not, describes the first problem
 * found. check_feedback() walks the groups in a fixed order, arms first, and hands each vector to
 * check_positions() or check_finite(), which return nothing on success or a filled failure. Sizes
 * are compared before any element is read, so the offsets into the shared arm vectors stay in
 * range. A position beyond its limit refuses the feedback for the zun family; elsewhere it only
 * fills the caller's note. No state is kept between calls.
 */
#include "feedback_check.hpp"

#include <cmath>
#include <limits>

namespace tobrin_robot_node
{
namespace
{

using command_validation::FeedbackFailure;
using command_validation::FeedbackFault;
using command_validation::FeedbackField;
using command_validation::Group;

// The enum value doubles as the index into the per-group names and limits, so the order of those
// arrays must follow the enum.
std::size_t index_of(Group g)
{
  return static_cast<std::size_t>(g);
}

FeedbackFailure size_mismatch(
  const char * group, bool lift, FeedbackField field, std::size_t actual, std::size_t required)
{
  FeedbackFailure f;
  f.fault = FeedbackFault::size_mismatch;
  f.group = group;
  f.lift = lift;
  f.field = field;
  f.actual_count = actual;
  f.required_count = required;
  return f;
}

// Builds the failure for one joint. A joint without a configured name is reported by its number,
// and the limits are filled in only for position failures, because velocity and effort are checked
// for finiteness alone.
FeedbackFailure joint_failure(
  const FeedbackLayout & layout, Group g, FeedbackFault fault, FeedbackField field,
  std::size_t joint, double value)
{
  FeedbackFailure f;
  f.fault = fault;
  f.group = command_validation::group_name(g);
  f.lift = g == Group::lift;
  f.field = field;
  const auto & names = layout.names[index_of(g)];
  f.joint = joint < names.size() ? names[joint] : std::to_string(joint);
  f.index = joint;
  f.value = value;
  const auto & limits = layout.limits[index_of(g)];
  if (field == FeedbackField::position && joint < limits.size()) {
    f.lower = limits[joint].lower;
    f.upper = limits[joint].upper;
  }
  return f;
}

// Checks one joint per configured limit, starting at offset. The failure's index counts within the
// group, so the right arm's first joint is 0 although its value sits at 7.
std::optional<FeedbackFailure> check_positions(
  const FeedbackLayout & layout, Group g, const std::vector<float> & values, std::size_t offset,
  SoftLimitNote * soft_limit)
{
  const auto & limits = layout.limits[index_of(g)];
  // For the right arm this is 7 + 7 = 14. A longer vector is accepted and its tail ignored.
  const std::size_t required = offset + limits.size();
  const char * name = command_validation::group_name(g);
  // An empty limit list is refused for the zun family. For the others it makes the loop below run
  // zero times, so the group's positions go unchecked.
  if ((layout.zun_family && limits.empty()) || values.size() < required) {
    return size_mismatch(name, g == Group::lift, FeedbackField::position, values.size(), required);
  }
  const double scale = device_scale(g);
  for (std::size_t j = 0; j < limits.size(); ++j) {
    const float raw = values[offset + j];
    const double v = command_validation::snap_to_limit(raw, limits[j], scale);
    // The zun family tests the value after snapping, the others the raw reading.
    if (!std::isfinite(layout.zun_family ? v : static_cast<double>(raw))) {
      return joint_failure(layout, g, FeedbackFault::nonfinite, FeedbackField::position, j, v);
    }
    if (limits[j].lower > v || v > limits[j].upper) {
      if (layout.zun_family) {
        return joint_failure(layout, g, FeedbackFault::out_of_range, FeedbackField::position, j, v);
      }
      // Only the first joint is kept, across all groups of a call, because set stays true once
      // written. The caller must pass a note with set false to get a fresh one, or null to get
      // none.
      if (soft_limit && !soft_limit->set) { *soft_limit = SoftLimitNote{true, g, j, v}; }
    }
  }
  return std::nullopt;
}

std::optional<FeedbackFailure> check_finite(
  const FeedbackLayout & layout, Group g, FeedbackField field, const std::vector<float> & values,
  std::size_t offset, std::size_t count)
{
  if (values.size() < offset + count) {
    return size_mismatch(
      command_validation::group_name(g), g == Group::lift, field, values.size(), offset + count);
  }
  for (std::size_t j = 0; j < count; ++j) {
    const float v = values[offset + j];
    // Written as a negated comparison so that NaN, which compares false with everything, fails
    // together with both infinities.
    if (!(std::fabs(v) <= std::numeric_limits<float>::max())) {
      return joint_failure(layout, g, FeedbackFault::nonfinite, field, j, v);
    }
  }
  return std::nullopt;
}

}  // namespace

double device_scale(Group group)
{
  return group == Group::lift ? command_validation::kMillimetresPerMetre
                              : command_validation::kDegreesPerRadian;
}

std::optional<FeedbackFailure> check_feedback(
  const FeedbackLayout & layout, const FeedbackVectors & fb, SoftLimitNote * soft_limit)
{
  const std::pair<FeedbackField, const std::vector<float> *> arm_vectors[] = {
    {FeedbackField::position, &fb.arm_pos},
    {FeedbackField::velocity, &fb.arm_vel},
    {FeedbackField::effort, &fb.arm_eff}};
  // Both arms share each vector, so the total of 14 is settled here for all three before the
  // per-arm checks read at offset 7.
  for (const auto & [field, values] : arm_vectors) {
    if (values->size() != 14) { return size_mismatch("arms", false, field, values->size(), 14); }
  }
  std::optional<FeedbackFailure> failure;
  // The || chain stops at the first failure, so both arms' positions are reported ahead of a
  // velocity problem, and velocity ahead of effort.
  if (
    (failure = check_positions(layout, Group::left_arm, fb.arm_pos, 0, soft_limit)) ||
    (failure = check_positions(layout, Group::right_arm, fb.arm_pos, 7, soft_limit)) ||
    (failure = check_finite(layout, Group::left_arm, FeedbackField::velocity, fb.arm_vel, 0, 7)) ||
    (failure = check_finite(layout, Group::right_arm, FeedbackField::velocity, fb.arm_vel, 7, 7)) ||
    (failure = check_finite(layout, Group::left_arm, FeedbackField::effort, fb.arm_eff, 0, 7)) ||
    (failure = check_finite(layout, Group::right_arm, FeedbackField::effort, fb.arm_eff, 7, 7))) {
    return failure;
  }
  // Velocity and effort are counted by joint names, positions by limits.
  const std::size_t body = layout.names[index_of(Group::body)].size();
  if (
    layout.body &&
    ((failure = check_positions(layout, Group::body, fb.body_pos, 0, soft_limit)) ||
     (failure = check_finite(layout, Group::body, FeedbackField::velocity, fb.body_vel, 0, body)) ||
     (failure = check_finite(layout, Group::body, FeedbackField::effort, fb.body_eff, 0, body)))) {
    return failure;
  }
  const std::size_t lift = layout.names[index_of(Group::lift)].size();
  if (
    layout.lift &&
    ((failure = check_positions(layout, Group::lift, fb.lift_pos, 0, soft_limit)) ||
     (failure = check_finite(layout, Group::lift, FeedbackField::velocity, fb.lift_vel, 0, lift)) ||
     (failure = check_finite(layout, Group::lift, FeedbackField::effort, fb.lift_eff, 0, lift)))) {
    return failure;
  }
  // The head has positions only, so there is no velocity or effort to check.
  if (layout.head && (failure = check_positions(layout, Group::head, fb.head_pos, 0, soft_limit))) {
    return failure;
  }
  return std::nullopt;
}

}  // namespace tobrin_robot_node
