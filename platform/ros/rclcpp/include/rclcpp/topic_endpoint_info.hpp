// One publisher or subscription of a topic as the graph reports it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "rclcpp/qos.hpp"
#include "rmw/types.h"

namespace rclcpp
{

// Describes one endpoint of a topic as a plain value: who owns it, what it carries and with which
// QoS. The constructor fills all fields, and the accessors come in pairs, so a const object is
// read-only while a mutable one can be edited in place. Edits change only this object.
enum class EndpointType
{
  // Zero, so a value-initialised EndpointType reads as Invalid and not as a publisher.
  Invalid = 0,
  Publisher,
  Subscription,
};

class TopicEndpointInfo
{
public:
  // The strings are taken by value and moved in, so temporaries cost no copy; gid and qos are
  // copied.
  TopicEndpointInfo(
    std::string node_name, std::string node_namespace, std::string topic_type,
    EndpointType endpoint_type, const std::array<uint8_t, RMW_GID_STORAGE_SIZE> & gid,
    const QoS & qos)
  : node_name_(std::move(node_name)),
    node_namespace_(std::move(node_namespace)),
    topic_type_(std::move(topic_type)),
    endpoint_type_(endpoint_type),
    gid_(gid),
    qos_(qos)
  {}

  // "_NODE_NAME_UNKNOWN_" / "_NODE_NAMESPACE_UNKNOWN_" for endpoints that no node announced.
  std::string & node_name() { return node_name_; }
  // The reference is valid only while this object lives.
  const std::string & node_name() const { return node_name_; }
  std::string & node_namespace() { return node_namespace_; }
  const std::string & node_namespace() const { return node_namespace_; }
  std::string & topic_type() { return topic_type_; }
  const std::string & topic_type() const { return topic_type_; }
  EndpointType & endpoint_type() { return endpoint_type_; }
  const EndpointType & endpoint_type() const { return endpoint_type_; }
  // The DDS GUID (16 bytes) followed by zeros.
  std::array<uint8_t, RMW_GID_STORAGE_SIZE> & endpoint_gid() { return gid_; }
  const std::array<uint8_t, RMW_GID_STORAGE_SIZE> & endpoint_gid() const { return gid_; }
  QoS & qos_profile() { return qos_; }
  const QoS & qos_profile() const { return qos_; }

private:
  std::string node_name_;
  std::string node_namespace_;
  std::string topic_type_;
  EndpointType endpoint_type_;
  std::array<uint8_t, RMW_GID_STORAGE_SIZE> gid_;
  QoS qos_;
};

}  // namespace rclcpp
