// Options of a node: its context, its own ROS arguments and parameter values.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rclcpp/context.hpp"
#include "rclcpp/parameter.hpp"

namespace rclcpp
{

// Gathers the settings for a node before it is built. Setters return the object itself, so calls
// can be chained in one expression, and the getter of the same name reads the stored setting back.
// The inline setters store their argument without checking it against other options, so their
// order does not matter. Two options are fixed: their setters drop the argument and their getters
// return a constant.
class NodeOptions
{
public:
  NodeOptions();

  Context::SharedPtr context() const { return context_; }
  NodeOptions & context(Context::SharedPtr context);

  // Node-local ROS arguments ("--ros-args", "-r", "__node:=n", ...), applied
  // after the global ones.
  const std::vector<std::string> & arguments() const { return arguments_; }
  NodeOptions & arguments(const std::vector<std::string> & arguments);

  // The non-const overload exposes the stored vector itself, so edits through the reference change
  // these options, and a later append may reallocate and invalidate references to its elements.
  std::vector<Parameter> & parameter_overrides() { return parameter_overrides_; }
  const std::vector<Parameter> & parameter_overrides() const { return parameter_overrides_; }
  NodeOptions & parameter_overrides(const std::vector<Parameter> & parameter_overrides);
  // Appends without looking for an entry of the same name: appending "rate" as 5 and then as 10
  // leaves two entries, in that order.
  template <typename ParameterT>
  NodeOptions & append_parameter_override(const std::string & name, const ParameterT & value)
  {
    parameter_overrides_.emplace_back(name, ParameterValue(value));
    return *this;
  }

  bool use_global_arguments() const { return use_global_arguments_; }
  NodeOptions & use_global_arguments(bool use)
  {
    use_global_arguments_ = use;
    return *this;
  }

  bool allow_undeclared_parameters() const { return allow_undeclared_parameters_; }
  NodeOptions & allow_undeclared_parameters(bool allow)
  {
    allow_undeclared_parameters_ = allow;
    return *this;
  }

  bool automatically_declare_parameters_from_overrides() const { return auto_declare_; }
  NodeOptions & automatically_declare_parameters_from_overrides(bool declare)
  {
    auto_declare_ = declare;
    return *this;
  }

  // Accepted for source compatibility; this layer has no rosout topic.
  bool enable_rosout() const { return enable_rosout_; }
  NodeOptions & enable_rosout(bool v)
  {
    enable_rosout_ = v;
    return *this;
  }
  bool start_parameter_services() const { return start_parameter_services_; }
  NodeOptions & start_parameter_services(bool v)
  {
    start_parameter_services_ = v;
    return *this;
  }
  bool start_parameter_event_publisher() const { return start_parameter_event_publisher_; }
  NodeOptions & start_parameter_event_publisher(bool v)
  {
    start_parameter_event_publisher_ = v;
    return *this;
  }
  // No intra-process transport: accepted and ignored.
  bool use_intra_process_comms() const { return false; }
  NodeOptions & use_intra_process_comms(bool) { return *this; }
  bool use_clock_thread() const { return true; }
  // The argument is dropped, so use_clock_thread() still returns true after
  // use_clock_thread(false).
  NodeOptions & use_clock_thread(bool) { return *this; }

private:
  Context::SharedPtr context_;
  std::vector<std::string> arguments_;
  std::vector<Parameter> parameter_overrides_;
  bool use_global_arguments_ = true;
  // With this default, a node's parameters have to be declared before they are set, or the set
  // throws.
  bool allow_undeclared_parameters_ = false;
  bool auto_declare_ = false;
  bool enable_rosout_ = true;
  bool start_parameter_services_ = true;
  bool start_parameter_event_publisher_ = true;
};

}  // namespace rclcpp
