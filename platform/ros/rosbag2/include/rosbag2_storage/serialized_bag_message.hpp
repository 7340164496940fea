// One message as it is written to and read from a bag.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rcutils/types/uint8_array.h"

// rcutils' time point: nanoseconds since the epoch of the recording's clock.
// Declared as rcutils does (a repeated identical typedef is allowed).
typedef int64_t rcutils_time_point_value_t;

namespace rosbag2_storage
{

using rcutils_time_point_value_t = ::rcutils_time_point_value_t;

struct SerializedBagMessage
{
  // CDR bytes; the shared pointer's deleter releases the buffer.
  std::shared_ptr<rcutils_uint8_array_t> serialized_data;
  rcutils_time_point_value_t time_stamp = 0;  // ns
  std::string topic_name;
};

using SerializedBagMessageSharedPtr = std::shared_ptr<SerializedBagMessage>;
using SerializedBagMessageConstSharedPtr = std::shared_ptr<const SerializedBagMessage>;

}  // namespace rosbag2_storage
