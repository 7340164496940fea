// Selection sessions on both multiplexers: capture of the sources to give
// back, transitions confirmed by each multiplexer's selection topic, one
// time-out per step, quarantine on uncertain outcomes, and fail_sources, the
// one exit of every failing stage.
#include <chrono>

#include "recording_playback/bag_playback_node.hpp"
#include "tobrin_qp_controller/bounded_json.hpp"
#include "tobrin_qp_controller/ik_switch_reply.hpp"
#include "recording_playback/json_text.hpp"

namespace recording_playback
{

namespace
{

// Wall-clock time, used for the deadline sent to the multiplexers. Time-outs inside this node use
// steady_ns(), which clock adjustments do not move.
std::int64_t system_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::system_clock::now().time_since_epoch())
    .count();
}

}  // namespace

void BagPlaybackNode::trace(const char * event) const
{
  RCLCPP_INFO(
    get_logger(), "replay_source session=%llu transition=%llu phase=%d request=%llu event=%s steady_us=%lld",
    static_cast<unsigned long long>(playback_session_), static_cast<unsigned long long>(transition_id_),
    phase_, static_cast<unsigned long long>(mux_request_id_), event,
    static_cast<long long>(steady_ns() / 1000));
}

void BagPlaybackNode::capture_input_sources()
{
  // The first capture stands until the hand-back is complete. Capturing again during a replay
  // would record the replay's own sources as the ones to give back.
  if (sources_captured_) { return; }
  restore_joint_source_ = observed_joint_source_ ? *observed_joint_source_ : restore_joint_source_fallback_;
  restore_ik_source_ = observed_ik_source_ ? *observed_ik_source_ : restore_ik_source_fallback_;
  // Without automatic switching nothing is marked as captured, so no hand-back is ever owed.
  sources_captured_ = auto_switch_sources_;
  // Node name, ROS time and session number together, for example "/node:1000:3", tell this owner
  // from an earlier run of the same node.
  source_owner_ = std::string(get_fully_qualified_name()) + ":" + std::to_string(ros_now_ns()) + ":" +
                  std::to_string(playback_session_);
}

// Only records the targets and resets the step; source_switch_tick does the requests, step 0 for
// the IK multiplexer and step 1 for the joint multiplexer.
void BagPlaybackNode::start_transition(
  std::int32_t phase, std::int32_t ik_target, std::int32_t joint_target)
{
  phase_ = phase;
  ik_target_ = ik_target;
  joint_target_ = joint_target;
  sources_selected_ = false;
  transition_step_ = 0;
  ++transition_id_;
  // Ties the transition to the current session. Both stop() and fail_sources raise
  // playback_session_, which makes it obsolete without touching a request in flight.
  transition_session_ = playback_session_;
  transition_active_ = true;
  step_started_ns_ = steady_ns();
  trace("prepare_sources");
}

void BagPlaybackNode::select_playback_sources()
{
  revoke_eef_action();
  revoke_source_action();
  // The two calls above can raise the quarantine themselves when a revoke service is missing.
  if (quarantined_) { return; }
  if (revoke_pending() || joint_grant_) {
    // Sources are not switched while an old grant may still be live. The flag also keeps
    // source_switch_tick from entering the next phase on its own.
    selection_deferred_ = true;
    return;
  }
  capture_input_sources();
  if (ik_mode_) {
    start_transition(playback_sources, replay_ik_source_, qp_joint_source_);
  } else {
    start_transition(playback_sources, 0, pre_move_joint_source_);
  }
}

// Subscribes anew for each request. The topic is transient local, so the new subscription receives
// the latest selection even when nothing is published afterwards.
void BagPlaybackNode::subscribe_source(bool ik, std::uint64_t token)
{
  (ik ? ik_selection_token_ : joint_selection_token_) = token;
  auto & subscription = ik ? ik_selection_sub_ : joint_selection_sub_;
  // The old subscription goes first. A message of it that is already being delivered carries the
  // old token and is turned away in selection_callback.
  subscription.reset();
  subscription = create_subscription<std_msgs::msg::String>(
    ik ? "info/ik_request_mux/selection" : "info/joint_cmd_mux/selection",
    rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local(),
    [this, ik, token](std::shared_ptr<const std_msgs::msg::String> message) {
      selection_callback(ik, token, message);
    });
}

