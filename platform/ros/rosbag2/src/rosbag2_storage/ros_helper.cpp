/*
 * Allocates serialized message buffers whose shared pointer frees both the bytes and the struct
 * around them. The copying variant builds on the zero-filled one.
 */
#include "rosbag2_storage/ros_helper.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace rosbag2_storage
{

namespace
{
void free_array(rcutils_uint8_array_t * array)
{
  if (array != nullptr) { std::free(array->buffer); }
  delete array;
}
}  // namespace

std::shared_ptr<rcutils_uint8_array_t> make_empty_serialized_message(size_t size)
{
  // Owned before calloc runs, so the throw below still releases the struct; its buffer is null
  // then, which free accepts.
  std::shared_ptr<rcutils_uint8_array_t> array(new rcutils_uint8_array_t{}, free_array);
  // calloc(0) may return null; keep one byte so the buffer is always valid.
  array->buffer = static_cast<uint8_t *>(std::calloc(size == 0 ? 1 : size, 1));
  if (array->buffer == nullptr) { throw std::bad_alloc(); }
  array->buffer_length = size;
  array->buffer_capacity = size == 0 ? 1 : size;
  return array;
}

std::shared_ptr<rcutils_uint8_array_t> make_serialized_message(const void * data, size_t size)
{
  auto array = make_empty_serialized_message(size);
  // Skipped for size 0, where data may be null.
  if (size > 0) { std::memcpy(array->buffer, data, size); }
  return array;
}

}  // namespace rosbag2_storage
