// Subscribing to serialized messages of a type named at run time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rclcpp/serialized_message.hpp"
#include "rclcpp/subscription.hpp"

namespace rclcpp
{

class GenericSubscription : public SubscriptionBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(GenericSubscription)
  using Callback = std::function<void(std::shared_ptr<SerializedMessage>, const MessageInfo &)>;

  GenericSubscription(
    node_interfaces::NodeBaseInterface * node_base, const CallbackGroup::SharedPtr & group,
    const std::string & topic_name, const std::string & topic_type, const QoS & qos,
    Callback callback)
  : SubscriptionBase(node_base, group, topic_name, detail::dds_type_name(topic_type), qos),
    callback_(std::move(callback))
  {}

protected:
  void handle_sample(const uint8_t * cdr, size_t size, const MessageInfo & info) override;

private:
  Callback callback_;
};

namespace detail
{
// Accepts void(std::shared_ptr<SerializedMessage>) and, beyond Humble's
// rclcpp, void(std::shared_ptr<SerializedMessage>, const MessageInfo &).
template <typename CallbackT>
GenericSubscription::Callback adapt_generic_callback(CallbackT && callback)
{
  using F = std::decay_t<CallbackT>;
  using Ptr = std::shared_ptr<SerializedMessage>;
  F f(std::forward<CallbackT>(callback));
  if constexpr (std::is_invocable_v<F &, Ptr, const MessageInfo &>) {
    return [f](Ptr m, const MessageInfo & i) mutable { f(std::move(m), i); };
  } else {
    static_assert(std::is_invocable_v<F &, Ptr>, "unsupported generic subscription callback");
    return [f](Ptr m, const MessageInfo &) mutable { f(std::move(m)); };
  }
}
}  // namespace detail

}  // namespace rclcpp
