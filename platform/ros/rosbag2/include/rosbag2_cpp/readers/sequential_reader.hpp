// Reads a bag folder: its metadata.yaml and its MCAP files in the order
// listed there, messages in file order. A folder without metadata.yaml (a
// recording cut off before it was closed) is read from the MCAP files that it
// holds, with a warning that says what was recovered.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rosbag2_cpp/reader_interfaces/base_reader_interface.hpp"
#include "rosbag2_cpp/serialization_format_converter_factory.hpp"
#include "rosbag2_storage/metadata_io.hpp"
#include "rosbag2_storage/storage_factory.hpp"

namespace rosbag2_cpp
{
namespace readers
{

class SequentialReader : public reader_interfaces::BaseReaderInterface
{
public:
  explicit SequentialReader(
    std::unique_ptr<rosbag2_storage::StorageFactoryInterface> storage_factory =
      std::make_unique<rosbag2_storage::StorageFactory>(),
    std::shared_ptr<SerializationFormatConverterFactoryInterface> converter_factory =
      std::make_shared<SerializationFormatConverterFactory>(),
    std::unique_ptr<rosbag2_storage::MetadataIo> metadata_io =
      std::make_unique<rosbag2_storage::MetadataIo>());

  // uri: the bag folder, or one .mcap file. Throws std::runtime_error when it
  // is no readable bag or its formats would need a converter.
  void open(
    const rosbag2_storage::StorageOptions & storage_options,
    const ConverterOptions & converter_options) override;
  void close() override;
  bool has_next() override;
  // Throws std::runtime_error past the end or for damaged data.
  std::shared_ptr<rosbag2_storage::SerializedBagMessage> read_next() override;
  const rosbag2_storage::BagMetadata & get_metadata() const override;
  std::vector<rosbag2_storage::TopicMetadata> get_all_topics_and_types() const override;
  void set_filter(const rosbag2_storage::StorageFilter & storage_filter) override;
  void reset_filter() override;
  // Unfinished files met so far, and the messages read against those the
  // metadata counts for the selected topics: a bag cut short or damaged
  // before it was closed reads only in part, which this says.
  reader_interfaces::ReadReport read_report() const override;

private:
  void check_open() const;
  bool open_file(size_t index);

  std::unique_ptr<rosbag2_storage::StorageFactoryInterface> storage_factory_;
  std::shared_ptr<SerializationFormatConverterFactoryInterface> converter_factory_;
  std::unique_ptr<rosbag2_storage::MetadataIo> metadata_io_;
  rosbag2_storage::StorageOptions storage_options_;
  rosbag2_storage::BagMetadata metadata_;
  std::vector<std::string> file_paths_;  // absolute
  size_t file_ = 0;
  std::shared_ptr<rosbag2_storage::storage_interfaces::ReadOnlyInterface> storage_;
  rosbag2_storage::StorageFilter filter_;
  bool open_ = false;
  uint64_t messages_read_ = 0;
  std::vector<std::string> unfinished_files_;
};

}  // namespace readers
}  // namespace rosbag2_cpp
