// Clients of another node's parameter services: AsyncParametersClient
// answers through futures (completed while this node is spun),
// SyncParametersClient spins the node itself until the answer or the time-out.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "rcl_interfaces/msg/list_parameters_result.hpp"
#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rcl_interfaces/msg/set_parameters_result.hpp"
#include "rcl_interfaces/srv/describe_parameters.hpp"
#include "rcl_interfaces/srv/get_parameter_types.hpp"
#include "rcl_interfaces/srv/get_parameters.hpp"
#include "rcl_interfaces/srv/list_parameters.hpp"
#include "rcl_interfaces/srv/set_parameters.hpp"
#include "rcl_interfaces/srv/set_parameters_atomically.hpp"
#include "rclcpp/client.hpp"
#include "rclcpp/executor.hpp"
#include "rclcpp/executors.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node.hpp"
#include "rclcpp/parameter.hpp"
#include "rmw/qos_profiles.h"

namespace rclcpp
{

// Reads, sets, lists and describes the parameters of another node by calling its six parameter
// services. The asynchronous client holds one service client per service and answers each request
// with a shared future and, if given, a callback. The synchronous client sends its requests
// through such a client; its wait() then puts the node on the executor, spins until the future
// completes or the wait ends, and takes the node off again. A request needs a running service to
// answer it, so wait_for_service() or service_is_ready() belongs before the first one.
class AsyncParametersClient
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(AsyncParametersClient)

  // An empty remote name addresses `node` itself.
  explicit AsyncParametersClient(
    const std::shared_ptr<Node> & node, const std::string & remote_node_name = "",
    const rmw_qos_profile_t & qos_profile = rmw_qos_profile_parameters,
    CallbackGroup::SharedPtr group = nullptr);

  // Receives the same kind of shared future that the call returns. The nullptr default is an empty
  // std::function, so a caller that only wants the future leaves it out.
  template <typename T>
  using Callback = std::function<void(std::shared_future<T>)>;

  // The values of the names the remote node knows, in request order; an
  // unknown name makes the whole answer empty.
  std::shared_future<std::vector<Parameter>> get_parameters(
    const std::vector<std::string> & names,
    Callback<std::vector<Parameter>> callback = nullptr);
  std::shared_future<std::vector<rcl_interfaces::msg::ParameterDescriptor>> describe_parameters(
    const std::vector<std::string> & names,
    Callback<std::vector<rcl_interfaces::msg::ParameterDescriptor>> callback = nullptr);
  std::shared_future<std::vector<ParameterType>> get_parameter_types(
    const std::vector<std::string> & names,
    Callback<std::vector<ParameterType>> callback = nullptr);
  std::shared_future<std::vector<rcl_interfaces::msg::SetParametersResult>> set_parameters(
    const std::vector<Parameter> & parameters,
    Callback<std::vector<rcl_interfaces::msg::SetParametersResult>> callback = nullptr);
  // One result for the whole set, where set_parameters gives one per parameter, because the set is
  // accepted or refused as a unit.
  std::shared_future<rcl_interfaces::msg::SetParametersResult> set_parameters_atomically(
    const std::vector<Parameter> & parameters,
    Callback<rcl_interfaces::msg::SetParametersResult> callback = nullptr);
  std::shared_future<rcl_interfaces::msg::ListParametersResult> list_parameters(
    const std::vector<std::string> & prefixes, uint64_t depth,
    Callback<rcl_interfaces::msg::ListParametersResult> callback = nullptr);

  const std::string & get_remote_node_name() const { return remote_node_name_; }

  bool service_is_ready() const;
  // All six services; false on time-out (negative: wait for ever).
  template <typename RepT = int64_t, typename RatioT = std::milli>
  bool wait_for_service(
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    // One nanosecond function serves all duration types. The cast keeps the sign of the default:
    // -1 ms arrives as -1,000,000 ns and still means no limit.
    return wait_for_service_nanoseconds(
      std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }

private:
  bool wait_for_service_nanoseconds(std::chrono::nanoseconds timeout);

  std::string remote_node_name_;
  Client<rcl_interfaces::srv::GetParameters>::SharedPtr get_parameters_client_;
  Client<rcl_interfaces::srv::GetParameterTypes>::SharedPtr get_parameter_types_client_;
  Client<rcl_interfaces::srv::SetParameters>::SharedPtr set_parameters_client_;
  Client<rcl_interfaces::srv::SetParametersAtomically>::SharedPtr
    set_parameters_atomically_client_;
  Client<rcl_interfaces::srv::ListParameters>::SharedPtr list_parameters_client_;
  Client<rcl_interfaces::srv::DescribeParameters>::SharedPtr describe_parameters_client_;
};

class SyncParametersClient
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(SyncParametersClient)

  explicit SyncParametersClient(
    const std::shared_ptr<Node> & node, const std::string & remote_node_name = "",
    const rmw_qos_profile_t & qos_profile = rmw_qos_profile_parameters);
  // Spins `node` on `executor` while waiting; the node must not be in another executor.
  SyncParametersClient(
    const std::shared_ptr<Executor> & executor, const std::shared_ptr<Node> & node,
    const std::string & remote_node_name = "",
    const rmw_qos_profile_t & qos_profile = rmw_qos_profile_parameters);

