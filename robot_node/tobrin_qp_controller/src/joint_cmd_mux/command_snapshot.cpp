/*
 * Converts joint commands between separate group messages, one complete snapshot and a flat
 * position vector. Batches are split into groups so that they and legacy messages share one record
 * type, from which a snapshot is made once enough groups are present. The functions keep no state:
 * each reads its arguments and returns a new value.
 */
#include "command_snapshot.hpp"

#include <algorithm>
#include <cmath>

namespace tobrin_qp_controller::joint_mux
{

SourceState group_messages(
  const std_msgs::msg::Header & header, const std::array<double, 7> & left,
  const std::array<double, 7> & right, const std::array<double, 6> & body,
  const std::array<double, 3> & head)
{
  SourceState state;
  state.left.emplace();
  state.left->header = header;
  state.left->positions = left;
  state.right.emplace();
  state.right->header = header;
  state.right->positions = right;
  state.body.emplace();
  state.body->header = header;
  state.body->positions = body;
  state.head.emplace();
  state.head->header = header;
  state.head->positions = head;
  return state;
}

std::optional<CommandSnapshot> make_complete_snapshot(
  const SourceState & state, int body_joint_count, int head_joint_count)
{
  // The arms are required whatever the counts are; a missing body or head is tolerated only when
  // its count is 0.
  if (
    !state.left || !state.right || (!state.body && body_joint_count != 0) ||
    (!state.head && head_joint_count != 0)) {
    return std::nullopt;
  }
  CommandSnapshot snapshot;
  snapshot.envelope = state.batch;
  snapshot.kinematics_generation = state.kinematics_generation;
  snapshot.received = state.received;
  snapshot.left = state.left->positions;
  snapshot.right = state.right->positions;
  if (state.body) { snapshot.body = state.body->positions; }
  if (state.head) { snapshot.head = state.head->positions; }
  return snapshot;
}

CommandSnapshot snapshot_from_feedback(const tobrin_msgs::msg::Jointfeedback & feedback)
{
  CommandSnapshot snapshot;
  // The feedback holds both arms in one array: elements 0 to 6 are left, 7 to 13 right.
  std::copy_n(feedback.arm_positions.begin(), 7, snapshot.left.begin());
  std::copy_n(feedback.arm_positions.begin() + 7, 7, snapshot.right.begin());
  snapshot.body = feedback.body_positions;
  snapshot.head = feedback.head_positions;
  return snapshot;
}

bool finite_snapshot(const CommandSnapshot & s)
{
  const auto finite = [](const auto & values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
  };
  return finite(s.left) && finite(s.right) && finite(s.body) && finite(s.head);
}

// The counts must lie in 0 to 6 for body and 0 to 3 for head, since they index the fixed arrays
// unchecked.
std::vector<double> joint_state_positions(
  const SourceState & published, int body_joint_count, int head_joint_count)
{
  std::vector<double> positions;
  if (!published.left || !published.right) { return positions; }
  // The 14 is both arms. With 4 body and 2 head joints the result has 20 values, and the left arm
  // starts at element 6.
  positions.reserve(static_cast<std::size_t>(body_joint_count + head_joint_count + 14));
  for (int i = 0; i < body_joint_count; ++i) {
    positions.push_back(
      published.body ? published.body->positions[static_cast<std::size_t>(i)] : 0.0);
  }
  for (int i = 0; i < head_joint_count; ++i) {
    positions.push_back(
      published.head ? published.head->positions[static_cast<std::size_t>(i)] : 0.0);
  }
  positions.insert(
    positions.end(), published.left->positions.begin(), published.left->positions.end());
  positions.insert(
    positions.end(), published.right->positions.begin(), published.right->positions.end());
  return positions;
}

}  // namespace tobrin_qp_controller::joint_mux