void BagPlaybackNode::selection_callback(
  bool ik, std::uint64_t token, std::shared_ptr<const std_msgs::msg::String> message)
{
  if (token != (ik ? ik_selection_token_ : joint_selection_token_)) { return; }
  try {
    const Json selection = tobrin_qp_controller::parse_network_json(message->data);
    const auto source = selection.at("source").get<std::int32_t>();
    // Joint selections count one below the node's source numbers: a reported 2 is source 3 here.
    // IK numbers are the same on both sides.
    const std::int32_t observed = ik ? source : source + 1;
    (ik ? observed_ik_source_ : observed_joint_source_) = observed;
    Json & session = ik ? ik_session_ : joint_session_;
    // With a session held, each selection must name its epoch and revision; a difference means the
    // multiplexer has moved on.
    if (session.is_object()) {
      const std::string epoch = selection.at("epoch").get<std::string>();
      const auto revision = selection.at("revision").get<std::uint64_t>();
      if (epoch != session.at("epoch").get<std::string>() ||
          revision != session.at("revision").get<std::uint64_t>()) {
        // This node's own request may have caused the change while its answer is still unread. The
        // selection is then left alone; a new one arrives when subscribe_source runs after the
        // answer.
        if (pending_mux_request_ && pending_mux_request_->ik == ik &&
            !pending_mux_request_->response_received) {
          return;
        }
        // Cleared before fail_sources, so that it neither revokes a grant under the lost session
        // nor plans to release that session. A session on the other multiplexer remains and is
        // still handed back.
        session = nullptr;
        replay_grant_ = nullptr;
        if (!ik) { source_action_ = nullptr; }
        fail_sources("Mux epoch/revision superseded; current owner preserved", false);
        return;
      }
    }
    // A step is confirmed only by a selection from the subscription opened for this request, after
    // its answer, and showing the requested source.
    if (pending_mux_request_ && pending_mux_request_->ik == ik &&
        pending_mux_request_->id == token && pending_mux_request_->response_received &&
        observed == pending_mux_request_->target) {
      if (!ik) {
        pending_mux_request_->feedback_confirmed = true;
        confirmed_joint_source_ = observed;
      } else if (flag_or(selection, "ready", false) || phase_ == restoring_sources) {
        // A hand-back is done once the selection shows the source it gave
        // back, ready or not: nothing of the replay flows either way.
        pending_mux_request_->feedback_confirmed = true;
        confirmed_ik_source_ = observed;
      }
    }
  } catch (const std::exception & e) {
    // fail_sources publishes and sends requests, so it can throw too. The inner catch keeps that
    // from leaving the subscription callback.
    try {
      fail_sources(std::string("Mux identity invalid: ") + e.what(), false);
    } catch (const std::exception & inner) {
      RCLCPP_ERROR(get_logger(), "Replay failure handling failed: %s", inner.what());
    }
  }
}

// True only when all receivers of a revocation can be reached. Tested before the first request of
// a replay transition, so sources are not taken while a later grant could not be withdrawn.
bool BagPlaybackNode::authority_services_ready() const
{
  if (!source_action_client_->service_is_ready() ||
      !source_action_robot_revoke_client_->service_is_ready()) {
    return false;
  }
  for (const auto & client : replay_revoke_clients_) {
    if (!client->service_is_ready()) { return false; }
  }
  return true;
}

// Returns true when it has started a hand-back, and the calling tick then carries on with its
// first step. Waits for revocations to settle, so sources do not change under a live grant.
bool BagPlaybackNode::start_restore_if_owed()
{
  if (!restore_pending_ || revoke_pending() || joint_grant_) { return false; }
  restore_pending_ = false;
  start_transition(
    restoring_sources, restore_ik_source_ ? *restore_ik_source_ : restore_ik_source_fallback_,
    restore_joint_source_ ? *restore_joint_source_ : restore_joint_source_fallback_);
  return true;
}

