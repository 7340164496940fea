// RCLCPP_<SEVERITY>[_ONCE|_EXPRESSION|_FUNCTION|_SKIPFIRST|_THROTTLE|_SKIPFIRST_THROTTLE][_STREAM]
// macros, writing ROS 2's console format to stderr:
//   [SEVERITY] [seconds.nanoseconds] [logger name]: message
// RCUTILS_CONSOLE_OUTPUT_FORMAT changes the format as in ROS 2.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <type_traits>

#include "rclcpp/clock.hpp"
#include "rclcpp/logger.hpp"

namespace rclcpp::detail
{

// Turns each logging macro call into a level test followed by a write, with the per-call-site
// conditions tested in between. The public severity macros choose only the severity and hand the
// rest to one RCLCPP_LOG_..._ helper for each variant. The helpers check the logger's type at
// compile time, ask log_enabled, and then call log_write with the caller's function, file and
// line. State for the once, skip-first and throttle variants sits in static atomics inside the
// expansion, so each call site has its own, shared by all threads and objects that pass through
// it. Stream variants render their text and reuse the printf helpers.
bool log_enabled(const Logger & logger, int severity);
// The attribute makes the compiler check arguments against the format: parameter 6 is `format` and
// the variadic ones start at 7. Adding or moving a parameter before them means changing both
// numbers.
void log_write(
  const Logger & logger, int severity, const char * function, const char * file, int line,
  const char * format, ...) __attribute__((format(printf, 6, 7)));
// Takes text that is already complete, so percent signs in `message` need no escaping, unlike in
// the format of log_write.
void log_write_string(
  const Logger & logger, int severity, const char * function, const char * file, int line,
  const std::string & message);

// These overloads let the throttle macros accept a clock object or a shared pointer to one, so
// both `*node->get_clock()` and `node->get_clock()` work as the clock argument. The result is in
// nanoseconds, the unit log_throttle_pass compares in.
inline int64_t log_clock_now(const Clock & clock)
{
  return clock.now().nanoseconds();
}
// The pointer is dereferenced without a test, so it must not be null.
inline int64_t log_clock_now(const std::shared_ptr<Clock> & clock)
{
  return clock->now().nanoseconds();
}
// Node::get_clock() on a const node returns this pointer type.
inline int64_t log_clock_now(const std::shared_ptr<const Clock> & clock)
{
  return clock->now().nanoseconds();
}

// One call site's throttle memory: passes the first time and then once per
// `period_ms`; a clock that stepped back (ROS time reset) passes again at once
// instead of staying silent until it catches up.
inline bool log_throttle_pass(std::atomic<int64_t> & last, int64_t now, int64_t period_ms)
{
  // The minimum int64 value means "never passed". Zero could not serve, because a ROS clock may
  // really read 0, and testing for the marker first also keeps `now - previous` from overflowing
  // on the first call.
  const int64_t previous = last.load();
  // The factor turns milliseconds into nanoseconds. With period_ms 1000 and a last pass at 5.0 s,
  // a call at 5.4 s is held back (0.4e9 < 1e9) and one at 6.0 s passes. A reading of 2.0 s fails
  // `now >= previous` and so passes too. A period of 0 holds nothing back.
  if (
    previous != std::numeric_limits<int64_t>::min() && now >= previous &&
    now - previous < period_ms * 1000000) {
    return false;
  }
  // Only a call that passes moves the stored time. If blocked calls moved it as well, a line hit
  // more often than the period would never appear again.
  last.store(now);
  return true;
}

// The reference is removed before const and volatile, because const in `const Logger &` belongs to
// the referred type and can be stripped only once the reference is gone. The match is exact, so a
// class derived from Logger is refused.
template <typename T>
constexpr bool is_logger_v =
  std::is_same<std::remove_cv_t<std::remove_reference_t<T>>, Logger>::value;

}  // namespace rclcpp::detail

// Gives a readable error when the logger argument was forgotten and the format string stands in
// its place. It uses the argument only inside decltype, so nothing is evaluated, and it leaves the
// closing semicolon to the user of the macro.
#define RCLCPP_LOG_CHECK_LOGGER_(logger)             \
  static_assert(                                     \
    ::rclcpp::detail::is_logger_v<decltype(logger)>, \
    "First argument to logging macros must be an rclcpp::Logger")

