// Dual-arm family: the gate between the joint command multiplexer's explicit
// output and the robot. A batch moves an arm only when both selections, the
// IK input it was computed from and the arm's authority agree with it; a
// batch whose IK input has not arrived yet waits in a short queue.
#include <cmath>

#include "envelope_values.hpp"
#include "tobrin_robot_node.hpp"

namespace
{

using tobrin_robot_node::all_exactly_zero;
using tobrin_robot_node::stamp_ns;

// A batch lives 100 ms from its stamp, not from its arrival, so time spent on the way shortens its
// window.
constexpr int64_t kBatchLifetimeNs = 100000000;
constexpr int64_t kQueuedBatchMaxAgeNs = 499999999;
// Measured on the ROS clock against the request's stamp, unlike the queue age above, which is
// measured on the steady clock.
constexpr int64_t kInputMaxAgeNs = 499999999;
// Shared by the waiting batches, the parked inputs and the remembered inputs; each drops its
// oldest entry on overflow.
constexpr std::size_t kQueueCapacity = 64;
constexpr int64_t kRefusalLogPeriodMs = 1000;

}  // namespace

void TobrinRobotNode::refuse_zun_batch(tobrin_robot_node::BatchRefusal reason)
{
  // Counted outside the throttled macro, so refusals whose log line is suppressed still enter the
  // count.
  const uint64_t count = zun_refusals.note(reason);
  RCLCPP_DEBUG_THROTTLE(
    get_logger(), *get_clock(), kRefusalLogPeriodMs, "[zun_batch] refused reason=%s count=%lu",
    tobrin_robot_node::to_string(reason), static_cast<unsigned long>(count));
}

void TobrinRobotNode::refuse_zun_input(tobrin_robot_node::InputRefusal reason)
{
  const uint64_t count = zun_refusals.note(reason);
  RCLCPP_DEBUG_THROTTLE(
    get_logger(), *get_clock(), kRefusalLogPeriodMs, "[zun_input] refused reason=%s count=%lu",
    tobrin_robot_node::to_string(reason), static_cast<unsigned long>(count));
}

// A batch comes without a window when it is new, and with the window it was granted when
// accept_zun_input takes it out of the queue. A retried batch passes every check again, because
// selection, fence or grant may have changed while it waited.
void TobrinRobotNode::accept_zun_batch(
  const tobrin_msgs::msg::JointCommandEnvelope & e,
  std::optional<command_validation::SubmissionWindow> window)
{
  using tobrin_robot_node::BatchRefusal;
  observe_clock();
  // planner and source-action batches have admissions of their own
  if (e.source == 2) { return accept_planner_batch(e); }
  if (e.source == 3 || e.source == 4) { return accept_source_batch(e, window); }
  const int64_t now = ros_now_ns();
  const int64_t stamp = stamp_ns(e.header.stamp);
  // The stamp's age is carried over to the steady clock. A batch stamped 30 ms ago gets an end 70
  // ms from now; one stamped 120 ms ago gets an end 20 ms in the past and is refused by the window
  // check below.
  if (!window) {
    const int64_t steady = steady_now_ns();
    window =
      command_validation::SubmissionWindow{steady, steady + (stamp - now) + kBatchLifetimeNs};
  }
  const bool policy = policy_path();
  if (!(policy ? vla_ready() : zun_inputs_ready())) {
    return refuse_zun_batch(BatchRefusal::not_ready);
  }
  if (e.source != 1) { return refuse_zun_batch(BatchRefusal::wrong_source); }
  if (e.valid_groups != 3) { return refuse_zun_batch(BatchRefusal::wrong_groups); }
  if (e.authorized_arms > 3) { return refuse_zun_batch(BatchRefusal::arm_mask); }
  if (!e.upstream_verified) { return refuse_zun_batch(BatchRefusal::unverified); }
  if (e.input_sequence == 0) { return refuse_zun_batch(BatchRefusal::no_input_sequence); }
  if (e.owner_epoch != joint_selection.epoch || e.selection_revision != joint_selection.revision) {
    return refuse_zun_batch(BatchRefusal::joint_selection);
  }
  if (
    e.upstream_ik_epoch != ik_selection.epoch || e.upstream_ik_revision != ik_selection.revision) {
    return refuse_zun_batch(BatchRefusal::ik_selection);
  }
  if (!command_validation::timestamp_valid(e.header.stamp.sec, e.header.stamp.nanosec, now, true)) {
    return refuse_zun_batch(BatchRefusal::stamp);
  }
  // A stamp equal to the later of the two times is refused as well; the batch must be strictly
  // newer than both the fence and the last selection change.
  if (stamp <= std::max(command_fence_ns, selection_changed_ns)) {
    return refuse_zun_batch(BatchRefusal::fenced);
  }
  if (
    !command_validation::positions_valid(e.left_positions, group_limits[0], 0) ||
    !command_validation::positions_valid(e.right_positions, group_limits[1], 0)) {
    return refuse_zun_batch(BatchRefusal::positions);
  }
  if (!all_exactly_zero(e.body_positions) || !all_exactly_zero(e.head_positions)) {
    return refuse_zun_batch(BatchRefusal::other_groups);
  }
  if (policy) {
    // One arm outside the grant refuses the whole batch instead of narrowing it: authorized 3 with
    // granted arms 1 leaves 3 & ~1 = 2, which is not zero.
    const std::optional<uint32_t> arms = vla_batch_arms(e);
    if (!arms || (e.authorized_arms & ~*arms) != 0) {
      return refuse_zun_batch(BatchRefusal::no_grant);
    }
  }
  // From here on the window that counts is the one the history returns, not the one passed in. A
  // batch that had to wait comes through here again with its earlier granted window.
  const auto granted =
    zun_batch_history.remember(e.owner_epoch, e.selection_revision, e.sequence, *window);
  if (!granted) { return refuse_zun_batch(BatchRefusal::replayed); }
  // The clock is read afresh, so a batch that waited beyond its end stops here. Both ends of the
  // window are inclusive.
  const int64_t steady = steady_now_ns();
  if (steady < granted->start_ns || steady > granted->end_ns) {
    return refuse_zun_batch(BatchRefusal::outside_window);
  }
  // A restarted producer starts its sequences again under a new session.
  const std::pair<std::string, uint64_t> session{e.owner_epoch, e.selection_revision};
  // Without this reset, sequence 1 of a new session would be out of order against, say, 500 of the
  // old one.
  if (session != last_batch_session) {
    last_batch_session = session;
    last_batch_sequence = 0;
  }
  // A batch that authorizes no arm needs no input and never waits, so a withdrawal takes effect at
  // once.
  if (e.authorized_arms != 0 && !zun_input_admitted(e)) { return queue_zun_batch(e, *granted); }
  if (e.sequence < last_batch_sequence) { return refuse_zun_batch(BatchRefusal::out_of_order); }
  // The same sequence again can only take arms away; it never brings new targets or adds an arm.
  if (e.sequence == last_batch_sequence) { return withdraw_zun_batch_arms(e, now); }
  admit_zun_batch(e, *granted, now);
}

