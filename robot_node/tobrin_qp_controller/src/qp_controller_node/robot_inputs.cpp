// The robot's joint feedback and robot state: positions in configuration
// order, movability, freshness and per-arm availability.
#include "qp_controller_ros2_wrapper.hpp"

#include <tobrin_qp_controller/finite_checks.hpp>

#include "input_rules.hpp"

#include <algorithm>
#include <cmath>

namespace tobrin_qp_controller
{

// Goes by local receipt times rather than the message stamps, so an offset in the sender's clock
// does not matter. Both the joint feedback and the robot state have to be recent; one stale stream
// is enough to fail.
bool QPControllerNode::robot_feedback_fresh() const
{
  if (
    !feedback_valid_ || !feedback_received_ || !feedback_receipt_known_ ||
    !robot_state_receipt_known_) {
    return false;
  }
  const std::int64_t now = steady_now_ns();
  // The parameter is in seconds: 0.1 becomes 100000000 ns. An age exactly equal to the timeout
  // still counts as fresh.
  const auto timeout = static_cast<std::int64_t>(params_.robot_feedback_timeout * 1e9);
  return now - feedback_receipt_steady_ns_ <= timeout &&
         now - robot_state_receipt_steady_ns_ <= timeout;
}

// Validates a sample, lays it out in configuration order, stores it with its receipt time and, if
// the controller still lacks a seed, seeds from it. A sample that fails validation leaves the
// stored positions and receipt time untouched.
void QPControllerNode::robot_joint_feedback_callback(
  const tobrin_msgs::msg::Jointfeedback::SharedPtr msg)
{
  // The message is shared, so the edits below are made on a copy.
  tobrin_msgs::msg::Jointfeedback copy = *msg;
  if (zun14_) { clear_body_and_head(copy); }
  const bool previous_valid = feedback_valid_;
  feedback_valid_ = feedback_validation_.accept(copy, steady_now_ns());
  if (!feedback_valid_) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (go_home_active_) { cancel_go_home_locked(feedback_validation_.status); }
    // Only the change from valid to invalid starts a takeover; a run of bad samples does not keep
    // restarting it.
    if (previous_valid && teleop_known_active()) { begin_teleop_takeover_locked(); }
    latest_ik_request_ = PendingRequest{};
    mark_unseeded();
    RCLCPP_WARN_THROTTLE(
      get_logger(), *get_clock(), 2000, "%s", feedback_validation_.status.c_str());
    return;
  }
  // On recovery from invalid feedback, a request that was waiting from before is dropped and the
  // stamp floor moves to the present. This is skipped while no IK source is known.
  if (!previous_valid && ik_active_source_known_) {
    latest_ik_request_ = PendingRequest{};
    takeover_stamp_floor_ = ros_now_ns();
    takeover_stamp_floor_known_ = true;
    ik_takeover_pending_ = true;
  }
  // Slots that no mapping entry names stay at 0.
  std::vector<double> positions(static_cast<std::size_t>(core_->robot_model().nq), 0.0);
  for (std::size_t k = 0; k < mapping_.body.size(); ++k) {
    positions[static_cast<std::size_t>(mapping_.body[k])] = copy.body_positions[k];
  }
  for (std::size_t k = 0; k < mapping_.head.size(); ++k) {
    positions[static_cast<std::size_t>(mapping_.head[k])] = copy.head_positions[k];
  }
  // The message packs both arms in one array: entries 0 to 6 are the left arm, 7 to 13 the right.
  for (std::size_t k = 0; k < 7; ++k) {
    positions[static_cast<std::size_t>(mapping_.left_arm[k])] = copy.arm_positions[k];
    positions[static_cast<std::size_t>(mapping_.right_arm[k])] = copy.arm_positions[7 + k];
  }
  // A non-finite slot stores nothing: the receipt time stands still and the
  // feedback soon counts as stale.
  if (!finite_values(positions)) { return; }
  feedback_positions_ = std::move(positions);
  feedback_received_ = true;
  feedback_sample_ns_ = stamp_ns(msg->header.stamp);
  feedback_receipt_steady_ns_ = steady_now_ns();
  feedback_receipt_known_ = true;
  // An already seeded configuration is not overwritten by feedback. Without zun14_, a running home
  // motion also postpones the seeding.
  if (
    params_.sync_from_robot_feedback_on_startup && (zun14_ || !go_home_active_) &&
    (needs_seed_ || !seeded_)) {
    std::lock_guard<std::mutex> lock(mutex_);
    sync_configuration_from_latest_robot_feedback("robot feedback", false);
  }
}

