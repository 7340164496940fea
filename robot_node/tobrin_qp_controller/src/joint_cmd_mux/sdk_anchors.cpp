// SDK anchors: for the policy driving the arms under a non-streaming grant,
// an output batch proves its end-effector poses only once the robot node
// reports (info/vla_sdk_submission) that it handed exactly that batch to the
// robot controller. The report turns the batch's candidate into the SDK
// anchor, remembered as a proof and published on info/vla_command_anchor for
// the QP controller and the robot node.
#include <string>

#include <nlohmann/json.hpp>

#include "joint_cmd_mux_node.hpp"

namespace tobrin_qp_controller
{

namespace
{

// Nanoseconds: candidates live for 250 ms, and an unchanged anchor is published at most once per
// 20 ms.
constexpr std::int64_t kCandidateLifeNs = 250'000'000;
constexpr std::size_t kMaxCandidates = 256;
constexpr std::int64_t kAnchorRepeatNs = 20'000'000;

bool arm_bit(std::uint32_t mask, int arm)
{
  return (mask & (1u << arm)) != 0;
}

}  // namespace

// Stores an output batch with its end-effector poses until a submission report names it. Expired
// entries are removed before the null test, so the list also shrinks on calls that add nothing.
// Entries are appended in call order and expiry looks only at the front, and the received time
// must be on the steady clock.
void JointCmdMuxNode::keep_anchor_candidate(
  const Envelope * batch, const tobrin_msgs::msg::EefCommand & e, std::int64_t received)
{
  const std::int64_t steady = steady_now_ns();
  while (!anchor_candidates_.empty() &&
         steady - anchor_candidates_.front().received >= kCandidateLifeNs) {
    anchor_candidates_.pop_front();
  }
  if (batch == nullptr || (!e.valid[0] && !e.valid[1])) { return; }
  anchor_candidates_.push_back({*batch, e, received});
  // The 257th candidate pushes out the oldest, which bounds the list when batches arrive faster
  // than they expire.
  while (anchor_candidates_.size() > kMaxCandidates) { anchor_candidates_.pop_front(); }
}

// Only the valid flags of the anchor are cleared; its stamp and session text stay. That is enough
// for anchor_covers_grant to fail for a nonzero grant mask and for the next publication to show
// both arms invalid.
void JointCmdMuxNode::forget_sdk_anchor()
{
  anchor_candidates_.clear();
  last_submission_.reset();
  sdk_anchor_.valid = {false, false};
}

bool JointCmdMuxNode::anchor_covers_grant() const
{
  const std::uint32_t g = grant_.mask;
  const std::uint32_t flags = (sdk_anchor_.valid[0] ? 1u : 0u) | (sdk_anchor_.valid[1] ? 2u : 0u);
  // Each granted arm needs a valid anchor arm. Mask 3 with flags 1 gives 3 against 1 and fails;
  // mask 1 with flags 3 passes.
  if (g != (g & flags) || sdk_anchor_.session_id.empty()) { return false; }
  // The session text is JSON naming the producer and generation the poses came from. An anchor
  // left from an earlier grant therefore does not cover the present one, even if its flags are
  // set.
  const nlohmann::json p = parse_network_json(sdk_anchor_.session_id);
  return p.value("vla_producer", std::string()) == grant_.producer &&
         p.value("vla_generation", std::uint64_t{0}) == grant_.generation;
}

bool JointCmdMuxNode::candidate_submitted(
  const SdkAnchorCandidate & candidate, const Envelope & submission, std::int64_t now) const
{
  // The robot node reports the arms whose submission failed as removed; it
  // never adds one, and every other field is the batch as published.
  if ((submission.authorized_arms & ~candidate.batch.authorized_arms) != 0) { return false; }
  // Giving the copy the batch's own arm mask lets one equality test compare all the other fields.
  // A report of arms 1 for a batch of arms 3 passes, while a report of 3 for a batch of 1 was
  // refused above.
  Envelope same = submission;
  same.authorized_arms = candidate.batch.authorized_arms;
  if (!(same == candidate.batch) || !zun_input_observed(submission)) { return false; }
  const std::int64_t stamp = joint_mux::stamp_ns(submission.header.stamp);
  // Equality is not enough: the grant must still hold a binding for this stamp and input sequence,
  // and the stamp must still be fresh when the report arrives.
  return grant_.binding(stamp, submission.input_sequence, now) != nullptr &&
         FinalCommandFk::fresh(stamp, now, candidate.received, steady_now_ns(), eef_last_now_ns_);
}

// Applies the cheap tests on state and order first, then takes the first stored candidate that
// matches the report, narrows it to the submitted arms and makes it the anchor. A report without a
// match changes nothing.
void JointCmdMuxNode::sdk_submission_callback(const Envelope & b)
{
  try {
    if (grant_.stream() || !vla_ready() || b.authorized_arms < 1 || b.authorized_arms > 3) {
      return;
    }
    const std::int64_t now = ros_now_ns();
    const std::uint32_t allowed = grant_.authorize(b, now, movable_arm_mask(), vla_ready());
    // A report is taken whole or not at all: arms 3 with only arm 1 allowed is dropped, not
    // trimmed.
    if ((b.authorized_arms & ~allowed) != 0) { return; }
    if (anchor_covers_grant()) { return; }
    // Within one owner epoch and selection revision, a lower sequence is a late report and is
    // ignored. An equal sequence passes, because the second arm of the same batch may be reported
    // separately.
    if (
      last_submission_ && last_submission_->owner_epoch == b.owner_epoch &&
      last_submission_->selection_revision == b.selection_revision &&
      b.sequence < last_submission_->sequence) {
      return;
    }
    for (const SdkAnchorCandidate & candidate : anchor_candidates_) {
      if (!candidate_submitted(candidate, b, now)) { continue; }
      tobrin_msgs::msg::EefCommand e = candidate.eef;
      e.valid[0] = e.valid[0] && arm_bit(b.authorized_arms, 0);
      e.valid[1] = e.valid[1] && arm_bit(b.authorized_arms, 1);
      // The batch has been found, so a result without a valid arm ends the search and leaves the
      // previous anchor in place.
      if (!e.valid[0] && !e.valid[1]) { return; }
      // The added fields depend only on the batch, so two reports of one batch produce the same
      // text. The merge below relies on that when it compares session_id.
      nlohmann::json provenance = parse_network_json(e.session_id);
      provenance["proof_level"] = "sdk_submitted";
      provenance["sdk_batch_sequence"] = b.sequence;
      provenance["input_sequence"] = b.input_sequence;
      e.session_id = provenance.dump();
      // The same batch reported again (an arm at a time): the anchor keeps
      // the arms of both reports.
      if (
        last_submission_ && last_submission_->sequence == b.sequence &&
        e.session_id == sdk_anchor_.session_id && e.header.stamp == sdk_anchor_.header.stamp &&
        e.header.frame_id == sdk_anchor_.header.frame_id) {
        // If arm 0 was reported first, the stored flags are true and false; a second report for
        // arm 1 then yields true and true instead of replacing the first arm.
        e.valid[0] = e.valid[0] || sdk_anchor_.valid[0];
        e.valid[1] = e.valid[1] || sdk_anchor_.valid[1];
      }
      // The submission, anchor and receive time are stored together before publishing, since
      // publish_vla_sdk_anchor reads the anchor and its receive time from the members.
      last_submission_ = b;
      sdk_anchor_ = e;
      anchor_received_ns_ = candidate.received;
      remember_eef(eef_proofs_, sdk_anchor_, candidate.received);
      publish_vla_sdk_anchor();
      return;
    }
  } catch (const std::exception & e) {
    RCLCPP_WARN_THROTTLE(
      get_logger(), *get_clock(), 5000, "SDK submission not matched: %s", e.what());
  }
}

void JointCmdMuxNode::publish_vla_sdk_anchor()
{
  if (grant_.stream() || !anchor_pub_ || !arms_only() || ik_fence_.accepted().source != 2) {
    return;
  }
  try {
    // Works on a copy, so arms masked out for this publication keep their flags in the stored
    // anchor and can appear again in a later call.
    tobrin_msgs::msg::EefCommand c = sdk_anchor_;
    const std::int64_t u = joint_mux::stamp_ns(c.header.stamp);
    // Stays 0 unless the anchor's provenance names the present grant, the present selection with
    // source 0 and the observed IK selection with source 2. A mismatch still publishes, with both
    // arms invalid; a missing key throws, and then nothing is published.
    std::uint32_t m = 0;
    if (!c.session_id.empty()) {
      const nlohmann::json p = parse_network_json(c.session_id);
      const SourceSession & ik = observed_ik_selection_;
      if (
        p.at("vla_producer") == grant_.producer && p.at("vla_generation") == grant_.generation &&
        !selection_.epoch.empty() &&
        selection_.matches(
          p.at("epoch").get<std::string>(), p.at("revision").get<std::uint64_t>(), 0) &&
        !ik.epoch.empty() &&
        ik.matches(
          p.at("ik").at("epoch").get<std::string>(), p.at("ik").at("revision").get<std::uint64_t>(),
          2)) {
        m = grant_.mask;
      }
    }
    const std::int64_t now = ros_now_ns();
    const std::int64_t steady = steady_now_ns();
    // A stamp of 0 counts as no anchor. Freshness is judged again here because time has passed
    // since the anchor was matched.
    if (
      vla_ready() && grant_.live(now) && u != 0 &&
      FinalCommandFk::fresh(u, now, anchor_received_ns_, steady, eef_last_now_ns_)) {
      const std::uint32_t movable = movable_arm_mask();
      c.valid[0] = c.valid[0] && arm_bit(m, 0) && arm_bit(movable, 0);
      c.valid[1] = c.valid[1] && arm_bit(m, 1) && arm_bit(movable, 1);
    } else {
      c.valid = {false, false};
    }
    // An identical message within 20 ms is skipped, but a changed one goes out at once. A negative
    // steady difference also lets it through.
    if (
      last_published_anchor_ && c == *last_published_anchor_ &&
      steady - last_anchor_steady_ns_ >= 0 && steady - last_anchor_steady_ns_ < kAnchorRepeatNs) {
      return;
    }
    anchor_pub_->publish(c);
    last_published_anchor_ = c;
    last_anchor_steady_ns_ = steady;
  } catch (const std::exception & e) {
    RCLCPP_WARN_THROTTLE(
      get_logger(), *get_clock(), 5000, "SDK anchor not published: %s", e.what());
  }
}

}  // namespace tobrin_qp_controller
