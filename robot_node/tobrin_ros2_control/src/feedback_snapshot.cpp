/*
 * Makes the copy without a lock: load the serial, copy, load it again, and on a difference yield
 * the processor and retry.
 */
#include "feedback_snapshot.hpp"

#include <sched.h>

#include <atomic>
#include <cstring>

namespace tobrin_robot_feedback
{

bool take(Snapshot & out, bool want_sg)
{
  // A frame is rewritten in microseconds; this many tries only fail when the
  // controller is rewriting without pause.
  constexpr int kAttempts = 64;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const QZ_L1_RTFeedback * rt = QZ_L1_Fbk_GetRT();
    const QZ_L1_SGFeedback * sg = want_sg ? QZ_L1_Fbk_GetSG() : nullptr;
    out.has_rt = rt != nullptr;
    out.has_sg = sg != nullptr;
    // With no real-time record there is no serial to compare, so the other record is copied once,
    // unchecked.
    if (!rt) {
      if (sg) { std::memcpy(&out.sg, sg, sizeof(out.sg)); }
      return true;
    }
    const int32_t before = __atomic_load_n(&rt->frame_serial, __ATOMIC_ACQUIRE);
    if (before != QZ_FRAME_SERIAL_UPDATING) {
      std::memcpy(&out.rt, rt, sizeof(out.rt));
      if (sg) { std::memcpy(&out.sg, sg, sizeof(out.sg)); }
      // Keeps the reads of the copy ahead of the second serial load; otherwise a half-rewritten
      // copy could pass the comparison.
      std::atomic_thread_fence(std::memory_order_acquire);
      const int32_t after = __atomic_load_n(&rt->frame_serial, __ATOMIC_RELAXED);
      if (after == before) {
        out.rt.frame_serial = before;
        return true;
      }
    }
    sched_yield();
  }
  out.has_rt = false;
  return false;
}

}  // namespace tobrin_robot_feedback
