// The bag reader that nodes use, over a sequential reader; rosbag2's calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rosbag2_cpp/converter_options.hpp"
#include "rosbag2_cpp/reader_interfaces/base_reader_interface.hpp"
#include "rosbag2_cpp/readers/sequential_reader.hpp"
#include "rosbag2_storage/bag_metadata.hpp"
#include "rosbag2_storage/serialized_bag_message.hpp"
#include "rosbag2_storage/storage_filter.hpp"
#include "rosbag2_storage/storage_options.hpp"
#include "rosbag2_storage/topic_metadata.hpp"
#include "rosidl_runtime_cpp/cdr.hpp"

namespace rosbag2_cpp
{

// Bags come from other machines: whatever their files hold, a missing,
// unreadable or damaged bag is a std::runtime_error from any call here.
class Reader
{
public:
  explicit Reader(
    std::unique_ptr<reader_interfaces::BaseReaderInterface> reader_impl =
      std::make_unique<readers::SequentialReader>());
  ~Reader();

  // A bag folder (or .mcap file) at `uri`, storage "mcap", messages as stored.
  void open(const std::string & uri);
  void open(
    const rosbag2_storage::StorageOptions & storage_options,
    const ConverterOptions & converter_options = ConverterOptions());
  void close();

  bool has_next();
  std::shared_ptr<rosbag2_storage::SerializedBagMessage> read_next();
  // The next message decoded as MessageT; throws rosidl_runtime_cpp::CdrError
  // when its bytes are no MessageT.
  template <class MessageT>
  MessageT read_next()
  {
    const auto bag_message = read_next();
    MessageT message;
    const rcutils_uint8_array_t * data = bag_message->serialized_data.get();
    rosidl_runtime_cpp::from_cdr(
      data ? data->buffer : nullptr, data ? data->buffer_length : 0, message);
    return message;
  }

  const rosbag2_storage::BagMetadata & get_metadata() const;
  std::vector<rosbag2_storage::TopicMetadata> get_all_topics_and_types() const;
  void set_filter(const rosbag2_storage::StorageFilter & storage_filter);
  void reset_filter();
  // After the last message: how much of the bag came back (see SequentialReader).
  reader_interfaces::ReadReport read_report() const;

  reader_interfaces::BaseReaderInterface & get_implementation_handle() const
  {
    return *reader_impl_;
  }

private:
  std::unique_ptr<reader_interfaces::BaseReaderInterface> reader_impl_;
};

}  // namespace rosbag2_cpp
