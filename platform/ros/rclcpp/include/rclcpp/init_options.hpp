// Options of rclcpp::init and Context::init.
#pragma once

#include <cstddef>

namespace rclcpp
{

class InitOptions
{
public:
  InitOptions() = default;

  // Whether the global context shuts down on SIGINT/SIGTERM (only where the
  // signal handlers are installed).
  bool shutdown_on_signal = true;

  bool auto_initialize_logging() const { return auto_initialize_logging_; }
  InitOptions & auto_initialize_logging(bool initialize)
  {
    auto_initialize_logging_ = initialize;
    return *this;
  }

  // Overrides ROS_DOMAIN_ID for this context.
  InitOptions & set_domain_id(size_t domain_id)
  {
    domain_id_ = domain_id;
    domain_id_set_ = true;
    return *this;
  }
  size_t get_domain_id() const { return domain_id_; }
  bool domain_id_is_set() const { return domain_id_set_; }

private:
  bool auto_initialize_logging_ = true;
  size_t domain_id_ = 0;
  bool domain_id_set_ = false;
};

}  // namespace rclcpp
