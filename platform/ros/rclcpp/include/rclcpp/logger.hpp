// Named loggers with hierarchical levels ("parent.child").
#pragma once

#include <memory>
#include <string>

#include "rcutils/logging.h"

namespace rclcpp
{

class Logger
{
public:
  enum class Level
  {
    Unset = RCUTILS_LOG_SEVERITY_UNSET,
    Debug = RCUTILS_LOG_SEVERITY_DEBUG,
    Info = RCUTILS_LOG_SEVERITY_INFO,
    Warn = RCUTILS_LOG_SEVERITY_WARN,
    Error = RCUTILS_LOG_SEVERITY_ERROR,
    Fatal = RCUTILS_LOG_SEVERITY_FATAL,
  };

  const char * get_name() const { return name_ ? name_->c_str() : nullptr; }
  Logger get_child(const std::string & suffix) const;
  void set_level(Level level);
  // Level in force for this logger: its own, else its nearest ancestor's, else the default.
  Level get_effective_level() const;

private:
  friend Logger get_logger(const std::string & name);
  Logger() = default;
  explicit Logger(const std::string & name) : name_(std::make_shared<std::string>(name)) {}
  std::shared_ptr<const std::string> name_;
};

Logger get_logger(const std::string & name);

namespace detail
{
// Default level of all loggers without their own level.
void set_default_log_level(Logger::Level level);
}  // namespace detail

}  // namespace rclcpp
