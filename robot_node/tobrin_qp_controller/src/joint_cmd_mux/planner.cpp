// Planner motions of the arms-only layout: the session service that starts
// and cancels them, their supervision, the admission of the planner's
// batches against the motion law, and the inputs that end a motion.
#include <cmath>
#include <stdexcept>
#include <string>

#include "joint_cmd_mux_node.hpp"
#include "planner_law.hpp"
#include "request_json.hpp"
#include "selection_protocol.hpp"
#include "tobrin_qp_controller/joint_batch.hpp"

namespace tobrin_qp_controller
{

namespace
{

// Steady-clock time without an accepted batch. The tick compares with >=, so a gap of exactly 500
// ms already fails the motion.
constexpr std::int64_t kProducerSilenceNs = 500'000'000;
// Largest error in rad that one joint may still show; planner_tick compares the worst joint,
// inclusive.
constexpr double kConvergenceBand = 0.02;
// Compared with >, so 200 ms in the band is the shortest span that counts as stable.
constexpr std::int64_t kStableNs = 199'999'999;
// Added to the motion's own duration: a 2.9 s motion times out once 7.9 s have elapsed.
constexpr double kConvergenceGraceSec = 5.0;
// Absolute, in rad per joint. It leaves room for rounding only, so a producer has to evaluate the
// same law as planner_expected_positions.
constexpr double kBatchTolerance = 1e-10;

[[noreturn]] void refuse(const char * code)
{
  throw std::runtime_error(code);
}

// The JSON library parses 5 as unsigned, -5 as signed and 5.0 as a float, so only the first form
// passes here.
bool unsigned_integer(const nlohmann::json & value)
{
  return value.is_number_unsigned();
}

}  // namespace

void JointCmdMuxNode::setup_planner()
{
  // Transient local with depth 1 hands a late subscriber the last state, so neither side depends
  // on who starts first.
  const auto state = rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local();
  planner_pub_ = create_publisher<std_msgs::msg::String>("info/planner_authority", state);
  profile_sub_ = create_subscription<std_msgs::msg::String>(
    "info/robot_profile", state,
    [this](const std_msgs::msg::String & m) { robot_profile_callback(m); });
  // Volatile, unlike the state topics: only samples published after the subscription matched
  // arrive here.
  robot_info_sub_ = create_subscription<tobrin_msgs::msg::RobotInfo>(
    "info/robot_info", rclcpp::QoS(rclcpp::KeepLast(10)).reliable().durability_volatile(),
    [this](const tobrin_msgs::msg::RobotInfo & m) { robot_info_callback(m); });
  rejection_sub_ = create_subscription<std_msgs::msg::String>(
    "info/planner_rejection", state,
    [this](const std_msgs::msg::String & m) { planner_rejection_callback(m); });
  planner_srv_ = create_service<JsonCommand>(
    "control/planner/session",
    [this](
      const std::shared_ptr<JsonCommand::Request> rq, std::shared_ptr<JsonCommand::Response> rs) {
      planner_session_callback(*rq, *rs);
    });
  // Supervision runs on this period, so an expired limit is noticed at the next 5 ms tick, not at
  // the instant it expires.
  planner_timer_ = create_wall_timer(std::chrono::milliseconds(5), [this] { planner_tick(); });
}

// Throws if the stored profile has no planner limits, as after an unparsable profile message set
// it to null. planner_ready catches that and reports not ready.
bool JointCmdMuxNode::planner_target_valid(const std::vector<double> & q) const
{
  if (!joint_mux::planner_target_valid(stored_profile_, q)) { return false; }
  // A position must also lie inside the limits the installed description
  // confirmed for this robot.
  return final_fk_ && joint_mux::within_confirmed_limits(final_fk_->profile(), q);
}

// Asked at the start, on each tick while a motion runs and for each batch of the running motion,
// so losing one condition also ends a motion instead of just blocking the next one. An exception
// counts as not ready.
bool JointCmdMuxNode::planner_ready()
{
  try {
    if (recent_feedback_.empty()) { return false; }
    const auto & newest = recent_feedback_.back();
    // The measured pose itself has to lie inside both sets of limits; a joint that drifts outside
    // ends the running motion.
    if (!planner_target_valid(
          std::vector<double>(newest.arm_positions.begin(), newest.arm_positions.end()))) {
      return false;
    }
    if (
      !arms_only() || active_source_ != 1 || source_prefixes_.size() < 2 ||
      source_prefixes_[1] != "control/plan" || source_modes_[1] == "legacy") {
      return false;
    }
    // Only a profile the installed description confirmed may plan.
    if (!final_fk_ || kinematics_profile_ != stored_profile_) { return false; }
    if (
      !joint_mux::planner_profile_ready(stored_profile_, sdk_identity_) ||
      !joint_mux::arm_word_movable(arm_mode_[0]) || !joint_mux::arm_word_movable(arm_mode_[1]) ||
      !inputs_fresh()) {
      return false;
    }
    const std::int64_t now = ros_now_ns();
    const std::int64_t stamp = joint_mux::stamp_ns(newest.header.stamp);
    // A zero stamp means unset and a stamp ahead of the clock is refused. An age of 499'999'999 ns
    // passes, 500'000'000 ns does not, which agrees with kFeedbackMaxAgeNs in the start check.
    return stamp != 0 && stamp <= now && now - stamp < 500'000'000;
  } catch (const std::exception &) {
    return false;
  }
}

// Measures ROS time from start_ns, the same origin the batches use. False while no motion runs, so
// the state is read only when a start has filled it.
bool JointCmdMuxNode::planner_deadline_passed() const
{
  if (!planner_active_) { return false; }
  const double elapsed =
    static_cast<double>(ros_now_ns() - planner_state_.at("start_ns").get<std::int64_t>()) / 1e9;
  return elapsed >= planner_state_.at("duration_sec").get<double>() + kConvergenceGraceSec;
}

void JointCmdMuxNode::publish_planner()
{
  if (!planner_pub_ || planner_state_.is_null() || planner_state_.empty()) { return; }
  std_msgs::msg::String m;
  m.data = planner_state_.dump();
  planner_pub_->publish(m);
}

// Single exit of a motion. Without an active motion it does nothing, so callbacks may call it
// unconditionally and the first reason to arrive is the one that stays published.
void JointCmdMuxNode::finish_planner(const std::string & state, const std::string & message)
{
  if (!planner_active_) { return; }
  // Cleared before revoke_eef, so a nested call to this method would return at once.
  planner_active_ = false;
  if (active_source_ == 1) { revoke_eef(true); }
  const bool succeeded = state == "succeeded";
  planner_state_["state"] = state;
  planner_state_["message"] = message;
  planner_state_["active"] = false;
  planner_state_["completed"] = true;
  planner_state_["success"] = succeeded;
  planner_state_["feedback_reached"] = succeeded;
  publish_planner();
  // Drops what the ended motion left in the planner's slot, even when another source is selected
  // by now.
  if (sources_.size() >= 2) { sources_[1] = SourceState{}; }
}

// A refusal travels as an exception whose text becomes the response message. Checks run from
// schema to selection to owner, and only then is the operation read.
void JointCmdMuxNode::planner_session_callback(
  const JsonCommand::Request & request, JsonCommand::Response & response)
{
  response.success = false;
  response.result_json.clear();
  try {
    const nlohmann::json r = parse_network_json(request.command_json);
    const nlohmann::json & revision = r.at("revision");
    const nlohmann::json & source = r.at("source");
    // The types are tested before the values because the library would convert 1.0 to the integer
    // 1; here that is refused.
    if (
      !unsigned_integer(revision) || !source.is_number_integer() ||
      source.get<std::int64_t>() != 1) {
      refuse("SESSION_SCHEMA");
    }
    const SourceSession named = SourceSession::parse(r);
    // An empty epoch means there is no selection to name, so nothing can match it.
    if (
      selection_.epoch.empty() || named.epoch != selection_.epoch ||
      named.revision != selection_.revision || selection_.source != 1 || named.source != 1) {
      refuse("SESSION_SUPERSEDED");
    }
    // The planner names the selection, not its owner; a request that does
    // name an owner must name the one holding the session.
    if (joint_mux::names_another_owner(r, session_owner_)) { refuse("SESSION_SUPERSEDED"); }
    const nlohmann::json & operation = r.at("operation");
    if (operation == "cancel") {
      const nlohmann::json & motion = r.at("motion_id");
      // The id has to be that of the running motion, so a late cancel for motion 4 cannot stop
      // motion 5.
      if (
        !unsigned_integer(motion) || !planner_active_ ||
        motion.get<std::uint64_t>() != motion_counter_) {
        refuse("MOTION_SUPERSEDED");
      }
      finish_planner("canceled", "cancel processed; further software submissions rejected");
    } else if (operation == "start") {
      start_planner(r);
    } else {
      refuse("OPERATION_INVALID");
    }
    // Both operations answer with the whole motion state; after a cancel it is already the
    // finished one.
    response.success = true;
    response.message = "OK";
    response.result_json = planner_state_.dump();
  } catch (const std::exception & e) {
    response.success = false;
    response.message = e.what();
    response.result_json.clear();
  }
}

// Builds the new state in a local and commits it after the last check, so a refused start leaves
// the previous planner_state_ as it was.
void JointCmdMuxNode::start_planner(const nlohmann::json & r)
{
  const std::string id = r.at("request_id").get<std::string>();
  if (id.empty()) { refuse("REQUEST_REPLAY"); }
  if (id.size() > joint_mux::kMaxPlannerRequestIdBytes) { refuse("REQUEST_INVALID"); }
  // The id is recorded before the BUSY and NOT_READY checks and is therefore spent by them: the
  // same id sent again under this selection gets REQUEST_REPLAY, so a retry needs a new one.
  if (!planner_request_ids_.record(selection_, id)) { refuse("REQUEST_REPLAY"); }
  if (planner_active_) { refuse("BUSY"); }
  if (!planner_ready()) { refuse("NOT_READY"); }
  // One clock reading serves as both the reference for the feedback's age and the motion's
  // start_ns.
  const joint_mux::PlannerStartContext context{
    stored_profile_, sdk_identity_, recent_feedback_, ros_now_ns(), switch_stamp_ns_,
    final_kinematics_profile()};
  nlohmann::json state =
    joint_mux::planner_start_state(r, selection_, {arm_mode_[0], arm_mode_[1]}, context);
  // Counted up before the trajectory is attached. If that step throws, a number is skipped but not
  // reused.
  state["motion_id"] = ++motion_counter_;
  if (r.contains("trajectory_type")) {
    joint_mux::attach_planner_trajectory(state, r, stored_profile_);
  }
  planner_state_ = std::move(state);
  planner_active_ = true;
  // Per-motion supervision starts afresh. Sequence numbers have to exceed 0, and the producer gets
  // the full silence limit to deliver its first batch.
  last_planner_sequence_ = 0;
  last_planner_stamp_ns_ = 0;
  converged_since_ns_ = 0;
  producer_sample_steady_ns_ = steady_now_ns();
  publish_planner();
}

// Supervises in a fixed order: deadline, readiness and silence, clock, then convergence. An
// exception while reading the state also ends the motion.
void JointCmdMuxNode::planner_tick()
{
  if (!planner_active_) { return; }
  try {
    // Comes before the readiness check so that an overdue motion is reported as a timeout even if
    // its producer has gone silent too.
    if (planner_deadline_passed()) {
      finish_planner("timeout", "feedback convergence timeout");
      return;
    }
    // This also holds after the trajectory's end: batches must continue until the feedback has
    // settled, or the motion fails. Silence is measured on the steady clock, so jumps of ROS time
    // do not affect it.
    if (!planner_ready() || steady_now_ns() - producer_sample_steady_ns_ >= kProducerSilenceNs) {
      finish_planner("failed", "readiness or producer sample expired");
      return;
    }
    const std::int64_t now = ros_now_ns();
    const double elapsed =
      static_cast<double>(now - planner_state_.at("start_ns").get<std::int64_t>()) / 1e9;
    const double duration = planner_state_.at("duration_sec").get<double>();
    if (elapsed < 0.0) {
      finish_planner("failed", "clock moved backwards");
      return;
    }
    if (elapsed < duration) { return; }
    // The flag makes this publication happen once per motion, at the first tick past the duration.
    if (!planner_state_.at("trajectory_finished").get<bool>()) {
      planner_state_["trajectory_finished"] = true;
      publish_planner();
    }
    const auto target = planner_state_.at("target").get<std::vector<double>>();
    const auto & newest = recent_feedback_.back();
    double error = 0.0;
    for (std::size_t j = 0; j < joint_mux::kPlannerJoints && j < target.size(); ++j) {
      error = std::max(error, std::abs(newest.arm_positions[j] - target[j]));
    }
    // One reading outside the band restarts the wait. If the error first falls to 0.02 rad at 10.0
    // s, success comes at the first tick from 10.2 s on, provided every tick between stayed
    // inside.
    if (error <= kConvergenceBand) {
      if (converged_since_ns_ == 0) {
        converged_since_ns_ = now;
      } else if (now - converged_since_ns_ > kStableNs) {
        finish_planner("succeeded", "feedback reached and stable");
        return;
      }
    } else {
      converged_since_ns_ = 0;
    }
    if (elapsed >= duration + kConvergenceGraceSec) {
      finish_planner("timeout", "feedback convergence timeout");
    }
  } catch (const std::exception & e) {
    finish_planner("failed", e.what());
  }
}

// input_sequence carries the motion id. A batch of another motion is dropped silently, whereas a
// bad batch of the running motion ends it.
void JointCmdMuxNode::receive_planner(const Envelope & batch)
{
  if (!planner_active_ || batch.input_sequence != motion_counter_) { return; }
  try {
    const std::int64_t stamp = joint_mux::stamp_ns(batch.header.stamp);
    const std::int64_t start_ns = planner_state_.at("start_ns").get<std::int64_t>();
    // Planner batches must leave the arm and upstream IK fields empty. Sequence and stamp both
    // have to grow strictly, so a duplicate ends the motion.
    if (
      !planner_ready() || batch.header.frame_id != "base_link" || batch.authorized_arms != 0 ||
      batch.arm_rearm_ns[0] != 0 || batch.arm_rearm_ns[1] != 0 || batch.arm_sample_ns[0] != 0 ||
      batch.arm_sample_ns[1] != 0 || !batch.upstream_ik_epoch.empty() ||
      batch.upstream_ik_revision != 0 || batch.upstream_verified ||
      batch.sequence <= last_planner_sequence_ || stamp <= last_planner_stamp_ns_ ||
      stamp < start_ns) {
      refuse("PLANNER_AUTHORITY_INVALID");
    }
    if (!accept_joint_batch(
          batch, 1, selection_, 3, ros_now_ns(), switch_stamp_ns_, last_planner_sequence_)) {
      refuse("PLANNER_BATCH_INVALID");
    }
    // Time comes from the batch's stamp, not its arrival, so transport delay does not count as
    // deviation. At 0.2 s a joint still speeding up under the built-in law must be 0.01 rad from
    // its start.
    const double t = static_cast<double>(stamp - start_ns) / 1e9;
    const auto expected = joint_mux::planner_expected_positions(planner_state_, t);
    for (std::size_t j = 0; j < joint_mux::kPlannerJoints; ++j) {
      const double position = j < 7 ? batch.left_positions[j] : batch.right_positions[j - 7];
      // Written as a negated <= so that NaN, which fails the comparison, is refused as well.
      if (!(std::abs(expected[j] - position) <= kBatchTolerance)) {
        refuse("PLANNER_TRAJECTORY_INVALID");
      }
    }
    // Reached only by a batch that passed all checks, so refused ones do not keep the motion
    // alive.
    last_planner_stamp_ns_ = stamp;
    producer_sample_steady_ns_ = steady_now_ns();
    const Envelope copy = batch;
    observe_final(&copy, kinematics_generation(), producer_sample_steady_ns_);
    if (batch_pub_) { batch_pub_->publish(batch); }
    // Planner batches carry no arm mask: each commands both arms. The stamp
    // of the output stays, so the planner's own supervision alone ends a
    // motion whose batches stop.
    record_direct_output(batch, 3u);
  } catch (const std::exception & e) {
    finish_planner("failed", e.what());
  }
}

// A profile that cannot be parsed leaves null behind, which keeps planner_ready false until a
// usable one arrives. Receiving the same content again does not disturb a motion.
void JointCmdMuxNode::robot_profile_callback(const std_msgs::msg::String & message)
{
  nlohmann::json parsed;
  try {
    parsed = parse_network_json(message.data);
  } catch (const std::exception &) {
    finish_planner("failed", "invalid profile");
    stored_profile_ = nullptr;
    return;
  }
  if (parsed != stored_profile_) { finish_planner("failed", "profile identity changed"); }
  stored_profile_ = std::move(parsed);
}

// A changed identity ends the running motion, whose start was checked against the old one.
void JointCmdMuxNode::robot_info_callback(const tobrin_msgs::msg::RobotInfo & message)
{
  if (message.robot_type != sdk_identity_) { finish_planner("failed", "SDK identity changed"); }
  sdk_identity_ = message.robot_type;
}

// Revision and motion id are expected as decimal text, such as "7". A number there, or a missing
// key, throws and the message is ignored.
void JointCmdMuxNode::planner_rejection_callback(const std_msgs::msg::String & message)
{
  try {
    const nlohmann::json r = parse_network_json(message.data);
    if (!planner_active_) { return; }
    if (
      r.at("epoch").get<std::string>() != selection_.epoch ||
      r.at("revision").get<std::string>() != std::to_string(selection_.revision) ||
      r.at("motion_id").get<std::string>() != std::to_string(motion_counter_)) {
      return;
    }
    // A rejection that arrives past the deadline is reported as the timeout it coincides with.
    if (planner_deadline_passed()) {
      finish_planner("timeout", "feedback convergence timeout");
    } else {
      finish_planner("failed", "Robot revoked execution");
    }
  } catch (const std::exception &) {}
}

}  // namespace tobrin_qp_controller
