// Per-arm command authority of the dual-arm family: an arm may be driven only
// while its enable is fresh, its arm state is ready and the envelope proves a
// re-arm mark that has not been used up. Index 0 is the left arm (mask bit 1),
// index 1 the right arm (mask bit 2). Times are the owner's ROS nanoseconds.
//
// The owner writes arm_state, enabled, enabled_ns, rearm_required and
// candidate_ns from its own callbacks; validate() reads them.
#pragma once

#include <array>
#include <cstdint>

#include <tobrin_msgs/msg/joint_command_envelope.hpp>

namespace tobrin_qp_controller
{

struct ZunArmAuthority
{
  // Why validate() left an arm without authority, in the order of its checks.
  enum class Refusal : std::uint8_t
  {
    none,
    not_allowed,       // the caller's verdict: no arm may move now
    arm_not_ready,     // arm state is neither 1 nor 3
    stale_enable,      // no enable received within the freshness window
    not_requested,     // the envelope does not ask for this arm
    awaiting_enable,   // armed by the owner, no enable since the last drop: left as it was
    not_enabled,       // the last enable value is false
    invalid_sample,    // re-arm mark 0, or its sample not in [mark, min(now, stamp)] or too old
    rearm_not_proven,  // the mark is used up or neither a candidate nor a release proves it
  };

  std::array<std::int32_t, 2> arm_state{-1, -1};  // robot arm mode; 1 and 3 are ready
  std::array<bool, 2> enabled{};                  // last operator enable value
  std::array<bool, 2> rearm_required{};           // released: a new re-arm must be proven
  std::array<std::int64_t, 2> dropped_ns{};       // last loss of authority or reset
  std::array<std::int64_t, 2> enabled_ns{};       // receive time of the last enable
  std::array<std::int64_t, 2> candidate_ns{};     // arming candidate (0: none)
  std::array<std::int64_t, 2> mode_changed_ns{};  // robot node only; validate() ignores it
  std::array<std::uint64_t, 2> rearm_mark{};      // mark the arm is authorized under (0: none)
  std::array<std::uint64_t, 2> rearm_floor{};     // highest mark already used up
  std::uint32_t authority = 0;                    // bit 0 left, bit 1 right

  // Both arms lose authority as reset_arm() describes.
  void reset(std::int64_t now);

  // One arm loses authority: bit and released flag cleared, its floor raised
  // to its mark, candidate and mark zeroed, dropped_ns = now.
  void reset_arm(int arm, std::int64_t now);

  // Updates both arms from the envelope; returns the new `authority`, always a
  // subset of the envelope's authorized_arms. `allowed` false drops both.
  std::uint32_t validate(
    const tobrin_msgs::msg::JointCommandEnvelope & envelope, std::int64_t now, bool allowed);

  // What the last validate() decided for the arm (0 left, 1 right); none
  // while it holds authority.
  Refusal last_refusal(int arm) const { return refusal_[arm]; }

private:
  std::array<Refusal, 2> refusal_{};
};

const char * to_string(ZunArmAuthority::Refusal refusal);

}  // namespace tobrin_qp_controller
