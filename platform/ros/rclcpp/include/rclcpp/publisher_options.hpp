// Options of publishers and subscriptions.
#pragma once

#include <memory>

#include "rclcpp/callback_group.hpp"

namespace rclcpp
{

// Accepted for source compatibility; QoS overriding through parameters is not offered.
class QosOverridingOptions
{
public:
  static QosOverridingOptions with_default_policies() { return {}; }
};

template <typename Allocator = std::allocator<void>>
struct PublisherOptionsWithAllocator
{
  CallbackGroup::SharedPtr callback_group;
  QosOverridingOptions qos_overriding_options;
  bool use_default_callbacks = true;
};
using PublisherOptions = PublisherOptionsWithAllocator<std::allocator<void>>;

template <typename Allocator = std::allocator<void>>
struct SubscriptionOptionsWithAllocator
{
  // Null: the node's default group.
  CallbackGroup::SharedPtr callback_group;
  QosOverridingOptions qos_overriding_options;
  bool ignore_local_publications = false;
  bool use_default_callbacks = true;
};
using SubscriptionOptions = SubscriptionOptionsWithAllocator<std::allocator<void>>;

}  // namespace rclcpp
