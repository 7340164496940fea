/*
 * Implements time spans, time points and clocks on a signed 64-bit count of nanoseconds.
 * Conversions to and from message and rmw types split or join seconds and nanoseconds, while
 * additions and subtractions throw instead of wrapping. A time point carries its clock type, and
 * mixing types in a comparison or difference throws. A clock reads system, steady or ROS time; ROS
 * time can be overridden through shared state, whose update counter also wakes sleepers.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <string>
#include <stdexcept>
#include <thread>

#include "rclcpp/clock.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/duration.hpp"
#include "rclcpp/time.hpp"

namespace rclcpp
{

// ---- Duration ---------------------------------------------------------------

Duration::Duration(int32_t seconds, uint32_t nanoseconds)
: ns_(static_cast<int64_t>(seconds) * 1000000000LL + nanoseconds)
{}

Duration::Duration(const builtin_interfaces::msg::Duration & msg)
: ns_(static_cast<int64_t>(msg.sec) * 1000000000LL + msg.nanosec)
{}

// Saturates outside the message's range: {INT32_MAX, UINT32_MAX} above,
// {INT32_MIN, 0} below.
Duration::operator builtin_interfaces::msg::Duration() const
{
  builtin_interfaces::msg::Duration msg;
  int64_t sec = ns_ / 1000000000LL;
  int64_t nsec = ns_ % 1000000000LL;
  // Division truncates towards zero, but the message needs a non-negative nanosec. -1.5 s first
  // splits into -1 and -500000000, then becomes -2 and 500000000.
  if (nsec < 0) {
    nsec += 1000000000LL;
    sec -= 1;
  }
  // The 64-bit count reaches about 9223372036 s, far beyond the 2147483647 s that the message can
  // hold, so the seconds are compared before narrowing.
  if (sec > std::numeric_limits<int32_t>::max()) {
    msg.sec = std::numeric_limits<int32_t>::max();
    msg.nanosec = std::numeric_limits<uint32_t>::max();
  } else if (sec < std::numeric_limits<int32_t>::min()) {
    msg.sec = std::numeric_limits<int32_t>::min();
    msg.nanosec = 0;
  } else {
    msg.sec = static_cast<int32_t>(sec);
    msg.nanosec = static_cast<uint32_t>(nsec);
  }
  return msg;
}

Duration Duration::from_seconds(double seconds)
{
  // Rounds to the nearest nanosecond, halves away from zero. The product must fit in 64 bits,
  // which limits the input to about 9.2e9 s either way.
  return from_nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

Duration Duration::from_nanoseconds(int64_t nanoseconds)
{
  Duration d;
  d.ns_ = nanoseconds;
  return d;
}

// Saturates at INT64_MAX ns (what an infinite QoS duration becomes).
Duration Duration::from_rmw_time(rmw_time_t duration)
{
  constexpr uint64_t limit_ns = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  constexpr uint64_t limit_sec = limit_ns / 1000000000ULL;
  // Bounding both fields first keeps the product and sum below from wrapping in uint64_t.
  if (duration.sec > limit_sec || duration.nsec > limit_ns) {
    return from_nanoseconds(static_cast<int64_t>(limit_ns));
  }
  const uint64_t total = duration.sec * 1000000000ULL + duration.nsec;
  // The sum can still pass the limit: 9223372036 s with 999999999 ns gives 9223372036999999999,
  // which is cut to 9223372036854775807.
  return from_nanoseconds(static_cast<int64_t>(std::min(total, limit_ns)));
}

Duration Duration::max()
{
  // The largest span a message holds with a normal nanosec field, not the largest the 64-bit count
  // could hold.
  return Duration(std::numeric_limits<int32_t>::max(), 999999999);
}

rmw_time_t Duration::to_rmw_time() const
{
  // Both rmw fields are unsigned, so a negative span would turn into a huge one.
  if (ns_ < 0) { throw std::runtime_error("rmw_time_t cannot be negative"); }
  return rmw_time_t{
    static_cast<uint64_t>(ns_ / 1000000000LL), static_cast<uint64_t>(ns_ % 1000000000LL)};
}

namespace
{
constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();

// Duration sums keep within +-INT64_MAX, as rclcpp's bounds checks do: a
// sum of two negative spans that reaches INT64_MIN counts as underflow.
int64_t checked_duration_sum(int64_t a, int64_t b, const char * what)
{
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    // A sum can only wrap when both operands have the same sign, so the sign of b alone tells the
    // direction.
    if (b > 0) { throw std::overflow_error(std::string(what) + " leads to int64_t overflow"); }
    throw std::underflow_error(std::string(what) + " leads to int64_t underflow");
  }
  // INT64_MIN fits in the type and does not wrap, so it needs its own check. Adding zero to a span
  // that is already INT64_MIN passes.
  if (out == std::numeric_limits<int64_t>::min() && b < 0) {
    throw std::underflow_error(std::string(what) + " leads to int64_t underflow");
  }
  return out;
}
}  // namespace

Duration Duration::operator+(const Duration & rhs) const
{
  return from_nanoseconds(checked_duration_sum(ns_, rhs.ns_, "addition"));
}

Duration Duration::operator-(const Duration & rhs) const
{
  // INT64_MIN has no positive counterpart, so it cannot be negated like other values below.
  // Subtracting it adds 2^63, which fits only if ns_ is negative: -1 gives INT64_MAX. Adding
  // kMaxNs before the 1 keeps the intermediate sum in range.
  if (rhs.ns_ == std::numeric_limits<int64_t>::min()) {
    if (ns_ >= 0) { throw std::overflow_error("duration subtraction leads to int64_t overflow"); }
    return from_nanoseconds(ns_ + kMaxNs + 1);
  }
  return from_nanoseconds(checked_duration_sum(ns_, -rhs.ns_, "duration subtraction"));
}

Duration Duration::operator*(double scale) const
{
  // NaN has to be caught here, because it compares false with everything and would pass both range
  // checks below.
  if (!std::isfinite(scale)) { throw std::runtime_error("abnormal scale in rclcpp::Duration"); }
  const long double v = static_cast<long double>(ns_) * scale;
  if (v > static_cast<long double>(kMaxNs)) {
    throw std::overflow_error("duration scaling leads to int64_t overflow");
  }
  if (v < -static_cast<long double>(kMaxNs)) {
    throw std::underflow_error("duration scaling leads to int64_t underflow");
  }
  // The fraction is cut off towards zero: 3 ns scaled by 0.5 gives 1 ns.
  return from_nanoseconds(static_cast<int64_t>(v));
}

// ---- Time -------------------------------------------------------------------

Time::Time(int32_t seconds, uint32_t nanoseconds, rcl_clock_type_t clock_type)
: ns_(static_cast<int64_t>(seconds) * 1000000000LL + nanoseconds), clock_type_(clock_type)
{
  // Only the seconds are checked, since the unsigned nanoseconds can only add. They may exceed one
  // second: 1 s and 1500000000 ns make 2.5 s.
  if (seconds < 0) {
    throw std::runtime_error("cannot store a negative time point in rclcpp::Time");
  }
}

// Accepts negative counts, unlike the constructors that take seconds, so results of time
// arithmetic may lie before zero.
Time::Time(int64_t nanoseconds, rcl_clock_type_t clock_type)
: ns_(nanoseconds), clock_type_(clock_type)
{}

Time::Time(const builtin_interfaces::msg::Time & msg, rcl_clock_type_t clock_type)
: ns_(static_cast<int64_t>(msg.sec) * 1000000000LL + msg.nanosec), clock_type_(clock_type)
{
  if (msg.sec < 0) {
    throw std::runtime_error("cannot store a negative time point in rclcpp::Time");
  }
}

Time::operator builtin_interfaces::msg::Time() const
{
  builtin_interfaces::msg::Time msg;
  int64_t sec = ns_ / 1000000000LL;
  int64_t nsec = ns_ % 1000000000LL;
  // Same borrow as for durations: -1 ns becomes sec -1 and nanosec 999999999.
  if (nsec < 0) {
    nsec += 1000000000LL;
    sec -= 1;
  }
  msg.sec = static_cast<int32_t>(sec);
  msg.nanosec = static_cast<uint32_t>(nsec);
  return msg;
}

Time Time::max(rcl_clock_type_t clock_type)
{
  return Time(std::numeric_limits<int32_t>::max(), 999999999, clock_type);
}

namespace
{
// Clocks of different types count from different origins, so their numbers have no common order.
// Even the equality operator throws here instead of returning false.
void same_clock(const Time & a, const Time & b)
{
  if (a.get_clock_type() != b.get_clock_type()) {
    throw std::runtime_error("can't compare times with different time sources");
  }
}
}  // namespace

bool Time::operator==(const Time & rhs) const
{
  same_clock(*this, rhs);
  return ns_ == rhs.ns_;
}
bool Time::operator<(const Time & rhs) const
{
  same_clock(*this, rhs);
  return ns_ < rhs.ns_;
}
bool Time::operator<=(const Time & rhs) const
{
  same_clock(*this, rhs);
  return ns_ <= rhs.ns_;
}
bool Time::operator>(const Time & rhs) const
{
  same_clock(*this, rhs);
  return ns_ > rhs.ns_;
}
bool Time::operator>=(const Time & rhs) const
{
  same_clock(*this, rhs);
  return ns_ >= rhs.ns_;
}

namespace
{
// Time arithmetic keeps within the int64 range; the direction names the error.
int64_t checked_time_sum(int64_t a, int64_t b, bool subtract, const char * what)
{
  int64_t out;
  const bool wrapped =
    subtract ? __builtin_sub_overflow(a, b, &out) : __builtin_add_overflow(a, b, &out);
  if (wrapped) {
    // Adding a positive or subtracting a negative value moves upwards, so a wrap there is an
    // overflow; the other two cases are underflows. Zero never wraps. Unlike duration sums, a
    // result of exactly INT64_MIN is accepted.
    if ((b > 0) != subtract) {
      throw std::overflow_error(std::string(what) + " leads to int64_t overflow");
    }
    throw std::underflow_error(std::string(what) + " leads to int64_t underflow");
  }
  return out;
}
}  // namespace

Time Time::operator+(const Duration & rhs) const
{
  // The result keeps this time's clock type, so it stays comparable with other readings of the
  // same clock.
  return Time(checked_time_sum(ns_, rhs.nanoseconds(), false, "addition"), clock_type_);
}

Time Time::operator-(const Duration & rhs) const
{
  return Time(checked_time_sum(ns_, rhs.nanoseconds(), true, "time subtraction"), clock_type_);
}

Duration Time::operator-(const Time & rhs) const
{
  if (clock_type_ != rhs.clock_type_) {
    throw std::runtime_error("can't subtract times with different time sources");
  }
  return Duration::from_nanoseconds(checked_time_sum(ns_, rhs.ns_, true, "time subtraction"));
}

// The sum is computed before the assignment, so an exception leaves this time unchanged.
Time & Time::operator+=(const Duration & rhs)
{
  *this = *this + rhs;
  return *this;
}
Time & Time::operator-=(const Duration & rhs)
{
  *this = *this - rhs;
  return *this;
}

Time operator+(const Duration & lhs, const Time & rhs)
{
  return rhs + lhs;
}

// ---- Clock ------------------------------------------------------------------

namespace detail
{
// State behind one clock. The two atomics let now() read the override without a lock, while
// updates and cv work together under wait_mutex to wake sleepers.
struct ClockState
{
  std::atomic<bool> override_active{false};
  std::atomic<int64_t> override_ns{0};
  // Handed to callers by get_clock_mutex(); the clock's own methods do not lock it.
  std::mutex mutex;
  std::mutex wait_mutex;
  std::condition_variable cv;
  uint64_t updates = 0;  // guarded by wait_mutex
};
}  // namespace detail

Clock::Clock(rcl_clock_type_t clock_type)
: clock_type_(clock_type == RCL_CLOCK_UNINITIALIZED ? RCL_SYSTEM_TIME : clock_type),
  state_(std::make_shared<detail::ClockState>())
{}

Time Clock::now() const
{
  using namespace std::chrono;
  switch (clock_type_) {
    case RCL_STEADY_TIME:
      return Time(
        duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count(),
        RCL_STEADY_TIME);
    case RCL_ROS_TIME:
      // Without an override ROS time follows the system clock, yet the result is still marked
      // RCL_ROS_TIME so that it compares with overridden readings.
      if (state_->override_active.load()) { return Time(state_->override_ns.load(), RCL_ROS_TIME); }
      return Time(
        duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count(), RCL_ROS_TIME);
    default:
      return Time(
        duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count(),
        RCL_SYSTEM_TIME);
  }
}

bool Clock::ros_time_is_active() const
{
  return clock_type_ == RCL_ROS_TIME && state_->override_active.load();
}

std::mutex & Clock::get_clock_mutex() noexcept
{
  return state_->mutex;
}

void Clock::set_ros_time_override(bool active, int64_t nanoseconds)
{
  if (clock_type_ != RCL_ROS_TIME) { return; }
  // The value goes in before the flag, so a thread that sees the override switched on does not
  // read the value from before this call.
  state_->override_ns.store(nanoseconds);
  state_->override_active.store(active);
  {
    // Counting under the lock that sleepers use prevents a lost wakeup between a sleeper testing
    // the counter and starting to wait.
    std::lock_guard<std::mutex> lock(state_->wait_mutex);
    ++state_->updates;
  }
  state_->cv.notify_all();
}

// Changes the value without switching the override on: now() ignores it until
// set_ros_time_override() has activated it.
void Clock::set_ros_time_value(int64_t nanoseconds)
{
  state_->override_ns.store(nanoseconds);
  {
    std::lock_guard<std::mutex> lock(state_->wait_mutex);
    ++state_->updates;
  }
  state_->cv.notify_all();
}

// Returns true once the clock reaches the target, at once if it already has. Returns false if the
// context shuts down or the ROS override is switched on or off meanwhile, as the target then
// refers to a different time source.
bool Clock::sleep_until(Time until, std::shared_ptr<Context> context)
{
  if (!context || !context->is_valid()) {
    throw std::runtime_error("context cannot be slept with because it's invalid");
  }
  if (until.get_clock_type() != clock_type_) {
    throw std::runtime_error("until's clock type does not match this clock's type");
  }
  const bool was_override = ros_time_is_active();
  while (now() < until) {
    if (!context->is_valid()) { return false; }
    if (ros_time_is_active() != was_override) { return false; }
    if (ros_time_is_active()) {
      std::unique_lock<std::mutex> lock(state_->wait_mutex);
      // The counter is compared instead of the time, so any update ends the wait and the loop
      // checks the clock again. The 10 ms limit bounds the delay in noticing a shutdown, or an
      // update that came just before the lock was taken.
      const uint64_t seen = state_->updates;
      state_->cv.wait_for(
        lock, std::chrono::milliseconds(10), [&] { return state_->updates != seen; });
    } else {
      const int64_t left = (until - now()).nanoseconds();
      // Sleeps in slices of at most 10 ms so that a shutdown or a clock jump is noticed: 25 ms
      // left becomes roughly 10, 10 and 5. If the target passed since the loop test, left is not
      // positive and the sleep returns at once.
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(left, 10000000)));
    }
  }
  // A shutdown during the last slice still gives false, even though the target was reached.
  return context->is_valid();
}

bool Clock::sleep_for(Duration rel_time, std::shared_ptr<Context> context)
{
  // The target is fixed once, at the call. A zero or negative span returns without sleeping, and
  // one too large for the clock's range throws from the addition.
  return sleep_until(now() + rel_time, std::move(context));
}

}  // namespace rclcpp
