// A storage file opened for writing, as the sequential writer drives it.
#pragma once

#include <memory>
#include <string>

#include "rosbag2_storage/serialized_bag_message.hpp"
#include "rosbag2_storage/topic_metadata.hpp"

namespace rosbag2_storage
{
namespace storage_interfaces
{

class ReadWriteInterface
{
public:
  virtual ~ReadWriteInterface() = default;
  // A topic of a name already created is left as it is.
  virtual void create_topic(const TopicMetadata & topic) = 0;
  // Throws std::runtime_error for a topic that was not created. Keeps no
  // reference to the message.
  virtual void write(const SerializedBagMessage & message) = 0;
  // The same for a message whose topic the caller has looked up already: the
  // `topic_index`-th distinct topic created (from 0).
  virtual void write(const SerializedBagMessage & message, size_t topic_index) = 0;
  // Finishes the file; further writes fail.
  virtual void close() = 0;
  virtual std::string get_relative_file_path() const = 0;
  virtual uint64_t get_bagfile_size() const = 0;
  virtual std::string get_storage_identifier() const = 0;
};

}  // namespace storage_interfaces
}  // namespace rosbag2_storage
