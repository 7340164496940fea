// The end-effector replay stream: recorded IK requests become replay inputs
// on control/ik_request/replay/envelope, spaced to the QP controller's
// control period, each announced by a grant on info/replay_action.
#include <cmath>

#include "hesk/clock_domain.hpp"
#include "recording_playback/bag_playback_node.hpp"
#include "tobrin_qp_controller/bounded_json.hpp"
#include "recording_playback/json_text.hpp"

namespace recording_playback
{

namespace
{

// One nanosecond short of 100 ms; the comparisons use ">", so an age of exactly this value still
// passes and 100 ms does not.
constexpr std::int64_t kSampleMaxAgeNs = 99'999'999;
constexpr std::int64_t kGrantWindowNs = 500'000'000;
// Each grant covers this many envelope sequence numbers.
constexpr std::uint64_t kInputWindow = 1024;
// The largest counter value whose window still fits: 2^64 - 1025 + 1024 gives 2^64 - 1, the
// highest 64-bit number. One more would wrap to 0.
constexpr std::uint64_t kLastWindowStart = UINT64_MAX - kInputWindow;  // 2^64 - 1025

// Puts the envelope's joint state into the "zun14" order of the feedback
// positions: names, and velocities and efforts when they match the recorded
// names, follow the positions, so that all of them describe the same joint.
void adopt_zun14_positions(
  sensor_msgs::msg::JointState & state, const std::array<double, 14> & positions)
{
  if (!state.name.empty()) {
    // from[i] is the recorded index of the i-th zun14 joint. If the bag lists the right arm first,
    // from[0] is 7, so the velocity of Joint1_L is taken from recorded entry 7.
    std::array<std::size_t, 14> from{};
    bool mapped = state.name.size() == 14;
    for (std::size_t i = 0; mapped && i < 14; ++i) {
      std::size_t k = 0;
      while (k < state.name.size() && state.name[k] != zun14_joint_names()[i]) { ++k; }
      mapped = k < state.name.size();
      from[i] = k;
    }
    for (auto * values : {&state.velocity, &state.effort}) {
      // If one name is missing or the length is not 14, the values cannot be tied to joints and
      // are dropped rather than sent for the wrong ones.
      if (!mapped || values->size() != 14) {
        values->clear();
        continue;
      }
      std::vector<double> reordered(14);
      for (std::size_t i = 0; i < 14; ++i) { reordered[i] = (*values)[from[i]]; }
      *values = std::move(reordered);
    }
    state.name = zun14_joint_names();
  } else {
    // Without names there is nothing to map, so arrays of 14 values keep their order and other
    // lengths are dropped.
    if (state.velocity.size() != 14) { state.velocity.clear(); }
    if (state.effort.size() != 14) { state.effort.clear(); }
  }
  // Recorded positions are replaced by the live ones passed in; the recorded motion travels in the
  // hand poses.
  state.position.assign(positions.begin(), positions.end());
}

}  // namespace

void BagPlaybackNode::clear_scheduler()
{
  scheduler_.clear();
}

// Converts a recorded request's bag time into a due time on the steady clock and offers it to the
// scheduler, which decides whether it is sent now.
void BagPlaybackNode::schedule_zun_eef(const tobrin_msgs::msg::IKRequest & request, std::int64_t bag_ns)
{
  ++consumed_ik_frames_;
  // Bag time since the clock base is divided by the rate: a message 2 s after the base at rate 2.0
  // is due 1 s after clock_start_ns_.
  const double offset = static_cast<double>(bag_ns - clock_base_ns_) / 1e9 / playback_rate_ * 1e9;
  const std::int64_t due = static_cast<std::int64_t>(std::trunc(offset)) + clock_start_ns_;
  hesk::ReplayInputSample sample;
  sample.request = request;
  sample.steady_ns = due;
  sample.bag_timestamp_ns = bag_ns;
  // The ROS stamp is set back by as much as the sample is late: 3 ms past its due time gives a
  // stamp 3 ms before now. Both stamps then show the same age in the expiry check.
  sample.system_ns = ros_now_ns() - std::max<std::int64_t>(0, steady_ns() - due);
  if (scheduler_.offer(sample)) {
    publish_zun_eef(sample);
    // Spacing counts from the actual send time, so a late sample does not cause the next one to
    // follow in less than a control period.
    scheduler_.next_due_ns = steady_ns() + control_period_ns_;
  }
}

// Checks one sample and, if it passes, publishes a new grant followed by the envelope it covers.
// Problems with the sources, the input or the feedback go to fail_sources; a missing arm selection
// or a change of arms only revokes the action.
void BagPlaybackNode::publish_zun_eef(const hesk::ReplayInputSample & sample)
{
  if (!playing_ || paused_ || quarantined_) { return; }
  const auto ik_source = static_cast<std::int32_t>(integer_or(ik_session_, "source", -1));
  // Both sessions must be known and still point at the sources replay selected; otherwise another
  // owner may hold the input and nothing may be sent.
  if (
    !ik_session_.is_object() || !joint_session_.is_object() || ik_source != replay_ik_source_ ||
    joint_session_source() != qp_joint_source_ - 1) {
    fail_sources("REPLAY_EEF_NOT_READY", false);
    return;
  }
  const auto & request = sample.request;
  const bool release = hesk::replay_release_only(request);
  const auto & frame = request.header.frame_id;
  // The frame must be the one the replay format stands for: base-frame
  // targets for "base_absolute", task-frame targets for "zun1172_task".
  const bool task_format = replay_format_ == "zun1172_task";
  const bool frame_ok = task_format ? (frame.empty() || frame == "world") : frame == "base_link";
  if (!release && !frame_ok) {
    fail_sources("REPLAY_EEF_NOT_READY", false);
    return;
  }
  const std::int64_t steady = steady_ns();
  const std::int64_t ros_now = ros_now_ns();
  // The sample is checked on both clocks, so a jump of ROS time or a stalled tick is caught. A
  // stamp in the future is refused as well.
  if (
    sample.steady_ns <= 0 || sample.steady_ns > steady || steady - sample.steady_ns > kSampleMaxAgeNs ||
    sample.system_ns > ros_now || ros_now - sample.system_ns > kSampleMaxAgeNs) {
    fail_sources("REPLAY_INPUT_SCHEDULING_EXPIRED", false);
    return;
  }
  Json targets = Json::object();
  // Bit 1 stands for the left arm and bit 2 for the right, so both together give 3.
  std::uint32_t mask = 0;
  const std::pair<const geometry_msgs::msg::Pose *, const char *> hands[] = {
    {&request.left_hand_pose, "left"}, {&request.right_hand_pose, "right"}};
  for (std::size_t side = 0; side < 2; ++side) {
    if (!request.available[side]) { continue; }
    const auto & pose = *hands[side].first;
    const double values[7] = {pose.position.x,    pose.position.y,    pose.position.z,
                              pose.orientation.x, pose.orientation.y, pose.orientation.z,
                              pose.orientation.w};
    for (const double v : values) {
      if (!std::isfinite(v)) {
        fail_sources("REPLAY_POSE_INVALID", false);
        return;
      }
    }
    const double norm2 = values[3] * values[3] + values[4] * values[4] + values[5] * values[5] +
                         values[6] * values[6];
    // Below a length of 1e-6 a quaternion has no usable direction, and dividing by it would blow
    // up.
    if (norm2 < 1e-12) {
      fail_sources("REPLAY_QUATERNION_INVALID", false);
      return;
    }
    const double norm = std::sqrt(norm2);
    // The targets in the grant are normalized: (0, 0, 0, 2) has norm2 4 and norm 2 and becomes (0,
    // 0, 0, 1). The envelope keeps the poses as recorded.
    targets[hands[side].second] = {values[0],        values[1],        values[2],       values[3] / norm,
                                   values[4] / norm, values[5] / norm, values[6] / norm};
    mask |= side == 0 ? 1u : 2u;
  }
  if (mask == 0) {
    revoke_eef_action();
    return;
  }
  // The sample is dropped without an error here, since no new grant may go out until the earlier
  // revocation has gone through.
  if (revoke_pending() || revoke_failed()) { return; }
  // The envelope is filled with live arm positions, so feedback that is missing or too old would
  // describe a pose the robot has already left.
  if (!feedback_seen_ || steady - feedback_received_ns_ > kSampleMaxAgeNs) {
    fail_sources("REPLAY_EEF_FEEDBACK_STALE", false);
    return;
  }
  if (!replay_grant_.is_null() && flag_or(replay_grant_, "active", false)) {
    // A change of arms, for instance from 3 to 1, ends the current grant instead of altering it.
    // This sample is given up, and a later one opens a new segment once the revocation is done.
    if (integer_or(replay_grant_, "arms", -1) != static_cast<std::int64_t>(mask)) {
      revoke_eef_action();
      return;
    }
  } else {
    // Only a new segment gets a new generation; later samples for the same arms keep it and raise
    // just the grant's sequence.
    ++replay_grant_generation_;
    trace("replay_enabled_segment");
  }
  const std::uint64_t c = replay_input_sequence_;
  if (c > kLastWindowStart) {
    fail_sources("REPLAY_SEQUENCE_EXHAUSTED", false);
    return;
  }
  final_output_observed_ = false;

  Json grant = Json::object();
  grant["version"] = 1;
  grant["producer"] = source_owner_;
  grant["generation"] = replay_grant_generation_;
  grant["session_id"] = source_owner_;
  grant["sequence"] = ++grant_sequence_;
  grant["active"] = true;
  grant["replay_stream"] = true;
  grant["target_semantics"] = task_format ? "zun1172_task" : "base_absolute";
  grant["bag_timestamp_ns"] = sample.bag_timestamp_ns;
  grant["stamp_ns"] = sample.system_ns;
  // Both expiry times lie 500 ms after the sample's own stamps, not after now, so a sample that is
  // 40 ms late leaves a grant with 460 ms to run.
  grant["expires_ns"] = sample.system_ns + kGrantWindowNs;
  grant["steady_stamp_ns"] = sample.steady_ns;
  grant["steady_expires_ns"] = sample.steady_ns + kGrantWindowNs;
  grant["clock_domain"] = hesk::comparable_clock_domain();
  // Windows follow each other without overlap: a counter of 0 gives 1 to 1024, and the next grant
  // gets 1025 to 2048.
  grant["input_begin"] = c + 1;
  grant["input_end"] = c + kInputWindow;
  grant["action_mode"] = "absolute";
  grant["anchor"] = nullptr;
  grant["targets"] = targets;
  // Epochs and revisions tie the grant to the sessions as they are now, so it can be told apart
  // from one made under an earlier selection.
  grant["joint_epoch"] = joint_session_.at("epoch");
  grant["joint_revision"] = joint_session_.at("revision");
  grant["ik_epoch"] = ik_session_.at("epoch");
  grant["ik_revision"] = ik_session_.at("revision");
  grant["profile_id"] = robot_profile_.at("profile_id");
  grant["model_digest"] = robot_profile_.at("model_digest");
  grant["frames"] = robot_profile_.at("frames").at("qp");
  grant["arms"] = mask;

  tobrin_msgs::msg::IKInputEnvelope envelope;
  envelope.request = request;
  envelope.request.header.stamp = rclcpp::Time(sample.system_ns);
  // A release-only request skips the frame check above and may carry another frame, so the frame
  // is set explicitly for base-frame replay.
  if (!task_format) { envelope.request.header.frame_id = "base_link"; }
  std::array<double, 14> live{};
  for (std::size_t i = 0; i < 14; ++i) { live[i] = latest_feedback_.arm_positions[i]; }
  adopt_zun14_positions(envelope.request.joint_state, live);
  envelope.target_semantics = task_format ? 0 : 1;
  envelope.source = replay_ik_source_;
  envelope.owner_epoch = ik_session_.at("epoch").get<std::string>();
  envelope.selection_revision = ik_session_.at("revision").get<std::uint64_t>();
  // A placeholder below every window; repeat_zun_eef raises it to the first number of the grant.
  envelope.sequence = 0;
  envelope.provenance_verified = false;

  // The node's grant and envelope are replaced only here, after the session and profile lookups
  // that can throw. A missing field therefore leaves the previous pair in place.
  replay_grant_ = std::move(grant);
  std_msgs::msg::String text;
  text.data = compact_json(replay_grant_);
  // The grant goes out before the envelope so that it is announced before an input refers to it.
  replay_action_pub_->publish(text);
  replay_envelope_ = std::move(envelope);
  // Zero makes the call below publish at once instead of waiting out the previous repeat interval.
  next_repeat_ns_ = 0;
  ++scheduler_.submitted_ik_targets;
  repeat_zun_eef();
  // Advanced by the whole window, however many numbers were used, so that no later grant reuses
  // one of them.
  replay_input_sequence_ = c + kInputWindow;
}

// Sends the current envelope again, at most once per control period, while its grant is active and
// playback runs. It does nothing without a grant, so it can be called at any time.
void BagPlaybackNode::repeat_zun_eef()
{
  if (replay_grant_.is_null() || !flag_or(replay_grant_, "active", false)) { return; }
  if (!playing_ || paused_ || quarantined_) { return; }
  // With no newer sample the grant runs out on the ROS clock and is revoked, which ends repetition
  // at a gap in the recording.
  if (ros_now_ns() >= integer_or(replay_grant_, "expires_ns", 0)) {
    revoke_eef_action();
    return;
  }
  const std::int64_t now = steady_ns();
  if (next_repeat_ns_ > now) { return; }
  next_repeat_ns_ = now + control_period_ns_;
  const std::uint64_t begin = replay_grant_.at("input_begin").get<std::uint64_t>();
  const std::uint64_t end = replay_grant_.at("input_end").get<std::uint64_t>();
  if (replay_envelope_.sequence < begin) { replay_envelope_.sequence = begin; }
  if (end < replay_envelope_.sequence) { return; }
  envelope_pub_->publish(replay_envelope_);
}

// Takes over the controller's control period, which spaces both new samples and repeats. Messages
// that do not parse or hold no usable period are ignored and leave the last good value and its
// receive time untouched.
void BagPlaybackNode::qp_status_callback(std::shared_ptr<const std_msgs::msg::String> message)
{
  std::int64_t period = 0;
  try {
    const Json status = tobrin_qp_controller::parse_network_json(message->data);
    const auto & value = status.at("control_period_ns");
    if (!value.is_number_integer() && !value.is_number_unsigned()) { return; }
    // Checked while still unsigned, because a value above the signed 64-bit range would turn
    // negative in the conversion below.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > 100'000'000) { return; }
    period = value.get<std::int64_t>();
  } catch (const std::exception &) {
    return;
  }
  if (period < 1 || period > 100'000'000) { return; }
  // Pending samples and the active grant were spaced to the old period, so both are discarded. The
  // first period ever received replaces 0 and disturbs nothing.
  if (control_period_ns_ != 0 && period != control_period_ns_) {
    clear_scheduler();
    revoke_eef_action();
  }
  control_period_ns_ = period;
  qp_status_received_ns_ = steady_ns();
}

}  // namespace recording_playback
