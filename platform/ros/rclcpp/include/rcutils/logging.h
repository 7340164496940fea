// Log severities with the values of ROS 2's C logging layer.
#pragma once

enum RCUTILS_LOG_SEVERITY
{
  RCUTILS_LOG_SEVERITY_UNSET = 0,
  RCUTILS_LOG_SEVERITY_DEBUG = 10,
  RCUTILS_LOG_SEVERITY_INFO = 20,
  RCUTILS_LOG_SEVERITY_WARN = 30,
  RCUTILS_LOG_SEVERITY_ERROR = 40,
  RCUTILS_LOG_SEVERITY_FATAL = 50,
};

extern "C" {

// Whether a message of `severity` on logger `name` would be written.
bool rcutils_logging_logger_is_enabled_for(const char * name, int severity);
// The level in force for `name` (its own, an ancestor's, or the default).
int rcutils_logging_get_logger_effective_level(const char * name);
}
