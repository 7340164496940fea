// Polls a condition until it holds or a deadline passes: the cross-process
// tests wait for what the peers saw this way, never with fixed sleeps.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tobrin_test
{

// True as soon as `condition` holds; false when it still does not at the
// deadline (checked once more then).
inline bool eventually(
  const std::function<bool()> & condition, std::chrono::milliseconds timeout,
  std::chrono::milliseconds poll = std::chrono::milliseconds(10))
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) { return true; }
    std::this_thread::sleep_for(poll);
  }
  return condition();
}

}  // namespace tobrin_test