// The do/while(0) wrapper makes the expansion one statement, so it can stand unbraced between if
// and else. This has to be a macro for __func__, __FILE__ and __LINE__ to name the caller. Message
// arguments are evaluated only when the level is enabled, so they must not carry side effects the
// program needs. The logger expression is evaluated twice when the line is written.
#define RCLCPP_LOG_(severity, logger, ...)                                                      \
  do {                                                                                          \
    RCLCPP_LOG_CHECK_LOGGER_(logger);                                                           \
    if (::rclcpp::detail::log_enabled(logger, severity)) {                                      \
      ::rclcpp::detail::log_write(logger, severity, __func__, __FILE__, __LINE__, __VA_ARGS__); \
    }                                                                                           \
  } while (0)

// The level is tested before the flag is exchanged, so calls made while the severity is disabled
// do not use up the single message. The atomic exchange returns false to exactly one caller, even
// when several threads arrive together.
#define RCLCPP_LOG_ONCE_(severity, logger, ...)                                                   \
  do {                                                                                            \
    RCLCPP_LOG_CHECK_LOGGER_(logger);                                                             \
    static std::atomic<bool> rclcpp_logged_once_{false};                                          \
    if (::rclcpp::detail::log_enabled(logger, severity) && !rclcpp_logged_once_.exchange(true)) { \
      ::rclcpp::detail::log_write(logger, severity, __func__, __FILE__, __LINE__, __VA_ARGS__);   \
    }                                                                                             \
  } while (0)

// The expression comes first and is therefore evaluated on every call, even with the severity
// disabled. The parentheses keep an argument such as `a || b` whole in front of the `&&`.
#define RCLCPP_LOG_EXPRESSION_(severity, logger, expression, ...)                               \
  do {                                                                                          \
    RCLCPP_LOG_CHECK_LOGGER_(logger);                                                           \
    if ((expression) && ::rclcpp::detail::log_enabled(logger, severity)) {                      \
      ::rclcpp::detail::log_write(logger, severity, __func__, __FILE__, __LINE__, __VA_ARGS__); \
    }                                                                                           \
  } while (0)

// The argument is dereferenced and then called, so a plain function name or a function pointer
// works, while a std::function or lambda object must be passed by address. It runs on every call,
// before the level is tested.
#define RCLCPP_LOG_FUNCTION_(severity, logger, function, ...)                                   \
  do {                                                                                          \
    RCLCPP_LOG_CHECK_LOGGER_(logger);                                                           \
    if ((*(function))() && ::rclcpp::detail::log_enabled(logger, severity)) {                   \
      ::rclcpp::detail::log_write(logger, severity, __func__, __FILE__, __LINE__, __VA_ARGS__); \
    }                                                                                           \
  } while (0)

// exchange(false) returns the old value: true for the first enabled call, which is dropped, and
// false afterwards. Calls made while the level is disabled do not count as the first.
#define RCLCPP_LOG_SKIPFIRST_(severity, logger, ...)                                            \
  do {                                                                                          \
    RCLCPP_LOG_CHECK_LOGGER_(logger);                                                           \
    static std::atomic<bool> rclcpp_first_{true};                                               \
    if (::rclcpp::detail::log_enabled(logger, severity) && !rclcpp_first_.exchange(false)) {    \
      ::rclcpp::detail::log_write(logger, severity, __func__, __FILE__, __LINE__, __VA_ARGS__); \
    }                                                                                           \
  } while (0)

// The level test comes first, so a disabled line neither reads the clock nor starts a period.
// `duration` is a plain number of milliseconds: a std::chrono duration does not compile in the
// cast, and a fraction is cut off, so 0.5 becomes 0 and throttles nothing.
#define RCLCPP_LOG_THROTTLE_(severity, logger, clock, duration, ...)                             \
  do {                                                                                           \
    RCLCPP_LOG_CHECK_LOGGER_(logger);                                                            \
    static std::atomic<int64_t> rclcpp_last_{std::numeric_limits<int64_t>::min()};               \
    if (                                                                                         \
      ::rclcpp::detail::log_enabled(logger, severity) &&                                         \
      ::rclcpp::detail::log_throttle_pass(                                                       \
        rclcpp_last_, ::rclcpp::detail::log_clock_now(clock), static_cast<int64_t>(duration))) { \
      ::rclcpp::detail::log_write(logger, severity, __func__, __FILE__, __LINE__, __VA_ARGS__);  \
    }                                                                                            \
  } while (0)

