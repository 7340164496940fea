/*
 * Lets a pair of serialization formats through only if they are equal or one is empty; "cdr" to
 * "json" throws.
 */
#include "rosbag2_cpp/serialization_format_converter_factory.hpp"

#include <stdexcept>

namespace rosbag2_cpp
{

void SerializationFormatConverterFactory::check_conversion(
  const std::string & from, const std::string & to) const
{
  if (from.empty() || to.empty() || from == to) { return; }
  throw std::runtime_error("no converter from serialization format '" + from + "' to '" + to + "'");
}

}  // namespace rosbag2_cpp
