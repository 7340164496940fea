// The byte buffer that serialized messages and bag records travel in,
// with the field names ROS 2's C layer uses.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct rcutils_allocator_s
{
  void * state;
} rcutils_allocator_t;

typedef struct rcutils_uint8_array_s
{
  uint8_t * buffer;
  size_t buffer_length;    // bytes in use
  size_t buffer_capacity;  // bytes allocated
  rcutils_allocator_t allocator;
} rcutils_uint8_array_t;

typedef rcutils_uint8_array_t rcl_serialized_message_t;
typedef rcutils_uint8_array_t rmw_serialized_message_t;
}
