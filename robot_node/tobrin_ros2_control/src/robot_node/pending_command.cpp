/*
 * Time rules for one command, in two stages. At acceptance, the stamp check and the budget fix how
 * long it may wait; later calls compare that window with both clocks. The steady clock measures
 * the wait and ROS time the command's age, so a jump in ROS time cannot lengthen the wait.
 */
#include "pending_command.hpp"

namespace tobrin_robot_node
{

bool expired_before_submission(const PendingCommand & c, int64_t steady_now, int64_t ros_now)
{
  if (!c.fresh) { return false; }
  // A negative budget switches off both age limits, but a ROS clock behind the stamp still expires
  // the command below.
  if (c.budget_ns >= 0 && steady_now - c.window_begin_ns > c.budget_ns) { return true; }
  return ros_now >= 0 && c.stamp_ns > 0 &&
         (ros_now < c.stamp_ns || (c.budget_ns >= 0 && ros_now - c.stamp_ns > kCommandMaxAgeNs));
}

bool submission_allowed(const PendingCommand & c, int64_t steady_now, int64_t ros_now)
{
  if (
    c.window_begin_ns <= 0 || steady_now < c.window_begin_ns || c.stamp_ns <= 0 ||
    ros_now < c.stamp_ns) {
    return false;
  }
  if (c.budget_ns >= 0) {
    return steady_now - c.window_begin_ns <= c.budget_ns &&
           ros_now - c.stamp_ns <= kCommandMaxAgeNs;
  }
  return true;
}

int64_t submission_budget(int64_t stamp_ns, int64_t ros_now, bool check_stamp)
{
  // A command already 30 ms old gets -30 + 100 = 70 ms.
  return check_stamp ? stamp_ns - ros_now + kCommandMaxAgeNs : -1;
}

std::optional<int64_t> legacy_command_stamp(
  int32_t sec, uint32_t nanosec, int64_t ros_now, int64_t fence_ns, bool check_age)
{
  if (sec < 0 || nanosec > 999999999u || (sec == 0 && nanosec == 0)) { return std::nullopt; }
  const int64_t stamp = static_cast<int64_t>(sec) * 1000000000LL + static_cast<int64_t>(nanosec);
  if (ros_now < stamp || (check_age && ros_now - stamp > kCommandMaxAgeNs) || stamp <= fence_ns) {
    return std::nullopt;
  }
  return stamp;
}

}  // namespace tobrin_robot_node