// The throttle is asked before the first-call flag, so the dropped first call still starts a
// period. With a duration of 1000, calls at 0 s, 0.5 s and 1.0 s are dropped as first, held back
// by the throttle, and written. Swapping the two tests would let the call at 0.5 s through.
#define RCLCPP_LOG_SKIPFIRST_THROTTLE_(severity, logger, clock, duration, ...)                   \
  do {                                                                                           \
    RCLCPP_LOG_CHECK_LOGGER_(logger);                                                            \
    static std::atomic<int64_t> rclcpp_last_{std::numeric_limits<int64_t>::min()};               \
    static std::atomic<bool> rclcpp_first_{true};                                                \
    if (                                                                                         \
      ::rclcpp::detail::log_enabled(logger, severity) &&                                         \
      ::rclcpp::detail::log_throttle_pass(                                                       \
        rclcpp_last_, ::rclcpp::detail::log_clock_now(clock), static_cast<int64_t>(duration)) && \
      !rclcpp_first_.exchange(false)) {                                                          \
      ::rclcpp::detail::log_write(logger, severity, __func__, __FILE__, __LINE__, __VA_ARGS__);  \
    }                                                                                            \
  } while (0)

// The argument is deliberately left without parentheses, so that `"x=" << x` continues the chain
// begun by the temporary stream. The cast is needed because operator<< may return a plain
// std::ostream reference, which has no str(). A comma outside parentheses would split the macro
// argument, so wrap the operand that contains it, not the whole chain.
#define RCLCPP_STREAM_TO_STRING_(stream_arg) \
  (static_cast<std::ostringstream &&>(std::ostringstream() << stream_arg).str())

// Stream forms: build the text only when the line is written.
#define RCLCPP_LOG_STREAM_(severity, logger, stream_arg) \
  RCLCPP_LOG_(severity, logger, "%s", RCLCPP_STREAM_TO_STRING_(stream_arg).c_str())
// The text goes in as a "%s" argument and never as the format, so a percent sign in streamed data
// is printed as it is. The temporary string lives until the log_write call ends, which keeps
// c_str() valid.
#define RCLCPP_LOG_STREAM_ONCE_(severity, logger, stream_arg) \
  RCLCPP_LOG_ONCE_(severity, logger, "%s", RCLCPP_STREAM_TO_STRING_(stream_arg).c_str())
// The string is an argument of log_write inside the helper's if, so a false expression skips the
// formatting as well.
#define RCLCPP_LOG_STREAM_EXPRESSION_(severity, logger, expression, stream_arg) \
  RCLCPP_LOG_EXPRESSION_(                                                       \
    severity, logger, expression, "%s", RCLCPP_STREAM_TO_STRING_(stream_arg).c_str())
// The function decides before any streaming happens; operands with side effects run only when it
// returns true and the level is enabled.
#define RCLCPP_LOG_STREAM_FUNCTION_(severity, logger, function, stream_arg) \
  RCLCPP_LOG_FUNCTION_(                                                     \
    severity, logger, function, "%s", RCLCPP_STREAM_TO_STRING_(stream_arg).c_str())
#define RCLCPP_LOG_STREAM_SKIPFIRST_(severity, logger, stream_arg) \
  RCLCPP_LOG_SKIPFIRST_(severity, logger, "%s", RCLCPP_STREAM_TO_STRING_(stream_arg).c_str())
// Calls held back by the throttle cost a level test and a clock reading, but no formatting.
#define RCLCPP_LOG_STREAM_THROTTLE_(severity, logger, clock, duration, stream_arg) \
  RCLCPP_LOG_THROTTLE_(                                                            \
    severity, logger, clock, duration, "%s", RCLCPP_STREAM_TO_STRING_(stream_arg).c_str())
#define RCLCPP_LOG_STREAM_SKIPFIRST_THROTTLE_(severity, logger, clock, duration, stream_arg) \
  RCLCPP_LOG_SKIPFIRST_THROTTLE_(                                                            \
    severity, logger, clock, duration, "%s", RCLCPP_STREAM_TO_STRING_(stream_arg).c_str())

