// Serialization formats a reader or writer converts between; the field
// names are rosbag2's. Empty means "as stored".
#pragma once

#include <string>

namespace rosbag2_cpp
{

struct ConverterOptions
{
  std::string input_serialization_format;
  std::string output_serialization_format;
};

}  // namespace rosbag2_cpp
