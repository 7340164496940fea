// Seeding the QP configuration from the robot, the joint command
// multiplexer's latest command or its switch seed.
#include "qp_controller_ros2_wrapper.hpp"

#include <tobrin_qp_controller/finite_checks.hpp>

#include <algorithm>
#include <cmath>

namespace tobrin_qp_controller
{

std::optional<std::vector<double>> QPControllerNode::planning_seed_from_positions(
  const std::vector<double> & positions, const std::string & reason)
{
  // The core clamps into its position limits; the seed must be what it will hold.
  if (positions.size() != lower_limits_.size() || !finite_values(positions)) {
    // In the full layout an unusable vector also withdraws the current seed and asks for a new
    // takeover from feedback. The zun14 layout just gets no seed and keeps its state.
    if (!zun14_) {
      ik_takeover_pending_ = true;
      mark_unseeded();
    }
    return std::nullopt;
  }
  std::vector<double> seed(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    seed[i] = std::clamp(positions[i], lower_limits_[i], upper_limits_[i]);
    // For zun14 a value outside the limits is clamped however far out it is.
    if (zun14_) { continue; }
    // Full layout: clamping more than one cycle of motion would hide a robot
    // that really stands outside the model's limits.
    const double correction = std::abs(seed[i] - positions[i]);
    const double v = i < velocity_limits_.size() ? velocity_limits_[i] : 0.0;
    // The distance a joint may cover in one control period. A velocity limit of 2.0 at 500 Hz
    // gives 0.004: with an upper limit of 1.5, feedback of 1.503 is clamped and accepted, while
    // 1.51 is rejected.
    const double budget = std::max(v, 0.0) / params_.control_frequency_hz;
    // The small relative part, 2 to the power of -48, absorbs rounding, so a joint without a
    // velocity limit is not rejected for the last bits of its position.
    const double tolerance =
      std::ldexp(1.0, -48) * std::max({std::abs(positions[i]), std::abs(seed[i]), 1.0}) + budget;
    if (correction > tolerance) {
      RCLCPP_WARN_THROTTLE(
        get_logger(), *get_clock(), 1000,
        "Planning seed rejected (%s): joint=%s feedback=%.17g boundary=%.17g correction=%.9g "
        "exceeds one-cycle budget=%.9g",
        reason.c_str(), i < mapping_.q_names.size() ? mapping_.q_names[i].c_str() : "?",
        positions[i], seed[i], correction, budget);
      ik_takeover_pending_ = true;
      mark_unseeded();
      return std::nullopt;
    }
  }
  return seed;
}

bool QPControllerNode::sync_configuration_from_positions(
  const std::vector<double> & positions, const std::string & reason, bool force)
{
  // In debug mode only callers that force the sync may move the configuration.
  if (!force && params_.debug) { return false; }
  const int nq = core_->robot_model().nq;
  if (positions.empty()) {
    RCLCPP_WARN(get_logger(), "%s has no positions; skipping configuration sync", reason.c_str());
    return false;
  }
  if (static_cast<int>(positions.size()) != nq) {
    RCLCPP_WARN(
      get_logger(), "%s has %zu positions; expected %d", reason.c_str(), positions.size(), nq);
    return false;
  }
  const auto seed = planning_seed_from_positions(positions, reason);
  // The core is changed only after the whole vector has passed, so a refused seed leaves its
  // configuration as it was.
  if (!seed || !core_->sync_configuration_from_positions(*seed)) {
    RCLCPP_WARN(
      get_logger(), "%s has non-finite positions; skipping configuration sync", reason.c_str());
    return false;
  }
  const std::int64_t now = ros_now_ns();
  // Syncs with exactly this reason can come in quick succession and are logged at most once in
  // five seconds; any other reason is logged each time.
  if (reason != "robot feedback" || now - last_feedback_sync_log_ns_ >= 5'000'000'000) {
    RCLCPP_INFO(get_logger(), "QP configuration synced from %s", reason.c_str());
    if (reason == "robot feedback") { last_feedback_sync_log_ns_ = now; }
  }
  seeded_ = true;
  // For zun14 this flag stays set here; callers clear it once they have anchored the tasks as
  // well.
  if (!zun14_) { needs_seed_ = false; }
  seed_skip_warned_ = false;
  reset_joint_cmd_smoother(*seed);
  return true;
}

bool QPControllerNode::sync_configuration_from_latest_robot_feedback(
  const std::string & reason, bool anchor_com)
{
  if (!feedback_received_) { return false; }
  if (!sync_configuration_from_positions(feedback_positions_, reason, true)) { return false; }
  // Only after the sync, since the tasks are anchored to the configuration just seeded. The other
  // order would hold them at the old posture.
  core_->anchor_tasks_to_configuration(anchor_com);
  needs_seed_ = false;
  seeded_ = true;
  const auto & q = core_->configuration();
  // The zun14 output restarts from the positions as measured, the full layout from what the core
  // holds after clamping. Last command, smoother and ramp all get this same vector, so the stages
  // agree on the starting point.
  const std::vector<double> seed =
    zun14_ ? feedback_positions_ : std::vector<double>(q.data(), q.data() + q.size());
  last_published_command_ = seed;
  reset_joint_cmd_smoother(seed);
  output_ramp_.start(seed, ros_now_ns());
  return true;
}

bool QPControllerNode::sync_configuration_from_latest_joint_cmd(
  const std::string & reason, bool anchor_com)
{
  if (!latest_joint_cmd_) {
    RCLCPP_WARN(
      get_logger(),
      "%s: no latest joint command from joint_cmd_mux yet; QP will use current configuration",
      reason.c_str());
    return false;
  }
  if (!sync_configuration_from_positions(*latest_joint_cmd_, reason, true)) { return false; }
  core_->anchor_tasks_to_configuration(anchor_com);
  // The core now holds a newer command, so an earlier switch seed and an outstanding resync no
  // longer apply.
  switch_seed_fresh_ = false;
  resync_on_authority_ = false;
  return true;
}

bool QPControllerNode::sync_configuration_from_request(const tobrin_msgs::msg::IKRequest & request)
{
  // The robot's own positions first; in the full layout they are the only
  // source once received.
  if (feedback_received_) {
    const bool synced =
      sync_configuration_from_latest_robot_feedback("IKRequest takeover robot feedback", false);
    // The full layout stops here even when the sync failed, so it never falls back to a commanded
    // posture while feedback exists. Only zun14 goes on to the sources below.
    if (!zun14_ || synced) { return synced; }
  }
  if (
    latest_joint_cmd_ &&
    sync_configuration_from_latest_joint_cmd("IKRequest takeover sync", false)) {
    return true;
  }
  if (params_.debug) { return false; }
  if (request.joint_state.position.empty()) {
    RCLCPP_WARN(get_logger(), "IKRequest has no joint_state.position; skipping configuration sync");
    return false;
  }
  // The joint state carried in the request is the last resort, used when neither feedback nor a
  // multiplexer command gave a seed.
  if (!sync_configuration_from_positions(
        request.joint_state.position, "IKRequest joint_state", false)) {
    return false;
  }
  core_->anchor_tasks_to_configuration(false);
  needs_seed_ = false;
  seeded_ = true;
  return true;
}

bool QPControllerNode::start_joint_cmd_output_ramp(const std::string & reason)
{
  // Having nothing to blend counts as success. False is returned only when feedback exists but was
  // refused as a seed.
  if (params_.joint_cmd_output_ramp_duration <= 0.0 || !feedback_received_) { return true; }
  const auto seed = planning_seed_from_positions(feedback_positions_, reason);
  if (!seed) { return false; }
  output_ramp_.start(*seed, ros_now_ns());
  reset_joint_cmd_smoother(*seed);
  RCLCPP_INFO(
    get_logger(), "Blending QP output with joint feedback for %.3fs: %s",
    params_.joint_cmd_output_ramp_duration, reason.c_str());
  return true;
}

void QPControllerNode::latest_joint_cmd_callback(const sensor_msgs::msg::JointState::SharedPtr msg)
{
  latest_joint_cmd_ = msg->position;
  // The command is stored in any case, for later takeovers; the startup sync below is done once.
  if (!params_.sync_from_latest_joint_cmd_on_startup || startup_sync_done_) { return; }
  std::lock_guard<std::mutex> lock(mutex_);
  // On failure startup_sync_done_ stays false, so the next command tries again.
  if (!sync_configuration_from_positions(
        *latest_joint_cmd_, "joint_cmd_mux latest joint command at startup", true)) {
    return;
  }
  core_->anchor_tasks_to_configuration(false);
  startup_sync_done_ = true;
  resync_on_authority_ = false;
  needs_seed_ = false;
}

void QPControllerNode::switch_seed_joint_cmd_callback(
  const sensor_msgs::msg::JointState::SharedPtr msg)
{
  switch_seed_ = msg->position;
  const bool resync = resync_on_authority_;
  switch_seed_fresh_ = true;
  // The seed is kept and marked fresh even when it cannot be used yet. It is applied at once only
  // if a resync is due and the multiplexer already names this node as the active source.
  if (
    !resync || !joint_active_source_known_ ||
    joint_active_source_ != params_.joint_cmd_mux_qp_source_index) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!sync_configuration_from_positions(*switch_seed_, "joint_cmd_mux switch seed", true)) {
    return;
  }
  core_->anchor_tasks_to_configuration(false);
  // Cleared only after a successful sync; after a refused seed the resync stays due and the next
  // message gets another try.
  switch_seed_fresh_ = false;
  resync_on_authority_ = false;
  needs_seed_ = false;
}

}  // namespace tobrin_qp_controller
