// The move to the bag's start pose before playback from the start: a granted
// "replay_trajectory" source action from a fresh feedback sample, streamed at
// sync_move_rate_hz, then a settle check on the measured joints.
#include <algorithm>
#include <cmath>

#include "hesk/clock_domain.hpp"
#include "hesk/trajectory.hpp"
#include "recording_playback/bag_playback_node.hpp"
#include "tobrin_qp_controller/bounded_json.hpp"
#include "recording_playback/json_text.hpp"

namespace recording_playback
{

namespace
{

// Compared with "greater than", so a sample of exactly 100 ms is already too old; likewise the
// seed search ends at 1 s and the settle time is fulfilled at 200 ms.
constexpr std::int64_t kFeedbackMaxAgeNs = 99'999'999;
constexpr std::int64_t kSeedTimeoutNs = 999'999'999;
constexpr std::int64_t kSettleNs = 199'999'999;
constexpr double kSettleToleranceRad = 0.02;
constexpr double kSettleGraceS = 5.0;

// Widens the seconds before multiplying: a present-day stamp in nanoseconds does not fit into 32
// bits.
std::int64_t stamp_ns(const builtin_interfaces::msg::Time & t)
{
  return static_cast<std::int64_t>(t.sec) * 1'000'000'000 + static_cast<std::int64_t>(t.nanosec);
}

// A request counts as empty only if it has no frame id, no available flag and no joint state
// content; prepare_pre_move skips such requests when it looks for a start pose.
bool request_not_empty(const tobrin_msgs::msg::IKRequest & r)
{
  if (!r.header.frame_id.empty()) { return true; }
  for (const bool a : r.available) {
    if (a) { return true; }
  }
  const auto & js = r.joint_state;
  return !js.name.empty() || !js.position.empty() || !js.velocity.empty() || !js.effort.empty();
}

nlohmann::json array_of(const double * values, std::size_t n)
{
  return nlohmann::json(std::vector<double>(values, values + n));
}

}  // namespace

void BagPlaybackNode::feedback_callback(std::shared_ptr<const tobrin_msgs::msg::Jointfeedback> message)
{
  // Sample and receipt time are stored before the finite check, so latest_feedback_ may hold
  // non-finite positions although current_joint_positions_ does not. The settle check in
  // pre_move_step has to cope with that.
  latest_feedback_ = *message;
  // Age is measured from arrival on the steady clock, not from the header stamp.
  feedback_received_ns_ = steady_ns();
  feedback_seen_ = true;
  std::array<double, 14> positions{};
  for (std::size_t i = 0; i < 14; ++i) {
    if (!std::isfinite(message->arm_positions[i])) { return; }
    positions[i] = message->arm_positions[i];
  }
  current_joint_positions_ = positions;
}

// Finds the bag's start pose and the time needed to reach it. Returns false only when the arms are
// already there and no move is needed; true means the start has been dealt with here, either by
// starting the source transition or by failing the sources.
bool BagPlaybackNode::prepare_pre_move()
{
  settle_start_ns_ = 0;
  std::optional<std::array<double, 14>> seed;
  bool joint_state_decoded = false;
  for (const auto & message : messages_) {
    if (logical_name(message.topic) != "/joint_states") { continue; }
    sensor_msgs::msg::JointState state;
    if (deserialize(message, state)) {
      joint_state_decoded = true;
      seed = zun_joint_positions(state);
    }
    // Only the first joint state of the bag counts, even if it cannot be decoded. If it decodes
    // but its layout does not fit, seed stays empty and the IK requests are not tried.
    break;
  }
  if (!joint_state_decoded) {
    // Without a readable joint state the first non-empty IK request's joints.
    for (const auto & message : messages_) {
      if (logical_name(message.topic) != "/control/ik_request") { continue; }
      tobrin_msgs::msg::IKRequest request;
      if (!deserialize(message, request)) { break; }
      if (!request_not_empty(request)) { continue; }
      seed = zun_joint_positions(request.joint_state);
      break;
    }
  }
  // Both ends of the move must be known and the feedback recent; otherwise the move would be
  // planned from a pose the arms may have left.
  if (
    !seed || !current_joint_positions_ || !feedback_seen_ ||
    steady_ns() - feedback_received_ns_ > kFeedbackMaxAgeNs) {
    fail_sources("PREMOVE_LAYOUT_OR_FRESH_FEEDBACK_REQUIRED", false);
    return true;
  }
  pre_move_start_positions_ = *current_joint_positions_;
  pre_move_target_ = *seed;
  // The slowest joint sets the duration. Each joint is timed as a ramp up, an optional cruise and
  // an equal ramp down.
  double longest = 0.0;
  for (std::size_t i = 0; i < 14; ++i) {
    const double d = std::fabs(pre_move_target_[i] - pre_move_start_positions_[i]);
    if (d <= 1e-9) { continue; }
    // The floors of 1e-9 keep a zero limit from dividing by zero; such a joint gets an extremely
    // long time instead.
    const double a = home_acc_limit_[i] < 1e-9 ? 1e-9 : home_acc_limit_[i];
    const double v = std::max(home_vel_limit_[i], 1e-9);
    double t = v / a;
    double peak = v;
    // The two ramps together cover a*t*t. With v = 0.2 and a = 0.5, t is 0.4 s and the ramps cover
    // 0.08 rad. A move of 1 rad cruises for 0.92 / 0.2 = 4.6 s and takes 5.4 s; one of 0.02 rad
    // never reaches v, so t becomes 0.2 s, the peak 0.1 rad/s and the total 0.4 s.
    if (d < a * t * t) {
      t = std::sqrt(d / a);
      peak = a * t;
    }
    const double cruise = std::max(0.0, (d - a * t * t) / peak);
    longest = std::max(longest, 2.0 * t + cruise);
  }
  pre_move_duration_s_ = longest;
  if (pre_move_duration_s_ <= 1e-9) { return false; }
  capture_input_sources();
  start_transition(pre_move_sources, 0, pre_move_joint_source_);
  RCLCPP_INFO(get_logger(), "Moving to bag start pose over %.2fs before playback", pre_move_duration_s_);
  return true;
}

void BagPlaybackNode::enter_pre_moving()
{
  phase_ = pre_moving;
  // The move is timed on the steady clock, whereas the baseline below is ROS time because it is
  // compared with feedback header stamps.
  pre_move_start_ns_ = next_sync_ns_ = steady_ns();
  pre_move_baseline_ns_ = ros_now_ns();
  has_feedback_seed_ = false;
  feedback_sample_retries_ = 0;
  trace("pre_move_clock_started");
}

// Works in two stages. While no source action is held, it collects a feedback seed and requests
// the trajectory; once joint_grant_tick has stored the granted action, it streams commands and
// then waits for the joints to settle.
void BagPlaybackNode::pre_move_step(std::int64_t now)
{
  if (source_action_.is_null()) {
    // A request is outstanding; joint_grant_tick handles its answer or time-out, and a second
    // request must not be sent meanwhile.
    if (joint_grant_) { return; }
    if (ros_now_ns() - pre_move_baseline_ns_ > kSeedTimeoutNs) {
      fail_sources("PREMOVE_FRESH_FEEDBACK_TIMEOUT", false);
      return;
    }
    const bool fresh = feedback_seen_ && steady_ns() - feedback_received_ns_ <= kFeedbackMaxAgeNs;
    // The seed must be stamped no earlier than the start of this phase. It is sent only after a
    // second sample with a later stamp has come in, and it is dropped if feedback goes stale in
    // between.
    if (!has_feedback_seed_) {
      if (fresh && stamp_ns(latest_feedback_.header.stamp) >= pre_move_baseline_ns_) {
        feedback_seed_ = latest_feedback_;
        has_feedback_seed_ = true;
      }
    } else if (!fresh) {
      has_feedback_seed_ = false;
    } else if (stamp_ns(latest_feedback_.header.stamp) > stamp_ns(feedback_seed_.header.stamp)) {
      has_feedback_seed_ = false;
      begin_pre_move_trajectory(feedback_seed_);
    }
    return;
  }
  if (now < next_sync_ns_) { return; }
  // Counted from now rather than from the previous due time, so a late tick shifts the stream
  // instead of causing a burst. At 100 Hz the next command is due 10 ms later.
  next_sync_ns_ = now + static_cast<std::int64_t>(1e9 / sync_move_rate_hz_);
  const double elapsed = static_cast<double>(now - pre_move_start_ns_) / 1e9;
  if (elapsed < pre_move_duration_s_) {
    publish_joint_commands(pre_move_target_);
    return;
  }
  publish_joint_commands(pre_move_target_);
  if (!playing_) { return; }
  const std::int64_t age = steady_ns() - feedback_received_ns_;
  // Checked before the settle test, so a 5.4 s move fails from 10.4 s on even if the joints have
  // just come within tolerance.
  if (elapsed >= pre_move_duration_s_ + kSettleGraceS) {
    RCLCPP_ERROR(
      get_logger(), "Pre-move feedback timeout: age_ns=%ld actual=%s target=%s stable_ns=%ld",
      static_cast<long>(age), compact_json(array_of(latest_feedback_.arm_positions.data(), 14)).c_str(),
      compact_json(array_of(pre_move_target_.data(), 14)).c_str(), static_cast<long>(settle_start_ns_));
    fail_sources("PREMOVE_FEEDBACK_TIMEOUT", false);
    return;
  }
  double error = 0.0;
  for (std::size_t i = 0; i < 14; ++i) {
    const double e = std::fabs(latest_feedback_.arm_positions[i] - pre_move_target_[i]);
    // A non-finite reading sets the error to infinity, and it stays there through the remaining
    // joints, so the pose cannot count as reached.
    error = std::isfinite(e) ? std::max(error, e) : INFINITY;
  }
  // Stale feedback or a single joint more than 0.02 rad off restarts the settle time. Zero marks
  // that no settle time is running.
  if (age > kFeedbackMaxAgeNs || error > kSettleToleranceRad) {
    settle_start_ns_ = 0;
  } else if (settle_start_ns_ == 0) {
    settle_start_ns_ = ros_now_ns();
  } else if (ros_now_ns() - settle_start_ns_ > kSettleNs) {
    RCLCPP_INFO(get_logger(), "Bag start feedback reached; selecting playback sources");
    select_playback_sources();
  }
}

void BagPlaybackNode::begin_pre_move_trajectory(const tobrin_msgs::msg::Jointfeedback & seed)
{
  // The session counts sources from zero and the parameter from one. Without ownership of that
  // source, or with the service away, no request is sent.
  if (joint_session_source() != pre_move_joint_source_ - 1 || !source_action_client_->service_is_ready()) {
    fail_sources("REPLAY_JOINT_NOT_OWNED", false);
    return;
  }
  // Replaces the start pose from prepare_pre_move with the seed, so that the trajectory and
  // feedback_stamp_ns describe the same sample.
  for (std::size_t i = 0; i < 14; ++i) { pre_move_start_positions_[i] = seed.arm_positions[i]; }
  Json trajectory = Json::object();
  trajectory["type"] = "zun1172_sync";
  trajectory["start"] = array_of(pre_move_start_positions_.data(), 14);
  trajectory["target"] = array_of(pre_move_target_.data(), 14);
  trajectory["velocity"] = array_of(home_vel_limit_.data(), 14);
  trajectory["acceleration"] = array_of(home_acc_limit_.data(), 14);
  Json request = Json::object();
  try {
    trajectory["duration_sec"] = hesk::trajectory_duration(trajectory);
    if (!hesk::valid_trajectory(trajectory, robot_profile_)) {
      fail_sources("PREMOVE_TRAJECTORY_INVALID", false);
      return;
    }
    request["operation"] = "submit_trajectory";
    // The sequence is raised for each request, which keeps ids from the same owner distinct.
    request["request_id"] = source_owner_ + ":trajectory:" + std::to_string(++batch_sequence_);
    request["owner"] = source_owner_;
    request["kind"] = "replay_trajectory";
    request["trajectory"] = trajectory;
    request["epoch"] = joint_session_.at("epoch");
    request["revision"] = joint_session_.at("revision");
    request["source"] = pre_move_joint_source_ - 1;
    request["stamp_ns"] = ros_now_ns();
    request["steady_stamp_ns"] = steady_ns();
    request["clock_domain"] = hesk::comparable_clock_domain();
    request["profile_id"] = robot_profile_.at("profile_id");
    request["model_digest"] = robot_profile_.at("model_digest");
    request["arms"] = 3;
    request["feedback_stamp_ns"] = stamp_ns(seed.header.stamp);
    // The first seven joints are the left arm, the last seven the right.
    request["left"] = array_of(pre_move_start_positions_.data(), 7);
    request["right"] = array_of(pre_move_start_positions_.data() + 7, 7);
  } catch (const std::exception &) {
    // A profile without its identity keys cannot carry a grant.
    fail_sources("PREMOVE_TRAJECTORY_INVALID", false);
    return;
  }
  send_source_action(request, tobrin_msgs::msg::JointCommandEnvelope(), true);
}

// Sends one source-action request and holds it as the outstanding joint
// grant, which joint_grant_tick settles.
void BagPlaybackNode::send_source_action(
  const Json & request, const tobrin_msgs::msg::JointCommandEnvelope & envelope, bool trajectory)
{
  auto rq = std::make_shared<JsonCommand::Request>();
  rq->command_json = compact_json(request);
  auto sent = source_action_client_->async_send_request(rq);
  JointGrant grant;
  // The id lets joint_grant_tick withdraw the request on a time-out; the session lets it recognize
  // an answer that belongs to an earlier playback.
  grant.request_id = sent.request_id;
  grant.future = sent.share();
  grant.session = playback_session_;
  grant.sent_ns = steady_ns();
  grant.envelope = envelope;
  grant.trajectory = trajectory;
  joint_grant_ = std::move(grant);
}

// Polls the outstanding request without blocking, since waiting here would hold up the tick. An
// answer is a grant, a refusal or unreadable, and each case leaves joint_grant_ empty.
void BagPlaybackNode::joint_grant_tick()
{
  if (!joint_grant_) { return; }
  const std::int64_t now = steady_ns();
  if (joint_grant_->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (static_cast<double>(now - joint_grant_->sent_ns) >= source_switch_timeout_sec_ * 1e9) {
      // Without this the client would keep its entry for a request that may never be answered.
      source_action_client_->remove_pending_request(joint_grant_->request_id);
      joint_grant_.reset();
      fail_sources("REPLAY_AUTHORITY_TIMEOUT", true);
    }
    return;
  }
  // Moving out of the optional leaves it engaged, so it is reset explicitly. This happens before
  // the answer is handled, so that a retry finds no request outstanding.
  JointGrant grant = std::move(*joint_grant_);
  joint_grant_.reset();
  try {
    const auto response = grant.future.get();
    if (response->success) {
      feedback_sample_retries_ = 0;
      // Stored before the checks below, so that revoke_source_action has the granted action at
      // hand if playback was stopped, paused or restarted while the request was under way.
      source_action_ = tobrin_qp_controller::parse_network_json(response->result_json);
      if (!source_action_.is_object()) { throw std::invalid_argument("granted action is no object"); }
      if (!playing_ || paused_ || playback_session_ != grant.session) {
        revoke_source_action();
        return;
      }
      if (grant.trajectory) {
        if (
          !hesk::valid_trajectory(source_action_.at("trajectory"), robot_profile_) ||
          text_or(source_action_, "kind") != "replay_trajectory") {
          fail_sources("REPLAY_TRAJECTORY_GRANT_INVALID", true);
          return;
        }
        pre_move_duration_s_ = source_action_.at("trajectory").at("duration_sec").get<double>();
        // Carries the grant's ROS stamp over to the steady clock: a grant stamped 30 ms ago sets
        // the start 30 ms before now, and pre_move_step measures elapsed time from there.
        pre_move_start_ns_ = steady_ns() + (source_action_.at("stamp_ns").get<std::int64_t>() - ros_now_ns());
        next_sync_ns_ = steady_ns();
        trace("pre_move_trajectory_granted");
      } else {
        final_output_observed_ = false;
        // The held envelope goes out only now, because its input sequence is the generation
        // assigned by the grant.
        grant.envelope.input_sequence = source_action_.at("generation").get<std::uint64_t>();
        joint_batch_pub_->publish(grant.envelope);
      }
      return;
    }
    if (!playing_) { return; }
    // Clearing the seed makes pre_move_step gather a new one. The counter passes at 0, 1 and 2, so
    // three refusals are retried and the fourth fails; the 1 s seed limit still runs from the
    // original baseline.
    if (phase_ == pre_moving && response->message == "FEEDBACK_SAMPLE" && feedback_sample_retries_ <= 2) {
      has_feedback_seed_ = false;
      ++feedback_sample_retries_;
      return;
    }
    fail_sources(response->message, false);
  } catch (const std::exception & e) {
    fail_sources(std::string("REPLAY_AUTHORITY_INVALID: ") + e.what(), true);
  }
}

}  // namespace recording_playback