  // Every call answers empty (or an unsuccessful result) when no reply comes in `timeout`.
  template <typename RepT = int64_t, typename RatioT = std::milli>
  std::vector<Parameter> get_parameters(
    const std::vector<std::string> & names,
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    // An empty list has two meanings: no reply in time, or a reply left empty by an unknown name.
    // The result alone does not tell which.
    return wait(async_->get_parameters(names), ns(timeout), {});
  }

  bool has_parameter(const std::string & name)
  {
    // Lists with the name as prefix and depth 1 and takes any returned name as a hit. No time-out
    // is passed, so the wait has no limit, and an interrupted one reads as false.
    return !list_parameters({name}, 1).names.empty();
  }

  // The remote value as T, or `default_value` when the node does not have it.
  template <typename T>
  T get_parameter(const std::string & name, const T & default_value)
  {
    const auto found = get_parameters({name});
    // The empty list is tested first, since found[0] would be out of range. It also stands for an
    // interrupted wait, so getting default_value does not prove that the remote node lacks the
    // parameter.
    if (found.empty() || found[0].get_type() == PARAMETER_NOT_SET) { return default_value; }
    return static_cast<T>(found[0].get_value<T>());
  }
  // Throws std::runtime_error when the remote node does not have it.
  template <typename T>
  T get_parameter(const std::string & name)
  {
    const auto found = get_parameters({name});
    // Same test as in the overload with a default, so an interrupted wait ends in this exception
    // too.
    if (found.empty() || found[0].get_type() == PARAMETER_NOT_SET) {
      throw std::runtime_error("Parameter '" + name + "' is not set");
    }
    return static_cast<T>(found[0].get_value<T>());
  }

  template <typename RepT = int64_t, typename RatioT = std::milli>
  std::vector<rcl_interfaces::msg::ParameterDescriptor> describe_parameters(
    const std::vector<std::string> & names,
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    return wait(async_->describe_parameters(names), ns(timeout), {});
  }

  template <typename RepT = int64_t, typename RatioT = std::milli>
  std::vector<ParameterType> get_parameter_types(
    const std::vector<std::string> & names,
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    return wait(async_->get_parameter_types(names), ns(timeout), {});
  }

  template <typename RepT = int64_t, typename RatioT = std::milli>
  std::vector<rcl_interfaces::msg::SetParametersResult> set_parameters(
    const std::vector<Parameter> & parameters,
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    // A reply carries one result per parameter, while no reply gives an empty list; check the size
    // before pairing results with `parameters`.
    return wait(async_->set_parameters(parameters), ns(timeout), {});
  }

  template <typename RepT = int64_t, typename RatioT = std::milli>
  rcl_interfaces::msg::SetParametersResult set_parameters_atomically(
    const std::vector<Parameter> & parameters,
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    // A single result has no empty form to signal a missing reply, so a failed one with its own
    // reason is prepared. Callers see successful == false here as for a refusal by the node; the
    // reason has to tell them apart.
    rcl_interfaces::msg::SetParametersResult no_answer;
    no_answer.successful = false;
    no_answer.reason = "no answer from the parameter service";
    return wait(async_->set_parameters_atomically(parameters), ns(timeout), no_answer);
  }

  template <typename RepT = int64_t, typename RatioT = std::milli>
  rcl_interfaces::msg::ListParametersResult list_parameters(
    const std::vector<std::string> & prefixes, uint64_t depth,
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    return wait(async_->list_parameters(prefixes, depth), ns(timeout), {});
  }

  bool service_is_ready() const { return async_->service_is_ready(); }
  template <typename RepT = int64_t, typename RatioT = std::milli>
  bool wait_for_service(
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    // Unlike the requests, this goes straight to the asynchronous client and does not put the node
    // on the executor.
    return async_->wait_for_service(timeout);
  }

private:
  template <typename RepT, typename RatioT>
  static std::chrono::nanoseconds ns(std::chrono::duration<RepT, RatioT> d)
  {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  }

  template <typename T>
  T wait(const std::shared_future<T> & future, std::chrono::nanoseconds timeout, T fallback)
  {
    // The node is on the executor only for the length of one wait, so that the next call can add
    // it again. Calls on one client must therefore not overlap, nor come from a callback that this
    // executor is running.
    executor_->add_node(node_);
    const auto rc = executor_->spin_until_future_complete(future, timeout);
    executor_->remove_node(node_);
    // A time-out and an interrupted spin both give the fallback. future.get() is reached only when
    // the future is ready, so it does not block.
    return rc == FutureReturnCode::SUCCESS ? future.get() : fallback;
  }

  std::shared_ptr<Executor> executor_;
  // Must be the node that async_ was made on, since spinning another one would not process the
  // replies.
  std::shared_ptr<Node> node_;
  AsyncParametersClient::SharedPtr async_;
};

}  // namespace rclcpp
