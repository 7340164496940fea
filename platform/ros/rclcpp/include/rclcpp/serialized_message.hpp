// A CDR buffer that owns its memory, as rclcpp::SerializedMessage.
#pragma once

#include <cstddef>

#include "rcutils/types/uint8_array.h"

namespace rclcpp
{

class SerializedMessage
{
public:
  SerializedMessage();
  explicit SerializedMessage(size_t initial_capacity);
  explicit SerializedMessage(const rcl_serialized_message_t & other);
  SerializedMessage(const SerializedMessage & other);
  SerializedMessage(SerializedMessage && other) noexcept;
  SerializedMessage & operator=(const SerializedMessage & other);
  SerializedMessage & operator=(SerializedMessage && other) noexcept;
  ~SerializedMessage();

  rcl_serialized_message_t & get_rcl_serialized_message() { return msg_; }
  const rcl_serialized_message_t & get_rcl_serialized_message() const { return msg_; }
  size_t size() const { return msg_.buffer_length; }
  size_t capacity() const { return msg_.buffer_capacity; }
  // Grows the buffer to at least `capacity` bytes, keeping its content.
  void reserve(size_t capacity);
  // Hands the buffer to the caller, who frees it with free().
  rcl_serialized_message_t release_rcl_serialized_message();

private:
  rcl_serialized_message_t msg_{};
};

}  // namespace rclcpp