// Public forms, one for each severity. The format is the first of the variadic arguments, so a
// call with only a message and no values also compiles.
#define RCLCPP_DEBUG(logger, ...) RCLCPP_LOG_(RCUTILS_LOG_SEVERITY_DEBUG, logger, __VA_ARGS__)
#define RCLCPP_INFO(logger, ...) RCLCPP_LOG_(RCUTILS_LOG_SEVERITY_INFO, logger, __VA_ARGS__)
#define RCLCPP_WARN(logger, ...) RCLCPP_LOG_(RCUTILS_LOG_SEVERITY_WARN, logger, __VA_ARGS__)
#define RCLCPP_ERROR(logger, ...) RCLCPP_LOG_(RCUTILS_LOG_SEVERITY_ERROR, logger, __VA_ARGS__)
#define RCLCPP_FATAL(logger, ...) RCLCPP_LOG_(RCUTILS_LOG_SEVERITY_FATAL, logger, __VA_ARGS__)

// Each use in the source has its own flag; the same text logged from two places appears twice. In
// a function template, each instantiation has its own as well.
#define RCLCPP_DEBUG_ONCE(logger, ...) \
  RCLCPP_LOG_ONCE_(RCUTILS_LOG_SEVERITY_DEBUG, logger, __VA_ARGS__)
#define RCLCPP_INFO_ONCE(logger, ...) \
  RCLCPP_LOG_ONCE_(RCUTILS_LOG_SEVERITY_INFO, logger, __VA_ARGS__)
#define RCLCPP_WARN_ONCE(logger, ...) \
  RCLCPP_LOG_ONCE_(RCUTILS_LOG_SEVERITY_WARN, logger, __VA_ARGS__)
#define RCLCPP_ERROR_ONCE(logger, ...) \
  RCLCPP_LOG_ONCE_(RCUTILS_LOG_SEVERITY_ERROR, logger, __VA_ARGS__)
#define RCLCPP_FATAL_ONCE(logger, ...) \
  RCLCPP_LOG_ONCE_(RCUTILS_LOG_SEVERITY_FATAL, logger, __VA_ARGS__)

// `e` is tested before the level, so keep it cheap in code that runs often.
#define RCLCPP_DEBUG_EXPRESSION(logger, e, ...) \
  RCLCPP_LOG_EXPRESSION_(RCUTILS_LOG_SEVERITY_DEBUG, logger, e, __VA_ARGS__)
#define RCLCPP_INFO_EXPRESSION(logger, e, ...) \
  RCLCPP_LOG_EXPRESSION_(RCUTILS_LOG_SEVERITY_INFO, logger, e, __VA_ARGS__)
#define RCLCPP_WARN_EXPRESSION(logger, e, ...) \
  RCLCPP_LOG_EXPRESSION_(RCUTILS_LOG_SEVERITY_WARN, logger, e, __VA_ARGS__)
#define RCLCPP_ERROR_EXPRESSION(logger, e, ...) \
  RCLCPP_LOG_EXPRESSION_(RCUTILS_LOG_SEVERITY_ERROR, logger, e, __VA_ARGS__)
#define RCLCPP_FATAL_EXPRESSION(logger, e, ...) \
  RCLCPP_LOG_EXPRESSION_(RCUTILS_LOG_SEVERITY_FATAL, logger, e, __VA_ARGS__)

#define RCLCPP_DEBUG_FUNCTION(logger, f, ...) \
  RCLCPP_LOG_FUNCTION_(RCUTILS_LOG_SEVERITY_DEBUG, logger, f, __VA_ARGS__)
#define RCLCPP_INFO_FUNCTION(logger, f, ...) \
  RCLCPP_LOG_FUNCTION_(RCUTILS_LOG_SEVERITY_INFO, logger, f, __VA_ARGS__)
#define RCLCPP_WARN_FUNCTION(logger, f, ...) \
  RCLCPP_LOG_FUNCTION_(RCUTILS_LOG_SEVERITY_WARN, logger, f, __VA_ARGS__)
#define RCLCPP_ERROR_FUNCTION(logger, f, ...) \
  RCLCPP_LOG_FUNCTION_(RCUTILS_LOG_SEVERITY_ERROR, logger, f, __VA_ARGS__)
#define RCLCPP_FATAL_FUNCTION(logger, f, ...) \
  RCLCPP_LOG_FUNCTION_(RCUTILS_LOG_SEVERITY_FATAL, logger, f, __VA_ARGS__)

#define RCLCPP_DEBUG_SKIPFIRST(logger, ...) \
  RCLCPP_LOG_SKIPFIRST_(RCUTILS_LOG_SEVERITY_DEBUG, logger, __VA_ARGS__)
