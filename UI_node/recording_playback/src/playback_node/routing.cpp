// Routing of the due bag messages to their outputs, and the joint command
// output: granted pre-move trajectory batches and "replay_joint" requests.
#include <cmath>

#include "hesk/clock_domain.hpp"
#include "hesk/trajectory.hpp"
#include "recording_playback/bag_playback_node.hpp"
#include "recording_playback/json_text.hpp"
#include "std_msgs/msg/float32_multi_array.hpp"

namespace recording_playback
{

std::int32_t BagPlaybackNode::joint_session_source() const
{
  // -1 stands for no session or no source in it. Session sources count one below the node's own
  // joint source numbers, as the shifts in selection_callback and source_switch_tick show.
  return static_cast<std::int32_t>(integer_or(joint_session_, "source", -1));
}

// A message that fails to deserialize is skipped and playback goes on, and topics not named here
// are ignored. A joint state whose layout cannot be used, by contrast, ends the replay.
void BagPlaybackNode::publish_message(const PlaybackMessage & message)
{
  const std::string logical = logical_name(message.topic);
  if (logical == "/control/ik_request") {
    tobrin_msgs::msg::IKRequest request;
    if (deserialize(message, request)) { schedule_zun_eef(request, message.bag_time_ns); }
  } else if (logical == "/joint_states") {
    // In IK mode the recorded IK requests are what is replayed, so recorded joint states are not
    // sent as well.
    if (ik_mode_) { return; }
    sensor_msgs::msg::JointState state;
    if (!deserialize(message, state)) { return; }
    if (const auto positions = zun_joint_positions(state)) {
      publish_joint_commands(*positions);
    } else {
      fail_sources("REPLAY_JOINT_LAYOUT_INVALID", false);
    }
  } else if (logical == "/hand_left/joint_commands" || logical == "/hand_right/joint_commands") {
    sensor_msgs::msg::JointState state;
    if (!deserialize(message, state)) { return; }
    (logical == "/hand_left/joint_commands" ? hand_left_pub_ : hand_right_pub_)->publish(state);
  } else if (logical == "/control/gripperValueL" || logical == "/control/gripperValueR") {
    std_msgs::msg::Float32 value;
    if (!deserialize(message, value)) { return; }
    (logical == "/control/gripperValueL" ? gripper_left_pub_ : gripper_right_pub_)->publish(value);
  } else if (logical == "/info/gripper_feedback_L" || logical == "/info/gripper_feedback_R") {
    const bool left = logical == "/info/gripper_feedback_L";
    // Feedback stands in for the gripper command only while the flag of that side is unset; both
    // would otherwise go out through the same publisher. The first element is the value used.
    if (left ? recorded_gripper_left_ : recorded_gripper_right_) { return; }
    std_msgs::msg::Float32MultiArray feedback;
    if (!deserialize(message, feedback) || feedback.data.empty()) { return; }
    std_msgs::msg::Float32 value;
    value.data = feedback.data.front();
    (left ? gripper_left_pub_ : gripper_right_pub_)->publish(value);
  }
}

// Two ways out. During a pre-move with a granted trajectory, a batch is published directly;
// otherwise each frame is submitted as a request of its own, with the matching envelope handed to
// send_source_action.
void BagPlaybackNode::publish_joint_commands(const std::array<double, 14> & positions)
{
  if (!playing_ || paused_ || quarantined_) { return; }
  const std::int32_t replay_session_source = pre_move_joint_source_ - 1;

  // On this path the positions argument is not used: the command is sampled from the granted
  // trajectory, so its timing follows the clock and not the caller.
  if (phase_ == pre_moving && source_action_.is_object() &&
      text_or(source_action_, "kind") == "replay_trajectory") {
    // The action belongs to one epoch and revision of the joint session. If the session is gone or
    // has moved on, the grant no longer covers the output and the replay ends.
    if (
      !joint_session_.is_object() || joint_session_.value("epoch", Json()) != source_action_.value("epoch", Json()) ||
      joint_session_.value("revision", Json()) != source_action_.value("revision", Json())) {
      fail_sources("REPLAY_JOINT_NOT_OWNED", false);
      return;
    }
    const std::int64_t now = ros_now_ns();
    // Seconds since the action's stamp: a stamp of 5,000,000,000 ns and a clock at 5,250,000,000
    // ns give 0.25.
    const double t =
      static_cast<double>(now - source_action_.at("stamp_ns").get<std::int64_t>()) / 1e9;
    const auto commanded = hesk::trajectory_positions(source_action_.at("trajectory"), t);
    tobrin_msgs::msg::JointCommandEnvelope batch;
    batch.header.stamp = rclcpp::Time(now);
    batch.header.frame_id = "base_link";
    batch.source = pre_move_joint_source_;
    batch.owner_epoch = joint_session_.at("epoch").get<std::string>();
    batch.selection_revision = joint_session_.at("revision").get<std::uint64_t>();
    batch.sequence = ++batch_sequence_;
    batch.valid_groups = 3;
    // The fourteen values hold the left arm in 0 to 6 and the right arm in 7 to 13.
    for (std::size_t i = 0; i < 7; ++i) {
      batch.left_positions[i] = commanded[i];
      batch.right_positions[i] = commanded[i + 7];
    }
    batch.authorized_arms = 3;
    // Carries the action's generation, by which joint_batch_callback recognises the output of this
    // pre-move.
    batch.input_sequence = source_action_.at("generation").get<std::uint64_t>();
    joint_batch_pub_->publish(batch);
    return;
  }

  if (joint_session_source() != replay_session_source) {
    fail_sources("REPLAY_JOINT_NOT_OWNED", false);
    return;
  }
  // Checked before a sequence number is taken and before any value enters the request, so one NaN
  // or infinity rejects the whole frame.
  for (const double p : positions) {
    if (!std::isfinite(p)) {
      fail_sources("REPLAY_LAYOUT_INVALID", false);
      return;
    }
  }
  // Request and envelope share this number and the stamp below. A frame dropped further down still
  // uses its number up, so the sequence can have gaps.
  const std::uint64_t sequence = ++batch_sequence_;
  const std::int64_t ros_now = ros_now_ns();
  Json request = Json::object();
  request["operation"] = "submit";
  request["request_id"] = source_owner_ + ":" + std::to_string(sequence);
  request["owner"] = source_owner_;
  request["kind"] = "replay_joint";
  request["epoch"] = joint_session_.at("epoch");
  request["revision"] = joint_session_.at("revision");
  request["source"] = replay_session_source;
  request["stamp_ns"] = ros_now;
  // The steady stamp goes with the name of its clock domain, since steady clock readings can be
  // compared only within one domain.
  request["steady_stamp_ns"] = steady_ns();
  request["clock_domain"] = hesk::comparable_clock_domain();
  request["profile_id"] = robot_profile_.at("profile_id");
  request["model_digest"] = robot_profile_.at("model_digest");
  request["arms"] = 3;
  request["left"] = std::vector<double>(positions.begin(), positions.begin() + 7);
  request["right"] = std::vector<double>(positions.begin() + 7, positions.end());

  // One joint grant at a time, and none while a revocation is unsettled. The frame is dropped, not
  // queued, so a later frame is sent with current positions.
  if (joint_grant_ || revoke_pending() || revoke_failed()) { return; }
  if (!source_action_client_->service_is_ready()) {
    fail_sources("REPLAY_AUTHORITY_UNAVAILABLE", false);
    return;
  }
  tobrin_msgs::msg::JointCommandEnvelope envelope;
  envelope.header.stamp = rclcpp::Time(ros_now);
  envelope.header.frame_id = "base_link";
  envelope.source = pre_move_joint_source_;
  envelope.owner_epoch = joint_session_.at("epoch").get<std::string>();
  envelope.selection_revision = joint_session_.at("revision").get<std::uint64_t>();
  envelope.sequence = sequence;
  envelope.valid_groups = 3;
  envelope.authorized_arms = 3;
  for (std::size_t i = 0; i < 7; ++i) {
    envelope.left_positions[i] = positions[i];
    envelope.right_positions[i] = positions[i + 7];
  }
  send_source_action(request, envelope, false);
}

// Publishes a request in which no target is available. Outside IK mode, or without the publisher,
// it does nothing, so stop() can call it in either mode.
void BagPlaybackNode::publish_disable_ik_request()
{
  if (!ik_mode_ || !ik_replay_pub_) { return; }
  tobrin_msgs::msg::IKRequest request;
  request.header.stamp = rclcpp::Time(ros_now_ns());
  for (auto * pose :
       {&request.left_hand_pose, &request.right_hand_pose, &request.left_elbow_pose,
        &request.right_elbow_pose, &request.torso_pose, &request.head_pose, &request.pelvis_pose,
        &request.left_foot_pose, &request.right_foot_pose, &request.left_knee_pose,
        &request.right_knee_pose}) {
    // Gives each pose a valid unit rotation even though none is marked available.
    pose->orientation.w = 1.0;
  }
  request.available.fill(false);
  ik_replay_pub_->publish(request);
}

// Sets final_output_observed_ when a joint batch can be traced to this replay: same epoch and
// revision as the held session, and an input sequence belonging to the current action or grant.
void BagPlaybackNode::joint_batch_callback(
  std::shared_ptr<const tobrin_msgs::msg::JointCommandEnvelope> message)
{
  if (message->authorized_arms == 0 || !joint_session_.is_object()) { return; }
  if (message->owner_epoch != text_or(joint_session_, "epoch")) { return; }
  const auto revision = joint_session_.find("revision");
  // A missing or mistyped revision is read as 0 instead of throwing inside the callback.
  const std::uint64_t held_revision =
    revision != joint_session_.end() && revision->is_number_unsigned() ? revision->get<std::uint64_t>() : 0;
  if (message->selection_revision != held_revision) { return; }
  // Returns nothing for a null document or a missing or mistyped key, so a grant that has been
  // cleared simply matches no batch.
  const auto unsigned_of = [](const Json & doc, const char * key) -> std::optional<std::uint64_t> {
    if (!doc.is_object()) { return std::nullopt; }
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_unsigned()) { return std::nullopt; }
    return it->get<std::uint64_t>();
  };
  if (message->source == pre_move_joint_source_) {
    const auto generation = unsigned_of(source_action_, "generation");
    if (generation && message->input_sequence == *generation) { final_output_observed_ = true; }
  }
  if (message->source == qp_joint_source_) {
    const auto begin = unsigned_of(replay_grant_, "input_begin");
    const auto end = unsigned_of(replay_grant_, "input_end");
    // Both ends count: for a grant from 100 to 199, inputs 100 and 199 match and 200 does not.
    if (begin && end && *begin <= message->input_sequence && message->input_sequence <= *end) {
      final_output_observed_ = true;
    }
  }
}

}  // namespace recording_playback
