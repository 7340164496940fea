// A node's parameters: declared with a type, overridden from the command
// line, parameter files and node options, read and set at run time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rcl_interfaces/msg/list_parameters_result.hpp"
#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rcl_interfaces/msg/parameter_event.hpp"
#include "rcl_interfaces/msg/set_parameters_result.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/parameter.hpp"

namespace rclcpp::node_interfaces
{

struct OnSetParametersCallbackHandle
{
  RCLCPP_SMART_PTR_DEFINITIONS(OnSetParametersCallbackHandle)
  using OnParametersSetCallbackType =
    std::function<rcl_interfaces::msg::SetParametersResult(const std::vector<rclcpp::Parameter> &)>;
  OnParametersSetCallbackType callback;
};

class NodeParametersInterface
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(NodeParametersInterface)

  // Needs nothing of the node but its overrides, so it can stand alone.
  NodeParametersInterface(
    const std::vector<Parameter> & option_overrides, bool allow_undeclared,
    bool automatically_declare_from_overrides);

  // `default_value` of type PARAMETER_NOT_SET with `static_type` set declares a
  // statically typed parameter without a default: without an override it has
  // no value and get_parameter throws exceptions::ParameterUninitializedException.
  const ParameterValue & declare_parameter(
    const std::string & name, const ParameterValue & default_value,
    const rcl_interfaces::msg::ParameterDescriptor & descriptor, bool ignore_override,
    ParameterType static_type = PARAMETER_NOT_SET);
  void undeclare_parameter(const std::string & name);
  bool has_parameter(const std::string & name) const;

  Parameter get_parameter(const std::string & name) const;
  bool get_parameter(const std::string & name, Parameter & parameter) const;
  std::vector<Parameter> get_parameters(const std::vector<std::string> & names) const;
  // Parameters whose names start with "prefix.", keyed by the rest.
  bool get_parameters_by_prefix(
    const std::string & prefix, std::map<std::string, Parameter> & parameters) const;
  rcl_interfaces::msg::ParameterDescriptor describe_parameter(const std::string & name) const;
  std::vector<std::string> list_parameter_names() const;
  // Names under the prefixes (all for none) at most `depth` levels below
  // them (0: any depth), and the prefixes those names have.
  rcl_interfaces::msg::ListParametersResult list_parameters(
    const std::vector<std::string> & prefixes, uint64_t depth) const;
  // Unknown names throw ParameterNotDeclaredException unless undeclared
  // parameters are allowed (then a descriptor with only the name).
  std::vector<rcl_interfaces::msg::ParameterDescriptor> describe_parameters(
    const std::vector<std::string> & names) const;
  // PARAMETER_NOT_SET for unknown names.
  std::vector<uint8_t> get_parameter_types(const std::vector<std::string> & names) const;

  // An undeclared name throws ParameterNotDeclaredException unless undeclared
  // parameters are allowed; every other refusal is an unsuccessful result
  // with its reason. Setting a dynamically typed parameter to "not set"
  // undeclares it.
  rcl_interfaces::msg::SetParametersResult set_parameters_atomically(
    const std::vector<Parameter> & parameters);
  std::vector<rcl_interfaces::msg::SetParametersResult> set_parameters(
    const std::vector<Parameter> & parameters);

  // Receives every declaration, change and removal (names and values only),
  // under the store's lock, in order.
  void set_event_sink(std::function<void(rcl_interfaces::msg::ParameterEvent &)> sink);

  OnSetParametersCallbackHandle::SharedPtr add_on_set_parameters_callback(
    OnSetParametersCallbackHandle::OnParametersSetCallbackType callback);
  void remove_on_set_parameters_callback(const OnSetParametersCallbackHandle * handle);

  const std::map<std::string, ParameterValue> & get_parameter_overrides() const
  {
    return overrides_;
  }

private:
  struct Entry
  {
    ParameterValue value;
    rcl_interfaces::msg::ParameterDescriptor descriptor;
    ParameterType static_type = PARAMETER_NOT_SET;  // NOT_SET with dynamic typing
  };

  rcl_interfaces::msg::SetParametersResult call_callbacks_locked(
    const std::vector<Parameter> & params) const;
  void publish_event_locked(rcl_interfaces::msg::ParameterEvent & event);

  mutable std::recursive_mutex mutex_;
  std::map<std::string, ParameterValue> overrides_;
  std::map<std::string, Entry> parameters_;
  std::vector<std::weak_ptr<OnSetParametersCallbackHandle>> callbacks_;
  bool allow_undeclared_;
  std::function<void(rcl_interfaces::msg::ParameterEvent &)> event_sink_;
};

}  // namespace rclcpp::node_interfaces
