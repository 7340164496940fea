// Command intake: explicit batches and legacy group commands of the active
// source, checked against the selection and handed to the output stage.
#include <algorithm>

#include "joint_cmd_mux_node.hpp"
#include "tobrin_qp_controller/joint_batch.hpp"

namespace tobrin_qp_controller
{

// Refusal withdraws both validity flags but passes false, so earlier proofs and the SDK anchor are
// kept. It does not touch last_batch_sequence_.
void JointCmdMuxNode::refuse_batch()
{
  revoke_eef(false);
}

// Every check comes before any caching, so a refused batch never replaces the cached command. A
// steady_stamp_ns of 0 takes the present steady time as arrival; a nonzero value is kept as the
// arrival time, so age counts from then, and it also skips arrival_record_.
void JointCmdMuxNode::receive_batch(
  std::size_t index, const Envelope & batch, std::int64_t steady_stamp_ns)
{
  std::int64_t steady = steady_stamp_ns != 0 ? steady_stamp_ns : steady_now_ns();
  // A batch of an inactive source is dropped without a refusal, because refuse_batch would
  // withdraw the flags of the active source's command.
  if (active_source_ < 0 || index != static_cast<std::size_t>(active_source_)) { return; }
  if (arms_only() && index == 1) {
    receive_planner(batch);
    return;
  }
  if (index == 0) {
    // The third argument is the accepted source itself, so only the epoch and the revision can
    // make this fail.
    if (!ik_fence_.accepted().matches(
          batch.upstream_ik_epoch, batch.upstream_ik_revision, ik_fence_.accepted().source)) {
      refuse_batch();
      return;
    }
  } else if (
    !batch.upstream_ik_epoch.empty() || batch.upstream_ik_revision != 0 ||
    batch.upstream_verified) {
    // Only index 0 may carry upstream IK claims; a non-empty epoch, a nonzero revision or a
    // verified flag on another index refuses the batch.
    refuse_batch();
    return;
  }
  // Slots beyond the configured count must be zero. With body_joint_count 4, slots 4 and 5 are
  // checked. The negated comparison also refuses NaN, which a plain != 0.0 test would refuse too
  // but a magnitude test would miss.
  for (std::size_t i = static_cast<std::size_t>(settings_.body_joint_count); i < 6; ++i) {
    if (!(batch.body_positions[i] == 0.0)) {
      refuse_batch();
      return;
    }
  }
  for (std::size_t i = static_cast<std::size_t>(settings_.head_joint_count); i < 3; ++i) {
    if (!(batch.head_positions[i] == 0.0)) {
      refuse_batch();
      return;
    }
  }
  // A local copy goes into the check. The member moves in cache_and_hand_off, so a batch that is
  // parked or refused further down does not use up its sequence number.
  std::uint64_t sequence = last_batch_sequence_;
  if (!accept_joint_batch(
        batch, static_cast<std::int32_t>(index), selection_, arms_only() ? 3 : 15, ros_now_ns(),
        switch_stamp_ns_, sequence)) {
    refuse_batch();
    return;
  }
  if (!arms_only()) {
    cache_and_hand_off(index, batch, steady);
    return;
  }
  if (index == 0) {
    if (steady_stamp_ns == 0 && !arrival_record_.admit(batch, steady)) {
      refuse_batch();
      return;
    }
    zun_authority_path(index, batch, steady);
    return;
  }
  if (index == 2 || index == 3) {
    source_action_path(index, batch, steady);
    return;
  }
  authority_reset_path(index, batch);
  cache_and_hand_off(index, batch, steady);
}

// Three ways out: a batch without usable authority revokes the cached output and is handed on; one
// whose input has not been observed is parked; the rest are cached with their arm mask narrowed,
// then handed on.
void JointCmdMuxNode::zun_authority_path(
  std::size_t index, const Envelope & batch, std::int64_t steady)
{
  if (batch.authorized_arms > 3 || batch.input_sequence == 0 || !batch.upstream_verified) {
    authority_reset_path(index, batch);
    cache_and_hand_off(index, batch, steady);
    return;
  }
  if (batch.authorized_arms != 0 && !zun_input_observed(batch)) {
    // A batch claiming arms for an input not seen here waits for its input;
    // until then the cached output stays or the proof is withdrawn.
    RCLCPP_DEBUG(
      get_logger(),
      "[vla_mux] batch input unobserved input=%lu batch=%lu grant=%lu mask=%u proofs=%zu",
      static_cast<unsigned long>(batch.input_sequence), static_cast<unsigned long>(batch.sequence),
      static_cast<unsigned long>(grant_.generation), grant_.mask, zun_inputs_.inputs_held());
    remember_pending_zun_batch(batch, steady);
    // While the cached output still authorizes an arm, parking the newer batch is enough and
    // nothing is withdrawn.
    if (cached_zun_output_ && zun_output_mask() != 0) { return; }
    refuse_batch();
    return;
  }
  // Read before the cache is overwritten below, as the loss test at the end needs the old mask.
  const std::uint32_t previous_mask = cached_zun_output_ ? cached_zun_output_->authorized_arms : 0u;
  const std::int32_t ik_source = observed_ik_selection_.source;
  const std::int64_t now = ros_now_ns();
  if (ik_source != 2 && ik_source != 3) { arm_authority_.validate(batch, now, zun_inputs_ready()); }
  cached_zun_output_ = batch;
  if (ik_source == 2 || ik_source == 3) {
    // eef_provenance takes producer and generation from input_binding_. A null result leaves the
    // former binding in place.
    if (
      const nlohmann::json * binding =
        grant_.binding(joint_mux::stamp_ns(batch.header.stamp), batch.input_sequence, now)) {
      input_binding_ = *binding;
    }
  }
  cached_zun_generation_ = kinematics_generation();
  // For IK sources 2 and 3 age counts from the older of the arrival and the grant's sample, so a
  // prompt batch cannot make an old sample look new.
  cached_zun_steady_ns_ =
    (ik_source == 2 || ik_source == 3) ? std::min(steady, grant_.steady_sample_ns) : steady;
  // Authority can only shrink here: a batch claiming 3 under an output mask of 1 is cached with 1.
  cached_zun_output_->authorized_arms =
    static_cast<std::uint8_t>(cached_zun_output_->authorized_arms & zun_output_mask());
  const std::uint32_t mask = cached_zun_output_->authorized_arms;
  // Published at once only when no arm is left or one was lost. Going from 3 to 1 gives 3 & ~1 =
  // 2, so it publishes; going from 1 to 3 gives 0 and does not.
  if (mask == 0 || (previous_mask & ~mask) != 0) { publish_cached_zun_output(); }
  cache_and_hand_off(index, batch, steady);
}

void JointCmdMuxNode::authority_reset_path(std::size_t index, const Envelope & batch)
{
  // Saved ahead of the reset and put back only for an index 0 batch that claims no arms while the
  // inputs are ready, so the candidate times outlive the reset in that case.
  const auto grips = arm_authority_.candidate_ns;
  arm_authority_.reset(ros_now_ns());
  if (index == 0 && batch.authorized_arms == 0 && zun_inputs_ready()) {
    arm_authority_.candidate_ns = grips;
  }
  if (cached_zun_output_) {
    // The revocation goes out while the cached output still exists; only afterwards is it dropped.
    publish_zun_revocation();
    cached_zun_output_.reset();
  }
}

void JointCmdMuxNode::cache_and_hand_off(
  std::size_t index, const Envelope & batch, std::int64_t steady)
{
  last_batch_sequence_ = batch.sequence;
  retire_pending_zun_batches(batch.sequence);
  SourceState & state = sources_[index];
  // This assignment replaces the whole record, so batch, generation and arrival time must be set
  // after it.
  state = joint_mux::group_messages(
    batch.header, batch.left_positions, batch.right_positions, batch.body_positions,
    batch.head_positions);
  state.batch = batch;
  state.kinematics_generation = kinematics_generation();
  state.received = steady;
  output_stamp_ns_ = joint_mux::stamp_ns(batch.header.stamp);
  output_hand_off(index);
}

void JointCmdMuxNode::receive_legacy(std::size_t index)
{
  if (active_source_ < 0 || index != static_cast<std::size_t>(active_source_)) { return; }
  // Runs for each message of the active source, even when the groups are still incomplete: earlier
  // proofs are forgotten before a legacy command can take effect.
  revoke_eef(true);
  if (!make_complete_snapshot(sources_[index])) { return; }
  const std::int64_t now = ros_now_ns();
  const std::int64_t d = joint_mux::legacy_command_stamp(
    sources_[index], settings_.body_joint_count, settings_.head_joint_count, now, switch_stamp_ns_,
    legacy_stamps_.last(now));
  // Zero means no usable stamp; the groups stay stored but nothing is handed on.
  if (d == 0) { return; }
  output_stamp_ns_ = d;
  legacy_stamps_.admitted(d);
  output_hand_off(index);
}

void JointCmdMuxNode::output_hand_off(std::size_t index)
{
  // Stale feedback invalidates; a robot that is not movable or a held output
  // keeps the command cached and unpublished.
  if (!motion_output_ready()) { return; }
  if (active_source_ < 0 || index != static_cast<std::size_t>(active_source_)) { return; }
  // A pending first output takes precedence over a blend, and a blend over direct publishing, so a
  // new command during a transition moves the target instead of jumping to it.
  if (initial_output_pending_) {
    maybe_publish_initial_output();
  } else if (blending_ || blend_waiting_) {
    update_transition_target_if_ready();
  } else {
    publish_cached_source(index);
  }
}

}  // namespace tobrin_qp_controller