#define RCLCPP_INFO_SKIPFIRST(logger, ...) \
  RCLCPP_LOG_SKIPFIRST_(RCUTILS_LOG_SEVERITY_INFO, logger, __VA_ARGS__)
#define RCLCPP_WARN_SKIPFIRST(logger, ...) \
  RCLCPP_LOG_SKIPFIRST_(RCUTILS_LOG_SEVERITY_WARN, logger, __VA_ARGS__)
#define RCLCPP_ERROR_SKIPFIRST(logger, ...) \
  RCLCPP_LOG_SKIPFIRST_(RCUTILS_LOG_SEVERITY_ERROR, logger, __VA_ARGS__)
#define RCLCPP_FATAL_SKIPFIRST(logger, ...) \
  RCLCPP_LOG_SKIPFIRST_(RCUTILS_LOG_SEVERITY_FATAL, logger, __VA_ARGS__)

// `clock` may be a Clock or a shared pointer to one, and `duration` counts milliseconds of that
// clock. On a simulated clock the period therefore follows simulated time, not wall time.
#define RCLCPP_DEBUG_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_THROTTLE_(RCUTILS_LOG_SEVERITY_DEBUG, logger, clock, duration, __VA_ARGS__)
#define RCLCPP_INFO_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_THROTTLE_(RCUTILS_LOG_SEVERITY_INFO, logger, clock, duration, __VA_ARGS__)
#define RCLCPP_WARN_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_THROTTLE_(RCUTILS_LOG_SEVERITY_WARN, logger, clock, duration, __VA_ARGS__)
#define RCLCPP_ERROR_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_THROTTLE_(RCUTILS_LOG_SEVERITY_ERROR, logger, clock, duration, __VA_ARGS__)
#define RCLCPP_FATAL_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_THROTTLE_(RCUTILS_LOG_SEVERITY_FATAL, logger, clock, duration, __VA_ARGS__)

#define RCLCPP_DEBUG_SKIPFIRST_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_SKIPFIRST_THROTTLE_(RCUTILS_LOG_SEVERITY_DEBUG, logger, clock, duration, __VA_ARGS__)
#define RCLCPP_INFO_SKIPFIRST_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_SKIPFIRST_THROTTLE_(RCUTILS_LOG_SEVERITY_INFO, logger, clock, duration, __VA_ARGS__)
#define RCLCPP_WARN_SKIPFIRST_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_SKIPFIRST_THROTTLE_(RCUTILS_LOG_SEVERITY_WARN, logger, clock, duration, __VA_ARGS__)
#define RCLCPP_ERROR_SKIPFIRST_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_SKIPFIRST_THROTTLE_(RCUTILS_LOG_SEVERITY_ERROR, logger, clock, duration, __VA_ARGS__)
#define RCLCPP_FATAL_SKIPFIRST_THROTTLE(logger, clock, duration, ...) \
  RCLCPP_LOG_SKIPFIRST_THROTTLE_(RCUTILS_LOG_SEVERITY_FATAL, logger, clock, duration, __VA_ARGS__)

// `s` is a chain of operands without a leading `<<`, for example `"speed " << v`.
#define RCLCPP_DEBUG_STREAM(logger, s) RCLCPP_LOG_STREAM_(RCUTILS_LOG_SEVERITY_DEBUG, logger, s)
#define RCLCPP_INFO_STREAM(logger, s) RCLCPP_LOG_STREAM_(RCUTILS_LOG_SEVERITY_INFO, logger, s)
#define RCLCPP_WARN_STREAM(logger, s) RCLCPP_LOG_STREAM_(RCUTILS_LOG_SEVERITY_WARN, logger, s)
#define RCLCPP_ERROR_STREAM(logger, s) RCLCPP_LOG_STREAM_(RCUTILS_LOG_SEVERITY_ERROR, logger, s)
#define RCLCPP_FATAL_STREAM(logger, s) RCLCPP_LOG_STREAM_(RCUTILS_LOG_SEVERITY_FATAL, logger, s)

#define RCLCPP_DEBUG_STREAM_ONCE(logger, s) \
  RCLCPP_LOG_STREAM_ONCE_(RCUTILS_LOG_SEVERITY_DEBUG, logger, s)
