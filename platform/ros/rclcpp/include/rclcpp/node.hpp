// rclcpp::Node: names, parameters, clock and logger of one ROS node, and the
// factories of its publishers, subscriptions, timers, services and clients.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rcl_interfaces/msg/set_parameters_result.hpp"
#include "rclcpp/callback_group.hpp"
#include "rclcpp/client.hpp"
#include "rclcpp/clock.hpp"
#include "rclcpp/create_timer.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/generic_publisher.hpp"
#include "rclcpp/generic_subscription.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_interfaces/node_clock_interface.hpp"
#include "rclcpp/node_interfaces/node_graph_interface.hpp"
#include "rclcpp/node_interfaces/node_logging_interface.hpp"
#include "rclcpp/node_interfaces/node_parameters_interface.hpp"
#include "rclcpp/node_interfaces/node_timers_interface.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/publisher_options.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/subscription.hpp"
#include "rclcpp/time.hpp"
#include "rclcpp/timer.hpp"
#include "rmw/qos_profiles.h"

namespace rclcpp
{

namespace detail
{
// Gives a program one object through which it creates ROS entities and reaches parameters, graph,
// clock and logger. Node itself holds little logic: most calls go straight to the shared interface
// objects it owns. The entity factories resolve the name through the node base, build the object,
// and for subscriptions, services and clients then add it to a callback group, which is how an
// executor comes to run its callbacks. The typed parameter templates convert between C++ types and
// the stored ParameterValue. The detail types support those templates, and two are only declared
// here, so code that destroys them must see their definitions.
class TimeSource;
class ParameterService;

// Chooses the type declare_parameter returns for a given default value: the type itself, except
// that character arrays and pointers become std::string, so the caller gets an owned copy and not
// a pointer into stored data.
template <typename T>
struct parameter_value_type
{
  using type = T;
};
template <std::size_t N>
struct parameter_value_type<char[N]>
{
  using type = std::string;
};
template <>
struct parameter_value_type<const char *>
{
  using type = std::string;
};
// This is the case a string literal reaches. For declare_parameter("frame", "map"), ParameterT is
// deduced as char[4], std::decay_t turns that into char *, and the result is a std::string.
template <>
struct parameter_value_type<char *>
{
  using type = std::string;
};

// Maps a C++ type to its parameter type at compile time. The branches are tried in order, and the
// first match wins.
template <typename T>
constexpr ParameterType parameter_type_of()
{
  using U = std::decay_t<T>;
  // bool must come before the integral test, since std::is_integral is true for bool too and would
  // make it an integer parameter.
  if constexpr (std::is_same_v<U, bool>) {
    return PARAMETER_BOOL;
  } else if constexpr (std::is_integral_v<U>) {
    return PARAMETER_INTEGER;
  } else if constexpr (std::is_floating_point_v<U>) {
    return PARAMETER_DOUBLE;
  } else if constexpr (std::is_convertible_v<U, std::string>) {
    // Convertibility, not identity, is tested here, so const char * counts as a string as well as
    // std::string.
    return PARAMETER_STRING;
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>>) {
    return PARAMETER_BYTE_ARRAY;
  } else if constexpr (std::is_same_v<U, std::vector<bool>>) {
    return PARAMETER_BOOL_ARRAY;
  } else if constexpr (
    std::is_same_v<U, std::vector<int64_t>> || std::is_same_v<U, std::vector<int>>) {
    // Only these two element types count as integer arrays; std::vector<int16_t>, for instance,
    // falls through to PARAMETER_NOT_SET.
    return PARAMETER_INTEGER_ARRAY;
  } else if constexpr (
    std::is_same_v<U, std::vector<double>> || std::is_same_v<U, std::vector<float>>) {
    return PARAMETER_DOUBLE_ARRAY;
  } else if constexpr (std::is_same_v<U, std::vector<std::string>>) {
    return PARAMETER_STRING_ARRAY;
  } else {
    // Marks an unsupported type. The declare_parameter overload without a default turns it into a
    // compile error.
    return PARAMETER_NOT_SET;
  }
}
}  // namespace detail

// shared_from_this() works only once a std::shared_ptr owns the node, so it cannot be called in a
// constructor or on a node placed on the stack.
class Node : public std::enable_shared_from_this<Node>
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Node)

  explicit Node(const std::string & node_name, const NodeOptions & options = NodeOptions());
  Node(
    const std::string & node_name, const std::string & namespace_,
    const NodeOptions & options = NodeOptions());
  // Must be defined where ParameterService and TimeSource are complete, because the unique_ptr
  // members delete them. It is virtual so that a derived node can be deleted through a Node
  // pointer.
  virtual ~Node();

  const char * get_name() const { return node_base_->get_name(); }
  const char * get_namespace() const { return node_base_->get_namespace(); }
  // The namespace entities are created in; without sub-namespaces (not
  // supported here) the node's namespace.
  const std::string & get_effective_namespace() const { return effective_namespace_; }
  const char * get_fully_qualified_name() const { return node_base_->get_fully_qualified_name(); }
  Logger get_logger() const { return node_logging_->get_logger(); }
  const NodeOptions & get_node_options() const { return options_; }

  // Use a group made here when passing one to the factories of this node; group_or_default rejects
  // a group that the node base does not recognise.
  CallbackGroup::SharedPtr create_callback_group(
    CallbackGroupType group_type, bool automatically_add_to_executor_with_node = true)
  {
    return node_base_->create_callback_group(group_type, automatically_add_to_executor_with_node);
  }
  void for_each_callback_group(const std::function<void(const CallbackGroup::SharedPtr &)> & fn)
  {
    node_base_->for_each_callback_group(fn);
  }

  // ---- topics ----
  template <
    typename MessageT, typename AllocatorT = std::allocator<void>,
    typename PublisherT = Publisher<MessageT, AllocatorT>>
  std::shared_ptr<PublisherT> create_publisher(
    const std::string & topic_name, const QoS & qos,
    const PublisherOptionsWithAllocator<AllocatorT> & options =
      PublisherOptionsWithAllocator<AllocatorT>())
  {
    (void)options;
    // The second argument of the resolve call tells topics (false) from services (true). A
    // publisher has no callback to run, so unlike the other entities it is not added to a callback
    // group.
    return std::make_shared<PublisherT>(
      node_base_.get(), node_base_->resolve_topic_or_service_name(topic_name, false), qos);
  }

  // MessageT is the only template argument a caller has to name; the callback type is deduced from
  // the argument.
  template <
    typename MessageT, typename CallbackT, typename AllocatorT = std::allocator<void>,
    typename SubscriptionT = Subscription<MessageT, AllocatorT>>
  std::shared_ptr<SubscriptionT> create_subscription(
    const std::string & topic_name, const QoS & qos, CallbackT && callback,
    const SubscriptionOptionsWithAllocator<AllocatorT> & options =
      SubscriptionOptionsWithAllocator<AllocatorT>())
  {
    // A group from another node throws while the arguments are being prepared, before any
    // subscription exists. The adapter turns the supported callback signatures into the one form
    // the subscription stores.
    auto sub = std::make_shared<SubscriptionT>(
      node_base_.get(), group_or_default(options.callback_group),
      node_base_->resolve_topic_or_service_name(topic_name, false), qos,
      detail::adapt_subscription_callback<MessageT>(std::forward<CallbackT>(callback)));
    // Adding comes last because an executor may use the subscription as soon as it is in the
    // group, possibly on another thread.
    group_or_default(options.callback_group)->add_executable(sub);
    return sub;
  }

  std::shared_ptr<GenericPublisher> create_generic_publisher(
    const std::string & topic_name, const std::string & topic_type, const QoS & qos,
    const PublisherOptions & options = PublisherOptions());

  template <typename CallbackT>
  std::shared_ptr<GenericSubscription> create_generic_subscription(
    const std::string & topic_name, const std::string & topic_type, const QoS & qos,
    CallbackT && callback, const SubscriptionOptions & options = SubscriptionOptions())
  {
    // The group is resolved once, so the subscription and the group it is added to are sure to
    // match.
    auto group = group_or_default(options.callback_group);
    auto sub = std::make_shared<GenericSubscription>(
      node_base_.get(), group, node_base_->resolve_topic_or_service_name(topic_name, false),
      topic_type, qos, detail::adapt_generic_callback(std::forward<CallbackT>(callback)));
    group->add_executable(sub);
    return sub;
  }

  // ---- timers ----
  template <typename DurationRepT, typename DurationT, typename CallbackT>
  typename WallTimer<CallbackT>::SharedPtr create_wall_timer(
    std::chrono::duration<DurationRepT, DurationT> period, CallbackT callback,
    CallbackGroup::SharedPtr group = nullptr)
  {
    // The group is passed on as given, null included, without going through group_or_default. The
    // interfaces go as raw pointers, while the node keeps ownership.
    return rclcpp::create_wall_timer(
      period, std::move(callback), std::move(group), node_base_.get(), node_timers_.get());
  }

  // A timer on the node's ROS clock.
  template <typename DurationRepT, typename DurationT, typename CallbackT>
  typename GenericTimer<CallbackT>::SharedPtr create_timer(
    std::chrono::duration<DurationRepT, DurationT> period, CallbackT callback,
    CallbackGroup::SharedPtr group = nullptr)
  {
    // The timer counts on the node's clock, so with simulated time it follows that time; use
    // create_wall_timer for a period in real time.
    return rclcpp::create_timer(
      node_base_.get(), node_timers_.get(), get_clock(), Duration(period), std::move(callback),
      std::move(group));
  }

  // ---- services ----
  template <typename ServiceT, typename CallbackT>
  typename Service<ServiceT>::SharedPtr create_service(
    const std::string & service_name, CallbackT && callback, const QoS & qos,
    CallbackGroup::SharedPtr group = nullptr)
  {
    // Falls back to the default group when none is given and throws for a foreign one, before the
    // service is built.
    auto g = group_or_default(group);
    auto service = std::make_shared<Service<ServiceT>>(
      node_base_.get(), g, node_base_->resolve_topic_or_service_name(service_name, true),
      std::forward<CallbackT>(callback), qos);
    g->add_executable(service);
    return service;
  }

  // A call without any QoS argument lands here, because the overload above has no default for it.
  template <typename ServiceT, typename CallbackT>
  typename Service<ServiceT>::SharedPtr create_service(
    const std::string & service_name, CallbackT && callback,
    const rmw_qos_profile_t & qos_profile = rmw_qos_profile_services_default,
    CallbackGroup::SharedPtr group = nullptr)
  {
    // The profile is used twice: from_rmw takes the history settings from it, and the second
    // argument supplies the remaining policies. Passing a QoS selects the other overload, so this
    // does not call itself.
    return create_service<ServiceT>(
      service_name, std::forward<CallbackT>(callback),
      QoS(QoSInitialization::from_rmw(qos_profile), qos_profile), std::move(group));
  }

  template <typename ServiceT>
  typename Client<ServiceT>::SharedPtr create_client(
    const std::string & service_name, const QoS & qos, CallbackGroup::SharedPtr group = nullptr)
  {
    // Replies are handled in this group. Code that blocks in a callback of the same mutually
    // exclusive group while waiting for a reply keeps that reply from being handled.
    auto g = group_or_default(group);
    auto client = std::make_shared<Client<ServiceT>>(
      node_base_.get(), g, node_base_->resolve_topic_or_service_name(service_name, true), qos);
    // The client joins the group before it is returned, so it is already there when the caller
    // sends its first request.
    g->add_executable(client);
    return client;
  }

  template <typename ServiceT>
  typename Client<ServiceT>::SharedPtr create_client(
    const std::string & service_name,
    const rmw_qos_profile_t & qos_profile = rmw_qos_profile_services_default,
    CallbackGroup::SharedPtr group = nullptr)
  {
    // Converts the profile as create_service does and forwards to the QoS overload, which does the
    // real work.
    return create_client<ServiceT>(
      service_name, QoS(QoSInitialization::from_rmw(qos_profile), qos_profile), std::move(group));
  }

  // ---- parameters ----
  const ParameterValue & declare_parameter(
    const std::string & name, const ParameterValue & default_value,
    const rcl_interfaces::msg::ParameterDescriptor & descriptor =
      rcl_interfaces::msg::ParameterDescriptor(),
    bool ignore_override = false);

  // Declares a parameter of `type` without a default value.
  const ParameterValue & declare_parameter(
    const std::string & name, ParameterType type,
    const rcl_interfaces::msg::ParameterDescriptor & descriptor =
      rcl_interfaces::msg::ParameterDescriptor(),
    bool ignore_override = false);

  // Chosen for ordinary C++ defaults. A default that is already a ParameterValue, or a
  // ParameterType, matches a non-template overload equally well, and the compiler prefers that
  // one.
  template <typename ParameterT>
  auto declare_parameter(
    const std::string & name, const ParameterT & default_value,
    const rcl_interfaces::msg::ParameterDescriptor & descriptor =
      rcl_interfaces::msg::ParameterDescriptor(),
    bool ignore_override = false)
  {
    using T = typename detail::parameter_value_type<std::decay_t<ParameterT>>::type;
    // The result can differ from default_value, because an override given at start-up takes
    // precedence unless ignore_override is true.
    const ParameterValue & v = node_parameters_->declare_parameter(
      name, ParameterValue(default_value), descriptor, ignore_override);
    // Returns a copy as T, so the caller does not hold a reference into the parameter storage,
    // which may change or be removed later.
    return T(v.get<T>());
  }

  // Without a default: the value must come from an override, else
  // exceptions::UninitializedStaticallyTypedParameterException (the parameter
  // stays declared without a value, as in rclcpp).
  template <typename ParameterT>
  auto declare_parameter(
    const std::string & name,
    const rcl_interfaces::msg::ParameterDescriptor & descriptor =
      rcl_interfaces::msg::ParameterDescriptor(),
    bool ignore_override = false)
  {
    // Derived from ParameterT alone, since there is no default value to take the type from; the
    // caller must therefore write it out, as in declare_parameter<double>("rate").
    constexpr ParameterType type = detail::parameter_type_of<ParameterT>();
    static_assert(type != PARAMETER_NOT_SET, "unsupported parameter type");
    const ParameterValue & v = declare_parameter(name, type, descriptor, ignore_override);
    // No override supplied a value, so there is nothing of type ParameterT to return.
    if (v.get_type() == PARAMETER_NOT_SET) {
      throw exceptions::UninitializedStaticallyTypedParameterException(name);
    }
    return ParameterT(v.get<ParameterT>());
  }

  // Declares one parameter for each map entry and returns the values in key order. With namespace
  // "arm" and keys "kp" and "kd", it declares "arm.kd" and then "arm.kp". If one declaration
  // throws, those before it stay declared.
  template <typename ParameterT>
  std::vector<ParameterT> declare_parameters(
    const std::string & namespace_, const std::map<std::string, ParameterT> & parameters,
    bool ignore_overrides = false)
  {
    std::vector<ParameterT> out;
    for (const auto & kv : parameters) {
      // An empty namespace adds no dot, so the keys are used as full names.
      const std::string name = namespace_.empty() ? kv.first : namespace_ + "." + kv.first;
      out.push_back(declare_parameter(
        name, kv.second, rcl_interfaces::msg::ParameterDescriptor(), ignore_overrides));
    }
    return out;
  }

  void undeclare_parameter(const std::string & name)
  {
    node_parameters_->undeclare_parameter(name);
  }
  bool has_parameter(const std::string & name) const
  {
    return node_parameters_->has_parameter(name);
  }

  // Throws exceptions::ParameterNotDeclaredException, or
  // exceptions::ParameterUninitializedException for a declared parameter without value.
  Parameter get_parameter(const std::string & name) const
  {
    return node_parameters_->get_parameter(name);
  }
  // For a Parameter argument this non-template overload wins over the template below, so the
  // caller gets name and value together without a type conversion.
  bool get_parameter(const std::string & name, Parameter & parameter) const
  {
    return node_parameters_->get_parameter(name, parameter);
  }
  // False for an undeclared or unset parameter; a value of another type
  // throws exceptions::InvalidParameterTypeException.
  template <typename ParameterT>
  bool get_parameter(const std::string & name, ParameterT & parameter) const
  {
    // A local Parameter receives the result, so the caller's variable keeps its old value when the
    // function returns false or throws.
    Parameter p;
    if (!node_parameters_->get_parameter(name, p)) { return false; }
    parameter = static_cast<ParameterT>(p.get_value<ParameterT>());
    return true;
  }
  // The return value tells whether `parameter` came from the node (true) or from the alternative
  // (false). A stored value of the wrong type throws and does not fall back. Both arguments must
  // deduce the same type: a double variable with the alternative 1 does not compile, while 1.0
  // does.
  template <typename ParameterT>
  bool get_parameter_or(
    const std::string & name, ParameterT & parameter, const ParameterT & alternative_value) const
  {
    if (get_parameter(name, parameter)) { return true; }
    parameter = alternative_value;
    return false;
  }
  template <typename ParameterT>
  ParameterT get_parameter_or(const std::string & name, const ParameterT & alternative_value) const
  {
    // ParameterT must be default constructible. The three-argument form assigns `value` on both of
    // its normal paths, so its initial content is never returned. For a string literal as
    // alternative, name std::string explicitly.
    ParameterT value;
    get_parameter_or(name, value, alternative_value);
    return value;
  }
  std::vector<Parameter> get_parameters(const std::vector<std::string> & names) const
  {
    return node_parameters_->get_parameters(names);
  }
  template <typename ParameterT>
  bool get_parameters(const std::string & prefix, std::map<std::string, ParameterT> & values) const
  {
    // Collects the untyped matches first and converts them afterwards.
    std::map<std::string, Parameter> params;
    const bool any = node_parameters_->get_parameters_by_prefix(prefix, params);
    // A parameter of another type throws exceptions::InvalidParameterTypeException.
    for (const auto & kv : params) {
      // Overwrites entries with the same key and leaves others in `values` alone. If a later entry
      // throws for its type, the earlier ones have already been written.
      values[kv.first] = static_cast<ParameterT>(kv.second.get_value<ParameterT>());
    }
    return any;
  }

  // Goes through the atomic form with a one-element list, which returns a single result and not a
  // vector of one.
  rcl_interfaces::msg::SetParametersResult set_parameter(const Parameter & parameter)
  {
    return node_parameters_->set_parameters_atomically({parameter});
  }
  // Returns one result per parameter, so some may be accepted and others refused; check them all.
  std::vector<rcl_interfaces::msg::SetParametersResult> set_parameters(
    const std::vector<Parameter> & parameters)
  {
    return node_parameters_->set_parameters(parameters);
  }
  // Returns one result for the whole list, which is accepted or refused as a unit. Use it for
  // parameters that are valid only together.
  rcl_interfaces::msg::SetParametersResult set_parameters_atomically(
    const std::vector<Parameter> & parameters)
  {
    return node_parameters_->set_parameters_atomically(parameters);
  }
  rcl_interfaces::msg::ParameterDescriptor describe_parameter(const std::string & name) const
  {
    return node_parameters_->describe_parameter(name);
  }
  std::vector<rcl_interfaces::msg::ParameterDescriptor> describe_parameters(
    const std::vector<std::string> & names) const
  {
    return node_parameters_->describe_parameters(names);
  }
  std::vector<uint8_t> get_parameter_types(const std::vector<std::string> & names) const
  {
    return node_parameters_->get_parameter_types(names);
  }
  // depth 0 (rcl_interfaces ListParameters DEPTH_RECURSIVE): any depth.
  rcl_interfaces::msg::ListParametersResult list_parameters(
    const std::vector<std::string> & prefixes, uint64_t depth) const
  {
    return node_parameters_->list_parameters(prefixes, depth);
  }

  using OnSetParametersCallbackHandle = node_interfaces::OnSetParametersCallbackHandle;
  using OnParametersSetCallbackType = OnSetParametersCallbackHandle::OnParametersSetCallbackType;
  // Keep the returned handle: it identifies the callback when it is to be removed.
  OnSetParametersCallbackHandle::SharedPtr add_on_set_parameters_callback(
    OnParametersSetCallbackType callback)
  {
    return node_parameters_->add_on_set_parameters_callback(std::move(callback));
  }
  // Takes the raw pointer of the handle, so pass handle.get().
  void remove_on_set_parameters_callback(const OnSetParametersCallbackHandle * handle)
  {
    node_parameters_->remove_on_set_parameters_callback(handle);
  }

  // A reference into data held for the node; copy the map if it has to outlive the node.
  const std::map<std::string, ParameterValue> & get_parameter_overrides() const
  {
    return node_parameters_->get_parameter_overrides();
  }

  // ---- graph ----
  std::map<std::string, std::vector<std::string>> get_topic_names_and_types() const
  {
    return node_graph_->get_topic_names_and_types();
  }
  std::map<std::string, std::vector<std::string>> get_service_names_and_types() const
  {
    return node_graph_->get_service_names_and_types();
  }
  std::vector<std::string> get_node_names() const { return node_graph_->get_node_names(); }
  // The name is passed on as given; this class does not resolve it as the entity factories do.
  size_t count_publishers(const std::string & topic_name) const
  {
    return node_graph_->count_publishers(topic_name);
  }
  size_t count_subscribers(const std::string & topic_name) const
  {
    return node_graph_->count_subscribers(topic_name);
  }
  std::vector<TopicEndpointInfo> get_publishers_info_by_topic(
    const std::string & topic_name, bool no_mangle = false) const
  {
    return node_graph_->get_publishers_info_by_topic(topic_name, no_mangle);
  }
  std::vector<TopicEndpointInfo> get_subscriptions_info_by_topic(
    const std::string & topic_name, bool no_mangle = false) const
  {
    return node_graph_->get_subscriptions_info_by_topic(topic_name, no_mangle);
  }

  // ---- time ----
  Clock::SharedPtr get_clock() { return node_clock_->get_clock(); }
  // On a const node the clock can be read but not changed through the returned pointer.
  Clock::ConstSharedPtr get_clock() const { return node_clock_->get_clock(); }
  Time now() const { return node_clock_->get_clock()->now(); }

  // ---- interfaces ----
  node_interfaces::NodeBaseInterface::SharedPtr get_node_base_interface() { return node_base_; }
  // The pointer shares ownership, so an interface object a caller keeps can outlive the node.
  node_interfaces::NodeTimersInterface::SharedPtr get_node_timers_interface()
  {
    return node_timers_;
  }
  node_interfaces::NodeClockInterface::SharedPtr get_node_clock_interface() { return node_clock_; }
  node_interfaces::NodeLoggingInterface::SharedPtr get_node_logging_interface()
  {
    return node_logging_;
  }
  node_interfaces::NodeGraphInterface::SharedPtr get_node_graph_interface() { return node_graph_; }
  node_interfaces::NodeParametersInterface::SharedPtr get_node_parameters_interface()
  {
    return node_parameters_;
  }

