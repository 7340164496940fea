// Typed publishers: serialise to CDR and write through DDS; any thread may publish.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>
#include <string>

#include "rclcpp/detail/raw_endpoint.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/serialized_message.hpp"
#include "rosidl_runtime_cpp/cdr.hpp"

namespace rclcpp
{

class PublisherBase
{
public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(PublisherBase)

  PublisherBase(
    node_interfaces::NodeBaseInterface * node_base, const std::string & topic_name,
    const std::string & dds_type, const QoS & qos);
  virtual ~PublisherBase();

  const char * get_topic_name() const { return topic_name_.c_str(); }
  // Matched subscriptions in all processes.
  size_t get_subscription_count() const;
  size_t get_intra_process_subscription_count() const { return 0; }
  // True once every matched reliable subscription has acknowledged every
  // message published so far; false when the timeout passes first. A
  // negative timeout waits for ever.
  template <typename Rep = int64_t, typename Ratio = std::milli>
  bool wait_for_all_acked(
    std::chrono::duration<Rep, Ratio> timeout = std::chrono::duration<Rep, Ratio>(-1)) const
  {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    return wait_for_acks_ns(ns);
  }
  QoS get_actual_qos() const;
  const rmw_gid_t & get_gid() const { return gid_; }
  bool can_loan_messages() const { return false; }

  void publish(const rcl_serialized_message_t & serialized_msg);
  void publish(const SerializedMessage & serialized_msg);

protected:
  bool wait_for_acks_ns(int64_t timeout_ns) const;

  std::string topic_name_;
  std::unique_ptr<detail::RawWriter> writer_;
  rmw_gid_t gid_{};
};

template <typename MessageT, typename AllocatorT = std::allocator<void>>
class Publisher : public PublisherBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(Publisher)
  using ROSMessageType = MessageT;
  using PublishedType = MessageT;

  Publisher(
    node_interfaces::NodeBaseInterface * node_base, const std::string & topic_name, const QoS & qos)
  : PublisherBase(
      node_base, topic_name, rosidl_runtime_cpp::MessageTypeSupport<MessageT>::dds_name, qos)
  {}

  void publish(const MessageT & msg)
  {
    // Room for a message like the last one, so that large messages are not
    // copied again while their buffer grows.
    std::vector<uint8_t> out;
    out.reserve(size_hint_.load(std::memory_order_relaxed) + 16);
    rosidl_runtime_cpp::CdrWriter writer(out);
    rosidl_runtime_cpp::MessageTypeSupport<MessageT>::serialize(writer, msg);
    size_hint_.store(out.size(), std::memory_order_relaxed);
    writer_->write(std::move(out));
  }

  template <typename Deleter>
  void publish(std::unique_ptr<MessageT, Deleter> msg)
  {
    publish(*msg);
  }

  using PublisherBase::publish;

private:
  std::atomic<size_t> size_hint_{0};
};

}  // namespace rclcpp
