// Time points and durations of the transform library: nanoseconds on the
// system clock's epoch, so that ROS stamps convert without loss.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tf2
{

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;
using IDuration = std::chrono::duration<int, std::nano>;

// Stands for "the latest time at which the whole chain is known" in lookups.
static const TimePoint TimePointZero = TimePoint(IDuration::zero());

inline TimePoint get_now()
{
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

inline Duration durationFromSec(double t_sec)
{
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(t_sec));
}

inline TimePoint timeFromSec(double t_sec)
{
  return TimePoint(durationFromSec(t_sec));
}

inline double durationToSec(const Duration & input)
{
  return std::chrono::duration<double>(input).count();
}

inline double timeToSec(const TimePoint & timepoint)
{
  return durationToSec(timepoint.time_since_epoch());
}

// Seconds with six decimals, as the error texts show times.
std::string displayTimePoint(const TimePoint & stamp);

}  // namespace tf2
