// A ROS context: one DDS participant on one domain, the parsed ROS command
// line, and the shutdown state that ends every spin on it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rclcpp/init_options.hpp"
#include "rclcpp/macros.hpp"

namespace rclcpp
{

namespace detail
{
class ContextImpl;
class Waker;
}  // namespace detail

class Context : public std::enable_shared_from_this<Context>
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Context)

  using OnShutdownCallback = std::function<void()>;

  Context();
  virtual ~Context();
  Context(const Context &) = delete;
  Context & operator=(const Context &) = delete;

  // Parses the ROS arguments of argv and joins the DDS domain. Throws
  // std::runtime_error when already initialised.
  virtual void init(
    int argc, char const * const * argv, const InitOptions & init_options = InitOptions());

  bool is_valid() const;
  const InitOptions & get_init_options() const;
  size_t get_domain_id() const;
  std::string shutdown_reason() const;

  // Ends the context: wakes every executor and sleeper on it, runs the
  // on-shutdown callbacks, leaves the DDS domain once the last entity is
  // gone. False when it was not valid.
  virtual bool shutdown(const std::string & reason);

  OnShutdownCallback on_shutdown(OnShutdownCallback callback);

  // Called by shutdown() before the context stops being valid (publishers
  // still send), in the thread that shuts it down.
  using PreShutdownCallback = std::function<void()>;
  struct PreShutdownCallbackHandle
  {
    std::weak_ptr<PreShutdownCallback> callback;
  };
  PreShutdownCallbackHandle add_pre_shutdown_callback(PreShutdownCallback callback);
  bool remove_pre_shutdown_callback(const PreShutdownCallbackHandle & handle);

  // Sleeps unless the context shuts down first; false when interrupted.
  bool sleep_for(const std::chrono::nanoseconds & nanoseconds);
  void interrupt_all_sleep_for();

  // Arguments that were not ROS arguments, argv[0] first.
  const std::vector<std::string> & get_non_ros_arguments() const;

  // Internal: the DDS side of the context.
  detail::ContextImpl & impl() const { return *impl_; }

private:
  std::shared_ptr<detail::ContextImpl> impl_;
};

namespace contexts
{
// The context that rclcpp::init initialises and node options default to.
Context::SharedPtr get_global_default_context();
}  // namespace contexts

}  // namespace rclcpp
