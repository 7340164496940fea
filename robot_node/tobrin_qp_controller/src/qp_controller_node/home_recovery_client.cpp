// The client of the robot-owned home recovery: a go-home request while the
// robot stands outside the Home execution limits is handed to the robot
// node, which runs the motion; this node follows it by its id, renews the
// robot's owner lease by polling, cancels it when authority goes, and
// reports its progress on "info/go_home_status".
#include "qp_controller_ros2_wrapper.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "tobrin_qp_controller/bounded_json.hpp"

namespace tobrin_qp_controller
{

namespace
{

// Applies to the start reply and to each poll separately, not to the whole motion.
constexpr std::int64_t kRecoveryReplyTimeoutNs = 1'000'000'000;
// One request outstanding at a time, spaced well inside the robot's 500 ms
// owner lease.
constexpr std::int64_t kRecoveryPollPeriodNs = 50'000'000;

using JsonCommand = tobrin_msgs::srv::JsonCommand;

// Throws on text that does not parse or is no object, so the reply handlers treat a malformed
// result like any other failure in their catch blocks.
nlohmann::json parse_result(const std::string & text)
{
  auto parsed = parse_bounded_json(text);
  if (!parsed || !parsed->is_object()) {
    throw std::invalid_argument("Robot Home recovery result is not a JSON object");
  }
  return std::move(*parsed);
}

// The result's "message" when it has one, else the reply's.
std::string result_message(const nlohmann::json & result, const std::string & reply_message)
{
  const auto it = result.find("message");
  return (it != result.end() && it->is_string()) ? it->get<std::string>() : reply_message;
}

}  // namespace

// Needed to start a recovery and checked again on each poll; losing either half leads to a
// cancellation.
bool QPControllerNode::recovery_authority() const
{
  return selected() && robot_feedback_fresh();
}

// Returns true when the request is dealt with here: refused with a reply already sent, or started,
// with the reply left to the start handler or the time-out. Returns false when the local go-home
// should take it, that is, for zun14_, without feedback, or with feedback inside the limits. The
// caller must send nothing after true.
bool QPControllerNode::request_robot_home_recovery(
  const std::shared_ptr<rmw_request_id_t> & header, std_srvs::srv::Trigger::Response & response)
{
  if (zun14_) { return false; }
  // Sends the refusal at once and returns true, which keeps the service callback from replying a
  // second time.
  const auto refuse = [&](const char * message) {
    response.success = false;
    response.message = message;
    send_home_response(header, response);
    return true;
  };
  // Comes first, so that a second request cannot replace the header and deadline of the one still
  // waiting.
  if (recovery_pending()) { return refuse("Robot Home recovery is already running"); }
  // The local go-home refuses a request without feedback itself, so the caller still gets an
  // answer.
  if (!feedback_received_) { return false; }
  if (within_home_position_limits(feedback_positions_)) { return false; }
  if (!recovery_authority()) {
    return refuse("Home recovery requires QP authority and fresh robot feedback");
  }
  if (!home_recovery_client_ || !home_recovery_client_->service_is_ready()) {
    return refuse("Robot Home recovery service is unavailable");
  }
  const Eigen::VectorXd & home = core_->home_configuration();
  // The loop below indexes both vectors by the same joint, so their lengths must agree.
  if (home.size() == 0 || static_cast<std::size_t>(home.size()) != feedback_positions_.size()) {
    return refuse("Home recovery layout does not match robot feedback");
  }

  std::vector<double> positions(home.data(), home.data() + home.size());
  std::vector<double> velocity_limits(positions.size());
  // At least one control period, so that a start already at home is no 0/0.
  double duration = std::max(params_.go_home_min_duration, params_.control_period_s);
  // Same rule as the local trajectory: travel at the go-home speed, stretched so that a peak of
  // 1.5 times the average stays within each joint's limit. Example: delta 0.6 at speed 0.3 takes 2
  // s; with a limit of 0.4 it becomes 1.5 * 0.6 / 0.4 = 2.25 s.
  for (std::size_t j = 0; j < positions.size(); ++j) {
    const double delta = std::abs(positions[j] - feedback_positions_[j]);
    double v = core_->joint_velocity_limit(static_cast<int>(j));
    // Without a usable limit (zero, negative or NaN) this value makes 1.5 * delta / v equal to
    // delta / speed, so the joint adds nothing to the duration. At speed 0.3, v is 0.45, and a
    // delta of 0.6 gives 2 s either way.
    if (!(v > 0.0)) { v = 1.5 * params_.go_home_joint_speed; }
    velocity_limits[j] = v;
    duration = std::max({duration, delta / params_.go_home_joint_speed, 1.5 * delta / v});
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The local trajectory must stop before the robot runs its own motion, or both would command
    // the joints. The waiting IK request is dropped with it, so that it is not applied later.
    if (go_home_active_) { cancel_go_home_locked("Robot-owned Home recovery requested"); }
    latest_ik_request_ = PendingRequest{};
  }
  recovery_cancel_requested_ = false;
  go_home_satisfied_ = false;
  recovery_awaiting_acceptance_ = true;
  // The callback carries this number. Once the counter has moved on, its reply is recognised as
  // late.
  const std::uint64_t generation = ++recovery_request_generation_;
  // Kept so that the time-out in poll_robot_home_recovery() can answer the caller if no reply
  // comes.
  pending_home_request_ = header;
  recovery_acceptance_deadline_ = steady_now_ns() + kRecoveryReplyTimeoutNs;
  publish_robot_home_recovery_status("pending", "Waiting for Robot Home recovery acceptance", 0);

  auto request = std::make_shared<JsonCommand::Request>();
  request->command_json = nlohmann::json{
    {"operation", "start"},
    {"joint_names", mapping_.q_names},
    {"positions", positions},
    {"duration", duration},
    {"velocity_limits",
     velocity_limits}}.dump();
  // future.get() may throw; the error then arrives as a null reply with its text, so a single
  // handler covers both outcomes.
  home_recovery_client_->async_send_request(
    request, [this, generation, header](rclcpp::Client<JsonCommand>::SharedFuture future) {
      try {
        const auto reply = future.get();
        handle_recovery_start_reply(generation, header, reply.get(), "");
      } catch (const std::exception & e) {
        handle_recovery_start_reply(generation, header, nullptr, e.what());
      }
    });
  return true;
}

// Turns the robot's answer to "start" into the service reply and the state that polling works
// from. On each path for the current generation the caller gets one response, sent at the end; a
// reply from an older generation gets none, because its caller was answered before.
void QPControllerNode::handle_recovery_start_reply(
  std::uint64_t generation, const std::shared_ptr<rmw_request_id_t> & header,
  const JsonCommand::Response * reply, const std::string & error)
{
  if (generation != recovery_request_generation_) {
    // The caller was answered at the time-out; a motion started since then
    // is followed by nobody, so it is stopped.
    if (reply == nullptr || !reply->success) { return; }
    try {
      cancel_late_robot_home_recovery(unsigned_at(parse_result(reply->result_json), "id"));
    } catch (const std::exception & e) {
      RCLCPP_WARN(get_logger(), "Expired Home start response rejected: %s", e.what());
    }
    return;
  }
  // From here on the acceptance time-out can no longer fire, so the caller is not answered twice.
  recovery_awaiting_acceptance_ = false;
  pending_home_request_.reset();
  std_srvs::srv::Trigger::Response response;
  try {
    if (reply == nullptr) {
      throw std::runtime_error(error.empty() ? "Robot Home recovery start failed" : error);
    }
    response.success = reply->success;
    response.message = reply->message;
    if (!reply->success) {
      finish_robot_home_recovery(false, reply->message);
    } else {
      const nlohmann::json result = parse_result(reply->result_json);
      const std::uint64_t id = unsigned_at(result, "id");
      // Zero stands for "no motion" in recovery_motion_id_, and polling waits while it is zero, so
      // it cannot serve as an id.
      if (id == 0) { throw std::invalid_argument("Invalid Robot Home recovery id"); }
      recovery_motion_id_ = id;
      // Lets the first poll go out without waiting a period.
      recovery_next_poll_ = steady_now_ns();
      const std::string state = text_at(result, "state");
      const std::string message = result_message(result, reply->message);
      // Authority was lost before the id was known, so the cancellation could only be noted. The
      // flag is cleared first because cancel_robot_home_recovery() returns early when it is set;
      // the call sets it again, and the next poll sends "cancel" with the new id. The recovery
      // stays pending until the robot confirms, though the caller is told of the failure now.
      if (recovery_cancel_requested_) {
        recovery_cancel_requested_ = false;
        cancel_robot_home_recovery("QP authority changed while accepting Home");
        response.success = false;
        response.message = "Home recovery cancelled while awaiting Robot acceptance";
      } else if (state == "completed") {
        finish_robot_home_recovery(true, message);
      } else if (state == "running") {
        publish_robot_home_recovery_status("running", reply->message, 0);
      } else {
        // In any other state the robot's motion is not followed: it is told to cancel and the
        // recovery ends here.
        response.success = false;
        response.message = message;
        cancel_late_robot_home_recovery(id);
        finish_robot_home_recovery(false, message);
      }
    }
  } catch (const std::exception & e) {
    // Success may already have been copied from the reply before its result failed to parse, so it
    // is taken back.
    response.success = false;
    response.message = e.what();
    finish_robot_home_recovery(false, e.what());
  }
  RCLCPP_INFO(
    get_logger(), "[control_trace] event=dorvo_home_recovery_%s message=%s",
    response.success ? "accepted" : "rejected", response.message.c_str());
  send_home_response(header, response);
}

// Does one round of supervision per call: first the two time-outs, then the authority check, then
// at most one new request. The order matters, since a round that timed out returns before it can
// send anything for a motion already given up.
void QPControllerNode::poll_robot_home_recovery()
{
  if (!recovery_pending()) { return; }
  const std::int64_t now = steady_now_ns();
  if (recovery_awaiting_acceptance_ && now >= recovery_acceptance_deadline_) {
    // Makes a reply that still arrives late, so that handle_recovery_start_reply() cancels the
    // motion instead of adopting it.
    ++recovery_request_generation_;
    static const char * kTimedOut = "Robot Home recovery start response timed out";
    std_srvs::srv::Trigger::Response response;
    response.success = false;
    response.message = kTimedOut;
    const auto header = pending_home_request_;
    pending_home_request_.reset();
    finish_robot_home_recovery(false, kTimedOut);
    send_home_response(header, response);
    return;
  }
  if (recovery_poll_in_flight_ && now >= recovery_poll_deadline_) {
    // Drops the pending request, so its callback no longer runs. The cancel must go out before the
    // finish, which resets the id to 0.
    home_recovery_client_->remove_pending_request(recovery_poll_request_id_);
    cancel_late_robot_home_recovery(recovery_motion_id_);
    finish_robot_home_recovery(false, "Robot Home recovery status/cancel response timed out");
    return;
  }
  // Only sets a flag, so control goes on and the next poll carries the cancellation. Repeated
  // calls during the same outage have no effect.
  if (!recovery_authority()) {
    cancel_robot_home_recovery("QP authority or robot feedback unavailable");
  }
  // The id is 0 until the start is accepted. The period counts from sending, not from the reply:
  // if a reply takes 80 ms, the next call after it may poll at once.
  if (recovery_motion_id_ == 0 || recovery_poll_in_flight_ || now < recovery_next_poll_) { return; }
  recovery_poll_in_flight_ = true;
  recovery_poll_deadline_ = now + kRecoveryReplyTimeoutNs;
  recovery_next_poll_ = now + kRecoveryPollPeriodNs;
  const std::uint64_t id = recovery_motion_id_;
  auto request = std::make_shared<JsonCommand::Request>();
  request->command_json = nlohmann::json{
    {"operation", recovery_cancel_requested_ ? "cancel" : "status"},
    {"id", id}}.dump();
  const auto sent = home_recovery_client_->async_send_request(
    request, [this, id](rclcpp::Client<JsonCommand>::SharedFuture future) {
      try {
        const auto reply = future.get();
        handle_recovery_status_reply(id, reply.get(), "");
      } catch (const std::exception & e) {
        handle_recovery_status_reply(id, nullptr, e.what());
      }
    });
  // Needed to remove the request if it times out.
  recovery_poll_request_id_ = sent.request_id;
}

// Follows the motion to its end. "running" keeps the polling going; an end state, a refusal, a
// foreign id or a malformed result finishes the recovery. The error cases also send a cancel,
// since the motion may still be under way.
void QPControllerNode::handle_recovery_status_reply(
  std::uint64_t id, const JsonCommand::Response * reply, const std::string & error)
{
  // Finishing sets the id to 0, so a reply for a motion already closed is ignored here.
  if (id != recovery_motion_id_) { return; }
  recovery_poll_in_flight_ = false;
  try {
    if (reply == nullptr) {
      throw std::runtime_error(error.empty() ? "Robot Home recovery status failed" : error);
    }
    if (!reply->success) { throw std::runtime_error(reply->message); }
    const nlohmann::json result = parse_result(reply->result_json);
    if (unsigned_at(result, "id") != id) {
      cancel_late_robot_home_recovery(id);
      finish_robot_home_recovery(false, "Robot Home recovery response id mismatch");
      return;
    }
    const std::string state = text_at(result, "state");
    // The robot's state decides, not the request: a motion that completes although a cancel was
    // asked for still counts as a success.
    if (state == "completed" || state == "cancelled") {
      finish_robot_home_recovery(state == "completed", result_message(result, reply->message));
    } else if (state == "running") {
      publish_robot_home_recovery_status(
        recovery_cancel_requested_ ? "cancelling" : "running", reply->message, 0);
    } else {
      cancel_late_robot_home_recovery(id);
      finish_robot_home_recovery(false, "Invalid Robot recovery state");
    }
  } catch (const std::exception & e) {
    cancel_late_robot_home_recovery(id);
    finish_robot_home_recovery(false, e.what());
  }
}

// Only records the wish and makes the next poll due; poll_robot_home_recovery() sends it. A poll
// still in flight is waited for first, so there is never more than one outstanding.
void QPControllerNode::cancel_robot_home_recovery(const char * reason)
{
  if (!recovery_pending() || recovery_cancel_requested_) { return; }
  recovery_cancel_requested_ = true;
  RCLCPP_WARN(get_logger(), "Cancelling Robot-owned Home recovery: %s", reason);
  recovery_next_poll_ = steady_now_ns();
  publish_robot_home_recovery_status("cancelling", reason, 0);
}

// The single exit of a recovery, for success and failure alike. It locks mutex_ itself, so callers
// must not hold it.
void QPControllerNode::finish_robot_home_recovery(bool success, const std::string & message)
{
  // Saved for the final status, because the member is cleared before that is published.
  const std::uint64_t old = recovery_motion_id_;
  recovery_awaiting_acceptance_ = false;
  recovery_poll_in_flight_ = false;
  recovery_cancel_requested_ = false;
  recovery_motion_id_ = 0;
  go_home_satisfied_ = success;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    forget_teleop_stream_locked();
    if (!zun14_) { release_teleop_holds_locked(); }
    takeover_hold_.reset();
    output_ramp_.clear();
    stream_pause_warned_ = false;
    base_closure_poses_.clear();
    // The robot moved on its own: resync from its feedback before any output.
    mark_unseeded();
    // While this is set, neither arming path for teleop accepts a grip.
    ik_takeover_pending_ = true;
    if (params_.require_vr_connected_for_teleop && teleop_selected()) {
      vr_disarmed_ = true;
      vr_all_unavailable_seen_ = false;
    }
  }
  RCLCPP_INFO(
    get_logger(), "[control_trace] event=dorvo_home_recovery_%s reason=%s",
    success ? "completed" : "cancelled", message.c_str());
  publish_robot_home_recovery_status(success ? "completed" : "cancelled", message, old);
}

