// Stop, confirmed revocation of the replay and source-action grants at every
// receiver, the quarantine an unconfirmed revocation raises, and the
// cooperative shutdown step.
#include "recording_playback/bag_playback_node.hpp"
#include "recording_playback/json_text.hpp"

namespace recording_playback
{

namespace
{
// States of an entry in revoke_requests_. Pending covers two cases, told apart by retry_at_ns:
// zero while an answer is awaited, nonzero while the entry waits for its time to ask again.
constexpr std::int32_t kPending = 0;
constexpr std::int32_t kConfirmed = 1;
constexpr std::int32_t kUnconfirmed = 2;
constexpr std::int64_t kRevokeRetryNs = 20'000'000;
}  // namespace

// Clears the active flag first, so a second call returns at once and the published text already
// shows the grant as inactive. The grant itself is kept, since joint_batch_callback still matches
// outputs against its input range.
void BagPlaybackNode::revoke_eef_action()
{
  if (replay_grant_.is_null() || !flag_or(replay_grant_, "active", false)) { return; }
  replay_grant_["active"] = false;
  std_msgs::msg::String text;
  text.data = compact_json(replay_grant_);
  replay_action_pub_->publish(text);
  // With the context down only the published text goes out; no service request is started.
  if (!rclcpp::ok()) { return; }
  for (const auto & client : replay_revoke_clients_) { begin_revoke(client, replay_grant_); }
  // Evaluates the new entries now, not on the next tick. An unavailable service therefore raises
  // the quarantine before this method returns, which select_playback_sources relies on when it
  // tests quarantined_ right after.
  revoke_tick();
}

// Does nothing while joint_grant_ is set and leaves source_action_ in place, so callers that wait
// for a settled state test joint_grant_ beside revoke_pending().
void BagPlaybackNode::revoke_source_action()
{
  if (joint_grant_ || source_action_.is_null()) { return; }
  Json request = source_action_;
  if (request.is_object()) { request["operation"] = "revoke"; }
  // Cleared before sending so that a repeated call sends nothing. The entries hold their own copy
  // of the request, from which revoke_tick reads expires_ns.
  source_action_ = nullptr;
  if (!rclcpp::ok()) { return; }
  begin_revoke(source_action_client_, request);
  begin_revoke(source_action_robot_revoke_client_, request);
  revoke_tick();
}

// Serves first sends, timed retries and the renewed attempts of stop(). Every trace of the
// previous attempt is reset, so the ACK time-out counts from the latest send.
void BagPlaybackNode::send_revoke(RevokeRequest & entry)
{
  entry.sent_ns = steady_ns();
  entry.retry_at_ns = 0;
  entry.reason.clear();
  entry.response.reset();
  // An absent service counts as unconfirmed at once instead of waiting for the time-out.
  if (!entry.client->service_is_ready()) {
    entry.state = kUnconfirmed;
    entry.reason = "service unavailable";
    return;
  }
  auto rq = std::make_shared<JsonCommand::Request>();
  rq->command_json = compact_json(entry.request);
  auto sent = entry.client->async_send_request(rq);
  entry.request_id = sent.request_id;
  entry.response = sent.share();
  entry.state = kPending;
}

void BagPlaybackNode::begin_revoke(const JsonClient::SharedPtr & client, const Json & request)
{
  // A new round drops the old entries only when all are confirmed. Entries begun one after another
  // in the same round stay together, because the first is already pending or unconfirmed when the
  // second arrives.
  if (!revoke_requests_.empty() && !revoke_pending() && !revoke_failed()) {
    revoke_requests_.clear();
  }
  RevokeRequest entry;
  entry.client = client;
  entry.request = request;
  send_revoke(entry);
  revoke_requests_.push_back(std::move(entry));
}

void BagPlaybackNode::revoke_tick()
{
  const std::int64_t now = steady_ns();
  for (auto & entry : revoke_requests_) {
    if (entry.state != kPending) { continue; }
    if (entry.retry_at_ns != 0) {
      if (now < entry.retry_at_ns) { continue; }
      entry.retry_at_ns = 0;
      send_revoke(entry);
      // Only a send that found no service goes on to the error log below; a sent request has no
      // answer to read yet.
      if (entry.state == kPending) { continue; }
    } else if (entry.response &&
        entry.response->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      try {
        const auto response = entry.response->get();
        entry.reason = response->message;
        // A receiver that no longer holds the grant says so. Past the
        // grant's expiry that is as good as done; before it the receiver may
        // simply not have adopted the grant yet, and may still do so, so the
        // revocation is asked again until the grant expires.
        const bool superseded = !response->success && response->message == "ACTION_SUPERSEDED";
        // INT64_MAX marks a request without an expiry. ACTION_SUPERSEDED is then neither asked
        // again nor taken as done, and the entry becomes unconfirmed.
        const std::int64_t expires_ns = integer_or(entry.request, "expires_ns", INT64_MAX);
        if (superseded && expires_ns != INT64_MAX && ros_now_ns() < expires_ns) {
          entry.response.reset();
          entry.retry_at_ns = now + kRevokeRetryNs;
          continue;
        }
        const bool expired = superseded && expires_ns != INT64_MAX;
        entry.state = response->success || expired ? kConfirmed : kUnconfirmed;
      } catch (const std::exception & e) {
        entry.state = kUnconfirmed;
        entry.reason = e.what();
      }
    } else if (static_cast<double>(now - entry.sent_ns) >= source_switch_timeout_sec_ * 1e9) {
      // Reached once the time since the latest send is at least the limit: with 2.0 s, from
      // 2,000,000,000 ns on. The request is removed from the client because its future is given up
      // here.
      entry.client->remove_pending_request(entry.request_id);
      entry.response.reset();
      entry.state = kUnconfirmed;
      entry.reason = "ACK timeout";
    } else {
      continue;
    }
    if (entry.state == kUnconfirmed) {
      RCLCPP_ERROR(
        get_logger(), "Replay revoke %s: %s", entry.client->get_service_name(),
        compact_json(entry.reason).c_str());
    }
  }
  if (revoke_failed()) {
    // revoke_quarantine_ marks a quarantine raised by revocation alone. One that already stood for
    // another reason is left unmarked, so later confirmations do not lift it.
    if (!quarantined_) { revoke_quarantine_ = true; }
    quarantined_ = true;
    playing_ = false;
    paused_ = false;
    final_hold_ = false;
    phase_ = idle;
    last_error_ = "REPLAY_REVOKE_UNCONFIRMED";
    restore_pending_ = false;
    publish_disable_ik_request();
    return;
  }
  // No entry is failed here, so with none pending all are confirmed. The quarantine is lifted and
  // the hand-back it held up becomes due, unless playback is running.
  if (!revoke_pending() && revoke_quarantine_ && !joint_grant_) {
    quarantined_ = false;
    revoke_quarantine_ = false;
    last_error_.clear();
    if (!playing_) { restore_pending_ = sources_captured_; }
  }
}

void BagPlaybackNode::stop()
{
  clear_scheduler();
  // A transition started under the old number is recognised as obsolete by source_switch_tick and
  // dropped there.
  ++playback_session_;
  playing_ = false;
  paused_ = false;
  final_hold_ = false;
  phase_ = idle;
  sources_selected_ = false;
  cursor_ = 0;
  current_time_s_ = 0.0;
  selection_deferred_ = false;
  publish_disable_ik_request();
  // Stop doubles as the retry for unconfirmed revocations. Once they are all confirmed,
  // revoke_tick lifts the quarantine they raised.
  if (revoke_failed()) {
    for (auto & entry : revoke_requests_) {
      if (entry.state == kUnconfirmed) { send_revoke(entry); }
    }
  }
  revoke_eef_action();
  revoke_source_action();
  // Read after the revocations, which may just have raised a quarantine; under one no hand-back is
  // owed yet.
  restore_pending_ = sources_captured_ && !quarantined_;
  trace("stop");
  if (rclcpp::ok()) { publish_status(); }
}

// Called repeatedly: the first call cancels loading and stops, later ones only look at how far the
// revocations and the hand-back have come. Quarantine is tested first, as it also holds the
// hand-back up.
hesk::ShutdownProgress BagPlaybackNode::shutdown_step()
{
  if (!shutdown_begun_) {
    shutdown_begun_ = true;
    load_cancel_ = true;
    stop();
  }
  if (quarantined_) {
    RCLCPP_ERROR(get_logger(), "Shutdown incomplete: Mux ownership unresolved");
    return {false, true};
  }
  if (
    revoke_pending() || joint_grant_ || pending_mux_request_ || transition_active_ ||
    restore_pending_) {
    return {true, false};
  }
  // sources_captured_ goes false when source_switch_tick has completed the hand-back.
  return {true, !sources_captured_};
}

bool BagPlaybackNode::revoke_pending() const
{
  for (const auto & entry : revoke_requests_) {
    if (entry.state == kPending) { return true; }
  }
  return false;
}

bool BagPlaybackNode::revoke_failed() const
{
  for (const auto & entry : revoke_requests_) {
    if (entry.state == kUnconfirmed) { return true; }
  }
  return false;
}

// The worst state wins: one unconfirmed entry outweighs pending ones. With no entries, no
// quarantine and no joint grant the answer is "confirmed".
std::string BagPlaybackNode::revocation_state() const
{
  if (revoke_failed() || quarantined_) { return "unconfirmed"; }
  if (revoke_pending() || joint_grant_) { return "pending"; }
  return "confirmed";
}

BagPlaybackNode::Json BagPlaybackNode::revocation_results() const
{
  Json out = Json::array();
  for (const auto & entry : revoke_requests_) {
    out.push_back(
      {{"service", entry.client->get_service_name()},
       {"state", entry.state == kPending ? "pending" : entry.state == kConfirmed ? "confirmed" : "unconfirmed"},
       {"reason", entry.reason}});
  }
  return out;
}

void BagPlaybackNode::robot_state_callback(
  std::shared_ptr<const std_msgs::msg::Int16MultiArray> message)
{
  // The first message is only stored, as there is nothing to compare it with. A later change
  // during playback revokes the end-effector grant.
  if (!robot_state_.empty() && robot_state_ != message->data && playing_) {
    clear_scheduler();
    try {
      revoke_eef_action();
    } catch (const std::exception & e) {
      RCLCPP_ERROR(get_logger(), "Replay revoke failed: %s", e.what());
    }
  }
  robot_state_ = message->data;
}

}  // namespace recording_playback
