// What a subscription callback may learn about a message besides its content.
#pragma once

#include "rmw/types.h"

namespace rclcpp
{

class MessageInfo
{
public:
  MessageInfo() = default;
  explicit MessageInfo(const rmw_message_info_t & info) : info_(info) {}

  // received_timestamp: system time when the sample reached this process.
  const rmw_message_info_t & get_rmw_message_info() const { return info_; }
  rmw_message_info_t & get_rmw_message_info() { return info_; }

private:
  rmw_message_info_t info_{};
};

}  // namespace rclcpp
