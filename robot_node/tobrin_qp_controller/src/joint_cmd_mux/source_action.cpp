// Source actions of the arms-only layout: the session service that grants
// sources 2 and 3 the arms for a target (or, for replay, a trajectory from
// the robot's pose), the grant published on info/source_action, and the
// admission of those sources' batches under it.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "hesk/trajectory.hpp"
#include "joint_cmd_mux_node.hpp"
#include "selection_protocol.hpp"

namespace tobrin_qp_controller
{

namespace
{

// Counted in bytes of the string, not in characters.
constexpr std::size_t kMaxRequestIdBytes = 128;
// One nanosecond less than kGrantWindowNs. A target sampled exactly 499,999,999 ns ago is still
// accepted, and its grant then expires 1 ns after now, so no accepted target gets a grant that has
// already run out.
constexpr std::int64_t kRequestMaxAgeNs = 499'999'999;
constexpr std::int64_t kGrantWindowNs = 500'000'000;

// The code travels as the exception text: source_action_callback catches it and returns it as
// response.message.
[[noreturn]] void refuse(const char * code)
{
  throw std::runtime_error(code);
}

bool valid_request_id(const nlohmann::json & request)
{
  const auto it = request.find("request_id");
  if (it == request.end() || !it->is_string()) { return false; }
  const auto & id = it->get_ref<const std::string &>();
  return !id.empty() && id.size() <= kMaxRequestIdBytes;
}

// Null, {} and [] all mean that there is no grant. A withdrawn grant still counts as held, because
// withdrawal keeps the object and only sets its "active" to false.
bool grant_held(const nlohmann::json & grant)
{
  return !grant.is_null() && !(grant.is_object() && grant.empty()) &&
         !(grant.is_array() && grant.empty());
}

}  // namespace

void JointCmdMuxNode::setup_source_action()
{
  // Transient local with depth 1 hands a late subscriber the last published grant state.
  source_action_pub_ = create_publisher<std_msgs::msg::String>(
    "info/source_action", rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local());
  source_action_srv_ = create_service<JsonCommand>(
    "control/source_action/session",
    [this](
      const std::shared_ptr<JsonCommand::Request> rq, std::shared_ptr<JsonCommand::Response> rs) {
      source_action_callback(*rq, *rs);
    });
}

// Gate for both submitting an action and passing its batches on, so a grant already given stops
// having effect here as soon as one of these conditions lapses.
bool JointCmdMuxNode::source_action_ready()
{
  // The size test has to precede the index into source_prefixes_. The prefix test ties index 2 to
  // control/user and index 3 to control/replay, so a reordered source table cannot lend one
  // source's rights to another.
  if (
    !arms_only() || (active_source_ != 2 && active_source_ != 3) ||
    static_cast<std::size_t>(active_source_) >= source_prefixes_.size() ||
    source_prefixes_[static_cast<std::size_t>(active_source_)] !=
      (active_source_ == 2 ? "control/user" : "control/replay")) {
    return false;
  }
  if (
    !feedback_valid_ || !feedback_seen_ || !robot_state_seen_ ||
    final_kinematics_profile() == nullptr) {
    return false;
  }
  if (!stored_profile_.is_object() || stored_profile_.empty()) { return false; }
  // A missing key or a value that is not a boolean counts as not verified; testing the type first
  // keeps get<bool> from throwing.
  const auto verified = stored_profile_.find("control_verified");
  if (verified == stored_profile_.end() || !verified->is_boolean() || !verified->get<bool>()) {
    return false;
  }
  const std::int64_t steady = steady_now_ns();
  const double timeout = settings_.feedback_timeout;
  // Both ages are taken on the steady clock, so a wall-clock step does not change them. The bound
  // is strict: with a timeout of 0.5 s, an age of exactly 0.5 s is already stale.
  return static_cast<double>(steady - feedback_steady_ns_) / 1e9 < timeout &&
         static_cast<double>(steady - robot_state_steady_ns_) / 1e9 < timeout;
}

// Returns whether a grant was held, not whether it was still active, so a second call also returns
// true. Nothing is published here; the service callback does that afterwards.
bool JointCmdMuxNode::withdraw_source_action()
{
  if (!grant_held(source_action_.grant)) { return false; }
  // Must run before arms is cleared. The fence moves only when arms were really granted, and max
  // keeps it from going backwards if ROS time does.
  if (source_action_.arms != 0) {
    source_action_.revoked_until = std::max(source_action_.revoked_until, ros_now_ns());
  }
  source_action_.arms = 0;
  if (source_action_.grant.is_object()) { source_action_.grant["active"] = false; }
  return true;
}

// Publishes only on the change from active to inactive, so repeated calls send one message. After
// withdraw_source_action it sends nothing, as "active" is already false by then.
void JointCmdMuxNode::publish_source_action_withdrawal()
{
  nlohmann::json & grant = source_action_.grant;
  if (!source_action_pub_ || !grant.is_object()) { return; }
  const auto active = grant.find("active");
  if (active == grant.end() || !active->is_boolean() || !active->get<bool>()) { return; }
  *active = false;
  std_msgs::msg::String m;
  m.data = grant.dump();
  source_action_pub_->publish(m);
}

// Runs one operation and turns each standard exception from it, refusal code or JSON error alike,
// into a failed response with an empty result_json. An operation that is neither cancel nor revoke
// goes to submit_source_action, which refuses unknown ones with NOT_READY.
void JointCmdMuxNode::source_action_callback(
  const JsonCommand::Request & request, JsonCommand::Response & response)
{
  response.success = false;
  response.result_json.clear();
  try {
    nlohmann::json r = parse_network_json(request.command_json);
    const nlohmann::json & operation = r.at("operation");
    bool withdrawn = true;
    if (operation == "cancel_request") {
      if (r.at("epoch") != selection_.epoch || r.at("revision") != selection_.revision) {
        refuse("ACTION_SUPERSEDED");
      }
      if (!valid_request_id(r)) { refuse("REQUEST_INVALID"); }
      const std::string id = r.at("request_id").get<std::string>();
      // Recorded before looking for a matching grant: if the cancel overtakes its submit, the
      // later submit finds the id already used and is refused with REQUEST_REPLAY.
      source_action_requests_.record(id);
      const nlohmann::json & grant = source_action_.grant;
      // The && chain reaches withdraw_source_action only when the held grant carries this id, so a
      // cancel cannot end another request's grant.
      withdrawn = grant_held(grant) && grant.is_object() && grant.contains("request_id") &&
                  grant.at("request_id") == id && withdraw_source_action();
    } else if (operation == "revoke") {
      const nlohmann::json & grant = source_action_.grant;
      // The request must match both the current selection and the held grant, down to the
      // generation. A late revoke meant for an earlier grant therefore leaves its successor alone.
      if (
        !grant_held(grant) || r.at("epoch") != selection_.epoch ||
        r.at("revision") != selection_.revision || r.at("epoch") != grant.at("epoch") ||
        r.at("revision") != grant.at("revision") ||
        r.at("generation") != source_action_.generation) {
        refuse("ACTION_SUPERSEDED");
      }
      withdraw_source_action();
    } else {
      submit_source_action(r, operation == "submit_trajectory");
    }
    // Reached after each accepted operation, including a cancel that matched nothing, in which
    // case the unchanged grant is published again.
    std_msgs::msg::String m;
    m.data = source_action_.grant.dump();
    source_action_pub_->publish(m);
    if (batch_pub_ && cached_zun_output_) { publish_zun_revocation(); }
    response.success = true;
    // A cancel that named no held grant still fences its id; it says so.
    response.message = withdrawn ? m.data : "NO_MATCHING_GRANT";
    response.result_json = m.data;
  } catch (const std::exception & e) {
    response.success = false;
    response.message = e.what();
    response.result_json.clear();
  }
}

// Turns the request `g` itself into the grant by adding fields to it, then offers it to
// source_action_.observe. Each failed check throws, and the held grant is not touched before that
// last call.
void JointCmdMuxNode::submit_source_action(nlohmann::json & g, bool trajectory_operation)
{
  const nlohmann::json & operation = g.at("operation");
  if (
    (operation != "submit" && operation != "submit_trajectory") || !source_action_ready() ||
    recent_feedback_.empty()) {
    refuse("NOT_READY");
  }
  // The id is used up here, ahead of the remaining checks. A request refused further down needs a
  // new request_id to be tried again.
  if (
    !valid_request_id(g) ||
    !source_action_requests_.record(g.at("request_id").get<std::string>())) {
    refuse("REQUEST_REPLAY");
  }
  if (
    g.at("epoch") != selection_.epoch || g.at("revision") != selection_.revision ||
    g.at("source") != active_source_) {
    refuse("OWNER_MISMATCH");
  }
  // A replay acts for the session's owner alone. A policy acts for the
  // selection, which a plain switch makes without an owner; only a request
  // naming another owner than a session's holder is refused.
  if (active_source_ == 3) {
    // A missing owner becomes an empty string, which can never equal the non-empty session owner
    // required below.
    const std::string owner =
      g.contains("owner") ? g.at("owner").get<std::string>() : std::string();
    if (session_owner_.empty() || owner != session_owner_) { refuse("REPLAY_NOT_OWNED"); }
  } else if (joint_mux::names_another_owner(g, session_owner_)) {
    refuse("OWNER_MISMATCH");
  }
  const std::int64_t now = ros_now_ns();
  const nlohmann::json & stamp = g.at("stamp_ns");
  if (!stamp.is_number_integer()) { refuse("REQUEST_SAMPLE_INVALID"); }
  const std::int64_t s = stamp.get<std::int64_t>();
  // Testing s > now first also keeps the subtraction from going negative.
  if (s <= 0 || s > now || now - s > kRequestMaxAgeNs) { refuse("REQUEST_SAMPLE_INVALID"); }
  g["version"] = 1;
  g["active"] = true;
  // Counted up before the checks below, so a refused request leaves a gap in the generations. They
  // still rise, but need not be consecutive.
  g["generation"] = ++source_action_generation_;
  const bool replay_trajectory = g.at("kind") == "replay_trajectory";
  // The pairing is enforced both ways: this line refuses a replay trajectory under plain "submit",
  // and the trajectory branch refuses other kinds under "submit_trajectory".
  if (replay_trajectory && !trajectory_operation) { refuse("TRAJECTORY_OPERATION_INVALID"); }
  const auto & newest = recent_feedback_.back();
  // Overwrites a seed sent by the requester with the newest measured arm positions. The trajectory
  // branch replaces it again with the checked start pose. recent_feedback_ is known not to be
  // empty from the first check.
  g["seed"] = std::vector<double>(newest.arm_positions.begin(), newest.arm_positions.end());
  g["seed_stamp_ns"] = joint_mux::stamp_ns(newest.header.stamp);
  if (trajectory_operation) {
    if (active_source_ != 3 || !replay_trajectory) { refuse("TRAJECTORY_SOURCE_INVALID"); }
    nlohmann::json & trajectory = g.at("trajectory");
    if (!hesk::valid_trajectory(trajectory, stored_profile_)) { refuse("TRAJECTORY_INVALID"); }
    const std::int64_t f = g.at("feedback_stamp_ns").get<std::int64_t>();
    const nlohmann::json & start = trajectory.at("start");
    // Stamp and positions must both equal one retained feedback sample exactly, with no tolerance.
    // This proves that the trajectory starts from a pose the robot reported.
    const bool sample = std::any_of(
      recent_feedback_.begin(), recent_feedback_.end(),
      [&](const tobrin_msgs::msg::Jointfeedback & fb) {
        return joint_mux::stamp_ns(fb.header.stamp) == f &&
               nlohmann::json(
                 std::vector<double>(fb.arm_positions.begin(), fb.arm_positions.end())) == start;
      });
    // A sample from before switch_stamp_ns_ is refused even when it is recent enough by age.
    if (f < switch_stamp_ns_ || f <= 0 || f > now || now - f > kRequestMaxAgeNs || !sample) {
      refuse("FEEDBACK_SAMPLE");
    }
    g["seed"] = start;
    g["seed_stamp_ns"] = f;
    // The trajectory is timed from its acceptance, not from when it was requested, and the grant
    // is stamped with the same instant.
    trajectory["start_ns"] = now;
    g["stamp_ns"] = now;
    // The trajectory's length plus 5 s of margin: a duration of 2.5 s gives now + 7,500,000,000
    // ns.
    g["expires_ns"] = now + static_cast<std::int64_t>(std::trunc(
                              (5.0 + trajectory.at("duration_sec").get<double>()) * 1e9));
  } else {
    // Counted from the sample, not from now: a target sampled 200 ms ago leaves a grant of 300 ms.
    g["expires_ns"] = s + kGrantWindowNs;
  }
  // Left arm first, then right, in one vector for the target check.
  std::vector<double> target = g.at("left").get<std::vector<double>>();
  const std::vector<double> right = g.at("right").get<std::vector<double>>();
  target.insert(target.end(), right.begin(), right.end());
  if (!planner_target_valid(target)) { refuse("TARGET_INVALID"); }
  if (!source_action_.observe(
        g, selection_.epoch, selection_.revision, active_source_, stored_profile_, recent_feedback_,
        true, now)) {
    refuse("ACTION_INVALID");
  }
}

// Admits one batch of source 2 or 3. A batch that comes while the source is not ready, or that
// source_action_.input turns down, is dropped without changing the cached output.
void JointCmdMuxNode::source_action_path(
  std::size_t index, const Envelope & batch, std::int64_t steady)
{
  if (!source_action_ready()) { return; }
  const std::int64_t now = ros_now_ns();
  if (!source_action_.input(batch, now)) { return; }
  cached_zun_output_ = batch;
  cached_zun_generation_ = kinematics_generation();
  cached_zun_steady_ns_ = source_action_.grant.value("steady_stamp_ns", std::int64_t{0});
  // The mask can only take arms away from those the batch was authorized for, never add one.
  cached_zun_output_->authorized_arms =
    static_cast<std::uint8_t>(cached_zun_output_->authorized_arms & zun_output_mask());
  if (index == 3 && source_action_.trajectory()) {
    // A trajectory is the robot's own motion: it goes out at once, past the
    // blend and the source record.
    initial_output_pending_ = false;
    blend_waiting_ = false;
    blending_ = false;
    last_batch_sequence_ = batch.sequence;
    // Set here as well because cache_direct_zun_output returns before its own assignment when the
    // mask has left no arm.
    output_stamp_ns_ = joint_mux::stamp_ns(batch.header.stamp);
    cache_direct_zun_output(*cached_zun_output_);
    publish_zun_batch(*cached_zun_output_);
    return;
  }
  cache_and_hand_off(index, batch, steady);
}

}  // namespace tobrin_qp_controller