// The caller must hold mutex_. Withdraws what was granted to one arm and records when, leaving the
// other arm's engagement as it is.
void QPControllerNode::revoke_arm_locked(int arm, std::int64_t now_ns)
{
  const std::uint32_t bit = arm == 0 ? 1u : 2u;
  // Arm 0 is bit 1 and arm 1 is bit 2. If the action covers this arm, its bindings are dropped for
  // both arms, and std::max keeps the floor from moving back.
  if ((vla_action_.mask & bit) != 0) {
    vla_action_.floor_ns = std::max(vla_action_.floor_ns, now_ns);
    vla_action_.bindings.clear();
  }
  vla_action_.mask &= ~bit;
  for (auto & proof : eef_proofs_) { proof.command.valid[static_cast<std::size_t>(arm)] = false; }
  ArmEngagement & a = arms_[static_cast<std::size_t>(arm)];
  a.enabled = false;
  a.sample_ns = 0;
  a.grip_ns = 0;
  a.revoked_ns = now_ns;
}

void QPControllerNode::robot_mode_callback(const std_msgs::msg::Int16MultiArray::SharedPtr msg)
{
  std::lock_guard<std::mutex> lock(mutex_);
  const auto & data = msg->data;
  // Read before the update below, since both edges further down compare the old value with the new
  // one.
  const std::int32_t previous_movable = robot_movable_;
  if (zun14_) {
    const std::int64_t now = ros_now_ns();
    for (int arm = 0; arm < 2; ++arm) {
      const bool present = data.size() > static_cast<std::size_t>(arm);
      // A message too short for this arm yields -1, which makes the arm unavailable.
      const std::int32_t value = present ? data[static_cast<std::size_t>(arm)] : -1;
      const bool available = present && (value == 1 || value == 3);
      ArmEngagement & a = arms_[static_cast<std::size_t>(arm)];
      // Becoming available revokes nothing, but any later change of value does, even between the
      // two available ones: going from 1 to 3 revokes the arm and leaves it available.
      if (available && !a.state_available) {
        a.state_available = true;
      } else if (a.state_available && (!available || value != a.last_state)) {
        revoke_arm_locked(arm, now);
        a.state_available = available;
      }
      a.last_state = value;
    }
  }
  MovabilityRules rules;
  rules.zun14 = zun14_;
  rules.body_active = params_.robot_body_active;
  rules.body_modes = params_.robot_body_movable_modes;
  rules.lift_active = params_.robot_lift_active;
  rules.lift_modes = params_.robot_lift_movable_modes;
  const bool movable = robot_state_movable(data, rules);
  robot_movable_ = movable ? 1 : 0;
  robot_state_receipt_steady_ns_ = steady_now_ns();
  robot_state_receipt_known_ = true;

  // Any earlier value other than 1 counts as the edge, so the first movable message also discards
  // the old seed and takes a new one from feedback.
  if (robot_movable_ == 1 && previous_movable != 1) {
    not_movable_warned_ = false;
    mark_unseeded();
    if (feedback_received_) {
      sync_configuration_from_latest_robot_feedback("robot feedback at control enable", false);
    }
  } else if (robot_movable_ != 1) {
    // A home motion is cancelled on any non-movable message, whereas the re-seed below happens
    // once, when movability is lost.
    if (go_home_active_) { cancel_go_home_locked("robot left movable mode"); }
    if (previous_movable == 1) {
      seed_skip_warned_ = false;
      mark_unseeded();
      if (feedback_received_) {
        sync_configuration_from_latest_robot_feedback("robot feedback at control disable", false);
      }
    }
  }
}

}  // namespace tobrin_qp_controller
