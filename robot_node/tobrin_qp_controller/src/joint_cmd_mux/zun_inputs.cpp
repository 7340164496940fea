/*
 * Pairs source-0 joint batches with the IK inputs they were computed from, whichever arrives
 * first. Observed inputs and waiting batches sit in two bounded queues that drop their oldest
 * entry when full. A batch becomes ready once a queued input matches its identity and covers its
 * authorized arms; taking it also discards the older batches still waiting.
 */
#include "zun_inputs.hpp"

#include <algorithm>

namespace tobrin_qp_controller::joint_mux
{

namespace
{

template <typename A, typename B>
bool same_stamp(const A & a, const B & b)
{
  return a.sec == b.sec && a.nanosec == b.nanosec;
}

// Leaves out the batch's own sequence, so two batches solved from the same input under the same
// selections count as one.
bool same_identity(
  const tobrin_msgs::msg::JointCommandEnvelope & a,
  const tobrin_msgs::msg::JointCommandEnvelope & b)
{
  return a.owner_epoch == b.owner_epoch && a.selection_revision == b.selection_revision &&
         a.upstream_ik_epoch == b.upstream_ik_epoch &&
         a.upstream_ik_revision == b.upstream_ik_revision && a.input_sequence == b.input_sequence &&
         same_stamp(a.header.stamp, b.header.stamp);
}

}  // namespace

bool input_belongs_to(
  const tobrin_msgs::msg::IKInputEnvelope & input,
  const tobrin_msgs::msg::JointCommandEnvelope & batch)
{
  return input.sequence == batch.input_sequence && input.owner_epoch == batch.upstream_ik_epoch &&
         input.selection_revision == batch.upstream_ik_revision &&
         same_stamp(input.request.header.stamp, batch.header.stamp);
}

// An arm outside the mask is not asked for: 1 needs only the left target, 3 needs both, and 0
// needs none.
bool input_covers_arms(const tobrin_msgs::msg::IKInputEnvelope & input, std::uint32_t arms)
{
  return ((arms & 1u) == 0 || input.request.available[0]) &&
         ((arms & 2u) == 0 || input.request.available[1]);
}

void ZunInputQueues::observe(const tobrin_msgs::msg::IKInputEnvelope & input)
{
  inputs_.push_back(input);
  while (inputs_.size() > kCapacity) { inputs_.pop_front(); }
}

bool ZunInputQueues::observed(const tobrin_msgs::msg::JointCommandEnvelope & batch) const
{
  return std::any_of(
    inputs_.begin(), inputs_.end(), [&](const tobrin_msgs::msg::IKInputEnvelope & input) {
      return input_belongs_to(input, batch) && input_covers_arms(input, batch.authorized_arms);
    });
}

void ZunInputQueues::remember(
  const tobrin_msgs::msg::JointCommandEnvelope & batch, std::int64_t received)
{
  for (auto & entry : pending_) {
    if (same_identity(entry.batch, batch)) {
      // A later batch for the same input replaces the waiting one in place, keeping its queue
      // position and first receive time; an older or equal one is ignored.
      if (entry.batch.sequence < batch.sequence) { entry.batch = batch; }
      return;
    }
  }
  pending_.push_back({batch, received});
  while (pending_.size() > kCapacity) { pending_.pop_front(); }
}

void ZunInputQueues::retire(std::uint64_t sequence)
{
  remove_pending_if(
    [sequence](const PendingZunBatch & entry) { return entry.batch.sequence <= sequence; });
}

// With last_sequence 4 and batches 5, 6 and 7 waiting, of which only 5 and 6 are observed, this
// returns 6, drops 5 and leaves 7 waiting for its input.
std::optional<PendingZunBatch> ZunInputQueues::take_ready(std::uint64_t last_sequence)
{
  const PendingZunBatch * best = nullptr;
  for (const auto & entry : pending_) {
    if (
      entry.batch.sequence > last_sequence &&
      (best == nullptr || entry.batch.sequence > best->batch.sequence) && observed(entry.batch)) {
      best = &entry;
    }
  }
  if (best == nullptr) { return std::nullopt; }
  // Copied before retire, which erases the entry that `best` points to.
  PendingZunBatch taken = *best;
  retire(taken.batch.sequence);
  return taken;
}

void ZunInputQueues::remove_pending_if(const std::function<bool(const PendingZunBatch &)> & drop)
{
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(), drop), pending_.end());
}

}  // namespace tobrin_qp_controller::joint_mux