bool TobrinRobotNode::zun_input_admitted(const tobrin_msgs::msg::JointCommandEnvelope & e) const
{
  for (const auto & input : zun_ik_inputs) {
    const auto & request = input.request;
    // The stamps must match to the nanosecond, and only authorized arms need to be available: with
    // authorized_arms 2, available[0] is not looked at.
    if (
      input.sequence == e.input_sequence && input.owner_epoch == e.upstream_ik_epoch &&
      input.selection_revision == e.upstream_ik_revision &&
      request.header.stamp.sec == e.header.stamp.sec &&
      request.header.stamp.nanosec == e.header.stamp.nanosec &&
      (!(e.authorized_arms & 1u) || request.available[0]) &&
      (!(e.authorized_arms & 2u) || request.available[1])) {
      return true;
    }
  }
  return false;
}

void TobrinRobotNode::queue_zun_batch(
  const tobrin_msgs::msg::JointCommandEnvelope & e,
  const command_validation::SubmissionWindow & granted)
{
  // The last sequence is 0 after a session change, so a batch with sequence 0 cannot wait.
  if (e.sequence <= last_batch_sequence) {
    return refuse_zun_batch(tobrin_robot_node::BatchRefusal::out_of_order);
  }
  const int64_t steady = steady_now_ns();
  // Old entries are removed only when another batch is about to wait, and the scan stops at the
  // first front entry that is young enough.
  while (!pending_zun_batches.empty() &&
         steady - pending_zun_batches.front().second.start_ns > kQueuedBatchMaxAgeNs) {
    pending_zun_batches.pop_front();
  }
  bool merged = false;
  for (auto & [queued, queued_window] : pending_zun_batches) {
    if (
      queued.owner_epoch == e.owner_epoch && queued.selection_revision == e.selection_revision &&
      queued.sequence == e.sequence) {
      // A repeat narrows the waiting batch, which keeps its place and window: 3 followed by 1
      // leaves 1, and a later 2 leaves 0.
      queued.authorized_arms = static_cast<uint8_t>(queued.authorized_arms & e.authorized_arms);
      merged = true;
      break;
    }
  }
  if (!merged) {
    pending_zun_batches.emplace_back(e, granted);
    if (pending_zun_batches.size() > kQueueCapacity) { pending_zun_batches.pop_front(); }
  }
  RCLCPP_DEBUG(
    get_logger(), "[zun_batch] pending batch=%lu input=%lu", static_cast<unsigned long>(e.sequence),
    static_cast<unsigned long>(e.input_sequence));
}

