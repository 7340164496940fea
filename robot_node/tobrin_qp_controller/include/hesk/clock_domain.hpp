// Clock domain: names the boot and the time namespace of a process, so that
// a receiver trusts a peer's steady-clock stamps only when both share it.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <string>

namespace hesk
{

// "clock-v2:<boot id>:monotonic:<s>:<ns>:boottime:<s>:<ns>" from the boot id
// and the time-namespace offsets, or "" when either is unreadable or
// ambiguous. Never throws for bad content.
std::string clock_domain_from_streams(std::istream & boot_id, std::istream & timens_offsets);

// This process's clock domain, read once from /proc/sys/kernel/random/boot_id
// and /proc/self/timens_offsets and kept (also when empty). Thread-safe.
const std::string & comparable_clock_domain();

// Steady-clock nanoseconds; grant holders read the time through a SteadyClock
// member so that tests can drive it.
using SteadyClock = std::function<std::int64_t()>;
std::int64_t steady_now_ns();

}  // namespace hesk
