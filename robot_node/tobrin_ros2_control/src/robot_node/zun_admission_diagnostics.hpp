// Why the dual-arm admission refused a joint batch or an IK input. Refusals
// send no reply; these counts (and a throttled DEBUG line naming the reason)
// are how a refused command is diagnosed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tobrin_robot_node
{

enum class BatchRefusal : std::uint8_t
{
  channel_unavailable,  // a planner or source-action batch: no such channel here
  not_ready,
  wrong_source,
  wrong_groups,
  arm_mask,
  unverified,
  no_input_sequence,
  joint_selection,
  ik_selection,
  stamp,
  fenced,
  positions,
  other_groups,
  no_grant,  // policy path: no binding covers it, a re-arm mark, or arms beyond the grant
  replayed,
  outside_window,
  out_of_order,
  no_latest_command,
  count
};

enum class InputRefusal : std::uint8_t
{
  selection,  // not ready, unverified, or another selection's input
  stamp,
  source,
  no_grant,  // a policy or replay input not bound to the held grant
  count
};

const char * to_string(BatchRefusal reason);
const char * to_string(InputRefusal reason);

struct RefusalCounters
{
  std::array<uint64_t, static_cast<std::size_t>(BatchRefusal::count)> batches{};
  std::array<uint64_t, static_cast<std::size_t>(InputRefusal::count)> inputs{};

  // Returns the new count for this reason.
  uint64_t note(BatchRefusal reason) { return ++batches[static_cast<std::size_t>(reason)]; }
  uint64_t note(InputRefusal reason) { return ++inputs[static_cast<std::size_t>(reason)]; }
};

}  // namespace tobrin_robot_node
