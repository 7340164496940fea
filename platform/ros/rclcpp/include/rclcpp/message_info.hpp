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
  // publication_sequence_number: the publisher's number of the sample, 1 for
  // its first, per publisher_gid; a jump means samples this subscription
  // never got. reception_sequence_number is not known (0).
  const rmw_message_info_t & get_rmw_message_info() const { return info_; }
  rmw_message_info_t & get_rmw_message_info() { return info_; }

private:
  rmw_message_info_t info_{};
};

}  // namespace rclcpp
