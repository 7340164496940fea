// A storage file opened for reading, as the sequential reader drives it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rosbag2_storage/bag_metadata.hpp"
#include "rosbag2_storage/serialized_bag_message.hpp"
#include "rosbag2_storage/storage_filter.hpp"
#include "rosbag2_storage/topic_metadata.hpp"

namespace rosbag2_storage
{
namespace storage_interfaces
{

class ReadOnlyInterface
{
public:
  virtual ~ReadOnlyInterface() = default;
  virtual bool has_next() = 0;
  // Throws std::runtime_error for damaged data.
  virtual std::shared_ptr<SerializedBagMessage> read_next() = 0;
  virtual std::vector<TopicMetadata> get_all_topics_and_types() = 0;
  // Counts and times of this one file.
  virtual BagMetadata get_metadata() = 0;
  virtual void set_filter(const StorageFilter & filter) = 0;
  virtual void reset_filter() = 0;
  virtual std::string get_relative_file_path() const = 0;
  virtual uint64_t get_bagfile_size() const = 0;
  virtual std::string get_storage_identifier() const = 0;
  // Why this file cannot be read whole (a file cut off or damaged before it
  // was finished, which gives back only what comes before the damage); empty
  // for a finished file.
  virtual std::string unfinished_reason() const { return {}; }
};

}  // namespace storage_interfaces
}  // namespace rosbag2_storage