// One tick of the switching state machine. At most one request is in flight; once it is answered
// and confirmed, the same tick can go on to submit the next step.
void BagPlaybackNode::source_switch_tick()
{
  const std::int64_t now = steady_ns();
  const auto limit_passed = [this, now](std::int64_t since) {
    return static_cast<double>(now - since) / 1e9 > source_switch_timeout_sec_;
  };

  // 1. The request in flight.
  if (pending_mux_request_) {
    // Refers into the optional, so nothing below uses it once pending_mux_request_ has been reset.
    auto & pending = *pending_mux_request_;
    if (!pending.response_received && pending.future &&
        pending.future->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      std::shared_ptr<JsonCommand::Response> response;
      try {
        response = pending.future->get();
      } catch (const std::exception & e) {
        // A failed future does not tell whether the multiplexer switched, hence the quarantine.
        pending_mux_request_.reset();
        transition_active_ = false;
        fail_sources(std::string("Mux response failed; remote state uncertain: ") + e.what(), true);
        return;
      }
      trace("service_response");
      pending.response_received = true;
      // A late answer under quarantine only frees the request slot; its session is not adopted.
      if (quarantined_) {
        pending_mux_request_.reset();
        transition_active_ = false;
        return;
      }
      // The IK multiplexer answers a switch it made but whose fence with the
      // joint multiplexer failed with success false: the source is selected
      // and the session held, though nothing is forwarded.
      const bool ik_blocked =
        pending.ik && tobrin_qp_controller::ik_switch_made_but_blocked(response->message);
      if (!response->success && !ik_blocked) {
        pending_mux_request_.reset();
        transition_active_ = false;
        // A refusal is a definite outcome: the source was not switched, so no quarantine is
        // needed.
        fail_sources("Mux service rejected source selection: " + response->message, false);
        return;
      }
      Json session;
      try {
        session = tobrin_qp_controller::parse_network_json(response->result_json);
        // Checked before the session is stored, because selection_callback and later requests read
        // these keys with at() and fixed types.
        if (!session.is_object() || !session.at("epoch").is_string() ||
            !session.at("revision").is_number_unsigned() || !session.at("source").is_number_integer()) {
          throw std::invalid_argument("session keys missing or mistyped");
        }
      } catch (const std::exception & e) {
        // The multiplexer switched but its session cannot be named, so it
        // cannot be released either: the outcome is uncertain.
        pending_mux_request_.reset();
        transition_active_ = false;
        fail_sources(std::string("Mux session reply invalid; remote state uncertain: ") + e.what(), true);
        return;
      }
      (pending.ik ? ik_session_ : joint_session_) = session;
      // A blocked switch is not an acquired source; the session is kept so
      // that the restore gives it back. A blocked release has handed the
      // session back all the same, and the restore goes on.
      if (
        pending.ik && phase_ != restoring_sources &&
        (ik_blocked || !flag_or(session, "ready", true))) {
        pending_mux_request_.reset();
        transition_active_ = false;
        fail_sources(
          "IK multiplexer switch not ready (its fence failed): " + response->message, false);
        return;
      }
      // Comes after the session is stored, so the first selection received is compared with the
      // new epoch and revision and not with the old ones.
      subscribe_source(pending.ik, pending.id);
    }
    if (quarantined_) { return; }
    // Answer and matching selection are both required. The next step gets a time limit of its own,
    // counted from here.
    if (pending_mux_request_->response_received && pending_mux_request_->feedback_confirmed) {
      pending_mux_request_.reset();
      ++transition_step_;
      step_started_ns_ = now;
    } else {
      // One limit, counted from submission, covers both the answer and the selection. With an
      // answer in hand the outcome is known and the replay merely fails; without one it is
      // uncertain and leads to quarantine.
      if (limit_passed(pending_mux_request_->submitted_ns)) {
        if (pending_mux_request_->response_received) {
          pending_mux_request_.reset();
          transition_active_ = false;
          fail_sources("Mux feedback timeout after successful response", false);
        } else {
          // The request stays in pending_mux_request_ on purpose of the branch above that drains a
          // late answer under quarantine.
          fail_sources(
            "Mux response timeout; remote request may still execute. Quarantined: quiesce mux "
            "services before restarting playback node",
            true);
        }
      }
      return;
    }
  }
  if (quarantined_) { return; }

  // 3./4. No transition, or one of an earlier session.
  if (!transition_active_) {
    if (!start_restore_if_owed()) { return; }
  } else if (playback_session_ != transition_session_) {
    // Reached only with no request in flight, so a hand-back begins after the last answer of the
    // abandoned transition has been dealt with.
    transition_active_ = false;
    trace("obsolete_transition_drained");
    if (!start_restore_if_owed()) { return; }
  }

  // 5. Both done.
  if (transition_step_ >= 2) {
    transition_active_ = false;
    sources_selected_ = true;
    trace("both_mux_confirmed");
    // The hand-back is complete: captured sources, confirmations and sessions are forgotten
    // together and the lease is released, so the next replay captures afresh.
    if (phase_ == restoring_sources) {
      sources_captured_ = false;
      restore_ik_source_.reset();
      restore_joint_source_.reset();
      confirmed_ik_source_.reset();
      confirmed_joint_source_.reset();
      ik_session_ = nullptr;
      joint_session_ = nullptr;
      lease_.release();
      phase_ = idle;
    } else if (!paused_ && !selection_deferred_) {
      if (phase_ == pre_move_sources) {
        enter_pre_moving();
      } else if (phase_ == playback_sources) {
        begin_playback_clock();
      }
    }
    return;
  }

  // 6. Readiness of the grant services before the first request.
  if (transition_step_ == 0 && phase_ != restoring_sources && !authority_services_ready()) {
    // Nothing has been requested yet in this transition, so running out of time is a plain
    // failure. A hand-back skips this test, as it needs no new grant.
    if (limit_passed(step_started_ns_)) { fail_sources("REPLAY_AUTHORITY_UNAVAILABLE", false); }
    return;
  }

  const bool ik = transition_step_ == 0;
  Json & session = ik ? ik_session_ : joint_session_;
  // 7. Nothing to release on a multiplexer without a session.
  if (phase_ == restoring_sources && session.is_null()) {
    // A skipped multiplexer takes one tick. With no session on either, the third tick finds step 2
    // and completes the hand-back.
    ++transition_step_;
    return;
  }

  // 8. Submit.
  const std::int32_t target = ik ? ik_target_ : joint_target_;
  auto & client = ik ? ik_session_client_ : joint_session_client_;
  if (auto_switch_sources_ && !client->service_is_ready()) {
    if (limit_passed(step_started_ns_)) {
      transition_active_ = false;
      // During a hand-back this ends in quarantine although false is passed, because fail_sources
      // adds it for the restoring phase.
      fail_sources("Mux source selection service unavailable", false);
    }
    return;
  }
  (ik ? confirmed_ik_source_ : confirmed_joint_source_).reset();
  // The number is also the token of the subscription opened for this request, which is how
  // selections are matched to it.
  const std::uint64_t id = ++mux_request_id_;
  RCLCPP_INFO(
    get_logger(), "replay_source submit mux=%s target=%d request=%llu", ik ? "ik" : "joint", target,
    static_cast<unsigned long long>(id));
  PendingMuxRequest pending;
  pending.ik = ik;
  pending.target = target;
  pending.id = id;
  pending.submitted_ns = steady_ns();
  if (auto_switch_sources_) {
    Json request = Json::object();
    // A held session is updated, not acquired again. Release and update both name the epoch and
    // revision they act on, added below.
    request["op"] = phase_ == restoring_sources ? "release" : (session.is_object() ? "update" : "acquire");
    request["owner"] = source_owner_;
    request["source"] = ik ? target : target - 1;
    // One second from now on the wall clock, independent of source_switch_timeout_sec_.
    request["deadline_ns"] = system_now_ns() + 1'000'000'000;
    if (session.is_object()) {
      request["epoch"] = session.at("epoch");
      request["revision"] = session.at("revision");
    }
    try {
      auto rq = std::make_shared<JsonCommand::Request>();
      rq->command_json = compact_json(request);
      auto sent = client->async_send_request(rq);
      pending.client_request_id = sent.request_id;
      pending.future = sent.share();
    } catch (const std::exception & e) {
      transition_active_ = false;
      // Whether anything left the node is unknown after an exception, so this counts as uncertain.
      fail_sources(std::string("Mux request submission failed: ") + e.what(), true);
      return;
    }
    pending_mux_request_ = std::move(pending);
  } else {
    // Without automatic switching no request is sent. The step counts as answered and waits until
    // the selection topic shows the target, within the same time limit.
    pending.response_received = true;
    pending_mux_request_ = std::move(pending);
    subscribe_source(ik, id);
  }
  trace("submitted");
}