// Sends a cancel whose answer nobody waits for: the pending entry is removed at once, so it does
// not stay in the client. Errors are only logged, so callers can go on to finish.
void QPControllerNode::cancel_late_robot_home_recovery(std::uint64_t id)
{
  try {
    auto request = std::make_shared<JsonCommand::Request>();
    request->command_json = nlohmann::json{{"operation", "cancel"}, {"id", id}}.dump();
    const auto sent = home_recovery_client_->async_send_request(request);
    home_recovery_client_->remove_pending_request(sent.request_id);
  } catch (const std::exception & e) {
    RCLCPP_WARN(get_logger(), "Expired Home cancellation could not be sent: %s", e.what());
  }
}

// A motion_id of 0 means the current recovery. "success" and "completed" are both true only for
// the state "completed", and "active" is false in the end states.
void QPControllerNode::publish_robot_home_recovery_status(
  const std::string & state, const std::string & message, std::uint64_t motion_id)
{
  if (!go_home_status_pub_) { return; }
  const bool active = state == "pending" || state == "running" || state == "cancelling";
  nlohmann::json status;
  status["state"] = state;
  status["active"] = active;
  status["completed"] = state == "completed";
  status["success"] = state == "completed";
  status["motion_id"] = motion_id != 0 ? motion_id : recovery_motion_id_;
  status["feedback_fresh"] = robot_feedback_fresh();
  status["message"] = message;
  std_msgs::msg::String msg;
  msg.data = status.dump();
  go_home_status_pub_->publish(msg);
}

}  // namespace tobrin_qp_controller
