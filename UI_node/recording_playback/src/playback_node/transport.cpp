// The playback clock and transport: play, pause, seek and rate, and the 1 ms
// tick that drives every machine of the node.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "recording_playback/bag_playback_node.hpp"
#include "recording_playback/json_text.hpp"

namespace recording_playback
{

namespace
{
// Together with kEmitBudgetNs this bounds one tick: playback_step emits at most 64 messages and
// begins none after 2 ms, so a backlog is spread over several ticks.
constexpr int kMaxMessagesPerTick = 64;
constexpr std::int64_t kEmitBudgetNs = 2'000'000;
constexpr std::int64_t kFreshWindowNs = 499'999'999;
}  // namespace

// Maps a steady-clock reading to bag time through the pair clock_base_ns_ and clock_start_ns_.
// With a base of 5 s and rate 2.0, a reading 1.5 s after the start gives 8 s. The pair must change
// together.
std::int64_t BagPlaybackNode::bag_time_at(std::int64_t steady_now) const
{
  const double advanced =
    static_cast<double>(steady_now - clock_start_ns_) / 1e9 * playback_rate_ * 1e9;
  return clock_base_ns_ + static_cast<std::int64_t>(std::trunc(advanced));
}

void BagPlaybackNode::begin_playback_clock()
{
  phase_ = playing;
  trace("playback_clock_started");
  clock_start_ns_ = steady_ns();
  // At cursor 0 the clock starts at the bag's start, otherwise at the cursor's message, so a seek
  // into a gap does not wait the gap out. The index is clamped because cursor_ equals the size
  // after a full run.
  if (cursor_ == 0) {
    clock_base_ns_ = bag_start_ns_;
  } else {
    clock_base_ns_ = messages_[std::min(cursor_, messages_.size() - 1)].bag_time_ns;
    current_time_s_ = static_cast<double>(clock_base_ns_ - bag_start_ns_) / 1e9;
  }
  RCLCPP_INFO(
    get_logger(), "Playback started from index %zu, current time %.3fs", cursor_, current_time_s_);
}

void BagPlaybackNode::set_playback_rate(double rate)
{
  if (!std::isfinite(rate)) { throw std::invalid_argument("RATE_INVALID"); }
  clear_scheduler();
  const double r = rate < playback_rate_min_ ? playback_rate_min_ : std::min(playback_rate_max_, rate);
  if (playing_ && phase_ == playing) {
    // The clock is anchored again under the old rate before the new one applies; otherwise 10 s
    // played at 1x would count as 20 s after a change to 2x. While paused, the anchor is the
    // pause's start, from which resume_from_pause shifts the clock.
    const std::int64_t anchor = paused_ ? pause_started_ns_ : steady_ns();
    clock_base_ns_ = bag_time_at(anchor);
    clock_start_ns_ = anchor;
  }
  playback_rate_ = r;
  RCLCPP_INFO(get_logger(), "Playback speed set: %.2fx", r);
}

// Moves the cursor to the first message at or after the target. During a replay it does not
// restart the clock; it returns to the source selection, which the tick carries out later.
void BagPlaybackNode::seek(double seconds)
{
  if (!std::isfinite(seconds)) { throw std::invalid_argument("SEEK_INVALID"); }
  clear_scheduler();
  revoke_eef_action();
  revoke_source_action();
  // The scheduler is cleared and both actions are revoked even when this return leaves the
  // position unchanged.
  if (quarantined_ || messages_.empty()) { return; }
  final_hold_ = final_output_observed_ = false;
  final_hold_since_ns_ = 0;
  replay_grant_ = nullptr;
  const double t = seconds < 0.0 ? 0.0 : std::min(bag_duration_s_, seconds);
  if (playing_ && phase_ == playing) { publish_disable_ik_request(); }
  const std::int64_t target = bag_start_ns_ + static_cast<std::int64_t>(std::trunc(t * 1e9));
  // The binary search needs messages_ sorted by bag time. With messages at 0, 1 and 2 s, a target
  // of 1.5 s gives index 2; a target past the end gives the last message.
  const auto it = std::lower_bound(
    messages_.begin(), messages_.end(), target,
    [](const PlaybackMessage & m, std::int64_t value) { return m.bag_time_ns < value; });
  cursor_ = it == messages_.end() ? messages_.size() - 1
                                  : static_cast<std::size_t>(it - messages_.begin());
  current_time_s_ = t;
  if (playing_) {
    ++playback_session_;
    // Selection waits in playback_tick_unguarded until no revoke, grant, transition or mux request
    // is outstanding.
    selection_deferred_ = true;
    sources_selected_ = false;
    phase_ = playback_sources;
  }
  RCLCPP_INFO(get_logger(), "Sought to time: %.2fs", t);
}

void BagPlaybackNode::toggle_pause()
{
  // Without a replay only the flag flips, and play() clears it again.
  if (!playing_) {
    paused_ = !paused_;
    return;
  }
  if (paused_) {
    resume_from_pause();
    return;
  }
  clear_scheduler();
  revoke_eef_action();
  revoke_source_action();
  paused_ = true;
  pause_started_ns_ = steady_ns();
  if (phase_ == playing) { publish_disable_ik_request(); }
  RCLCPP_INFO(get_logger(), "Paused");
}

void BagPlaybackNode::resume_from_pause()
{
  // Shifting the start times by the pause's length keeps paused time out of the elapsed time. A
  // clock started at 100 s, paused at 104 s and resumed at 110 s starts at 106 s, so 4 s stay
  // elapsed.
  const std::int64_t d = steady_ns() - pause_started_ns_;
  if (phase_ == pre_moving) {
    pre_move_start_ns_ += d;
    next_sync_ns_ += d;
    pre_move_baseline_ns_ = ros_now_ns();
  } else if (phase_ == playing) {
    clock_start_ns_ += d;
  }
  paused_ = false;
  // A phase still at its sources step, with its sources already selected, is moved on here.
  if (!transition_active_ && sources_selected_ && !selection_deferred_) {
    if (phase_ == pre_move_sources) {
      enter_pre_moving();
    } else if (phase_ == playback_sources) {
      begin_playback_clock();
    }
  }
  RCLCPP_INFO(get_logger(), "Resumed");
}

// During a replay this only resumes. Otherwise the checks come before the lease, so a refusal by
// one of them holds nothing; except for an empty bag, the reason goes to last_error_.
void BagPlaybackNode::play()
{
  if (messages_.empty()) {
    RCLCPP_WARN(get_logger(), "No bag file loaded");
    return;
  }
  if (playing_) {
    if (paused_) { resume_from_pause(); }
    return;
  }
  if (!profile_ready()) {
    last_error_ = "ZUN_REPLAY_PROFILE_REQUIRED";
    return;
  }
  if (!observed_ik_source_ || !observed_joint_source_) {
    last_error_ = "REPLAY_SOURCE_OBSERVATION_REQUIRED";
    return;
  }
  if (!recorded_profile_id_.empty() && recorded_profile_id_ != text_or(robot_profile_, "profile_id")) {
    last_error_ = "REPLAY_RECORDED_PROFILE_MISMATCH";
    return;
  }
  if (ik_mode_ && (control_period_ns_ < 1 || steady_ns() - qp_status_received_ns_ > kFreshWindowNs)) {
    last_error_ = "REPLAY_CONTROL_PERIOD_UNAVAILABLE";
    return;
  }
  try {
    lease_.acquire(get_namespace());
  } catch (const std::exception & e) {
    last_error_ = e.what();
    return;
  }
  clear_scheduler();
  ++playback_session_;
  last_error_.clear();
  final_hold_ = final_output_observed_ = false;
  phase_ = play_accepted;
  trace("play_accepted");
  playing_ = true;
  paused_ = false;
  // The pre-move applies only from the bag's start; after a seek to a later message, source
  // selection follows directly.
  if (cursor_ == 0 && prepare_pre_move()) { return; }
  select_playback_sources();
}

// The record/play lease goes once nothing is left that it guards: no replay,
// no captured sources to give back, no transition or request in flight, no
// grant outstanding and no quarantine. Without automatic switching nothing
// is ever captured, so this is the only place where such a run frees it.
void BagPlaybackNode::release_lease_when_settled()
{
  if (
    lease_.held() && !playing_ && !sources_captured_ && !restore_pending_ && !transition_active_ &&
    !pending_mux_request_ && !joint_grant_ && !revoke_pending() && !revoke_failed() &&
    !quarantined_) {
    lease_.release();
  }
}

BagPlaybackNode::TickStatistics BagPlaybackNode::tick_statistics() const
{
  TickStatistics out;
  out.ticks = ticks_.load();
  out.overruns = tick_overruns_.load();
  out.max_interval_ns = max_tick_interval_ns_.load();
  return out;
}

void BagPlaybackNode::playback_tick()
{
  const std::int64_t started = steady_ns();
  // The first tick has no predecessor, so it is not counted. An interval of exactly 2 ms is no
  // overrun; 2.5 ms is.
  if (last_tick_ns_ != 0) {
    const std::int64_t interval = started - last_tick_ns_;
    ++ticks_;
    if (interval > 2'000'000) { ++tick_overruns_; }
    if (interval > max_tick_interval_ns_.load()) { max_tick_interval_ns_ = interval; }
  }
  last_tick_ns_ = started;
  try {
    playback_tick_unguarded();
  } catch (const std::exception & e) {
    // A reply or profile of an unexpected shape must end the replay, not
    // the process.
    try {
      // fail_sources may throw too; its own guard keeps that exception from leaving the tick.
      fail_sources(std::string("REPLAY_INTERNAL_ERROR: ") + e.what(), false);
    } catch (const std::exception & inner) {
      RCLCPP_ERROR(get_logger(), "Replay failure handling failed: %s", inner.what());
    }
  }
}

void BagPlaybackNode::playback_tick_unguarded()
{
  // These steps run even when paused or idle, so revokes, grants and source switches can still
  // finish.
  load_tick();
  if (hesk::shutdown_requested.load() && !shutdown_begun_) { shutdown_step(); }
  joint_grant_tick();
  revoke_tick();
  source_switch_tick();
  release_lease_when_settled();

  if (selection_deferred_) {
    if (
      revoke_pending() || joint_grant_ || transition_active_ || pending_mux_request_ ||
      quarantined_) {
      return;
    }
    // Cleared before the call, because the test after select_playback_sources looks for the flag
    // being set again.
    selection_deferred_ = false;
    if (!playing_) { return; }
    select_playback_sources();
    if (selection_deferred_) { return; }
  }
  if (!playing_ || paused_ || messages_.empty()) { return; }

  // All messages are out, but the replay ends only once its final output is observed, or fails
  // after about half a second.
  if (final_hold_) {
    repeat_zun_eef();
    if (final_output_observed_) {
      stop();
    } else if (steady_ns() - final_hold_since_ns_ > kFreshWindowNs) {
      fail_sources("REPLAY_FINAL_OUTPUT_UNOBSERVED", false);
    }
    return;
  }
  const std::int64_t now = steady_ns();
  if (phase_ == pre_moving) {
    pre_move_step(now);
  } else if (phase_ == playing) {
    playback_step();
  }
}

void BagPlaybackNode::playback_step()
{
  // Bag time is read once, so messages falling due during the loop wait for the next tick.
  const std::int64_t b = bag_time_at(steady_ns());
  const std::int64_t deadline = steady_ns() + kEmitBudgetNs;
  int emitted = 0;
  while (playing_ && !paused_ && !quarantined_ && emitted < kMaxMessagesPerTick &&
         steady_ns() < deadline && cursor_ < messages_.size() &&
         messages_[cursor_].bag_time_ns <= b) {
    const PlaybackMessage & message = messages_[cursor_];
    publish_message(message);
    ++emitted;
    ++consumed_messages_;
    last_consumed_bag_time_s_ = current_time_s_ =
      static_cast<double>(message.bag_time_ns - bag_start_ns_) / 1e9;
    ++cursor_;
  }
  if (!playing_ || paused_) { return; }
  // A scheduled sample is taken only once the due messages are consumed.
  const bool backlog = cursor_ < messages_.size() && messages_[cursor_].bag_time_ns <= b;
  if (!backlog) {
    if (auto sample = scheduler_.take_due(steady_ns(), control_period_ns_)) {
      publish_zun_eef(*sample);
    }
  }
  repeat_zun_eef();
  if (!playing_ || cursor_ < messages_.size() || scheduler_.pending) { return; }
  publish_status();
  RCLCPP_INFO(get_logger(), "Playback completed");
  if (!source_action_.is_null() || (!replay_grant_.is_null() && flag_or(replay_grant_, "active", false))) {
    final_hold_ = true;
    final_hold_since_ns_ = steady_ns();
  } else {
    stop();
  }
}

}  // namespace recording_playback
