/*
 * Decides whether a log message is enabled and writes it as one formatted line to stderr. Levels
 * live in a process-wide table keyed by dotted logger name, and a logger without its own level
 * takes that of its nearest ancestor, then the default. log_write() expands printf arguments and
 * hands the text to log_write_string(), which fills in the output format. Neither checks the
 * level, so callers ask log_enabled() first if they want filtering. The two C functions at the end
 * expose the same level lookup by name.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <chrono>

#include "rclcpp/logger.hpp"
#include "rclcpp/logging.hpp"

namespace rclcpp
{
namespace
{

// The mutex guards both the map and the default level, so hold it for any access to either.
struct Levels
{
  std::mutex mutex;
  std::map<std::string, Logger::Level> levels;
  Logger::Level default_level = Logger::Level::Info;
};

Levels & levels()
{
  // A function-local static is built on first use, so loggers used during static initialisation of
  // other files find a ready table.
  static Levels l;
  return l;
}

const char * severity_name(int severity)
{
  switch (severity) {
    case RCUTILS_LOG_SEVERITY_DEBUG:
      return "DEBUG";
    case RCUTILS_LOG_SEVERITY_INFO:
      return "INFO";
    case RCUTILS_LOG_SEVERITY_WARN:
      return "WARN";
    case RCUTILS_LOG_SEVERITY_ERROR:
      return "ERROR";
    case RCUTILS_LOG_SEVERITY_FATAL:
      return "FATAL";
    default:
      return "UNSET";
  }
}

// Cuts the name at its last dot until a level is found: "a.b.c", then "a.b", then "a", then the
// default. An entry set to Unset counts as absent, so storing Unset makes a logger inherit again.
Logger::Level effective_level(const std::string & name)
{
  auto & l = levels();
  std::lock_guard<std::mutex> lock(l.mutex);
  std::string n = name;
  while (true) {
    auto it = l.levels.find(n);
    if (it != l.levels.end() && it->second != Logger::Level::Unset) { return it->second; }
    const auto dot = n.rfind('.');
    if (dot == std::string::npos) { break; }
    n.resize(dot);
  }
  return l.default_level;
}

// Separate from the level table's mutex, so slow console output does not hold up level checks.
std::mutex g_output_mutex;

}  // namespace

Logger get_logger(const std::string & name)
{
  return Logger(name);
}

Logger Logger::get_child(const std::string & suffix) const
{
  // A child of a nameless logger stays nameless, and therefore silent.
  if (!name_) { return Logger(); }
  return Logger(*name_ + "." + suffix);
}

void Logger::set_level(Level level)
{
  if (!name_) { return; }
  auto & l = levels();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.levels[*name_] = level;
}

Logger::Level Logger::get_effective_level() const
{
  return name_ ? effective_level(*name_) : Level::Fatal;
}

namespace detail
{

void set_default_log_level(Logger::Level level)
{
  auto & l = levels();
  std::lock_guard<std::mutex> lock(l.mutex);
  // Unset is turned into Info because the ancestor walk ends here and must yield a real level.
  l.default_level = level == Logger::Level::Unset ? Logger::Level::Info : level;
}

bool log_enabled(const Logger & logger, int severity)
{
  if (logger.get_name() == nullptr) { return false; }  // the dummy logger logs nothing
  // Severities and levels share one numeric scale; a message exactly at the level passes.
  return severity >= static_cast<int>(effective_level(logger.get_name()));
}

void log_write_string(
  const Logger & logger, int severity, const char * function, const char * file, int line,
  const std::string & message)
{
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  char stamp[40];
  // The fraction is zero-padded to nine digits, so 1500000000 ns prints as "1.500000000".
  std::snprintf(
    stamp, sizeof(stamp), "%lld.%09lld", static_cast<long long>(ns / 1000000000LL),
    static_cast<long long>(ns % 1000000000LL));
  const char * format = std::getenv("RCUTILS_CONSOLE_OUTPUT_FORMAT");
  // The variable is read again for each message, and an empty value counts as unset.
  if (format == nullptr || format[0] == '\0') {
    format = "[{severity}] [{time}] [{name}]: {message}";
  }
  std::string out;
  for (const char * p = format; *p;) {
    if (*p == '{') {
      const char * end = std::strchr(p, '}');
      if (end) {
        const std::string key(p + 1, end);
        if (key == "severity") {
          out += severity_name(severity);
        } else if (key == "name") {
          out += logger.get_name();
        } else if (key == "message") {
          out += message;
        } else if (key == "time") {
          out += stamp;
        } else if (key == "time_as_nanoseconds") {
          out += std::to_string(ns);
        } else if (key == "function_name") {
          out += function ? function : "";
        } else if (key == "file_name") {
          out += file ? file : "";
        } else if (key == "line_number") {
          out += std::to_string(line);
        } else {
          // An unknown token is copied with its braces, and a '{' with no closing brace falls
          // through to the plain character copy below.
          out.append(p, end + 1);
        }
        p = end + 1;
        continue;
      }
    }
    out += *p++;
  }
  out += '\n';
  // The line is already complete here, so the lock covers just the write and flush, and lines from
  // different threads do not mix.
  std::lock_guard<std::mutex> lock(g_output_mutex);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void log_write(
  const Logger & logger, int severity, const char * function, const char * file, int line,
  const char * format, ...)
{
  char small[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first vsnprintf uses up args, so the copy for a possible second pass must be taken
  // beforehand.
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  std::string message;
  if (n < 0) {
    // On a formatting error the raw format string is logged so that the message is not lost.
    message = format;
  } else if (static_cast<size_t>(n) < sizeof(small)) {
    message.assign(small, static_cast<size_t>(n));
  } else {
    // n excludes the terminator: 511 characters still fit the stack buffer, 512 do not. The extra
    // byte gives vsnprintf room for its terminator and is trimmed afterwards.
    message.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(&message[0], message.size(), format, copy);
    message.resize(static_cast<size_t>(n));
  }
  va_end(copy);
  log_write_string(logger, severity, function, file, line, message);
}

}  // namespace detail
}  // namespace rclcpp

extern "C" bool rcutils_logging_logger_is_enabled_for(const char * name, int severity)
{
  if (name == nullptr) { return false; }
  return rclcpp::detail::log_enabled(rclcpp::get_logger(name), severity);
}

extern "C" int rcutils_logging_get_logger_effective_level(const char * name)
{
  // A null name gets this fixed answer without a look at the stored levels.
  if (name == nullptr) { return RCUTILS_LOG_SEVERITY_INFO; }
  return static_cast<int>(rclcpp::get_logger(name).get_effective_level());
}
