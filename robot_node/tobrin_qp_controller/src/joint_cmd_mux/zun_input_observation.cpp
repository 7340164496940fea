// IK-input observation and batch authority of the arms-only layout: the IK
// inputs seen on the IK multiplexer's output, the parked policy input, the
// source-0 batches waiting for their input, and the policy and replay grants.
#include <string>

#include <nlohmann/json.hpp>

#include "joint_cmd_mux_node.hpp"
#include "mux_texts.hpp"
#include "tobrin_qp_controller/arm_workspace.hpp"
#include "tobrin_qp_controller/eef_proof.hpp"

namespace tobrin_qp_controller
{

namespace texts = joint_mux::texts;

namespace
{

// Just under half a second, and looser than the parking window below: an older input from source 1
// can still be observed when a policy input of that age can no longer be parked.
constexpr std::int64_t kInputMaxAgeNs = 499'999'999;
constexpr std::int64_t kParkWindowNs = 100'000'000;

// A zero stamp counts as unset, and a stamp ahead of now is refused, so the age is never negative.
bool stamp_within(std::int64_t stamp, std::int64_t now, std::int64_t max_age)
{
  return stamp != 0 && now >= stamp && now - stamp <= max_age;
}

}  // namespace

bool JointCmdMuxNode::zun_input_observed(const Envelope & batch) const
{
  return zun_inputs_.observed(batch);
}

bool JointCmdMuxNode::ik_selection_names(const tobrin_msgs::msg::IKInputEnvelope & input) const
{
  return ik_ready_ &&
         observed_ik_selection_.matches(input.owner_epoch, input.selection_revision, input.source);
}

// Source 1 is observed directly. Inputs of sources 2 and 3 are observed only through the parked
// slot, once the grant accepts them, because an input and its grant may arrive in either order.
void JointCmdMuxNode::input_envelope_callback(const tobrin_msgs::msg::IKInputEnvelope & input)
{
  const std::int64_t now = ros_now_ns();
  const std::int64_t stamp = joint_mux::stamp_ns(input.request.header.stamp);
  if (
    !input.provenance_verified || !ik_selection_names(input) ||
    !stamp_within(stamp, now, kInputMaxAgeNs)) {
    return;
  }
  if (input.source == 1) {
    observe_zun_input(input);
    return;
  }
  if (input.source != 2 && input.source != 3) { return; }
  if (!vla_ready()) {
    parked_input_.clear();
    return;
  }
  // Semantics 0 leaves the meaning to the source: it counts as absolute from source 3 but not from
  // source 2.
  const bool absolute =
    input.target_semantics == 1 || (input.target_semantics == 0 && input.source == 3);
  if (absolute && selection_.source == 0 && stamp_within(stamp, now, kParkWindowNs)) {
    // A parked input blocks this one only if it belongs to the same two selections; sequences from
    // another selection are not comparable. An equal sequence blocks too, so a repeated message
    // cannot extend the window.
    const bool newer_parked =
      parked_input_.input &&
      parked_input_.joint_session.matches(selection_.epoch, selection_.revision, 0) &&
      parked_input_.ik_session.matches(
        observed_ik_selection_.epoch, observed_ik_selection_.revision,
        observed_ik_selection_.source) &&
      parked_input_.input->sequence >= input.sequence;
    if (!newer_parked) {
      const std::int64_t steady = steady_now_ns();
      parked_input_.input = input;
      parked_input_.joint_session = selection_;
      parked_input_.ik_session = observed_ik_selection_;
      parked_input_.earliest_ns = now;
      parked_input_.earliest_steady_ns = steady;
      // The time already spent since the stamp is taken off the window: an input 30 ms old may
      // wait another 70 ms.
      parked_input_.deadline_steady_ns = steady + kParkWindowNs - (now - stamp);
    }
  }
  retry_pending_zun_input();
}

// Called after an input arrives and after a grant is taken in, so whichever comes second completes
// the pair.
void JointCmdMuxNode::retry_pending_zun_input()
{
  if (!parked_input_.input || !vla_ready()) { return; }
  const std::int64_t now = ros_now_ns();
  const std::int64_t steady = steady_now_ns();
  const PendingAbsoluteInput & p = parked_input_;
  const SourceSession & ik = observed_ik_selection_;
  const std::int64_t stamp = joint_mux::stamp_ns(p.input->request.header.stamp);
  // Time is checked on both clocks, so a jump of ROS time can neither revive an expired input nor
  // stretch its wait. Both selections must still be those it was parked under. Returning here
  // leaves the input parked.
  if (
    now < p.earliest_ns || steady < p.earliest_steady_ns || steady > p.deadline_steady_ns ||
    !p.joint_session.matches(selection_.epoch, selection_.revision, selection_.source) ||
    !p.ik_session.matches(ik.epoch, ik.revision, ik.source) || now < stamp ||
    now - stamp > kParkWindowNs) {
    return;
  }
  // Copied out, so that the calls below do not depend on parked_input_ staying unchanged.
  const tobrin_msgs::msg::IKInputEnvelope input = *p.input;
  if (grant_.input(input, now)) { observe_zun_input(input); }
}

// A new input may be what a waiting batch needed. The newest batch that is now covered goes back
// through receive_batch as source 0, with its stored receive time.
void JointCmdMuxNode::observe_zun_input(const tobrin_msgs::msg::IKInputEnvelope & input)
{
  zun_inputs_.observe(input);
  if (auto ready = zun_inputs_.take_ready(last_batch_sequence_)) {
    receive_batch(0, ready->batch, ready->received);
  }
}

void JointCmdMuxNode::remember_pending_zun_batch(const Envelope & batch, std::int64_t received)
{
  zun_inputs_.remember(batch, received);
}

void JointCmdMuxNode::retire_pending_zun_batches(std::uint64_t sequence)
{
  zun_inputs_.retire(sequence);
}

// Clears the parked input along with both queues, so nothing seen earlier can authorize a later
// batch.
void JointCmdMuxNode::drop_zun_inputs()
{
  zun_inputs_.clear_inputs();
  zun_inputs_.clear_pending();
  parked_input_.clear();
}

// The grant must have been computed for the same profile, model and frames as the kinematics in
// use here. A missing key throws, which grant_callback treats as a bad grant.
bool JointCmdMuxNode::grant_matches_kinematics(const nlohmann::json & grant) const
{
  const nlohmann::json * profile = final_kinematics_profile();
  if (profile == nullptr) { return false; }
  return grant.at("profile_id") == profile->at("profile_id") &&
         grant.at("model_digest") == profile->at("model_digest") &&
         grant.at("frames") == profile->at("frames").at("qp");
}

// Takes in a grant from the policy or replay side. An active grant with the wrong kinematics or an
// unproven anchor is ignored and the held one stays, while unreadable content revokes the held
// one.
void JointCmdMuxNode::grant_callback(std::int32_t source, const std_msgs::msg::String & message)
{
  if (source != observed_ik_selection_.source) { return; }
  const std::int64_t now = ros_now_ns();
  try {
    const nlohmann::json grant = parse_network_json(message.data);
    const bool active = grant.at("active").get<bool>();
    if (active && !grant_matches_kinematics(grant)) {
      if (final_kinematics_profile() == nullptr) {
        RCLCPP_WARN_THROTTLE(
          get_logger(), *get_clock(), 5000, texts::kGrantWithoutKinematics,
          source == 2 ? "policy" : "replay");
      }
      return;
    }
    if (active) {
      // A policy grant from the same producer with a generation not above the held one needs no
      // new anchor proof. With generation 7 held, 7 is a repeat and 8 must be proven. Replay
      // grants are proven each time.
      const bool repeat = grant_.source == 2 && !grant_.grant.is_null() && !grant_.grant.empty() &&
                          grant.at("producer").get<std::string>() == grant_.producer &&
                          grant.at("generation").get<std::uint64_t>() <= grant_.generation;
      if (!repeat && !anchor_proven(grant, eef_proofs_, now, steady_now_ns())) {
        RCLCPP_DEBUG(
          get_logger(), "[vla_mux] anchor rejected generation=%lu history=%zu",
          static_cast<unsigned long>(grant.at("generation").get<std::uint64_t>()),
          eef_proofs_.size());
        return;
      }
    }
    // Saved before observe, which may change them; the comparison below tells a new grant from a
    // renewal.
    const std::uint64_t kept_generation = grant_.generation;
    const std::string kept_producer = grant_.producer;
    const bool ready = vla_ready();
    grant_.workspace =
      final_fk_ ? arm_workspace(final_fk_->robot_model(), final_fk_->profile()) : TargetWorkspace{};
    grant_.observe(grant, selection_, observed_ik_selection_, ready, now, source);
    if (!grant_.refusal_detail().empty()) {
      RCLCPP_WARN_THROTTLE(
        get_logger(), *get_clock(), 1000, "Grant refused: %s", grant_.refusal_detail().c_str());
    }
    if (grant_.mask != 0) {
      // Under a new grant, inputs observed for the old one must not vouch for batches any more,
      // and waiting batches stay only if the new grant authorizes at least one arm. A renewal
      // keeps both queues.
      if (grant_.generation != kept_generation || grant_.producer != kept_producer) {
        zun_inputs_.clear_inputs();
        zun_inputs_.remove_pending_if([&](const PendingZunBatch & entry) {
          return grant_.authorize(entry.batch, now, 3, vla_ready()) == 0;
        });
      }
      retry_pending_zun_input();
    } else {
      parked_input_.clear();
      zun_inputs_.clear_pending();
    }
    RCLCPP_DEBUG(
      get_logger(),
      "[vla_mux] observe incoming=%lu current=%lu mask=%u ready=%d floor=%ld sample=%ld",
      static_cast<unsigned long>(grant.value("generation", std::uint64_t{0})),
      static_cast<unsigned long>(grant_.generation), grant_.mask, vla_ready() ? 1 : 0,
      static_cast<long>(grant_.floor_ns), static_cast<long>(grant_.sample_ns));
  } catch (const std::exception &) {
    // Fails closed: after an error in reading or applying a grant, no earlier authority stays in
    // force.
    grant_.revoke(now);
    parked_input_.clear();
    zun_inputs_.clear_pending();
  }
  if (batch_pub_ && cached_zun_output_) { publish_zun_revocation(); }
}

void JointCmdMuxNode::cache_direct_zun_output(const Envelope & batch)
{
  // With no arm authorized, the recorded output and its stamp stay as they were.
  if (batch.authorized_arms == 0) { return; }
  record_direct_output(batch, batch.authorized_arms);
  output_stamp_ns_ = joint_mux::stamp_ns(batch.header.stamp);
}

// Bit 0 is the left arm and bit 1 the right. An arm whose bit is clear keeps its earlier record,
// so the two sides can carry different stamps.
void JointCmdMuxNode::record_direct_output(const Envelope & batch, std::uint32_t arms)
{
  if ((arms & 1u) != 0) {
    tobrin_msgs::msg::JointcmdArm left;
    left.header = batch.header;
    left.positions = batch.left_positions;
    output_state_.left = left;
  }
  if ((arms & 2u) != 0) {
    tobrin_msgs::msg::JointcmdArm right;
    right.header = batch.header;
    right.positions = batch.right_positions;
    output_state_.right = right;
  }
  latest_cmd_dirty_ = true;
}

}  // namespace tobrin_qp_controller
