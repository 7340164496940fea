// The QP-owned go-home: a smoothstep joint-space trajectory from the robot's
// measured position to the model's home keyframe, one control period per
// published step; the "control/go_home" service that starts it (or hands it
// to the robot-owned recovery), and its cancellation and completion.
#include "qp_controller_ros2_wrapper.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "node_texts.hpp"

namespace tobrin_qp_controller
{

namespace
{

constexpr const char * kGoHomeService = "control/go_home";

// Writes six decimals, so 2.5 becomes "2.500000"; snprintf cuts the text to fit the 64 bytes,
// terminator included.
std::string format_duration(double seconds)
{
  char text[64];
  std::snprintf(text, sizeof(text), "%f", seconds);
  return text;
}

}  // namespace

// Prints the index only when `known` is set; otherwise the stored integer carries no information
// and the trace line says "unknown".
std::string QPControllerNode::active_source_text(bool known, std::int32_t source) const
{
  return known ? std::to_string(source) : std::string("unknown");
}

// Settles the band in which a go-home may start, one entry per model position. A non-finite or
// inverted limit, or a home keyframe outside the band, throws with the joint's name. The members
// are assigned only after the last joint has passed, so a throw leaves the previous limits in
// place.
void QPControllerNode::configure_home_position_limits()
{
  const auto & model = core_->robot_model();
  const auto nq = static_cast<std::size_t>(model.nq);
  std::vector<double> lower = params_.home_position_lower_limits;
  std::vector<double> upper = params_.home_position_upper_limits;
  // The joint limits stand in only when both lists are empty. If just one is given, the other
  // keeps size 0 and fails the size check below.
  if (lower.empty() && upper.empty()) {
    lower = lower_limits_;
    upper = upper_limits_;
  }
  if (lower.size() != nq || upper.size() != nq) {
    throw std::invalid_argument("Home position limits do not match the QP joint layout");
  }
  // Without a home keyframe there is no home to check; go-home is refused then.
  const Eigen::VectorXd & home = core_->home_configuration();
  const bool have_home = static_cast<std::size_t>(home.size()) == nq;
  for (std::size_t i = 0; i < nq; ++i) {
    const bool ok = std::isfinite(lower[i]) && std::isfinite(upper[i]) && lower[i] <= upper[i] &&
                    (!have_home || (lower[i] <= home[static_cast<Eigen::Index>(i)] &&
                                    home[static_cast<Eigen::Index>(i)] <= upper[i]));
    if (!ok) {
      const std::string name =
        i < mapping_.q_names.size() ? mapping_.q_names[i] : std::to_string(i);
      throw std::invalid_argument("Invalid Home execution limits for " + name);
    }
  }
  home_lower_limits_ = std::move(lower);
  home_upper_limits_ = std::move(upper);
}

// Both bounds are inclusive. A wrong length or a NaN counts as outside, so a vector in another
// layout is refused instead of being compared with the wrong joints' limits.
bool QPControllerNode::within_home_position_limits(const std::vector<double> & positions) const
{
  if (positions.size() != home_lower_limits_.size()) { return false; }
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const double v = positions[i];
    if (!std::isfinite(v) || v < home_lower_limits_[i] || v > home_upper_limits_[i]) {
      return false;
    }
  }
  return true;
}

// Sees to it that one reply goes out per request. When request_robot_home_recovery() returns true,
// it has replied already or keeps the header to reply later, so this function must not send.
// Otherwise go_home_callback() fills the response, and it is sent at the end, also after an
// exception.
void QPControllerNode::go_home_service_callback(
  const std::shared_ptr<rmw_request_id_t> & header,
  const std::shared_ptr<std_srvs::srv::Trigger::Request> &)
{
  std_srvs::srv::Trigger::Response response;
  response.success = false;
  try {
    if (request_robot_home_recovery(header, response)) { return; }
    go_home_callback(header, response);
  } catch (const std::exception & e) {
    response.success = false;
    response.message = std::string("Go home failed: ") + e.what();
  }
  send_home_response(header, response);
}