#define RCLCPP_INFO_STREAM_ONCE(logger, s) \
  RCLCPP_LOG_STREAM_ONCE_(RCUTILS_LOG_SEVERITY_INFO, logger, s)
#define RCLCPP_WARN_STREAM_ONCE(logger, s) \
  RCLCPP_LOG_STREAM_ONCE_(RCUTILS_LOG_SEVERITY_WARN, logger, s)
#define RCLCPP_ERROR_STREAM_ONCE(logger, s) \
  RCLCPP_LOG_STREAM_ONCE_(RCUTILS_LOG_SEVERITY_ERROR, logger, s)
#define RCLCPP_FATAL_STREAM_ONCE(logger, s) \
  RCLCPP_LOG_STREAM_ONCE_(RCUTILS_LOG_SEVERITY_FATAL, logger, s)

// The condition comes before the streamed text; parenthesise it if it contains a comma outside
// brackets of its own.
#define RCLCPP_DEBUG_STREAM_EXPRESSION(logger, e, s) \
  RCLCPP_LOG_STREAM_EXPRESSION_(RCUTILS_LOG_SEVERITY_DEBUG, logger, e, s)
#define RCLCPP_INFO_STREAM_EXPRESSION(logger, e, s) \
  RCLCPP_LOG_STREAM_EXPRESSION_(RCUTILS_LOG_SEVERITY_INFO, logger, e, s)
#define RCLCPP_WARN_STREAM_EXPRESSION(logger, e, s) \
  RCLCPP_LOG_STREAM_EXPRESSION_(RCUTILS_LOG_SEVERITY_WARN, logger, e, s)
#define RCLCPP_ERROR_STREAM_EXPRESSION(logger, e, s) \
  RCLCPP_LOG_STREAM_EXPRESSION_(RCUTILS_LOG_SEVERITY_ERROR, logger, e, s)
#define RCLCPP_FATAL_STREAM_EXPRESSION(logger, e, s) \
  RCLCPP_LOG_STREAM_EXPRESSION_(RCUTILS_LOG_SEVERITY_FATAL, logger, e, s)

#define RCLCPP_DEBUG_STREAM_SKIPFIRST(logger, s) \
  RCLCPP_LOG_STREAM_SKIPFIRST_(RCUTILS_LOG_SEVERITY_DEBUG, logger, s)
#define RCLCPP_INFO_STREAM_SKIPFIRST(logger, s) \
  RCLCPP_LOG_STREAM_SKIPFIRST_(RCUTILS_LOG_SEVERITY_INFO, logger, s)
#define RCLCPP_WARN_STREAM_SKIPFIRST(logger, s) \
  RCLCPP_LOG_STREAM_SKIPFIRST_(RCUTILS_LOG_SEVERITY_WARN, logger, s)
#define RCLCPP_ERROR_STREAM_SKIPFIRST(logger, s) \
  RCLCPP_LOG_STREAM_SKIPFIRST_(RCUTILS_LOG_SEVERITY_ERROR, logger, s)
#define RCLCPP_FATAL_STREAM_SKIPFIRST(logger, s) \
  RCLCPP_LOG_STREAM_SKIPFIRST_(RCUTILS_LOG_SEVERITY_FATAL, logger, s)

#define RCLCPP_DEBUG_STREAM_THROTTLE(logger, clock, duration, s) \
  RCLCPP_LOG_STREAM_THROTTLE_(RCUTILS_LOG_SEVERITY_DEBUG, logger, clock, duration, s)
#define RCLCPP_INFO_STREAM_THROTTLE(logger, clock, duration, s) \
  RCLCPP_LOG_STREAM_THROTTLE_(RCUTILS_LOG_SEVERITY_INFO, logger, clock, duration, s)
#define RCLCPP_WARN_STREAM_THROTTLE(logger, clock, duration, s) \
  RCLCPP_LOG_STREAM_THROTTLE_(RCUTILS_LOG_SEVERITY_WARN, logger, clock, duration, s)
#define RCLCPP_ERROR_STREAM_THROTTLE(logger, clock, duration, s) \
  RCLCPP_LOG_STREAM_THROTTLE_(RCUTILS_LOG_SEVERITY_ERROR, logger, clock, duration, s)
#define RCLCPP_FATAL_STREAM_THROTTLE(logger, clock, duration, s) \
  RCLCPP_LOG_STREAM_THROTTLE_(RCUTILS_LOG_SEVERITY_FATAL, logger, clock, duration, s)
