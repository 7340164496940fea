/*
 * Keeps one deadline, next_ns_, in the time of the timer's own clock, and answers when it is due.
 * An executor can sleep until next_deadline_steady_ns(), then call take_work(), which moves the
 * deadline on and returns the callback to run. mutex_ guards the deadline and the canceled flag.
 */
#include "rclcpp/timer.hpp"

#include <chrono>
#include <stdexcept>

namespace rclcpp
{
namespace
{
int64_t steady_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}
}  // namespace

TimerBase::TimerBase(
  Clock::SharedPtr clock, std::chrono::nanoseconds period, Context::SharedPtr context)
: clock_(std::move(clock)), context_(std::move(context)), period_ns_(period.count())
{
  if (period_ns_ < 0) { throw std::invalid_argument("timer period must not be negative"); }
  next_ns_ = clock_->now().nanoseconds() + period_ns_;
}

void TimerBase::cancel()
{
  std::lock_guard<std::mutex> lock(mutex_);
  canceled_ = true;
}

bool TimerBase::is_canceled() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return canceled_;
}

void TimerBase::reset()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    canceled_ = false;
    next_ns_ = clock_->now().nanoseconds() + period_ns_;
  }
  if (signal) { signal->notify(); }
}

bool TimerBase::is_ready() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return !canceled_ && clock_->now().nanoseconds() >= next_ns_;
}

std::chrono::nanoseconds TimerBase::time_until_trigger() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (canceled_) { return std::chrono::nanoseconds::max(); }
  // Negative once the timer is overdue.
  return std::chrono::nanoseconds(next_ns_ - clock_->now().nanoseconds());
}

std::function<void()> TimerBase::take_work()
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (canceled_) { return {}; }
  const int64_t now = clock_->now().nanoseconds();
  // A ROS clock stepped back by more than a period: restart from the new time.
  if (now < next_ns_ - period_ns_) {
    next_ns_ = now + period_ns_;
    return {};
  }
  if (now < next_ns_) { return {}; }
  // Stay on the grid of the first call; skip periods that were missed entirely.
  next_ns_ += period_ns_;
  if (period_ns_ > 0 && next_ns_ <= now) {
    // Rounds up to the first grid point after now. With period 5, deadline 10 and now 27, the step
    // above gives 15, then (27 - 15) / 5 + 1 = 3 periods more give 30.
    next_ns_ += ((now - next_ns_) / period_ns_ + 1) * period_ns_;
  } else if (period_ns_ == 0) {
    // A zero period has no grid; the timer is due again at the next look.
    next_ns_ = now;
  }
  // Runs after the lock is released, so the callback may cancel or reset its own timer. It holds a
  // bare this: the caller must keep the timer alive until it has run.
  return [this] { execute_callback(); };
}

int64_t TimerBase::next_deadline_steady_ns() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (canceled_) { return std::numeric_limits<int64_t>::max(); }
  if (clock_->get_clock_type() == RCL_STEADY_TIME) { return next_ns_; }
  // Under sim time only "/clock" moves time: the time source wakes executors.
  if (clock_->ros_time_is_active()) { return std::numeric_limits<int64_t>::max(); }
  // Carries the remaining time over to the steady clock: deadline 900 at clock time 700 is 200 ns
  // from steady now.
  return steady_now_ns() + (next_ns_ - clock_->now().nanoseconds());
}

}  // namespace rclcpp