// Plans the local trajectory and arms it; the joint commands come later, from go_home_step(),
// which works from the state stored here. A refusal fills the response and returns, and the caller
// sends it.
void QPControllerNode::go_home_callback(
  const std::shared_ptr<rmw_request_id_t> & header, std_srvs::srv::Trigger::Response & response)
{
  const std::string identity = service_request_identity(header);
  RCLCPP_INFO(
    get_logger(),
    "[control_trace] event=go_home_request service=%s %s movable=%s already_active=%s "
    "joint_source_native=%s ik_source=%s",
    kGoHomeService, identity.c_str(), robot_movable_ == 1 ? "true" : "false",
    go_home_active_ ? "true" : "false",
    active_source_text(joint_active_source_known_, joint_active_source_).c_str(),
    active_source_text(ik_active_source_known_, ik_active_source_).c_str());
  const auto reject = [&](const char * reason) {
    response.success = false;
    response.message = reason;
    RCLCPP_WARN(
      get_logger(), "[control_trace] event=go_home_rejected service=%s %s reason=%s",
      kGoHomeService, identity.c_str(), reason);
  };
  if (robot_movable_ != 1) { return reject("robot_not_movable"); }
  if (!selected()) { return reject("qp_not_selected"); }
  if (!robot_feedback_fresh()) { return reject("robot_feedback_stale"); }

  // Held to the end of the function, as the helpers with the _locked suffix called below expect
  // it.
  std::lock_guard<std::mutex> lock(mutex_);
  const Eigen::VectorXd & home = core_->home_configuration();
  if (home.size() == 0) {
    response.success = false;
    response.message = "No home qpos loaded from MJCF";
    RCLCPP_WARN(
      get_logger(), "[control_trace] event=go_home_rejected service=%s %s reason=no_home_qpos",
      kGoHomeService, identity.c_str());
    return;
  }
  // A second request is not refused: the trajectory is planned afresh from the present feedback.
  // The old identity and start time are logged here because they are overwritten further down.
  if (go_home_active_) {
    RCLCPP_WARN(
      get_logger(),
      "[control_trace] event=go_home_restarted service=%s %s previous_request={%s} "
      "previous_elapsed_s=%.6f",
      kGoHomeService, identity.c_str(), home_request_identity_.c_str(),
      static_cast<double>(ros_now_ns() - home_start_ns_) / 1e9);
  }
  // Reached outside the limits when the robot-owned recovery declined the request, as it does when
  // zun14_ is set. A trajectory already running is cancelled too, not just the new request
  // refused.
  if (!feedback_received_ || !within_home_position_limits(feedback_positions_)) {
    if (go_home_active_) { cancel_go_home_locked("feedback outside Home execution limits"); }
    response.success = false;
    response.message = "Robot feedback is outside Home execution limits";
    return;
  }
  const std::vector<double> start = feedback_positions_;
  release_teleop_holds_locked();
  takeover_hold_.reset();
  disarm_hold_engaged_ = false;

  // Joints beyond the shorter of the two vectors play no part in the duration.
  const std::size_t n = std::min(static_cast<std::size_t>(home.size()), start.size());
  double d = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    d = std::max(d, std::abs(home[static_cast<Eigen::Index>(j)] - start[j]));
  }
  // The slowest demand sets one common duration, so all joints arrive together. Example: the
  // largest distance is 1.2 at a joint speed of 0.4, giving 3 s; if that joint's velocity limit is
  // 0.5, the loop raises it to 1.2 * 1.5 / 0.5 = 3.6 s.
  double duration = std::max(d / params_.go_home_joint_speed, params_.go_home_min_duration);
  for (std::size_t j = 0; j < n; ++j) {
    const double limit = core_->joint_velocity_limit(static_cast<int>(j));
    if (limit > 0.0) {
      // The smoothstep 3s^2 - 2s^3 has the slope 6s(1 - s), which peaks at 1.5 halfway. A joint
      // therefore moves at up to 1.5 times its average speed, and it is this peak that must stay
      // within the limit.
      duration =
        std::max(duration, std::abs(home[static_cast<Eigen::Index>(j)] - start[j]) * 1.5 / limit);
    }
  }
  // With no distance and no minimum the law would divide 0 by 0: the
  // trajectory takes at least one control period.
  duration = std::max(duration, params_.control_period_s);

  // home_elapsed_s_ drives the trajectory and starts at 0, so the first step commands the start
  // position itself. home_start_ns_ only feeds the elapsed times in the logs.
  home_start_positions_ = start;
  home_start_ns_ = ros_now_ns();
  home_duration_s_ = duration;
  home_elapsed_s_ = 0.0;
  last_home_command_ = start;
  home_request_identity_ = identity;
  go_home_active_ = true;
  go_home_satisfied_ = false;

  response.success = true;
  response.message =
    "Go home started, duration=" + format_duration(duration) + "s, nq=" + std::to_string(n);
  RCLCPP_INFO(
    get_logger(),
    "[control_trace] event=go_home_accepted service=%s %s duration_s=%.6f start_source=%s",
    kGoHomeService, identity.c_str(), duration, "robot_feedback");
  // Used for the log only: the left arm follows body and head, and the right arm comes seven
  // positions later. With 4 body and 2 head joints the indices are 11 and 18, so at least 19
  // positions are needed.
  const int l6 = mapping_.body_count + mapping_.head_count + 5;
  const int r6 = l6 + 7;
  if (static_cast<std::size_t>(std::max(l6, r6)) < n) {
    RCLCPP_INFO(
      get_logger(), "control/go_home: L6 %.3f->%.3f  R6 %.3f->%.3f  (duration=%.2fs nq=%d)",
      start[static_cast<std::size_t>(l6)], home[l6], start[static_cast<std::size_t>(r6)], home[r6],
      duration, static_cast<int>(n));
  } else {
    RCLCPP_WARN(
      get_logger(), "control/go_home: arm J6 index out of range (arm_l6=%d arm_r6=%d nq=%d)", l6,
      r6, static_cast<int>(n));
  }
  publish_qp_go_home_status("running", response.message);
}

