// Plain rules of command intake and the robot-side inputs: movability from
// the robot state words, the admission of a legacy group command, and the
// source-0 arrival record that tells a repeated batch from a new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <tobrin_msgs/msg/joint_command_envelope.hpp>

#include "command_snapshot.hpp"

namespace tobrin_qp_controller::joint_mux
{

inline constexpr std::int64_t kCommandFreshNs = 499999999;

// Arm state words 1 and 3 let an arm move.
inline bool arm_word_movable(std::int32_t word)
{
  return word == 1 || word == 3;
}

struct MovabilityRules
{
  bool arms_only = true;
  int body_joint_count = 0;
  bool robot_body_active = false;  // already false without body joints
  bool robot_lift_active = false;
  std::vector<std::int64_t> body_movable_modes;
  std::vector<std::int64_t> lift_movable_modes;
};

// Whether the robot state words let commands through.
bool robot_movable(const std::vector<std::int16_t> & words, const MovabilityRules & rules);

// The legacy groups of a source, as they must agree before they make one
// command: the left stamp d is fresh (0 < d <= now, at most 499,999,999 ns old,
// not before the last switch), newer than the last legacy command, the other
// groups that count carry the same stamp, and every held position is finite.
// Returns d, or 0 when the groups do not pass.
std::int64_t legacy_command_stamp(
  const SourceState & state, int body_joint_count, int head_joint_count, std::int64_t now_ns,
  std::int64_t switch_stamp_ns, std::int64_t last_legacy_stamp_ns);

// The newest legacy stamp that admission compares against. A stamp ahead of
// ROS now can only be left over from before ROS time stepped back; it is then
// forgotten, so that legacy commands are not refused until time catches up.
class LegacyStampGuard
{
public:
  std::int64_t last(std::int64_t now_ns)
  {
    if (last_ns_ > now_ns) { last_ns_ = 0; }
    return last_ns_;
  }
  void admitted(std::int64_t stamp_ns) { last_ns_ = stamp_ns; }

private:
  std::int64_t last_ns_ = 0;
};

// Source-0 batches as they first arrived, per owner selection, so that a
// batch delivered again keeps its first arrival time and a different batch
// reusing a sequence is refused.
class ArrivalRecord
{
public:
  static constexpr std::size_t kCapacity = 64;

  struct Entry
  {
    tobrin_msgs::msg::JointCommandEnvelope batch;
    std::int64_t received_steady_ns = 0;
  };

  // true with the first-arrival steady time (the given one for a new batch),
  // false for a refused batch.
  bool admit(const tobrin_msgs::msg::JointCommandEnvelope & batch, std::int64_t & steady_ns);

  std::size_t size() const { return entries_.size(); }

private:
  std::string epoch_;
  std::uint64_t revision_ = 0;
  std::uint64_t highest_sequence_ = 0;
  std::deque<Entry> entries_;
};

}  // namespace tobrin_qp_controller::joint_mux