private:
  // Every factory that takes a group and builds its entity in this class passes it through here,
  // so a null group has one meaning and a foreign one fails early.
  CallbackGroup::SharedPtr group_or_default(const CallbackGroup::SharedPtr & group)
  {
    if (!group) { return node_base_->get_default_callback_group(); }
    // An entity in another node's group would be run by whichever executor serves that node, so
    // this is refused before anything is created.
    if (!node_base_->callback_group_in_node(group)) {
      throw std::runtime_error("Cannot create entity: callback group not in node");
    }
    return group;
  }

  NodeOptions options_;
  // Members are destroyed in reverse order of declaration, so the node base outlives the
  // interfaces declared after it. Keep that in mind when reordering.
  node_interfaces::NodeBaseInterface::SharedPtr node_base_;
  node_interfaces::NodeTimersInterface::SharedPtr node_timers_;
  node_interfaces::NodeLoggingInterface::SharedPtr node_logging_;
  node_interfaces::NodeClockInterface::SharedPtr node_clock_;
  node_interfaces::NodeGraphInterface::SharedPtr node_graph_;
  node_interfaces::NodeParametersInterface::SharedPtr node_parameters_;
  // Declared after the interfaces, and therefore destroyed before them, so these two can still use
  // the interfaces while they shut down.
  std::unique_ptr<detail::ParameterService> parameter_service_;
  std::unique_ptr<detail::TimeSource> time_source_;
  // Stored as a member because get_effective_namespace() returns a reference to it.
  std::string effective_namespace_;
};

// Free forms of the factories, taking the node first.
template <typename MessageT, typename NodeT, typename CallbackT>
auto create_subscription(
  NodeT && node, const std::string & topic_name, const QoS & qos, CallbackT && callback,
  const SubscriptionOptions & options = SubscriptionOptions())
{
  // NodeT may be a shared pointer, a raw pointer or anything else with operator->. The `template`
  // keyword is required because the type of `node` depends on a template parameter; without it,
  // `<` would be read as less-than.
  return node->template create_subscription<MessageT>(
    topic_name, qos, std::forward<CallbackT>(callback), options);
}

template <typename MessageT, typename NodeT>
auto create_publisher(
  NodeT && node, const std::string & topic_name, const QoS & qos,
  const PublisherOptions & options = PublisherOptions())
{
  // Only MessageT has to be named by the caller; NodeT is deduced from the first argument.
  return node->template create_publisher<MessageT>(topic_name, qos, options);
}

}  // namespace rclcpp
