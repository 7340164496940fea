// Byte arrays for bag messages that own their buffer.
#pragma once

#include <cstddef>
#include <memory>

#include "rcutils/types/uint8_array.h"

namespace rosbag2_storage
{

// A copy of [data, data+size) in an array whose deleter frees it.
std::shared_ptr<rcutils_uint8_array_t> make_serialized_message(const void * data, size_t size);

// An array of `size` zero bytes (buffer_length = size).
std::shared_ptr<rcutils_uint8_array_t> make_empty_serialized_message(size_t size);

}  // namespace rosbag2_storage
