// Source switching, selection sessions, the selection revoke, the IK epoch
// fence, grant revocations and the selection publications.
#include <exception>
#include <string>

#include "joint_cmd_mux_node.hpp"
#include "mux_texts.hpp"
#include "request_json.hpp"
#include "selection_protocol.hpp"

namespace tobrin_qp_controller
{
namespace
{

namespace texts = joint_mux::texts;

const char * yes_no(bool value)
{
  return value ? "true" : "false";
}

}  // namespace

// Plain switch service: -1 is idle and 0 to source_count() - 1 are the sources. A planner may be
// kept on re-selection only when no session owns the selection, and the reply's error_code carries
// the active source even on refusal.
void JointCmdMuxNode::switch_source_callback(
  const std::shared_ptr<rmw_request_id_t> header, const std::shared_ptr<Int::Request> request,
  std::shared_ptr<Int::Response> response)
{
  const std::string identity = service_request_identity(header);
  const int old = active_source_;
  const std::int64_t data = request->data;
  // The 32-bit cast is only for the trace. The range test uses the full 64-bit value, so
  // 4294967296, which narrows to 0, is refused and does not select source 0.
  trace_switch_request(settings_.switch_service, identity, data, static_cast<std::int32_t>(data));
  if (data < -1 || data >= source_count()) {
    response->success = false;
    response->error_code = active_source_;
    response->message = texts::kInvalidSource;
  } else {
    apply_switch(data, *response, session_owner_.empty(), false);
  }
  trace_switch_result(settings_.switch_service, identity, old, *response);
}

// The same switch with numbers one higher: 0 is idle and 1 is source 0. With three sources, 3
// selects source 2 and 4 is refused.
void JointCmdMuxNode::compat_set_input_callback(
  const std::shared_ptr<rmw_request_id_t> header, const std::shared_ptr<Int::Request> request,
  std::shared_ptr<Int::Response> response)
{
  const std::string & service = settings_.compat_set_input_service;
  const std::string identity = service_request_identity(header);
  const int old = active_source_;
  const std::int64_t data = request->data;
  // data - 1 without overflow at the bottom of the range.
  const std::int64_t shifted = data == INT64_MIN ? data : data - 1;
  trace_switch_request(service, identity, data, shifted);
  if (data < 0 || data > source_count()) {
    std::string message = "Invalid input. Valid values: 0=idle";
    for (std::size_t i = 0; i < source_names_.size(); ++i) {
      message += " " + std::to_string(i + 1) + "=" + source_names_[i];
    }
    message += ". Active input remains " + std::to_string(active_source_ + 1) + " (" +
               active_source_name() + ")";
    response->success = false;
    response->error_code = active_source_ + 1;
    response->message = message;
    RCLCPP_WARN(get_logger(), "%s", message.c_str());
  } else {
    apply_switch(shifted, *response, session_owner_.empty(), false);
    // apply_switch wrote the zero-based number, so it is replaced by the shifted one on success
    // and on refusal alike.
    response->error_code = active_source_ + 1;
  }
  trace_switch_result(service, identity, old, *response);
}

// The one path by which the services here change the active source. All refusals come before the
// first change to the selection, so a refused switch leaves revision, owner and source as they
// were. A target of -1 skips the motion and feedback checks, so idle can be reached even when the
// robot is not ready.
void JointCmdMuxNode::apply_switch(
  std::int64_t source, Int::Response & response, bool keep_planner, bool operator_hotkey)
{
  const auto refuse = [&](const std::string & message) {
    response.success = false;
    response.error_code = active_source_;
    response.message = message;
  };
  if (source < -1 || source >= source_count()) {
    refuse(
      "Invalid source. Valid range is -1 idle or 0.." + std::to_string(source_count() - 1) +
      ". Active source remains " + std::to_string(active_source_) + " (" + active_source_name() +
      ")");
    RCLCPP_WARN(get_logger(), "%s", response.message.c_str());
    return;
  }
  const int target = static_cast<int>(source);
  if (target >= 0) {
    if (!motion_output_ready()) {
      refuse(texts::kMovableRequired);
      return;
    }
    // A planner re-selected while its session holds keeps everything,
    // unless its running motion is past its deadline.
    if (
      target == 1 && keep_planner && active_source_ == 1 && arms_only() && planner_ready() &&
      !(planner_active_ && planner_deadline_passed())) {
      // This early success does not raise the revision or clear the owner, so requests that name
      // the current session remain valid.
      response.success = true;
      response.error_code = active_source_;
      response.message = texts::kPlannerUnchanged;
      publish_active_source();
      return;
    }
    // In idle there is no running output to continue from, so a measured snapshot is published
    // first. It has to be recent; an old one would describe a pose the robot may have left.
    if (active_source_ == -1) {
      const std::int64_t steady = steady_now_ns();
      if (
        !feedback_snapshot_ || !feedback_seen_ ||
        static_cast<double>(steady - feedback_steady_ns_) / 1e9 > settings_.feedback_timeout) {
        refuse(texts::kFreshFeedbackToLeaveIdle);
        return;
      }
      publish_snapshot(*feedback_snapshot_);
    }
    // Runs while active_source_ still holds the old source, and also when the target is already
    // active.
    publish_switch_seed_joint_cmd_q(target);
    // Data stored for the target from an earlier period is discarded, so the new selection starts
    // without it. Selecting the active source again keeps its stored data.
    if (target != active_source_) {
      sources_[static_cast<std::size_t>(target)] = SourceState{};
      initial_output_pending_ = false;
      blend_waiting_ = false;
      blending_ = false;
    }
  }

  invalidate_targets(false);
  // The switch is committed from here. Clearing the owner ends any session, which is why
  // session_callback sets its owner only after this method returns.
  session_owner_.clear();
  // The revision grows even when the target equals the active source, so a request naming the
  // earlier revision no longer matches.
  selection_.revision += 1;
  source_action_requests_.identities.clear();
  source_action_requests_.arrival_order.clear();
  selection_.source = target;
  switch_stamp_ns_ = ros_now_ns();
  active_source_ = target;
  std::int64_t grip = 0;
  // zun_inputs_ready tests for active source 0, so this must follow the assignment to
  // active_source_. Before it, an acquire coming from another source would find the test false and
  // lose its grip time.
  if (operator_hotkey && arms_only() && zun_inputs_ready()) { grip = switch_stamp_ns_; }
  operator_grip_ns_ = grip;
  last_batch_sequence_ = 0;
  // Both arms get the grip time as their candidate, or 0, which clears candidates left from before
  // the switch.
  arm_authority_.candidate_ns = {grip, grip};
  response.success = true;
  response.error_code = target;
  response.message = std::string(texts::kSourceSetPrefix) + std::to_string(target) + " (" +
                     active_source_name() + ")";
  RCLCPP_INFO(get_logger(), "%s", response.message.c_str());
  publish_active_source();

  // Idle has nothing to blend towards, so pending transitions, the output state and the unsent
  // command are cleared.
  if (target < 0) {
    initial_output_pending_ = false;
    blend_waiting_ = false;
    blending_ = false;
    output_state_ = SourceState{};
    latest_cmd_dirty_ = false;
  } else if (settings_.smooth_on_switch && settings_.transition_duration > 0.0) {
    // Blending takes precedence over publishing the cached command. With smoothing on but a
    // duration of 0, control falls through to the cached publication, if that is enabled.
    begin_transition_to_active_source("source switch");
  } else if (settings_.publish_cached_on_switch) {
    publish_cached_source(static_cast<std::size_t>(target));
  }
}

void JointCmdMuxNode::trace_switch_request(
  const std::string & service, const std::string & identity, std::int64_t data,
  std::int64_t normalized) const
{
  RCLCPP_INFO(
    get_logger(), texts::kTraceRequest, service.c_str(), identity.c_str(),
    static_cast<long long>(data), static_cast<long long>(normalized), active_source_,
    active_source_name().c_str());
}

// The old source is passed in because active_source_ may already have changed; comparing the two
// gives the changed flag in the trace.
void JointCmdMuxNode::trace_switch_result(
  const std::string & service, const std::string & identity, int old_source,
  const Int::Response & response) const
{
  RCLCPP_INFO(
    get_logger(), texts::kTraceResult, service.c_str(), identity.c_str(), yes_no(response.success),
    old_source, active_source_, active_source_name().c_str(), yes_no(old_source != active_source_),
    static_cast<long long>(response.error_code), yes_no(blend_waiting_), yes_no(blending_),
    response.message.c_str());
}

// decide_session_request only judges the request; the switch itself happens here. The current
// selection is returned even on refusal, so a client with an outdated revision learns the present
// one.
void JointCmdMuxNode::session_callback(
  const JsonCommand::Request & request, JsonCommand::Response & response)
{
  const joint_mux::SessionDecision decision = joint_mux::decide_session_request(
    request.command_json, selection_, session_owner_, ik_fence_.accepted(), system_now_ns());
  if (!decision.refusal.empty()) {
    response.success = false;
    response.message = decision.refusal;
  } else {
    Int::Response local;
    local.error_code = 0;
    local.success = false;
    apply_switch(decision.source, local, decision.keep_planner, decision.operator_hotkey);
    // An owner is recorded only if the switch succeeded. After a release the owner stays empty, as
    // apply_switch left it, and after a refused switch the previous owner keeps the session.
    if (local.success && decision.op != "release") { session_owner_ = decision.owner; }
    response.success = local.success;
    response.message = local.message;
  }
  response.result_json = joint_mux::compact_text(selection_.json());
}

// Puts the multiplexer into idle if the request names the current epoch, revision and source. No
// owner is needed, and a refusal returns an empty result_json, unlike session_callback.
void JointCmdMuxNode::selection_revoke_callback(
  const JsonCommand::Request & request, JsonCommand::Response & response)
{
  response.result_json.clear();
  try {
    const SourceSession named = joint_mux::read_selection_request(request.command_json);
    if (!joint_mux::names_current_selection(named, selection_)) {
      response.success = false;
      response.message = texts::kSessionSuperseded;
      return;
    }
  } catch (const std::exception & e) {
    response.success = false;
    response.message = e.what();
    return;
  }
  Int::Response local;
  // A switch to -1 passes no refusing branch. It also raises the revision, so the same revoke sent
  // twice is refused the second time.
  apply_switch(-1, local, false, false);
  response.success = local.success;
  response.message = local.message;
  response.result_json = joint_mux::compact_text(selection_.json());
}

void JointCmdMuxNode::fence_callback(
  const JsonCommand::Request & request, JsonCommand::Response & response)
{
  // Where the IK multiplexer's selection is followed, a fence must name it.
  const auto reply = ik_fence_.handle(
    request.command_json, selection_.epoch, system_now_ns(), settings_.ik_source_count,
    arms_only() ? &observed_ik_selection_ : nullptr);
  // A newly accepted fence makes targets computed under the earlier IK selection obsolete, but
  // only source 0 depends on them. The selection is published again because its text carries the
  // accepted IK epoch and revision.
  if (reply.accepted) {
    if (active_source_ == 0) { invalidate_targets(false); }
    publish_active_source();
  }
  response.success = reply.success;
  response.message = reply.message;
  response.result_json = reply.result_json;
}

// Revokes the grant of one IK source. The request must first name the current joint and IK
// selections, then the grant itself decides on it. Only after both agree are inputs dropped and
// the revocation published.
void JointCmdMuxNode::grant_revoke_callback(
  int grant_source, const JsonCommand::Request & request, JsonCommand::Response & response)
{
  response.result_json.clear();
  response.success = false;
  try {
    const nlohmann::json command = joint_mux::parse_request_object(request.command_json);
    if (!joint_mux::grant_revocation_names_selections(
          command, selection_, active_source_, observed_ik_selection_, ik_fence_.accepted(),
          grant_source)) {
      response.message = texts::kActionSuperseded;
      return;
    }
    const std::int64_t now = ros_now_ns();
    // Grant source 2 uses the revoke-through operation and any other value the replay one. Both
    // are judged against the same selections and the same time.
    const RevocationOutcome outcome =
      grant_source == 2
        ? grant_.revoke_vla_through_outcome(command, selection_, observed_ik_selection_, now)
        : grant_.revoke_replay_outcome(command, selection_, observed_ik_selection_, now);
    // Malformed and superseded outcomes return before the inputs and poses are touched, so a late
    // request does not disturb newer work.
    if (outcome == RevocationOutcome::malformed) {
      response.message = texts::kRequestInvalid;
      return;
    }
    if (outcome == RevocationOutcome::superseded) {
      response.message = texts::kActionSuperseded;
      return;
    }
    drop_zun_inputs();
    if (batch_pub_ && cached_zun_output_) { publish_zun_revocation(); }
    revoke_eef(true);
    response.success = true;
    response.message = texts::kRevoked;
  } catch (const std::exception &) {
    // Missing keys and wrong types end here with a fixed text; the library's message is not passed
    // on.
    response.success = false;
    response.message = texts::kRequestInvalid;
  }
}

void JointCmdMuxNode::publish_active_source()
{
  std_msgs::msg::Int32 active;
  active.data = active_source_;
  active_source_pub_->publish(active);
  std_msgs::msg::String selection;
  // Idle has no entry in source_prefixes_, and index -1 must not be used, so its prefix is empty.
  const std::string prefix = active_source_ >= 0
                               ? source_prefixes_[static_cast<std::size_t>(active_source_)]
                               : std::string();
  selection.data = joint_mux::selection_json(
    selection_, prefix, settings_.body_joint_count, settings_.head_joint_count,
    ik_fence_.accepted(), operator_grip_ns_);
  selection_pub_->publish(selection);
  if (compat_mode_pub_) {
    std_msgs::msg::Int32 compat;
    // The compatibility topic uses the shifted numbering of compat_set_input_callback: idle is 0
    // and source 0 is 1.
    compat.data = active_source_ + 1;
    compat_mode_pub_->publish(compat);
  }
}

// Follows the IK multiplexer's selection. Anything but a ready repeat of the known selection ends
// the grant's validity, resets the arm authority and drops the inputs.
void JointCmdMuxNode::ik_selection_callback(const std_msgs::msg::String & message)
{
  const std::int64_t now = ros_now_ns();
  try {
    const joint_mux::IkSelection ik = joint_mux::read_ik_selection(message.data);
    // Must be computed before observed_ik_selection_ is overwritten below, or every message would
    // look like a repeat.
    const bool repeat =
      observed_ik_selection_.matches(ik.session.epoch, ik.session.revision, ik.session.source);
    if (!(repeat && ik.ready)) {
      // If source 0 is active and the fence has already accepted this very selection, the grant is
      // revoked; in other cases it is only invalidated.
      if (
        active_source_ == 0 &&
        ik_fence_.accepted().matches(ik.session.epoch, ik.session.revision, ik.session.source)) {
        grant_.revoke(now);
      } else {
        grant_.invalidate(now);
      }
      arm_authority_.reset(now);
      drop_zun_inputs();
    }
    observed_ik_selection_ = ik.session;
    ik_ready_ = ik.ready;
  } catch (const std::exception &) {
    // Unreadable text keeps the last observed selection but clears ready, which is enough to make
    // zun_inputs_ready and vla_ready false. Parked and pending inputs go too, so they are not used
    // once a readable message arrives.
    ik_ready_ = false;
    arm_authority_.reset(now);
    parked_input_.clear();
    zun_inputs_.clear_pending();
  }
  if (batch_pub_ && cached_zun_output_) { publish_zun_revocation(); }
}

// Applies only while the fence has accepted no epoch; after that, the fenced selection governs.
// The first message just records the source, since there is nothing to compare it with.
void JointCmdMuxNode::ik_active_source_callback(const std_msgs::msg::Int32 & message)
{
  const std::int32_t previous = ik_active_source_;
  const bool was_known = ik_active_source_known_;
  ik_active_source_ = message.data;
  ik_active_source_known_ = true;
  if (
    !ik_fence_.accepted().epoch.empty() || !was_known || message.data == previous ||
    active_source_ != 0) {
    return;
  }
  // The IK source changed beneath active source 0, so blends and stored states belong to the
  // previous one. Output is held, the next output counts as initial again, and the cutoff marks
  // the time of the change.
  blend_waiting_ = false;
  blending_ = false;
  reset_source_states();
  output_hold_ = true;
  initial_output_pending_ = true;
  legacy_input_cutoff_ns_ = ros_now_ns();
}

}  // namespace tobrin_qp_controller
