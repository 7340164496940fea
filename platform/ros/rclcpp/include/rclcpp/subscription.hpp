// Typed subscriptions: the executor takes one CDR sample at a time,
// deserialises it and calls the user's callback in whichever form it takes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rclcpp/callback_group.hpp"
#include "rclcpp/detail/executable.hpp"
#include "rclcpp/detail/raw_endpoint.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/message_info.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/qos.hpp"
#include "rosidl_runtime_cpp/cdr.hpp"

namespace rclcpp
{

namespace detail
{
rmw_message_info_t make_message_info(const RawSampleInfo & info);
// A sample that does not decode is dropped with a warning (never thrown into spin).
void report_malformed_sample(const std::string & topic, const char * what);
}  // namespace detail

class SubscriptionBase : public detail::Executable
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(SubscriptionBase)

  SubscriptionBase(
    node_interfaces::NodeBaseInterface * node_base, const CallbackGroup::SharedPtr & group,
    const std::string & topic_name, const std::string & dds_type, const QoS & qos);
  ~SubscriptionBase() override;

  const char * get_topic_name() const { return topic_name_.c_str(); }
  // Matched publishers in all processes.
  size_t get_publisher_count() const;
  QoS get_actual_qos() const;

  std::function<void()> take_work() override;

protected:
  virtual void handle_sample(const uint8_t * cdr, size_t size, const MessageInfo & info) = 0;

  std::string topic_name_;
  std::unique_ptr<detail::RawReader> reader_;
};

namespace detail
{

// Turns any supported subscription callback into one that takes the message
// as a shared pointer plus its MessageInfo.
template <typename MessageT, typename CallbackT>
std::function<void(std::shared_ptr<MessageT>, const MessageInfo &)> adapt_subscription_callback(
  CallbackT && callback)
{
  using F = std::decay_t<CallbackT>;
  using Ptr = std::shared_ptr<MessageT>;
  using UPtr = std::unique_ptr<MessageT>;
  F f(std::forward<CallbackT>(callback));
  // Shared-pointer forms first: a callback taking ConstSharedPtr would also
  // accept a unique_ptr, at the price of a copy of every message.
  if constexpr (std::is_invocable_v<F &, Ptr, const MessageInfo &>) {
    return [f](Ptr m, const MessageInfo & i) mutable { f(std::move(m), i); };
  } else if constexpr (std::is_invocable_v<F &, const MessageT &, const MessageInfo &>) {
    return [f](Ptr m, const MessageInfo & i) mutable { f(*m, i); };
  } else if constexpr (std::is_invocable_v<F &, UPtr, const MessageInfo &>) {
    return [f](Ptr m, const MessageInfo & i) mutable { f(std::make_unique<MessageT>(*m), i); };
  } else if constexpr (std::is_invocable_v<F &, Ptr>) {
    return [f](Ptr m, const MessageInfo &) mutable { f(std::move(m)); };
  } else if constexpr (std::is_invocable_v<F &, const MessageT &>) {
    return [f](Ptr m, const MessageInfo &) mutable { f(*m); };
  } else if constexpr (std::is_invocable_v<F &, UPtr>) {
    return [f](Ptr m, const MessageInfo &) mutable { f(std::make_unique<MessageT>(*m)); };
  } else {
    static_assert(std::is_invocable_v<F &, Ptr>, "unsupported subscription callback signature");
    return {};
  }
}

}  // namespace detail

template <typename MessageT, typename AllocatorT = std::allocator<void>>
class Subscription : public SubscriptionBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Subscription)
  using ROSMessageType = MessageT;
  using Callback = std::function<void(std::shared_ptr<MessageT>, const MessageInfo &)>;

  Subscription(
    node_interfaces::NodeBaseInterface * node_base, const CallbackGroup::SharedPtr & group,
    const std::string & topic_name, const QoS & qos, Callback callback)
  : SubscriptionBase(
      node_base, group, topic_name, rosidl_runtime_cpp::MessageTypeSupport<MessageT>::dds_name,
      qos),
    callback_(std::move(callback))
  {}

protected:
  void handle_sample(const uint8_t * cdr, size_t size, const MessageInfo & info) override
  {
    auto msg = std::make_shared<MessageT>();
    try {
      rosidl_runtime_cpp::from_cdr(cdr, size, *msg);
    } catch (const rosidl_runtime_cpp::CdrError & e) {
      detail::report_malformed_sample(topic_name_, e.what());
      return;
    }
    callback_(std::move(msg), info);
  }

private:
  Callback callback_;
};

}  // namespace rclcpp
