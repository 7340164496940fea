#include "pending_command.hpp"

namespace tobrin_robot_node
{

bool expired_before_submission(const PendingCommand & c, int64_t steady_now, int64_t ros_now)
{
  if (!c.fresh) {
    return false;
  }
  if (c.budget_ns >= 0 && steady_now - c.window_begin_ns > c.budget_ns) {
    return true;
  }
  return ros_now >= 0 && c.stamp_ns > 0 &&
         (ros_now < c.stamp_ns || (c.budget_ns >= 0 && ros_now - c.stamp_ns > kCommandMaxAgeNs));
}

bool submission_allowed(const PendingCommand & c, int64_t steady_now, int64_t ros_now)
{
  if (c.window_begin_ns <= 0 || steady_now < c.window_begin_ns || c.stamp_ns <= 0 || ros_now < c.stamp_ns) {
    return false;
  }
  if (c.budget_ns >= 0) {
    return steady_now - c.window_begin_ns <= c.budget_ns && ros_now - c.stamp_ns <= kCommandMaxAgeNs;
  }
  return true;
}

int64_t submission_budget(int64_t stamp_ns, int64_t ros_now, bool check_stamp)
{
  return check_stamp ? stamp_ns - ros_now + kCommandMaxAgeNs : -1;
}

}  // namespace tobrin_robot_node
