/*
 * Writes a printf-style message to stderr as one line with level, wall-clock time and logger name.
 */
#include "link_log.hpp"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace tobrin_robot_log
{

void record(Level level, const char * logger, const char * format, ...)
{
  char text[1024];
  va_list args;
  va_start(args, format);
  // Text beyond 1023 characters is cut off, so a long message cannot overrun the buffer.
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const char * name = level == Level::error ? "ERROR" : level == Level::warn ? "WARN" : "INFO";
  std::fprintf(stderr, "[%s] [%lld.%09ld] [%s]: %s\n", name, static_cast<long long>(now.tv_sec),
               now.tv_nsec, logger, text);
}

}  // namespace tobrin_robot_log
