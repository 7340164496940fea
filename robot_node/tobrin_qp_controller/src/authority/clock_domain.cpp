/*
 * Names the clock domain of this process as text, built from the kernel's boot id and the
 * process's time namespace offsets, and reads the steady clock in nanoseconds. Equal, non-empty
 * names mean the same boot and the same offsets, which is what makes steady times of two processes
 * comparable. An empty name means the domain could not be established.
 */
#include "hesk/clock_domain.hpp"

#include <chrono>
#include <fstream>

namespace hesk
{

// Boot id X with both offsets zero gives clock-v2:X:monotonic:0:0:boottime:0:0. Both clocks must
// appear, in either order.
std::string clock_domain_from_streams(std::istream & boot_id, std::istream & timens_offsets)
{
  std::string boot;
  if (!(boot_id >> boot)) { return {}; }
  std::string extra;
  if (boot_id >> extra) { return {}; }

  struct Offset
  {
    bool seen = false;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
  };
  Offset monotonic;
  Offset boottime;
  std::string name;
  while (timens_offsets >> name) {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    if (!(timens_offsets >> seconds >> nanoseconds)) { return {}; }
    if (nanoseconds < 0 || nanoseconds > 999999999) { return {}; }
    Offset * slot = nullptr;
    if (name == "monotonic" && !monotonic.seen) {
      slot = &monotonic;
    } else if (name == "boottime" && !boottime.seen) {
      slot = &boottime;
    } else {
      return {};  // another clock, or one named twice
    }
    *slot = Offset{true, seconds, nanoseconds};
  }
  // The loop must have ended at the end of the offsets, not at an unreadable
  // stream.
  if (!timens_offsets.eof() || timens_offsets.bad() || !monotonic.seen || !boottime.seen) {
    return {};
  }
  return "clock-v2:" + boot + ":monotonic:" + std::to_string(monotonic.seconds) + ":" +
         std::to_string(monotonic.nanoseconds) + ":boottime:" + std::to_string(boottime.seconds) +
         ":" + std::to_string(boottime.nanoseconds);
}

const std::string & comparable_clock_domain()
{
  // Read once, on first use; a failed read is kept as the empty name for the life of the process.
  static const std::string domain = [] {
    std::ifstream boot_id("/proc/sys/kernel/random/boot_id");
    std::ifstream offsets("/proc/self/timens_offsets");
    return clock_domain_from_streams(boot_id, offsets);
  }();
  return domain;
}

std::int64_t steady_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

}  // namespace hesk
