// Services: requests arrive on "rq/<name>Request" with the client's id and
// sequence number in front of the CDR body; replies go back on
// "rr/<name>Reply" with the same header. A callback without a response
// argument defers the reply to a later send_response. A reply to a client
// whose reply reader we do not know yet waits, in order, until we do.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/detail/executable.hpp"
#include "rclcpp/detail/raw_endpoint.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/qos.hpp"
#include "rmw/types.h"
#include "rosidl_runtime_cpp/cdr.hpp"

namespace rclcpp
{

class ServiceBase : public detail::Executable
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(ServiceBase)

  ServiceBase(
    node_interfaces::NodeBaseInterface * node_base, const CallbackGroup::SharedPtr & group,
    const std::string & service_name, const std::string & request_type,
    const std::string & response_type, const QoS & qos);
  ~ServiceBase() override;

  const char * get_service_name() const { return service_name_.c_str(); }
  QoS get_request_subscription_actual_qos() const;
  QoS get_response_publisher_actual_qos() const;

  std::function<void()> take_work() override;

protected:
  // `reader` is positioned at the request body.
  virtual void handle_request(
    std::shared_ptr<rmw_request_id_t> header, rosidl_runtime_cpp::CdrReader & reader) = 0;
  // Writes header and body, or keeps them until the client's reply reader
  // is matched; never waits.
  void send_serialized_response(
    const rmw_request_id_t & header,
    const std::function<void(rosidl_runtime_cpp::CdrWriter &)> & body);

  std::string service_name_;

private:
  using ParticipantGuid = std::array<uint8_t, 16>;
  struct PendingReply
  {
    uint64_t client;
    ParticipantGuid participant;
    std::vector<uint8_t> cdr;
    std::chrono::steady_clock::time_point expires;
  };

  bool reply_readers_matched(const ParticipantGuid & participant) const;
  void send_pending_replies();
  void report_dropped_reply(const char * why);

  std::unique_ptr<detail::RawReader> request_reader_;
  std::unique_ptr<detail::RawWriter> response_writer_;
  std::mutex clients_mutex_;
  std::map<uint64_t, ParticipantGuid> client_participants_;
  // Set by the transport when an endpoint of the service matches or unmatches.
  std::atomic<bool> matches_changed_{false};
  std::mutex pending_mutex_;  // also orders the writes of replies
  std::deque<PendingReply> pending_;
  uint64_t dropped_replies_ = 0;
};

template <typename ServiceT>
class Service : public ServiceBase, public std::enable_shared_from_this<Service<ServiceT>>
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Service)
  using Support = rosidl_runtime_cpp::ServiceTypeSupport<ServiceT>;
  using Request = typename Support::Request;
  using Response = typename Support::Response;
  using SharedRequest = std::shared_ptr<Request>;
  using SharedResponse = std::shared_ptr<Response>;
  using Header = std::shared_ptr<rmw_request_id_t>;

  template <typename CallbackT>
  Service(
    node_interfaces::NodeBaseInterface * node_base, const CallbackGroup::SharedPtr & group,
    const std::string & service_name, CallbackT && callback, const QoS & qos)
  : ServiceBase(
      node_base, group, service_name, Support::request_dds_name, Support::response_dds_name, qos)
  {
    using F = std::decay_t<CallbackT>;
    F f(std::forward<CallbackT>(callback));
    if constexpr (std::is_invocable_v<F &, SharedRequest, SharedResponse>) {
      callback_ = [f](const Header &, SharedRequest rq, SharedResponse rs, Service *) mutable {
        f(std::move(rq), std::move(rs));
        return true;
      };
    } else if constexpr (std::is_invocable_v<F &, Header, SharedRequest>) {
      // Deferred before the three-argument form: a std::bind of two
      // placeholders would accept (and drop) a third argument.
      callback_ = [f](const Header & h, SharedRequest rq, SharedResponse, Service *) mutable {
        f(h, std::move(rq));
        return false;
      };
    } else if constexpr (std::is_invocable_v<F &, Header, SharedRequest, SharedResponse>) {
      callback_ = [f](const Header & h, SharedRequest rq, SharedResponse rs, Service *) mutable {
        f(h, std::move(rq), std::move(rs));
        return true;
      };
    } else if constexpr (std::is_invocable_v<
                           F &, std::shared_ptr<Service>, Header, SharedRequest>) {
      callback_ = [f](const Header & h, SharedRequest rq, SharedResponse, Service * self) mutable {
        f(self->shared_from_this(), h, std::move(rq));
        return false;
      };
    } else {
      static_assert(
        std::is_invocable_v<F &, SharedRequest, SharedResponse>,
        "unsupported service callback signature");
    }
  }

  // Answers a request whose callback deferred the reply; any thread.
  void send_response(rmw_request_id_t & req_id, Response & response)
  {
    send_serialized_response(req_id, [&](rosidl_runtime_cpp::CdrWriter & w) {
      rosidl_runtime_cpp::MessageTypeSupport<Response>::serialize(w, response);
    });
  }

protected:
  void handle_request(Header header, rosidl_runtime_cpp::CdrReader & reader) override
  {
    auto request = std::make_shared<Request>();
    rosidl_runtime_cpp::MessageTypeSupport<Request>::deserialize(reader, *request);
    auto response = std::make_shared<Response>();
    if (callback_(header, std::move(request), response, this)) {
      send_response(*header, *response);
    }
  }

private:
  // Returns whether the reply goes out now (false: deferred).
  std::function<bool(const Header &, SharedRequest, SharedResponse, Service *)> callback_;
};

}  // namespace rclcpp
