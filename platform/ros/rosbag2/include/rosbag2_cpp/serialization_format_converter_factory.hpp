// Decides whether messages can pass between two serialization formats.
// Only "cdr" exists here and nothing is converted, so the factory's job is
// to refuse any pair of formats that would need a converter.
#pragma once

#include <string>

namespace rosbag2_cpp
{

class SerializationFormatConverterFactoryInterface
{
public:
  virtual ~SerializationFormatConverterFactoryInterface() = default;
  // Throws std::runtime_error when messages in `from` cannot be delivered as `to`.
  virtual void check_conversion(const std::string & from, const std::string & to) const = 0;
};

class SerializationFormatConverterFactory : public SerializationFormatConverterFactoryInterface
{
public:
  // Empty formats and equal formats pass; anything else has no converter.
  void check_conversion(const std::string & from, const std::string & to) const override;
};

}  // namespace rosbag2_cpp
