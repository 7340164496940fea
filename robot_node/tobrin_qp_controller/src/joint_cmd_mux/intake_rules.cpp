/*
 * Decides from plain inputs what command intake lets through. robot_movable judges the robot state
 * words and legacy_command_stamp checks that separately held groups form one fresh command;
 * neither keeps state. ArrivalRecord does: it remembers recent batches of one owner selection, so
 * its answer depends on the order in which batches are offered.
 */
#include "intake_rules.hpp"

#include <algorithm>
#include <cmath>

namespace tobrin_qp_controller::joint_mux
{
namespace
{

bool contains(const std::vector<std::int64_t> & list, std::int64_t value)
{
  return std::find(list.begin(), list.end(), value) != list.end();
}

template <typename Values>
bool all_finite(const Values & values)
{
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

bool robot_movable(const std::vector<std::int16_t> & words, const MovabilityRules & rules)
{
  if (words.size() < 2) { return false; }
  // With arms_only one movable arm is enough; otherwise both arm words must be exactly 2.
  if (rules.arms_only) {
    if (!arm_word_movable(words[0]) && !arm_word_movable(words[1])) { return false; }
  } else if (words[0] != 2 || words[1] != 2) {
    return false;
  }
  if (
    rules.robot_body_active && rules.body_joint_count > 0 &&
    (words.size() < 4 || !contains(rules.body_movable_modes, words[3]))) {
    return false;
  }
  if (
    rules.robot_lift_active &&
    (words.size() < 5 || !contains(rules.lift_movable_modes, words[4]))) {
    return false;
  }
  return true;
}

std::int64_t legacy_command_stamp(
  const SourceState & state, int body_joint_count, int head_joint_count, std::int64_t now_ns,
  std::int64_t switch_stamp_ns, std::int64_t last_legacy_stamp_ns)
{
  if (!state.left || !state.right) { return 0; }
  const std::int64_t d = stamp_ns(state.left->header.stamp);
  // The sign and future checks come before the subtraction, so the age cannot overflow.
  if (
    d < switch_stamp_ns || d <= 0 || d > now_ns || now_ns - d > kCommandFreshNs ||
    d <= last_legacy_stamp_ns) {
    return 0;
  }
  if (stamp_ns(state.right->header.stamp) != d) { return 0; }
  if (body_joint_count > 0 && (!state.body || stamp_ns(state.body->header.stamp) != d)) {
    return 0;
  }
  if (head_joint_count > 0 && (!state.head || stamp_ns(state.head->header.stamp) != d)) {
    return 0;
  }
  if (!all_finite(state.left->positions) || !all_finite(state.right->positions)) { return 0; }
  // Body and head positions are checked whenever they are held, even if their joint count is 0 and
  // their stamps were not compared.
  if (
    (state.body && !all_finite(state.body->positions)) ||
    (state.head && !all_finite(state.head->positions))) {
    return 0;
  }
  return d;
}

bool ArrivalRecord::admit(
  const tobrin_msgs::msg::JointCommandEnvelope & batch, std::int64_t & steady_ns)
{
  // Sequences count per owner epoch and revision, so a change of either starts an empty record.
  if (batch.owner_epoch != epoch_ || batch.selection_revision != revision_) {
    epoch_ = batch.owner_epoch;
    revision_ = batch.selection_revision;
    highest_sequence_ = 0;
    entries_.clear();
  }
  for (const auto & entry : entries_) {
    // A redelivered batch must equal the stored one in full; the caller's time is then replaced by
    // the first arrival, so redelivery cannot make a command look newer.
    if (entry.batch.sequence == batch.sequence) {
      if (!(entry.batch == batch)) { return false; }
      steady_ns = entry.received_steady_ns;
      return true;
    }
  }
  // Refuses late batches that were never stored, and sequence 0, as the highest starts at 0.
  if (batch.sequence <= highest_sequence_) { return false; }
  highest_sequence_ = batch.sequence;
  entries_.push_back({batch, steady_ns});
  // Dropping the oldest entry does not let it back in: after sequences 1 to 65, batch 1 is gone,
  // but 1 is not above 65 and is refused.
  if (entries_.size() > kCapacity) { entries_.pop_front(); }
  return true;
}

}  // namespace tobrin_qp_controller::joint_mux
