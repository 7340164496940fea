// The IK inputs this multiplexer has itself seen, and the source-0 batches
// waiting for theirs: a batch may move an arm only after its IK input, with
// that arm's hand pose, was observed here. Plain queues; the node owns the
// clocks and decides when to observe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include <tobrin_msgs/msg/ik_input_envelope.hpp>
#include <tobrin_msgs/msg/joint_command_envelope.hpp>

#include "tobrin_qp_controller/pending_absolute_input.hpp"
#include "tobrin_qp_controller/source_session.hpp"

namespace tobrin_qp_controller
{

// A held source-0 batch with the steady time of its first arrival, which
// travels with it into its re-submission.
struct PendingZunBatch
{
  tobrin_msgs::msg::JointCommandEnvelope batch;
  std::int64_t received = 0;  // steady ns
};

namespace joint_mux
{

// The input is the one the batch was computed from: same sequence, IK owner
// epoch and revision, and request stamp.
bool input_belongs_to(
  const tobrin_msgs::msg::IKInputEnvelope & input,
  const tobrin_msgs::msg::JointCommandEnvelope & batch);

// The input offers the hand pose of every arm in `arms` (bit 1 left, 2 right).
bool input_covers_arms(const tobrin_msgs::msg::IKInputEnvelope & input, std::uint32_t arms);

class ZunInputQueues
{
public:
  static constexpr std::size_t kCapacity = 64;

  // Keeps the input; beyond kCapacity the oldest goes.
  void observe(const tobrin_msgs::msg::IKInputEnvelope & input);

  // Some observed input belongs to the batch and covers its arms.
  bool observed(const tobrin_msgs::msg::JointCommandEnvelope & batch) const;

  // Holds a batch whose input was not seen yet. The same identity (owner
  // selection, IK selection, input sequence, stamp) is held once: a higher
  // sequence replaces its batch and keeps the first arrival time.
  void remember(const tobrin_msgs::msg::JointCommandEnvelope & batch, std::int64_t received);

  // Drops every held batch with a sequence at or below `sequence`.
  void retire(std::uint64_t sequence);

  // The newest held batch above `last_sequence` whose input is now observed,
  // taken out together with every batch up to its sequence; none when no
  // held batch is ready.
  std::optional<PendingZunBatch> take_ready(std::uint64_t last_sequence);

  void remove_pending_if(const std::function<bool(const PendingZunBatch &)> & drop);
  void clear_inputs() { inputs_.clear(); }
  void clear_pending() { pending_.clear(); }

  std::size_t inputs_held() const { return inputs_.size(); }
  const std::deque<PendingZunBatch> & pending() const { return pending_; }

private:
  std::deque<tobrin_msgs::msg::IKInputEnvelope> inputs_;  // oldest first
  std::deque<PendingZunBatch> pending_;                   // oldest first
};

}  // namespace joint_mux
}  // namespace tobrin_qp_controller
