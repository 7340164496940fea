// Publishing serialized messages of a type named at run time.
#pragma once

#include <memory>
#include <string>

#include "rclcpp/publisher.hpp"

namespace rclcpp
{

class GenericPublisher : public PublisherBase
{
public:
  RCLCPP_SMART_PTR_DEFINITIONS(GenericPublisher)

  // `topic_type` is the ROS type name, "std_msgs/msg/String".
  GenericPublisher(
    node_interfaces::NodeBaseInterface * node_base, const std::string & topic_name,
    const std::string & topic_type, const QoS & qos)
  : PublisherBase(node_base, topic_name, detail::dds_type_name(topic_type), qos)
  {}

  using PublisherBase::publish;
};

}  // namespace rclcpp
