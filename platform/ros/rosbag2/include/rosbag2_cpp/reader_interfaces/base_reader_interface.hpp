#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rosbag2_cpp/converter_options.hpp"
#include "rosbag2_storage/bag_metadata.hpp"
#include "rosbag2_storage/serialized_bag_message.hpp"
#include "rosbag2_storage/storage_filter.hpp"
#include "rosbag2_storage/storage_options.hpp"
#include "rosbag2_storage/topic_metadata.hpp"

namespace rosbag2_cpp
{
namespace reader_interfaces
{

// How much of a bag a reader gave back, once it has read to the end.
struct ReadReport
{
  uint64_t messages_read = 0;      // of the topics the filter selects
  uint64_t messages_expected = 0;  // what the bag's metadata counts for them
  std::vector<std::string> unfinished_files;  // "<file>: <why>"

  bool complete() const
  {
    return unfinished_files.empty() && messages_read >= messages_expected;
  }
  // "721 of 1637 messages readable; bag_0.mcap: <why>"
  std::string describe() const;
};

class BaseReaderInterface
{
public:
  virtual ~BaseReaderInterface() = default;
  virtual void open(
    const rosbag2_storage::StorageOptions & storage_options,
    const ConverterOptions & converter_options) = 0;
  virtual void close() = 0;
  virtual bool has_next() = 0;
  virtual std::shared_ptr<rosbag2_storage::SerializedBagMessage> read_next() = 0;
  virtual const rosbag2_storage::BagMetadata & get_metadata() const = 0;
  virtual std::vector<rosbag2_storage::TopicMetadata> get_all_topics_and_types() const = 0;
  virtual void set_filter(const rosbag2_storage::StorageFilter & storage_filter) = 0;
  virtual void reset_filter() = 0;
  // After the last message: what the bag held and what came back of it.
  virtual ReadReport read_report() const { return {}; }
};

}  // namespace reader_interfaces
}  // namespace rosbag2_cpp
