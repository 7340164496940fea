/*
 * Decides for each incoming envelope which of two arms holds authority, kept as a bit mask that
 * validate updates and returns. An arm gains its bit by showing a rearm mark above those already
 * used up, and can keep it by repeating that mark with recent samples. Losing the bit raises the
 * arm's floor to the old mark, so regaining it takes a higher one.
 */
#include "tobrin_qp_controller/zun_arm_authority.hpp"

#include <algorithm>

#include "json_read.hpp"
#include "tobrin_qp_controller/authority_windows.hpp"

namespace tobrin_qp_controller
{
namespace
{

std::uint32_t bit(int arm)
{
  return arm == 0 ? 1u : 2u;
}

// Marks are unsigned; a time compares with a mark as the non-negative number
// it is (a negative time is below every mark).
bool mark_at_or_before(std::uint64_t mark, std::int64_t time)
{
  // The sign is tested first because a time of -1, cast to unsigned, would become the largest
  // value and every mark would seem to lie before it.
  return time >= 0 && mark <= static_cast<std::uint64_t>(time);
}

bool mark_after(std::uint64_t mark, std::int64_t time)
{
  return !mark_at_or_before(mark, time);
}

}  // namespace

void ZunArmAuthority::reset_arm(int arm, std::int64_t now)
{
  authority &= ~bit(arm);
  rearm_required[arm] = false;
  rearm_floor[arm] = std::max(rearm_floor[arm], rearm_mark[arm]);
  candidate_ns[arm] = 0;
  rearm_mark[arm] = 0;
  dropped_ns[arm] = now;
}

void ZunArmAuthority::reset(std::int64_t now)
{
  reset_arm(0, now);
  reset_arm(1, now);
}

std::uint32_t ZunArmAuthority::validate(
  const tobrin_msgs::msg::JointCommandEnvelope & envelope, std::int64_t now, bool allowed)
{
  // Takes the bit away but leaves rearm_required and dropped_ns alone, so a pending rearm and the
  // earlier drop time survive; drop overwrites both as well.
  const auto clear = [this](int i) {
    authority &= ~bit(i);
    rearm_floor[i] = std::max(rearm_floor[i], rearm_mark[i]);
    rearm_mark[i] = 0;
    candidate_ns[i] = 0;
  };
  const auto drop = [this, &clear, now](int i) {
    clear(i);
    rearm_required[i] = false;
    dropped_ns[i] = now;
  };

  if (!allowed) {
    drop(0);
    drop(1);
    refusal_ = {Refusal::not_allowed, Refusal::not_allowed};
    return authority;
  }

  const std::int64_t stamp = detail::raw_stamp_ns(envelope.header.stamp);
  for (int i = 0; i < 2; ++i) {
    const std::uint64_t mark = envelope.arm_rearm_ns[i];
    const std::uint64_t sample = envelope.arm_sample_ns[i];

    refusal_[i] = Refusal::none;
    if (arm_state[i] != 1 && arm_state[i] != 3) {
      refusal_[i] = Refusal::arm_not_ready;
    } else if (!detail::within(now, enabled_ns[i], kFreshnessWindowNs)) {
      refusal_[i] = Refusal::stale_enable;
    }
    if (refusal_[i] != Refusal::none) {
      drop(i);
      continue;
    }

    if ((envelope.authorized_arms & bit(i)) == 0) {
      if (authority & bit(i)) {
        clear(i);
        if (enabled[i]) {
          rearm_required[i] = false;
          dropped_ns[i] = now;
        }
      }
      // A mark announced while the arm is not requested is used up.
      rearm_floor[i] = std::max(rearm_floor[i], mark);
      refusal_[i] = Refusal::not_requested;
      continue;
    }

    bool candidate_proof = false;
    const bool candidate_fresh =
      candidate_ns[i] > 0 && detail::within(now, candidate_ns[i], kFreshnessWindowNs);
    if (candidate_fresh) {
      // An enable at the very time of the drop does not count: with dropped_ns 150, enabled_ns
      // must be at least 151. Even then the candidate is proof only if the mark is later than the
      // candidate.
      const bool no_enable_since_drop = enabled_ns[i] <= dropped_ns[i];
      if (!rearm_required[i] && no_enable_since_drop) {
        // armed by the owner but not yet enabled: leave the arm as it is
        refusal_[i] = (authority & bit(i)) != 0 ? Refusal::none : Refusal::awaiting_enable;
        continue;
      }
      candidate_proof = !no_enable_since_drop && mark_after(mark, candidate_ns[i]);
    }

    if (!enabled[i]) {
      clear(i);
      refusal_[i] = Refusal::not_enabled;
      continue;
    }

    // The required order is mark <= sample <= both now and stamp, with a sample age up to and
    // including the window. The cast to signed comes last because the check against now has
    // already bounded the sample.
    const bool sample_valid =
      mark != 0 && sample >= mark && mark_at_or_before(sample, now) &&
      mark_at_or_before(sample, stamp) &&
      detail::difference(now, static_cast<std::int64_t>(sample)) <= kFreshnessWindowNs;
    if (!sample_valid) {
      drop(i);
      refusal_[i] = Refusal::invalid_sample;
      continue;
    }

    bool grant = false;
    // The sample check has ruled out mark 0, so the zero that a clear leaves in rearm_mark never
    // matches here.
    if (mark == rearm_mark[i]) {
      grant = true;
    } else if (rearm_required[i]) {
      // With floor 100, dropped_ns 150 and no candidate proof, mark 140 is refused and 160 is
      // granted. When rearm_required is false, being later than the drop is not enough and
      // candidate proof is needed.
      grant = mark > rearm_floor[i] && (candidate_proof || mark_after(mark, dropped_ns[i]));
    } else {
      grant = candidate_proof && mark > rearm_floor[i];
    }
    if (grant) {
      authority |= bit(i);
      rearm_mark[i] = mark;
      candidate_ns[i] = 0;
      rearm_required[i] = false;
    } else {
      drop(i);
      refusal_[i] = Refusal::rearm_not_proven;
    }
  }
  return authority;
}

const char * to_string(ZunArmAuthority::Refusal refusal)
{
  using R = ZunArmAuthority::Refusal;
  switch (refusal) {
    case R::none:
      return "none";
    case R::not_allowed:
      return "not_allowed";
    case R::arm_not_ready:
      return "arm_not_ready";
    case R::stale_enable:
      return "stale_enable";
    case R::not_requested:
      return "not_requested";
    case R::awaiting_enable:
      return "awaiting_enable";
    case R::not_enabled:
      return "not_enabled";
    case R::invalid_sample:
      return "invalid_sample";
    case R::rearm_not_proven:
      return "rearm_not_proven";
  }
  return "unknown";
}

}  // namespace tobrin_qp_controller
