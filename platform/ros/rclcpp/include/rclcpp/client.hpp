// Clients: requests carry this client's id (its request writer's instance
// handle) and an increasing sequence number; replies for other clients on the
// same service are skipped.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/context.hpp"
#include "rclcpp/detail/executable.hpp"
#include "rclcpp/detail/raw_endpoint.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/qos.hpp"
#include "rosidl_runtime_cpp/cdr.hpp"

namespace rclcpp
{

namespace detail
{

// Pairs a future with the sequence number its request was sent under, so the caller can later pass
// the whole object to remove_pending_request. It works for both std::future and
// std::shared_future, since the members just forward to the wrapped object.
template <typename FutureT>
struct FutureAndRequestId
{
  FutureT future;
  int64_t request_id;

  FutureAndRequestId(FutureT impl, int64_t req_id) : future(std::move(impl)), request_id(req_id) {}

  // decltype(auto) keeps the exact return type: std::future yields the value and becomes invalid
  // afterwards, while std::shared_future yields a const reference and can be read again.
  decltype(auto) get() { return future.get(); }
  bool valid() const noexcept { return future.valid(); }
  void wait() const { future.wait(); }
  template <class Rep, class Period>
  std::future_status wait_for(const std::chrono::duration<Rep, Period> & timeout) const
  {
    return future.wait_for(timeout);
  }
  template <class Clock, class Duration>
  std::future_status wait_until(const std::chrono::time_point<Clock, Duration> & t) const
  {
    return future.wait_until(t);
  }
};

}  // namespace detail

// The part of a client that does not depend on the service type. Message types enter only as name
// strings, requests are written through a serializer function passed in, and replies leave through
// the virtual handle_response, which Client implements for its own types.
class ClientBase : public detail::Executable
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(ClientBase)

  ClientBase(
    node_interfaces::NodeBaseInterface * node_base, const CallbackGroup::SharedPtr & group,
    const std::string & service_name, const std::string & request_type,
    const std::string & response_type, const QoS & qos);
  ~ClientBase() override;

