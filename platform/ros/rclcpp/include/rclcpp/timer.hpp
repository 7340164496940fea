// Timers: a period on a clock (steady for wall timers) and a callback that
// the executor runs at each expiry, on a fixed grid so that periods don't drift.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "rclcpp/clock.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/detail/executable.hpp"
#include "rclcpp/macros.hpp"

namespace rclcpp
{

// Couples a clock, a period and a next expiry time with a callback supplied by a derived class. An
// executor sees a timer as an Executable: it can ask for the next deadline, then fetch the work
// through take_work. GenericTimer stores the user's callable and implements execute_callback, and
// WallTimer only fixes the clock to a steady one.
class TimerBase : public detail::Executable
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(TimerBase)

  TimerBase(Clock::SharedPtr clock, std::chrono::nanoseconds period, Context::SharedPtr context);
  ~TimerBase() override = default;

  void cancel();
  bool is_canceled() const;
  // Restarts a full period from now (also un-cancels).
  void reset();
  bool is_steady() const { return clock_->get_clock_type() == RCL_STEADY_TIME; }
  bool is_ready() const;
  std::chrono::nanoseconds time_until_trigger() const;
  Clock::SharedPtr get_clock() const { return clock_; }
  std::chrono::nanoseconds get_period() const { return std::chrono::nanoseconds(period_ns_); }

  virtual void execute_callback() = 0;

  std::function<void()> take_work() override;
  int64_t next_deadline_steady_ns() const override;
  bool is_timer() const override { return true; }

private:
  Clock::SharedPtr clock_;
  Context::SharedPtr context_;
  int64_t period_ns_;
  mutable std::mutex mutex_;
  int64_t next_ns_;  // on clock_
  bool canceled_ = false;
};

// FunctorT may be deduced as an lvalue reference, so the member is stored decayed. The timer then
// owns a copy and does not depend on the caller's variable staying alive.
template <typename FunctorT>
class GenericTimer : public TimerBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(GenericTimer)

  GenericTimer(
    Clock::SharedPtr clock, std::chrono::nanoseconds period, FunctorT && callback,
    Context::SharedPtr context)
  : TimerBase(std::move(clock), period, std::move(context)),
    callback_(std::forward<FunctorT>(callback))
  {}

  void execute_callback() override
  {
    // The form taking the timer is tried first, which lets a callback cancel or reset the timer
    // that is running it.
    if constexpr (std::is_invocable_v<FunctorT &, TimerBase &>) {
      callback_(*this);
    } else {
      callback_();
    }
  }

private:
  std::decay_t<FunctorT> callback_;
};

// Each wall timer makes its own steady clock, so setting the system time does not move its
// expiries.
template <typename FunctorT>
class WallTimer : public GenericTimer<FunctorT>
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(WallTimer)

  WallTimer(std::chrono::nanoseconds period, FunctorT && callback, Context::SharedPtr context)
  : GenericTimer<FunctorT>(
      std::make_shared<Clock>(RCL_STEADY_TIME), period, std::forward<FunctorT>(callback),
      std::move(context))
  {}
};

}  // namespace rclcpp
