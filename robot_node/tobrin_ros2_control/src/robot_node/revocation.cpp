// The one operation that withdraws every command authority, and the guard
// against ROS time stepping back.
#include "robot_node_texts.hpp"
#include "tobrin_robot_node.hpp"

int64_t TobrinRobotNode::ros_now_ns() const
{
  return now().nanoseconds();
}

int64_t TobrinRobotNode::steady_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

void TobrinRobotNode::revoke_commands()
{
  cancel_dorvo_home_recovery(tobrin_robot_node::texts::kAuthorityRevoked);
  revoke_planner("Robot command authority revoked");
  drop_source_action();
  parked_source_batch.reset();
  // no policy or replay grant outlives a revocation: its producer must send
  // a fresh one, stamped after it
  revoke_vla(false);
  const int64_t now_ns = ros_now_ns();
  for (auto & command : pending) { command.clear(); }
  pending_zun_batches.clear();
  arm_authority.reset(now_ns);
  narrow_latest_command(0);
  command_fence_ns = now_ns;
  left_target.fill(0.0);
  right_target.fill(0.0);
  head_target.fill(0.0);
  std::fill(body_target.begin(), body_target.end(), 0.0);
  std::fill(lift_target.begin(), lift_target.end(), 0.0);
  robot_ready = false;
  robot_movable = false;
}

void TobrinRobotNode::observe_clock()
{
  const int64_t now_ns = ros_now_ns();
  const int64_t previous = last_tick_ns;
  last_tick_ns = now_ns;
  if (previous >= 0 && now_ns < previous) {
    for (auto & command : pending) { command.clear(); }
    revoke_commands();
  }
}
