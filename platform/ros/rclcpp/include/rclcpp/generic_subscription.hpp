// Subscribing to serialized messages of a type named at run time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rclcpp/serialized_message.hpp"
#include "rclcpp/subscription.hpp"

namespace rclcpp
{

// Takes every waiting sample at once, and while samples come faster than
// about 2 kHz and nothing else of its callback group waits, gathers them for
// a quarter of a millisecond at a time rather than being woken for each:
// what a recorder of fast topics needs.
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
    callback_(std::move(callback)),
    group_(group)
  {}

  std::function<void()> take_work() override;

protected:
  void handle_sample(const uint8_t * cdr, size_t size, const MessageInfo & info) override;

private:
  void deliver(const detail::RawSampleBatch & batch);
  // Whether another entity of the callback group has work now.
  bool others_waiting() const;

  Callback callback_;
  std::weak_ptr<CallbackGroup> group_;
  std::atomic<int64_t> last_take_ns_{0};  // steady clock; when samples were last taken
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