  const char * get_service_name() const { return service_name_.c_str(); }
  // A server's request reader and reply writer are both matched with ours.
  bool service_is_ready() const;
  // False on timeout or when the context shuts down first.
  template <typename RepT = int64_t, typename RatioT = std::milli>
  bool wait_for_service(
    std::chrono::duration<RepT, RatioT> timeout = std::chrono::duration<RepT, RatioT>(-1))
  {
    // Casting to nanoseconds keeps the sign, so the default of -1 ms arrives as -1,000,000 ns and
    // not as zero.
    return wait_for_service_nanoseconds(
      std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }

  std::function<void()> take_work() override;

protected:
  bool wait_for_service_nanoseconds(std::chrono::nanoseconds timeout);
  // Writes one request; returns its sequence number.
  int64_t send_serialized_request(
    const std::function<void(rosidl_runtime_cpp::CdrWriter &)> & body);
  virtual void handle_response(int64_t sequence_number, rosidl_runtime_cpp::CdrReader & reader) = 0;

  std::string service_name_;
  // Lives in the base because it covers both next_sequence_ here and the pending_ map in Client;
  // numbering a request and recording it must happen as one step.
  std::mutex pending_mutex_;

private:
  Context::SharedPtr context_;
  std::unique_ptr<detail::RawWriter> request_writer_;
  std::unique_ptr<detail::RawReader> response_reader_;
  uint64_t client_guid_ = 0;
  int64_t next_sequence_ = 0;  // guarded by pending_mutex_
};

// Typed client. Each async_send_request overload builds a promise and a completion function,
// send() stores that function under the request's sequence number, and handle_response() looks it
// up, removes it and runs it. A request leaves the map by its reply or by one of the remove and
// prune methods.
template <typename ServiceT>
class Client : public ClientBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Client)
  using Support = rosidl_runtime_cpp::ServiceTypeSupport<ServiceT>;
  using Request = typename Support::Request;
  using Response = typename Support::Response;
  using SharedRequest = std::shared_ptr<Request>;
  using SharedResponse = std::shared_ptr<Response>;
  using Promise = std::promise<SharedResponse>;
  using SharedPromise = std::shared_ptr<Promise>;
  using Future = std::future<SharedResponse>;
  using SharedFuture = std::shared_future<SharedResponse>;
  using SharedFutureWithRequest = std::shared_future<std::pair<SharedRequest, SharedResponse>>;

  struct FutureAndRequestId : detail::FutureAndRequestId<Future>
  {
    using detail::FutureAndRequestId<Future>::FutureAndRequestId;
    // Moves the shared state out of the std::future, so valid() on this object is false
    // afterwards; request_id stays usable for removal.
    SharedFuture share() noexcept { return this->future.share(); }
  };
  struct SharedFutureAndRequestId : detail::FutureAndRequestId<SharedFuture>
  {
    using detail::FutureAndRequestId<SharedFuture>::FutureAndRequestId;
  };
  struct SharedFutureWithRequestAndRequestId : detail::FutureAndRequestId<SharedFutureWithRequest>
  {
    using detail::FutureAndRequestId<SharedFutureWithRequest>::FutureAndRequestId;
  };

  Client(
    node_interfaces::NodeBaseInterface * node_base, const CallbackGroup::SharedPtr & group,
    const std::string & service_name, const QoS & qos)
  : ClientBase(
      node_base, group, service_name, Support::request_dds_name, Support::response_dds_name, qos)
  {}

  FutureAndRequestId async_send_request(SharedRequest request)
  {
    // The promise is held by shared_ptr because std::function needs a copyable callable and
    // std::promise can only be moved.
    auto promise = std::make_shared<Promise>();
    Future future = promise->get_future();
    const int64_t id =
      send(request, [promise](SharedResponse r) { promise->set_value(std::move(r)); });
    return FutureAndRequestId(std::move(future), id);
  }

  // `callback` takes a SharedFuture, or a SharedFutureWithRequest.
  template <typename CallbackT>
  auto async_send_request(SharedRequest request, CallbackT && callback)
  {
    using F = std::decay_t<CallbackT>;
    // Tested as F & because the stored callback is called as an lvalue. SharedFuture is tried
    // first, so a callback that accepts both kinds of future gets the one without the request.
    if constexpr (std::is_invocable_v<F &, SharedFuture>) {
      auto promise = std::make_shared<Promise>();
      SharedFuture future = promise->get_future().share();
      const int64_t id = send(
        request,
        [promise, future, cb = F(std::forward<CallbackT>(callback))](SharedResponse r) mutable {
          // The value is set before the callback runs, so future.get() inside the callback returns
          // at once instead of blocking on itself.
          promise->set_value(std::move(r));
          cb(future);
        });
      // Moving is fine here: the completion function captured its own copy of the future.
      return SharedFutureAndRequestId(std::move(future), id);
    } else {
      static_assert(
        std::is_invocable_v<F &, SharedFutureWithRequest>, "unsupported client callback signature");
      auto promise = std::make_shared<std::promise<std::pair<SharedRequest, SharedResponse>>>();
      SharedFutureWithRequest future = promise->get_future().share();
      const int64_t id = send(
        request, [promise, future, request,
                  cb = F(std::forward<CallbackT>(callback))](SharedResponse r) mutable {
          // The captured request pointer keeps the request alive until the reply, so the callback
          // sees both halves of the exchange.
          promise->set_value(std::make_pair(request, std::move(r)));
          cb(future);
        });
      return SharedFutureWithRequestAndRequestId(std::move(future), id);
    }
  }

  // Forgets a request; a late reply to it is dropped. False when unknown.
  bool remove_pending_request(int64_t request_id)
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // Erasing destroys the completion function and with it the promise. A caller still waiting on
    // the future then gets std::future_error with broken_promise, and a callback is not run. The
    // prune methods have the same effect.
    return pending_.erase(request_id) > 0;
  }
  template <typename FutureT>
  bool remove_pending_request(const detail::FutureAndRequestId<FutureT> & future)
  {
    return remove_pending_request(future.request_id);
  }

  size_t prune_pending_requests()
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    const size_t n = pending_.size();
    pending_.clear();
    return n;
  }

  // Drops requests stamped strictly before time_point and returns how many. With entries sent at
  // 10 s, 12 s and 15 s and a time_point of 12 s, only the first goes and the result is 1. Ids are
  // appended to pruned_requests in ascending order, without clearing what it already holds.
  template <typename AllocatorT = std::allocator<int64_t>>
  size_t prune_requests_older_than(
    std::chrono::time_point<std::chrono::system_clock> time_point,
    std::vector<int64_t, AllocatorT> * pruned_requests = nullptr)
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    size_t n = 0;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.sent < time_point) {
        if (pruned_requests) { pruned_requests->push_back(it->first); }
        // erase returns the next iterator; incrementing the erased one would be undefined.
        it = pending_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

protected:
  void handle_response(int64_t sequence_number, rosidl_runtime_cpp::CdrReader & reader) override
  {
    auto response = std::make_shared<Response>();
    // Decoding happens before the lock is taken, so a large reply does not hold up senders. If it
    // throws, the entry stays pending.
    rosidl_runtime_cpp::MessageTypeSupport<Response>::deserialize(reader, *response);
    std::function<void(SharedResponse)> complete;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      auto it = pending_.find(sequence_number);
      // No entry means the request was removed or pruned, or already answered, so the reply is
      // dropped.
      if (it == pending_.end()) { return; }
      complete = std::move(it->second.complete);
      pending_.erase(it);
    }
    // Runs after the lock is released, because the callback may send or remove requests on this
    // client and pending_mutex_ is not recursive.
    complete(std::move(response));
  }

private:
  struct Pending
  {
    std::function<void(SharedResponse)> complete;
    std::chrono::system_clock::time_point sent;
  };

  // Holds pending_mutex_ from the write until the entry is stored, so a reply handled on another
  // thread waits in handle_response and then finds it. The request must not be null, as it is
  // dereferenced for serializing. If the write throws, nothing is recorded.
  int64_t send(const SharedRequest & request, std::function<void(SharedResponse)> complete)
  {
    // The entry exists before the request leaves, so a fast reply finds it.
    std::lock_guard<std::mutex> lock(pending_mutex_);
    int64_t id = 0;
    id = send_serialized_request([&](rosidl_runtime_cpp::CdrWriter & w) {
      rosidl_runtime_cpp::MessageTypeSupport<Request>::serialize(w, *request);
    });
    pending_[id] = Pending{std::move(complete), std::chrono::system_clock::now()};
    return id;
  }

  // Keyed by sequence number; access it only with pending_mutex_ held.
  std::map<int64_t, Pending> pending_;
};

}  // namespace rclcpp