// Takes away the arms missing from the repeated batch. With authorized_arms 1, arm 0 is skipped,
// while arm 1 loses its authority and pending command and the policy mask is restricted to 3 & ~2
// = 1.
void TobrinRobotNode::withdraw_zun_batch_arms(
  const tobrin_msgs::msg::JointCommandEnvelope & e, int64_t now)
{
  if (!latest_admitted) {
    return refuse_zun_batch(tobrin_robot_node::BatchRefusal::no_latest_command);
  }
  for (std::size_t arm = 0; arm < 2; ++arm) {
    const uint32_t bit = 1u << arm;
    if (e.authorized_arms & bit) { continue; }
    if (policy_path()) { restrict_vla(3u & ~bit); }
    if (arm_authority.authority & bit) {
      clear_arm_authority(arm);
      // Set after clear_arm_authority, so these values stand whatever that call leaves behind.
      if (arm_authority.enabled[arm]) {
        arm_authority.rearm_required[arm] = false;
        arm_authority.dropped_ns[arm] = now;
      }
    }
    pending[arm].clear();
  }
  narrow_latest_command(e.authorized_arms);
}

void TobrinRobotNode::admit_zun_batch(
  const tobrin_msgs::msg::JointCommandEnvelope & e,
  const command_validation::SubmissionWindow & granted, int64_t now)
{
  // Recorded even if no arm ends up allowed, so a repeat of this sequence is handled as a
  // withdrawal.
  last_batch_sequence = e.sequence;
  // On the policy path the grant's mask decides; otherwise the arm authority judges the batch,
  // which needs the inputs to be ready.
  const uint32_t allowed = policy_path() ? (e.authorized_arms & vla.mask)
                                         : arm_authority.validate(e, now, zun_inputs_ready());
  latest_admitted = e;
  latest_admitted->authorized_arms = static_cast<uint8_t>(e.authorized_arms & allowed);
  for (std::size_t arm = 0; arm < 2; ++arm) {
    tobrin_robot_node::PendingCommand & record = pending[arm];
    if (allowed & (1u << arm)) {
      record.accept(granted.start_ns, granted.end_ns - granted.start_ns, stamp_ns(e.header.stamp));
    } else {
      // An arm that is not allowed also loses the command it had pending from an earlier batch.
      // The log line is only for arms the batch asked for.
      record.clear();
      if (e.authorized_arms & (1u << arm)) {
        RCLCPP_DEBUG_THROTTLE(
          get_logger(), *get_clock(), kRefusalLogPeriodMs, "[zun_batch] arm=%zu authority=%s", arm,
          tobrin_qp_controller::to_string(arm_authority.last_refusal(static_cast<int>(arm))));
      }
    }
  }
  set_arm_targets(e);
}

// The arm command targets the tick submits, from an admitted batch.
void TobrinRobotNode::set_arm_targets(const tobrin_msgs::msg::JointCommandEnvelope & e)
{
  // Both sides are copied whatever the batch authorizes; the permission is kept in latest_admitted
  // and the pending records.
  std::copy(e.left_positions.begin(), e.left_positions.end(), left_target.begin());
  std::copy(e.right_positions.begin(), e.right_positions.end(), right_target.begin());
}

// With park set, a policy input that has no grant yet is kept for later, provided its source is
// the selected one. It is still counted as refused.
void TobrinRobotNode::accept_zun_input(const tobrin_msgs::msg::IKInputEnvelope & e, bool park)
{
  using tobrin_robot_node::InputRefusal;
  const int64_t now = ros_now_ns();
  const int64_t stamp = stamp_ns(e.request.header.stamp);
  if (
    !ik_selection.ready || !e.provenance_verified || e.owner_epoch != ik_selection.epoch ||
    e.selection_revision != ik_selection.revision) {
    return refuse_zun_input(InputRefusal::selection);
  }
  if (e.request.header.stamp.sec < 0 || stamp <= 0 || stamp > now || now - stamp > kInputMaxAgeNs) {
    return refuse_zun_input(InputRefusal::stamp);
  }
  if (e.source == 2 || e.source == 3) {
    if (!vla_input(e)) {
      if (park && e.source == ik_selection.source) {
        // it may have come before its grant
        parked_vla_inputs.push_back(e);
        if (parked_vla_inputs.size() > kQueueCapacity) { parked_vla_inputs.pop_front(); }
      }
      return refuse_zun_input(InputRefusal::no_grant);
    }
  } else if (e.source != 1) {
    return refuse_zun_input(InputRefusal::source);
  }
  zun_ik_inputs.push_back(e);
  if (zun_ik_inputs.size() > kQueueCapacity) { zun_ik_inputs.pop_front(); }
  // The input must be stored first, since the retried batches look for it. The queue is moved out
  // because accept_zun_batch may put a batch back into it, which would upset a loop running over
  // the queue itself. Batches are retried in the order they were queued.
  auto waiting = std::move(pending_zun_batches);
  pending_zun_batches.clear();
  for (auto & [batch, batch_window] : waiting) { accept_zun_batch(batch, batch_window); }
}