// Publishes one point of the trajectory and then advances the clock. Example: a quarter of the way
// through, s = 0.25 gives e = 2.5 * 0.0625 = 0.15625, so a joint going from 0 to 0.8 is commanded
// to 0.125. It takes mutex_ itself in places, so the caller must not hold it.
void QPControllerNode::go_home_step()
{
  const double s_raw = home_duration_s_ > 0.0 ? home_elapsed_s_ / home_duration_s_ : 1.0;
  double s = s_raw;
  double e = 0.0;
  if (s < 0.0) {
    s = 0.0;
  } else if (s > 1.0) {
    // Past the end e is set to exactly 1, so the last command does not overshoot home.
    s = 1.0;
    e = 1.0;
  } else {
    e = (3.0 - 2.0 * s) * s * s;
  }
  const Eigen::VectorXd & home = core_->home_configuration();
  const Eigen::VectorXd & current = core_->configuration();
  // Starts from the core's configuration, so positions beyond n keep their present value.
  std::vector<double> q(current.data(), current.data() + current.size());
  const std::size_t n =
    std::min({home_start_positions_.size(), static_cast<std::size_t>(home.size()), q.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const double h = home[static_cast<Eigen::Index>(i)];
    q[i] = home_start_positions_[i] + (h - home_start_positions_[i]) * e;
  }
  // A rejected command ends the motion before the clock advances or the core's configuration is
  // touched.
  if (!publish_joint_commands(q)) {
    std::lock_guard<std::mutex> lock(mutex_);
    cancel_go_home_locked("Home command rejected");
    return;
  }
  last_home_command_ = last_published_command_;
  // Kept before the increment, so that completion reports the time of the point just published.
  const double elapsed = home_elapsed_s_;
  home_elapsed_s_ += 1.0 / params_.control_frequency_hz;
  {
    // The core follows the commanded trajectory, not the feedback, so its configuration stands at
    // home when the motion ends.
    std::lock_guard<std::mutex> lock(mutex_);
    core_->sync_configuration_from_positions(q);
  }
  if (s >= 1.0) { complete_go_home(q, elapsed); }
}

// Runs once the point with s >= 1 has been published, and hands the output back to the IK stream.
// It locks mutex_ itself, so it must be called without it.
void QPControllerNode::complete_go_home(const std::vector<double> & q, double elapsed_s)
{
  RCLCPP_INFO(
    get_logger(),
    "[control_trace] event=go_home_trajectory_completed service=%s %s elapsed_s=%.6f "
    "joint_source_native=%s qp_source_native=%d",
    kGoHomeService, home_request_identity_.c_str(), elapsed_s,
    active_source_text(joint_active_source_known_, joint_active_source_).c_str(),
    static_cast<int>(params_.joint_cmd_mux_qp_source_index));
  go_home_active_ = false;
  go_home_satisfied_ = true;
  // Smoother and output limiter restart from the final commands; otherwise the next output would
  // be shaped against values from before the motion.
  if (last_published_command_) { reset_joint_cmd_smoother(*last_published_command_); }
  output_ramp_.clear();
  takeover_hold_.reset();
  previous_limited_output_ = q;
  // With no stamp stored, apply_ik_request_locked() treats the next request as a reconnected
  // stream and starts an output ramp, provided ik_request_timeout is positive.
  last_request_stamp_ns_.reset();
  applied_request_ns_.reset();
  if (params_.require_vr_connected_for_teleop && teleop_selected()) {
    vr_disarmed_ = true;
    vr_all_unavailable_seen_ = false;
    hands_engaged_ = false;
    RCLCPP_INFO(get_logger(), "Go home completed: teleop requires a fresh disarm/re-arm sequence");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    core_->anchor_tasks_to_configuration(false);
  }
  // The core already stands at the commanded home, so the next IK request need not seed it again.
  needs_seed_ = false;
  seeded_ = true;
  const Eigen::VectorXd & home = core_->home_configuration();
  const auto o = static_cast<std::size_t>(mapping_.body_count + mapping_.head_count);
  if (q.size() > o + 12 && static_cast<std::size_t>(home.size()) > o + 12) {
    RCLCPP_INFO(
      get_logger(),
      "control/go_home: completed \u2014 final L6=%.4f R6=%.4f (target L6=%.4f R6=%.4f)", q[o + 5],
      q[o + 12], home[static_cast<Eigen::Index>(o + 5)], home[static_cast<Eigen::Index>(o + 12)]);
  } else {
    RCLCPP_INFO(
      get_logger(), "control/go_home: completed, QP output enabled, waiting for IK stream");
  }
  publish_qp_go_home_status("completed", "Go home completed");
}

// The caller holds mutex_. The log line comes first because the identity and start time it prints
// are cleared right after. Besides the trajectory it drops stream, ramp and hold state, so that
// nothing gathered before the cancellation carries over.
void QPControllerNode::cancel_go_home_locked(const std::string & reason)
{
  RCLCPP_WARN(
    get_logger(), "[control_trace] event=go_home_cancelled service=%s %s reason=%s elapsed_s=%.6f",
    kGoHomeService, home_request_identity_.c_str(), reason.c_str(),
    static_cast<double>(ros_now_ns() - home_start_ns_) / 1e9);
  go_home_active_ = false;
  go_home_satisfied_ = false;
  home_start_positions_.clear();
  last_home_command_.reset();
  home_request_identity_.clear();
  home_elapsed_s_ = 0.0;
  home_start_ns_ = 0;
  forget_teleop_stream_locked();
  stream_pause_warned_ = false;
  base_closure_poses_.clear();
  disarm_hold_engaged_ = false;
  disarm_timer_running_ = false;
  output_ramp_.clear();
  // As after a completed go-home, the operator must arm again before teleop can move the robot.
  if (params_.require_vr_connected_for_teleop && teleop_selected()) {
    vr_disarmed_ = true;
    vr_all_unavailable_seen_ = false;
  }
  RCLCPP_INFO(get_logger(), "Go home aborted; request control/go_home again to return Home");
  publish_qp_go_home_status("cancelled", reason);
}

// The id 0 makes the shared publisher fall back to recovery_motion_id_, since a local trajectory
// has no id of its own.
void QPControllerNode::publish_qp_go_home_status(
  const std::string & state, const std::string & message)
{
  // The QP-owned trajectory reports on the same topic as the robot-owned
  // recovery, so a caller of control/go_home can follow either to its end.
  if (go_home_status_pub_) { publish_robot_home_recovery_status(state, message, 0); }
}

// A failed delivery is logged and not thrown, so callers may change their state before replying. A
// null header is skipped.
void QPControllerNode::send_home_response(
  const std::shared_ptr<rmw_request_id_t> & header, std_srvs::srv::Trigger::Response & response)
{
  try {
    if (go_home_srv_ && header) { go_home_srv_->send_response(*header, response); }
  } catch (const std::exception & e) {
    RCLCPP_WARN(get_logger(), "Home response delivery failed: %s", e.what());
  }
}

}  // namespace tobrin_qp_controller
