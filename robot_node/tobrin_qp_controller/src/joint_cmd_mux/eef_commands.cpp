// End-effector commands: the poses each final command amounts to, computed
// with the final-command kinematics, stated with their provenance on
// info/eef_cmd at every change and every 5 ms, and remembered as proofs
// that policy grants can be anchored on (under a non-streaming policy grant
// only once the robot node reports the command submitted, sdk_anchors.cpp).
#include <algorithm>

#include "joint_cmd_mux_node.hpp"

namespace tobrin_qp_controller
{

namespace
{

// Gives messages without a computed pose a well-formed unit rotation; the validity flags, not the
// pose, tell whether it counts.
void identity_pose(geometry_msgs::msg::Pose & pose)
{
  pose = geometry_msgs::msg::Pose();
  pose.orientation.w = 1.0;
}

}  // namespace

// Until this has run eef_pub_ is null, and observe_final and eef_heartbeat return at once, while
// revoke_eef can still forget proofs.
void JointCmdMuxNode::setup_eef_output()
{
  eef_pub_ = create_publisher<tobrin_msgs::msg::EefCommand>(
    "info/eef_cmd", rclcpp::QoS(rclcpp::KeepLast(1)).best_effort().durability_volatile());
  // Reliable and as deep as the proof store, but with a 250 ms lifespan, so a late reader is not
  // handed anchors older than that.
  anchor_pub_ = create_publisher<tobrin_msgs::msg::EefCommand>(
    "info/vla_command_anchor", rclcpp::QoS(rclcpp::KeepLast(kMaxEefProofs))
                                 .reliable()
                                 .durability_volatile()
                                 .lifespan(rclcpp::Duration(0, 250'000'000)));
  submission_sub_ = create_subscription<Envelope>(
    "info/vla_sdk_submission",
    rclcpp::QoS(rclcpp::KeepLast(kMaxEefProofs)).reliable().durability_volatile(),
    [this](const Envelope & m) { sdk_submission_callback(m); });
  const rclcpp::QoS granted = eef_pub_->get_actual_qos();
  RCLCPP_INFO(
    get_logger(), "[eef_qos] depth=%zu reliability=%d durability=%d", granted.depth(),
    static_cast<int>(granted.reliability()), static_cast<int>(granted.durability()));
  // A starting message for heartbeats that come before the first command: no joint source, no IK
  // source.
  final_eef_.joint_source = 0;
  final_eef_.ik_source = -1;
  identity_pose(final_eef_.left.pose);
  identity_pose(final_eef_.right.pose);
}

// Describes who stands behind the command. Its text serves as an identity, which works because
// nlohmann::json sorts object keys, so equal content gives equal text.
nlohmann::json JointCmdMuxNode::eef_provenance(const Envelope * batch) const
{
  nlohmann::json p = selection_.json();
  const SourceSession & ik = ik_fence_.accepted();
  const bool loaded = final_fk_ != nullptr;
  // The binding may not be an object, or may lack the key; the fallback then keeps the field
  // present with a neutral value.
  const auto binding_value = [&](const char * key, const nlohmann::json & fallback) {
    return input_binding_.is_object() && input_binding_.contains(key) ? input_binding_.at(key)
                                                                      : fallback;
  };
  bool identity = false;
  if (active_source_ == 0) {
    p["ik"] = ik.json();
    if (loaded && ik.source == 2) {
      p["vla_producer"] = binding_value("producer", "");
      p["vla_generation"] = binding_value("generation", 0);
      identity = true;
    } else if (loaded && ik.source == 3 && arms_only()) {
      p["replay_producer"] = binding_value("producer", "");
      p["replay_generation"] = binding_value("generation", 0);
      identity = true;
    }
  } else if ((active_source_ == 2 || active_source_ == 3) && loaded && arms_only()) {
    p["source_action_generation"] = batch != nullptr ? batch->input_sequence : 0;
    identity = true;
  }
  // Profile identity is added only for the source and IK combinations picked above, each of which
  // needs loaded kinematics.
  if (identity) {
    const nlohmann::json & profile = final_fk_->profile();
    p["profile_id"] = profile.at("profile_id");
    p["model_digest"] = profile.at("model_digest");
    p["frames"] = profile.at("frames").at("qp");
  }
  if (arms_only() && active_source_ == 1) { p["motion_id"] = motion_counter_; }
  return p;
}

// Flags can only be cleared here, never set. With a mask of 1 a valid right arm turns invalid and
// the left keeps its state. Heartbeats repeat this, so lost authority shows without a new command.
void JointCmdMuxNode::mask_eef_flags()
{
  if (!arms_only()) { return; }
  if (active_source_ == 1 && !planner_active_) {
    final_eef_.valid = {false, false};
  } else if (active_source_ == 0 || active_source_ == 2 || active_source_ == 3) {
    const std::uint32_t mask = zun_output_mask();
    final_eef_.valid[0] = final_eef_.valid[0] && (mask & 1u) != 0;
    final_eef_.valid[1] = final_eef_.valid[1] && (mask & 2u) != 0;
  }
}

// Builds the message from identity poses and false flags, then fills in poses and flags only if
// the batch proves itself and the kinematics succeed. A failed check therefore still publishes, as
// an invalid command. An exception before final_eef_ is assigned leaves the former one in place.
void JointCmdMuxNode::observe_final(
  const Envelope * batch, std::uint64_t kinematics_generation, std::int64_t received)
{
  if (!eef_pub_) { return; }
  try {
    std::int64_t r = received;
    tobrin_msgs::msg::EefCommand e;
    e.joint_source = active_source_ + 1;
    e.ik_source = active_source_ == 0 ? ik_fence_.accepted().source : -1;
    nlohmann::json provenance = eef_provenance(batch);
    // The key is taken before profile_revision is added: reloading an equal profile changes
    // session_id but does not restart the stamp tracking below.
    const std::string key = provenance.dump();
    provenance["profile_revision"] = profile_generation_;
    e.session_id = provenance.dump();
    if (batch != nullptr) { e.header.stamp = batch->header.stamp; }
    if (final_fk_) {
      e.header.frame_id = final_fk_->profile().at("frames").at("qp").at("base").get<std::string>();
    }
    e.left.header = e.header;
    e.right.header = e.header;
    identity_pose(e.left.pose);
    identity_pose(e.right.pose);
    e.valid = {false, false};
    const std::int64_t now = ros_now_ns();
    const std::int64_t s = batch != nullptr ? joint_mux::stamp_ns(batch->header.stamp) : 0;
    const bool own_selection =
      batch != nullptr && batch->source == active_source_ + 1 &&
      selection_.matches(batch->owner_epoch, batch->selection_revision, active_source_);
    if (batch != nullptr && s > 0 && now >= s && own_selection) {
      // A repeated stamp keeps its earliest receipt, so resending cannot renew it: a stamp first
      // received at 5 and again at 9 keeps r = 5. A newer stamp or another key starts afresh.
      if (key == proof_key_ && proof_key_stamp_ns_ >= s) {
        r = std::min(r, proof_key_received_ns_);
      } else {
        proof_key_ = key;
        proof_key_stamp_ns_ = s;
        proof_key_received_ns_ = r;
      }
    }
    // ROS time went back. The floor rises to the latest time seen, so with 10 s seen and 4 s now,
    // a stamp of 5 s proves nothing until stamps pass 10 s again.
    if (now < eef_last_now_ns_) {
      eef_time_floor_ns_ = std::max(eef_time_floor_ns_, eef_last_now_ns_);
    }
    // Must come before eef_last_now_ns_ is updated below, because proves compares the present time
    // with the previous one.
    if (batch != nullptr && proves(*batch, e, kinematics_generation, s, r, now, own_selection)) {
      std::array<geometry_msgs::msg::Pose, 2> poses;
      if (final_fk_->positions(*batch, poses)) {
        e.left.pose = poses[0];
        e.right.pose = poses[1];
        if (!arms_only()) {
          e.valid = {true, true};
        } else if (active_source_ == 0 || active_source_ == 2 || active_source_ == 3) {
          // An arm needs both the batch's claim and the present output mask: 3 & 2 leaves only the
          // right arm valid.
          const std::uint32_t bits = batch->authorized_arms & zun_output_mask();
          e.valid = {(bits & 1u) != 0, (bits & 2u) != 0};
        } else if (
          active_source_ == 1 && planner_active_ && motion_counter_ == batch->input_sequence) {
          // A planner batch counts only for the motion in progress, whose number its
          // input_sequence must equal.
          e.valid = {(batch->authorized_arms & 1u) != 0, (batch->authorized_arms & 2u) != 0};
        }
      }
    }
    last_final_sequence_ = batch != nullptr ? batch->sequence : 0;
    final_eef_ = e;
    final_received_ns_ = r;
    eef_last_now_ns_ = now;
    // Policy commands under a non-streaming grant prove nothing by
    // themselves: they wait as SDK anchor candidates for the robot node's
    // report that it submitted them.
    const bool anchor_candidate =
      arms_only() && active_source_ == 0 && ik_fence_.accepted().source == 2 && !grant_.stream();
    if (anchor_candidate) {
      keep_anchor_candidate(batch, e, r);
    } else {
      // The proof stores e with the flags earned above; the masking that follows changes only
      // final_eef_.
      remember_eef(eef_proofs_, e, r);
    }
    mask_eef_flags();
    eef_pub_->publish(final_eef_);
    publish_vla_sdk_anchor();
  } catch (const std::exception & e) {
    RCLCPP_WARN_THROTTLE(
      get_logger(), *get_clock(), 5000, "EEF command not computed: %s", e.what());
  }
}

// Changes nothing. It relies on observe_final having updated the proof key first, so a stamp below
// proof_key_stamp_ns_ is older than one already seen for the same key.
bool JointCmdMuxNode::proves(
  const Envelope & batch, const tobrin_msgs::msg::EefCommand & e,
  std::uint64_t kinematics_generation, std::int64_t s, std::int64_t r, std::int64_t now,
  bool own_selection) const
{
  if (
    !final_fk_ || kinematics_generation != profile_generation_ || active_source_ < 0 ||
    source_modes_[static_cast<std::size_t>(active_source_)] == "legacy" || !own_selection ||
    batch.sequence == 0 || s < proof_key_stamp_ns_) {
    return false;
  }
  // A revoked session needs a newer batch to count again: after a revocation at sequence 40, batch
  // 40 stays refused and 41 may pass.
  if (e.session_id == revocation_text_ && batch.sequence <= revocation_sequence_) { return false; }
  // The batch must be stamped after the time floor and be fresh on both clocks. An empty frame
  // name is accepted only from source 0; otherwise it must equal the profile's base frame.
  if (
    s <= eef_time_floor_ns_ ||
    !(batch.header.frame_id == e.header.frame_id ||
      (batch.header.frame_id.empty() && active_source_ == 0)) ||
    !FinalCommandFk::fresh(s, now, r, steady_now_ns(), eef_last_now_ns_)) {
    return false;
  }
  if (active_source_ == 0) {
    const SourceSession & ik = ik_fence_.accepted();
    if (
      ik.source <= 0 || !batch.upstream_verified ||
      !ik.matches(batch.upstream_ik_epoch, batch.upstream_ik_revision, ik.source)) {
      return false;
    }
  }
  // Lift joints travel in the body group, so both counts are added before comparing. A mismatch
  // would mean that profile and node read the wire slots differently.
  const nlohmann::json & counts = final_fk_->profile().at("group_counts");
  return counts.at("body").get<int>() + counts.at("lift").get<int>() ==
           settings_.body_joint_count &&
         counts.at("head").get<int>() == settings_.head_joint_count;
}

// Forgetting comes before the publisher check, so proofs go even when there is no output yet.
void JointCmdMuxNode::revoke_eef(bool forget)
{
  if (forget) {
    eef_proofs_.clear();
    forget_sdk_anchor();
  }
  if (!eef_pub_) { return; }
  // Compared before the text is overwritten: another session starts again from 0, while the same
  // session keeps its highest revoked sequence.
  if (final_eef_.session_id != revocation_text_) { revocation_sequence_ = 0; }
  revocation_text_ = final_eef_.session_id;
  revocation_sequence_ = std::max(revocation_sequence_, last_final_sequence_);
  final_eef_.valid = {false, false};
  eef_pub_->publish(final_eef_);
  publish_vla_sdk_anchor();
}

// Repeats the last command so readers see it expire. Validity can only be lost here; a cleared
// flag stays false until observe_final builds a new message.
void JointCmdMuxNode::eef_heartbeat()
{
  if (!eef_pub_) { return; }
  const std::int64_t now = ros_now_ns();
  if (now < eef_last_now_ns_) {
    eef_time_floor_ns_ = std::max(eef_time_floor_ns_, eef_last_now_ns_);
  }
  const std::int64_t stamp = joint_mux::stamp_ns(final_eef_.header.stamp);
  // Uses the previous clock reading, so this must precede the update below; a backward clock step
  // thus clears both flags.
  if (!FinalCommandFk::fresh(stamp, now, final_received_ns_, steady_now_ns(), eef_last_now_ns_)) {
    final_eef_.valid = {false, false};
  }
  eef_last_now_ns_ = now;
  mask_eef_flags();
  eef_pub_->publish(final_eef_);
  publish_vla_sdk_anchor();
}

}  // namespace tobrin_qp_controller
