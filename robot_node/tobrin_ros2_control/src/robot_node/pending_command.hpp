// The pending command of one SDK object: whether its target waits for the
// control tick, and the windows in which it may still be sent. Plain
// functions of the clocks, so the timing rules are tested without ROS.
#pragma once

#include <cstdint>
#include <optional>

namespace tobrin_robot_node
{

// A command older than this by ROS time is not sent while its window is limited.
inline constexpr int64_t kCommandMaxAgeNs = 100000000;

struct PendingCommand
{
  bool pending = false;
  bool fresh = false;           // accepted and not yet submitted once
  int64_t window_begin_ns = 0;  // steady clock at acceptance
  int64_t budget_ns = 0;        // window length after its begin; -1 = no limit
  int64_t stamp_ns = 0;         // the command's own ROS stamp

  // Accepted and waiting for its first submission.
  void accept(int64_t window_begin, int64_t budget, int64_t stamp)
  {
    pending = true;
    fresh = true;
    window_begin_ns = window_begin;
    budget_ns = budget;
    stamp_ns = stamp;
  }
  void clear() { *this = PendingCommand{}; }
};

// A fresh command that ran out of its window before its first submission.
bool expired_before_submission(const PendingCommand & command, int64_t steady_now, int64_t ros_now);

// The last check right before the send: accepted, not from the future on
// either clock and, with a limited window, still inside it.
bool submission_allowed(const PendingCommand & command, int64_t steady_now, int64_t ros_now);

// A command stamped stamp_ns accepted at ros_now: what is left of its 100 ms
// when stamps are checked, else no limit.
int64_t submission_budget(int64_t stamp_ns, int64_t ros_now, bool check_stamp);

// The stamp of a legacy group command in ns, when it is set, well formed, not
// from the future, newer than the command fence and, with check_age, at most
// 100 ms old; else nothing.
std::optional<int64_t> legacy_command_stamp(
  int32_t sec, uint32_t nanosec, int64_t ros_now, int64_t fence_ns, bool check_age);

}  // namespace tobrin_robot_node
