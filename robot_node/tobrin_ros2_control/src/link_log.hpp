// Log records of the hardware link, written the way the rclcpp console
// writes them ("[LEVEL] [seconds.nanoseconds] [logger]: text" on stderr), so
// that the link stays a plain library without a ROS context.
#pragma once

namespace tobrin_robot_log
{

enum class Level
{
  info,
  warn,
  error,
};

void record(Level level, const char * logger, const char * format, ...)
  __attribute__((format(printf, 3, 4)));

}  // namespace tobrin_robot_log

#define TOBRIN_LINK_INFO(logger, ...) ::tobrin_robot_log::record(::tobrin_robot_log::Level::info, logger, __VA_ARGS__)
#define TOBRIN_LINK_ERROR(logger, ...) ::tobrin_robot_log::record(::tobrin_robot_log::Level::error, logger, __VA_ARGS__)
