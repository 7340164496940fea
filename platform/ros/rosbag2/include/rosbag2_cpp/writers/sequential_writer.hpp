// Writes a bag folder: creates it (it must not exist), writes messages into
// "<folder name>_<index>.mcap", splits files by size or duration when asked,
// and writes metadata.yaml when closed.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rosbag2_cpp/serialization_format_converter_factory.hpp"
#include "rosbag2_cpp/writer_interfaces/base_writer_interface.hpp"
#include "rosbag2_storage/bag_metadata.hpp"
#include "rosbag2_storage/metadata_io.hpp"
#include "rosbag2_storage/storage_factory.hpp"

namespace rosbag2_cpp
{
namespace writers
{

class SequentialWriter : public writer_interfaces::BaseWriterInterface
{
public:
  explicit SequentialWriter(
    std::unique_ptr<rosbag2_storage::StorageFactoryInterface> storage_factory =
      std::make_unique<rosbag2_storage::StorageFactory>(),
    std::shared_ptr<SerializationFormatConverterFactoryInterface> converter_factory =
      std::make_shared<SerializationFormatConverterFactory>(),
    std::unique_ptr<rosbag2_storage::MetadataIo> metadata_io =
      std::make_unique<rosbag2_storage::MetadataIo>());
  // Closes the bag; errors are lost there, call close() to see them.
  ~SequentialWriter() override;

  // Throws std::runtime_error when the folder exists or cannot be made, the
  // storage id is unknown or the formats would need a converter.
  void open(
    const rosbag2_storage::StorageOptions & storage_options,
    const ConverterOptions & converter_options) override;
  // Finishes the MCAP file and writes metadata.yaml; does nothing when not open.
  void close() override;
  // A topic of a name already created is left as it is.
  void create_topic(const rosbag2_storage::TopicMetadata & topic) override;
  // Throws std::runtime_error for a topic not created before.
  void write(const rosbag2_storage::SerializedBagMessage & message) override;
  using BaseWriterInterface::write;  // the shared-pointer forms

private:
  void open_next_file();
  void finish_file();
  bool should_split(int64_t time_stamp) const;
  // Out of line: the rare paths of write().
  [[noreturn, gnu::noinline, gnu::cold]] void refuse_write() const;
  [[gnu::noinline]] void find_topic(const std::string & name);
  [[gnu::noinline]] void split();

  std::unique_ptr<rosbag2_storage::StorageFactoryInterface> storage_factory_;
  std::shared_ptr<SerializationFormatConverterFactoryInterface> converter_factory_;
  std::unique_ptr<rosbag2_storage::MetadataIo> metadata_io_;

  rosbag2_storage::StorageOptions storage_options_;
  ConverterOptions converter_options_;
  std::shared_ptr<rosbag2_storage::storage_interfaces::ReadWriteInterface> storage_;
  std::string base_name_;
  rosbag2_storage::BagMetadata metadata_;
  std::vector<rosbag2_storage::TopicInformation> topics_;  // in creation order
  std::map<std::string, size_t> topic_index_;              // name -> index in topics_
  // The topic of the last write (its key in topic_index_): a run of messages
  // on one topic looks nothing up.
  const std::string * last_topic_ = nullptr;
  size_t last_index_ = 0;  // in topics_
  // Whole bag, over the finished files; the open file's times and count are
  // folded in when it is finished.
  size_t finished_messages_ = 0;
  int64_t start_ns_ = 0;
  int64_t end_ns_ = 0;
  rosbag2_storage::FileInformation file_;  // the open file
  int64_t file_start_ns_ = 0;              // valid once file_.message_count > 0
  int64_t file_end_ns_ = 0;
  bool may_split_ = false;  // a size or duration limit is set
  bool open_ = false;
};

}  // namespace writers
}  // namespace rosbag2_cpp
