// Free space of the disk under the blackbox root without a file-system
// query per message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace log_recorder
{

// The last answer of `query` less the bytes written since; asked again when
// the answer is older than `max_age`, after `max_written` bytes, or whenever
// the estimate says there is not enough, so a shortage is never reported
// from a stale figure.
class FreeSpaceGauge
{
public:
  using Clock = std::chrono::steady_clock;

  explicit FreeSpaceGauge(
    std::function<uint64_t()> query, Clock::duration max_age = std::chrono::milliseconds(20),
    uint64_t max_written = 1u << 20)
  : query_(std::move(query)), max_age_(max_age), max_written_(max_written)
  {}

  bool enough(uint64_t need, Clock::time_point now = Clock::now())
  {
    const uint64_t estimate = available_ > written_ ? available_ - written_ : 0;
    if (valid_ && now - asked_ < max_age_ && written_ < max_written_ && estimate >= need) {
      return true;
    }
    return fresh(now) >= need;
  }

  uint64_t fresh(Clock::time_point now = Clock::now())
  {
    available_ = query_();
    asked_ = now;
    written_ = 0;
    valid_ = true;
    return available_;
  }

  void wrote(uint64_t bytes) { written_ += bytes; }

private:
  std::function<uint64_t()> query_;
  Clock::duration max_age_;
  uint64_t max_written_;
  uint64_t available_ = 0;
  uint64_t written_ = 0;
  Clock::time_point asked_{};
  bool valid_ = false;
};

}  // namespace log_recorder
