/*
 * Reads and changes the parameters of a node through its six parameter services. Each asynchronous
 * method fills a request and passes it to call() with a small converter, and call() returns a
 * future that completes when the response arrives. The request therefore needs something to
 * process responses for the node, such as an executor that spins it. SyncParametersClient bundles
 * an asynchronous client with an executor and the node for blocking use.
 */
#include "rclcpp/parameter_client.hpp"

#include <utility>

namespace rclcpp
{

namespace
{

// Sends `request` and completes the returned future with convert(response).
template <typename ServiceT, typename ResultT, typename ConvertT>
std::shared_future<ResultT> call(
  const typename Client<ServiceT>::SharedPtr & client,
  const std::shared_ptr<typename Client<ServiceT>::Request> & request, ConvertT convert,
  std::function<void(std::shared_future<ResultT>)> callback)
{
  // std::promise cannot be copied, so the shared pointer lets the lambda be copied and keeps the
  // promise alive after this function has returned.
  auto promise = std::make_shared<std::promise<ResultT>>();
  // A shared future can be handed to the callback and returned to the caller as well.
  std::shared_future<ResultT> future = promise->get_future().share();
  client->async_send_request(
    request, [promise, future, convert = std::move(convert), callback = std::move(callback)](
               typename Client<ServiceT>::SharedFuture answer) {
      // The value is set before the callback runs, so get() on the future inside the callback
      // returns at once.
      promise->set_value(convert(*answer.get()));
      if (callback) { callback(future); }
    });
  return future;
}

}  // namespace

// An empty remote name targets the node itself, by its fully qualified name.
AsyncParametersClient::AsyncParametersClient(
  const std::shared_ptr<Node> & node, const std::string & remote_node_name,
  const rmw_qos_profile_t & qos_profile, CallbackGroup::SharedPtr group)
: remote_node_name_(remote_node_name.empty() ? node->get_fully_qualified_name() : remote_node_name)
{
  // Just a slash is added; the node's own namespace is not used. "talker" becomes "/talker", and
  // the first service is then "/talker/get_parameters".
  if (remote_node_name_[0] != '/') { remote_node_name_ = "/" + remote_node_name_; }
  const std::string prefix = remote_node_name_ + "/";
  namespace srv = rcl_interfaces::srv;
  // The six clients share one QoS profile and one callback group. The service names must match
  // those offered by the remote node.
  get_parameters_client_ =
    node->create_client<srv::GetParameters>(prefix + "get_parameters", qos_profile, group);
  get_parameter_types_client_ = node->create_client<srv::GetParameterTypes>(
    prefix + "get_parameter_types", qos_profile, group);
  set_parameters_client_ =
    node->create_client<srv::SetParameters>(prefix + "set_parameters", qos_profile, group);
  set_parameters_atomically_client_ = node->create_client<srv::SetParametersAtomically>(
    prefix + "set_parameters_atomically", qos_profile, group);
  list_parameters_client_ =
    node->create_client<srv::ListParameters>(prefix + "list_parameters", qos_profile, group);
  describe_parameters_client_ = node->create_client<srv::DescribeParameters>(
    prefix + "describe_parameters", qos_profile, group);
}

std::shared_future<std::vector<Parameter>> AsyncParametersClient::get_parameters(
  const std::vector<std::string> & names, Callback<std::vector<Parameter>> callback)
{
  auto request = std::make_shared<rcl_interfaces::srv::GetParameters::Request>();
  request->names = names;
  return call<rcl_interfaces::srv::GetParameters, std::vector<Parameter>>(
    get_parameters_client_, request,
    [names](const rcl_interfaces::srv::GetParameters::Response & r) {
      std::vector<Parameter> out;
      // Bounded by the shorter list: three names and two returned values give two parameters.
      // Callers should not assume that the result is as long as the request.
      for (size_t i = 0; i < r.values.size() && i < names.size(); ++i) {
        out.emplace_back(names[i], ParameterValue(r.values[i]));
      }
      return out;
    },
    std::move(callback));
}

std::shared_future<std::vector<rcl_interfaces::msg::ParameterDescriptor>>
AsyncParametersClient::describe_parameters(
  const std::vector<std::string> & names,
  Callback<std::vector<rcl_interfaces::msg::ParameterDescriptor>> callback)
{
  // Descriptors are passed on as received, and their number is not compared with the number of
  // names.
  auto request = std::make_shared<rcl_interfaces::srv::DescribeParameters::Request>();
  request->names = names;
  return call<
    rcl_interfaces::srv::DescribeParameters, std::vector<rcl_interfaces::msg::ParameterDescriptor>>(
    describe_parameters_client_, request,
    [](const rcl_interfaces::srv::DescribeParameters::Response & r) { return r.descriptors; },
    std::move(callback));
}

std::shared_future<std::vector<ParameterType>> AsyncParametersClient::get_parameter_types(
  const std::vector<std::string> & names, Callback<std::vector<ParameterType>> callback)
{
  auto request = std::make_shared<rcl_interfaces::srv::GetParameterTypes::Request>();
  request->names = names;
  return call<rcl_interfaces::srv::GetParameterTypes, std::vector<ParameterType>>(
    get_parameter_types_client_, request,
    [](const rcl_interfaces::srv::GetParameterTypes::Response & r) {
      std::vector<ParameterType> out;
      // Each type arrives as a byte and is cast unchanged, so the enum must keep the same numbers
      // as the message constants.
      for (uint8_t t : r.types) { out.push_back(static_cast<ParameterType>(t)); }
      return out;
    },
    std::move(callback));
}

std::shared_future<std::vector<rcl_interfaces::msg::SetParametersResult>>
AsyncParametersClient::set_parameters(
  const std::vector<Parameter> & parameters,
  Callback<std::vector<rcl_interfaces::msg::SetParametersResult>> callback)
{
  auto request = std::make_shared<rcl_interfaces::srv::SetParameters::Request>();
  // Each parameter is converted to its message form, in the order given, and the results come back
  // as the remote node sent them.
  for (const auto & p : parameters) { request->parameters.push_back(p.to_parameter_msg()); }
  return call<
    rcl_interfaces::srv::SetParameters, std::vector<rcl_interfaces::msg::SetParametersResult>>(
    set_parameters_client_, request,
    [](const rcl_interfaces::srv::SetParameters::Response & r) { return r.results; },
    std::move(callback));
}

std::shared_future<rcl_interfaces::msg::SetParametersResult>
AsyncParametersClient::set_parameters_atomically(
  const std::vector<Parameter> & parameters,
  Callback<rcl_interfaces::msg::SetParametersResult> callback)
{
  // Sends the whole batch as one request and gets a single result for it, where set_parameters()
  // gets a list.
  auto request = std::make_shared<rcl_interfaces::srv::SetParametersAtomically::Request>();
  for (const auto & p : parameters) { request->parameters.push_back(p.to_parameter_msg()); }
  return call<rcl_interfaces::srv::SetParametersAtomically, rcl_interfaces::msg::SetParametersResult>(
    set_parameters_atomically_client_, request,
    [](const rcl_interfaces::srv::SetParametersAtomically::Response & r) { return r.result; },
    std::move(callback));
}

std::shared_future<rcl_interfaces::msg::ListParametersResult>
AsyncParametersClient::list_parameters(
  const std::vector<std::string> & prefixes, uint64_t depth,
  Callback<rcl_interfaces::msg::ListParametersResult> callback)
{
  auto request = std::make_shared<rcl_interfaces::srv::ListParameters::Request>();
  // Prefixes and depth go out unchanged; it is the remote node that interprets them.
  request->prefixes = prefixes;
  request->depth = depth;
  return call<rcl_interfaces::srv::ListParameters, rcl_interfaces::msg::ListParametersResult>(
    list_parameters_client_, request,
    [](const rcl_interfaces::srv::ListParameters::Response & r) { return r.result; },
    std::move(callback));
}

bool AsyncParametersClient::service_is_ready() const
{
  // True only if all six services are available. The first missing one ends the check.
  return get_parameters_client_->service_is_ready() &&
         get_parameter_types_client_->service_is_ready() &&
         set_parameters_client_->service_is_ready() &&
         set_parameters_atomically_client_->service_is_ready() &&
         list_parameters_client_->service_is_ready() &&
         describe_parameters_client_->service_is_ready();
}

// Waits for the services one after another under one common deadline, so the total wait is bounded
// by timeout and not by six times that. With 1 s, if the first takes 300 ms, the rest share the
// remaining 700 ms. A negative timeout means no limit.
bool AsyncParametersClient::wait_for_service_nanoseconds(std::chrono::nanoseconds timeout)
{
  const std::vector<ClientBase *> clients{
    get_parameters_client_.get(),           get_parameter_types_client_.get(),
    set_parameters_client_.get(),           set_parameters_atomically_client_.get(),
    list_parameters_client_.get(),          describe_parameters_client_.get()};
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (auto * client : clients) {
    if (timeout < std::chrono::nanoseconds(0)) {
      if (!client->wait_for_service()) { return false; }
      continue;
    }
    const auto left = end - std::chrono::steady_clock::now();
    // The clamp to zero matters once the deadline has passed: a negative remainder would be taken
    // as an unlimited wait. With zero, the remaining clients still get a check without waiting.
    if (!client->wait_for_service(std::max(
          std::chrono::duration_cast<std::chrono::nanoseconds>(left),
          std::chrono::nanoseconds(0)))) {
      return false;
    }
  }
  return true;
}

// Creates a private executor and delegates to the constructor below.
SyncParametersClient::SyncParametersClient(
  const std::shared_ptr<Node> & node, const std::string & remote_node_name,
  const rmw_qos_profile_t & qos_profile)
: SyncParametersClient(
    std::make_shared<executors::SingleThreadedExecutor>([&] {
      // The lambda is called on the spot, because the options must be complete before the executor
      // is built inside the initialiser list. The executor must use the node's context, which need
      // not be the global default.
      ExecutorOptions options;
      options.context = node->get_node_base_interface()->get_context();
      return options;
    }()),
    node, remote_node_name, qos_profile)
{}

// Shares ownership of the executor and the node, so both live at least as long as this client. The
// asynchronous client is created with its default callback group argument.
SyncParametersClient::SyncParametersClient(
  const std::shared_ptr<Executor> & executor, const std::shared_ptr<Node> & node,
  const std::string & remote_node_name, const rmw_qos_profile_t & qos_profile)
: executor_(executor),
  node_(node),
  async_(std::make_shared<AsyncParametersClient>(node, remote_node_name, qos_profile))
{}

}  // namespace rclcpp
