#pragma once

#include <memory>
#include <stdexcept>

#include "rosbag2_cpp/converter_options.hpp"
#include "rosbag2_storage/serialized_bag_message.hpp"
#include "rosbag2_storage/storage_options.hpp"
#include "rosbag2_storage/topic_metadata.hpp"

namespace rosbag2_cpp
{
namespace writer_interfaces
{

class BaseWriterInterface
{
public:
  virtual ~BaseWriterInterface() = default;
  virtual void open(
    const rosbag2_storage::StorageOptions & storage_options,
    const ConverterOptions & converter_options) = 0;
  virtual void close() = 0;
  virtual void create_topic(const rosbag2_storage::TopicMetadata & topic) = 0;
  // Stores the message before it returns and keeps no reference to it.
  virtual void write(const rosbag2_storage::SerializedBagMessage & message) = 0;

  // A recorder's shared message, taken by reference: passing it on costs no
  // reference count. A null pointer is refused.
  void write(const std::shared_ptr<const rosbag2_storage::SerializedBagMessage> & message)
  {
    if (!message) { throw std::invalid_argument("cannot write a null bag message"); }
    write(*message);
  }
  void write(const std::shared_ptr<rosbag2_storage::SerializedBagMessage> & message)
  {
    if (!message) { throw std::invalid_argument("cannot write a null bag message"); }
    write(*message);
  }
};

}  // namespace writer_interfaces
}  // namespace rosbag2_cpp
