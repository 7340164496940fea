// Messages to and from CDR, as rclcpp::Serialization<T>.
#pragma once

#include <cstring>
#include <stdexcept>
#include <vector>

#include "rclcpp/serialized_message.hpp"
#include "rosidl_runtime_cpp/cdr.hpp"

namespace rclcpp
{

// Converts typed messages to and from CDR bytes held in a SerializedMessage, rejecting null
// arguments before either buffer or message is touched.
template <typename MessageT>
class Serialization
{
public:
  void serialize_message(const MessageT * ros_message, SerializedMessage * serialized_message) const
  {
    if (ros_message == nullptr || serialized_message == nullptr) {
      throw std::invalid_argument("serialize_message: null argument");
    }
    const std::vector<uint8_t> bytes = rosidl_runtime_cpp::to_cdr(*ros_message);
    // Must precede the copy: growing may move the buffer, so raw.buffer is read only afterwards.
    serialized_message->reserve(bytes.size());
    auto & raw = serialized_message->get_rcl_serialized_message();
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) { std::memcpy(raw.buffer, bytes.data(), bytes.size()); }
    // reserve() provides capacity only; the length is set here, also when a longer message was
    // there before.
    raw.buffer_length = bytes.size();
  }

  // Throws rosidl_runtime_cpp::CdrError (a std::runtime_error) on truncated
  // or malformed input.
  void deserialize_message(
    const SerializedMessage * serialized_message, MessageT * ros_message) const
  {
    if (ros_message == nullptr || serialized_message == nullptr) {
      throw std::invalid_argument("deserialize_message: null argument");
    }
    const auto & raw = serialized_message->get_rcl_serialized_message();
    rosidl_runtime_cpp::from_cdr(raw.buffer, raw.buffer_length, *ros_message);
  }
};

}  // namespace rclcpp
