// Calling a service whose type is named at run time. Beyond Humble's rclcpp
// (later releases have a GenericClient of their own): the request body is
// written and the reply body read through CDR callbacks, so a caller with
// run-time type descriptions needs no generated types.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "rclcpp/client.hpp"
#include "rclcpp/node.hpp"

namespace rclcpp
{

class GenericClient : public ClientBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(GenericClient)
  // Writes the request's fields (after the header the client puts in front).
  using RequestWriter = std::function<void(rosidl_runtime_cpp::CdrWriter &)>;
  // Reads the reply's fields; runs in the executor. A CdrError it throws is
  // reported as a malformed sample.
  using ResponseReader = std::function<void(rosidl_runtime_cpp::CdrReader &)>;

  // `service_type` is the ROS type name, "std_srvs/srv/Trigger".
  GenericClient(
    node_interfaces::NodeBaseInterface * node_base, const CallbackGroup::SharedPtr & group,
    const std::string & service_name, const std::string & service_type, const QoS & qos)
  : ClientBase(
      node_base, group, service_name, detail::dds_type_name(service_type + "_Request"),
      detail::dds_type_name(service_type + "_Response"), qos)
  {}

  // Sends one request; `on_response` runs once, when its reply arrives.
  // Returns the request's sequence number.
  int64_t async_send_request(const RequestWriter & request, ResponseReader on_response)
  {
    // The entry exists before the request leaves, so a fast reply finds it.
    std::lock_guard<std::mutex> lock(pending_mutex_);
    const int64_t id = send_serialized_request(request);
    pending_[id] = std::move(on_response);
    return id;
  }

  // Forgets a request; a late reply to it is dropped. False when unknown.
  bool remove_pending_request(int64_t request_id)
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    return pending_.erase(request_id) > 0;
  }

protected:
  void handle_response(int64_t sequence_number, rosidl_runtime_cpp::CdrReader & reader) override
  {
    ResponseReader complete;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      auto it = pending_.find(sequence_number);
      if (it == pending_.end()) { return; }
      complete = std::move(it->second);
      pending_.erase(it);
    }
    complete(reader);
  }

private:
  std::map<int64_t, ResponseReader> pending_;
};

// The generic counterpart of Node::create_client.
inline GenericClient::SharedPtr create_generic_client(
  const Node::SharedPtr & node, const std::string & service_name, const std::string & service_type,
  const QoS & qos = QoS(
    QoSInitialization::from_rmw(rmw_qos_profile_services_default),
    rmw_qos_profile_services_default),
  CallbackGroup::SharedPtr group = nullptr)
{
  auto base = node->get_node_base_interface();
  if (!group) { group = base->get_default_callback_group(); }
  auto client = std::make_shared<GenericClient>(
    base.get(), group, base->resolve_topic_or_service_name(service_name, true), service_type, qos);
  group->add_executable(client);
  return client;
}

}  // namespace rclcpp