// Revokes first, then resets the playback state, and last decides whether sources can be handed
// back and whether the lease can go.
void BagPlaybackNode::fail_sources(const std::string & reason, bool quarantine)
{
  clear_scheduler();
  // A standing quarantine raised by a revocation loses its mark here, so confirmed revocations no
  // longer lift it.
  if (quarantine) { revoke_quarantine_ = false; }
  revoke_eef_action();
  revoke_source_action();
  // Must read phase_ before it is set to idle below: a failure during a hand-back leaves ownership
  // unresolved and quarantines on its own.
  quarantined_ = quarantined_ || quarantine || phase_ == restoring_sources;
  // Set after the revocations, because revoke_tick may write its own error; the reason given by
  // the caller is the one reported.
  last_error_ = reason;
  ++playback_session_;
  playing_ = false;
  paused_ = false;
  phase_ = idle;
  sources_selected_ = false;
  // A hand-back needs at least one session to release. It is only noted here and started by a
  // later source_switch_tick.
  restore_pending_ =
    sources_captured_ && !quarantined_ && (ik_session_.is_object() || joint_session_.is_object());
  selection_deferred_ = false;
  confirmed_ik_source_.reset();
  confirmed_joint_source_.reset();
  trace(quarantine ? "timeout_quarantine" : "failed_or_external_takeover");
  RCLCPP_ERROR(get_logger(), "Replay stopped: %s", compact_json(reason).c_str());
  if (ik_mode_) { publish_disable_ik_request(); }
  publish_status();
  // The lease is kept while anything is outstanding. When a hand-back is owed, source_switch_tick
  // releases it at the end of that.
  if (!quarantined_ && !revoke_pending() && !joint_grant_ && !restore_pending_ && !pending_mux_request_) {
    lease_.release();
  }
}

}  // namespace recording_playback
