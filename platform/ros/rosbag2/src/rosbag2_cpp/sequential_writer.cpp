#include "rosbag2_cpp/writers/sequential_writer.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace rosbag2_cpp
{
namespace writers
{

namespace fs = std::filesystem;

namespace
{
rosbag2_storage::time_point from_ns(int64_t ns)
{
  return rosbag2_storage::time_point(
    std::chrono::duration_cast<rosbag2_storage::time_point::duration>(
      std::chrono::nanoseconds(ns)));
}
}  // namespace

SequentialWriter::SequentialWriter(
  std::unique_ptr<rosbag2_storage::StorageFactoryInterface> storage_factory,
  std::shared_ptr<SerializationFormatConverterFactoryInterface> converter_factory,
  std::unique_ptr<rosbag2_storage::MetadataIo> metadata_io)
: storage_factory_(std::move(storage_factory)),
  converter_factory_(std::move(converter_factory)),
  metadata_io_(std::move(metadata_io))
{}

SequentialWriter::~SequentialWriter()
{
  try {
    close();
  } catch (...) {
    // a destructor cannot report; close() does
  }
}

void SequentialWriter::open(
  const rosbag2_storage::StorageOptions & storage_options,
  const ConverterOptions & converter_options)
{
  if (open_) { throw std::runtime_error("bag writer is already open on " + storage_options_.uri); }
  if (storage_options.uri.empty()) { throw std::runtime_error("bag uri is empty"); }
  if (storage_options.snapshot_mode) {
    throw std::runtime_error("snapshot mode is not supported by this bag writer");
  }
  converter_factory_->check_conversion(
    converter_options.input_serialization_format, converter_options.output_serialization_format);

  std::error_code ec;
  if (fs::exists(fs::symlink_status(storage_options.uri, ec))) {
    throw std::runtime_error(
      "Bag directory already exists (" + storage_options.uri + "), can't overwrite existing bag");
  }
  if (!fs::create_directories(storage_options.uri, ec) || ec) {
    throw std::runtime_error(
      "Failed to create bag directory (" + storage_options.uri + "): " + ec.message());
  }
  storage_options_ = storage_options;
  if (storage_options_.storage_id.empty()) { storage_options_.storage_id = "mcap"; }
  converter_options_ = converter_options;
  base_name_ = fs::path(storage_options.uri).lexically_normal().filename().string();
  if (base_name_.empty()) {
    base_name_ = fs::path(storage_options.uri).parent_path().filename().string();
  }
  metadata_ = rosbag2_storage::BagMetadata();
  metadata_.storage_identifier = storage_options_.storage_id;
  topics_.clear();
  topic_index_.clear();
  last_topic_ = nullptr;
  start_ns_ = end_ns_ = 0;
  open_next_file();
  open_ = true;
}

void SequentialWriter::open_next_file()
{
  rosbag2_storage::StorageOptions file_options = storage_options_;
  const std::string name = base_name_ + "_" + std::to_string(metadata_.relative_file_paths.size());
  file_options.uri = (fs::path(storage_options_.uri) / name).string();
  storage_ = storage_factory_->open_read_write(file_options);
  for (const auto & t : topics_) { storage_->create_topic(t.topic_metadata); }
  file_ = rosbag2_storage::FileInformation();
  file_.path = storage_->get_relative_file_path();
  file_start_ns_ = file_end_ns_ = 0;
  metadata_.relative_file_paths.push_back(file_.path);
}

void SequentialWriter::finish_file()
{
  if (!storage_) { return; }
  auto storage = std::move(storage_);
  file_.starting_time = from_ns(file_start_ns_);
  file_.duration = std::chrono::nanoseconds(file_end_ns_ - file_start_ns_);
  metadata_.files.push_back(file_);
  storage->close();
}

bool SequentialWriter::should_split(int64_t time_stamp) const
{
  if (file_.message_count == 0) { return false; }
  if (
    storage_options_.max_bagfile_size > 0 &&
    storage_->get_bagfile_size() >= storage_options_.max_bagfile_size) {
    return true;
  }
  return storage_options_.max_bagfile_duration > 0 &&
         time_stamp - file_start_ns_ >=
           static_cast<int64_t>(storage_options_.max_bagfile_duration) * 1000000000LL;
}

void SequentialWriter::close()
{
  if (!open_) { return; }
  open_ = false;
  std::exception_ptr storage_error;
  try {
    finish_file();
  } catch (...) {
    storage_error = std::current_exception();
  }
  metadata_.message_count = 0;
  for (const auto & t : topics_) { metadata_.message_count += t.message_count; }
  metadata_.topics_with_message_count = topics_;
  metadata_.starting_time = from_ns(start_ns_);
  metadata_.duration = std::chrono::nanoseconds(end_ns_ - start_ns_);
  std::error_code ec;
  metadata_.bag_size = 0;
  for (const auto & p : metadata_.relative_file_paths) {
    const auto size = fs::file_size(fs::path(storage_options_.uri) / p, ec);
    if (!ec) { metadata_.bag_size += size; }
  }
  // The metadata is written even after a storage error, so that the folder
  // tells what was handed to the storage; the error still reaches the caller.
  metadata_io_->write_metadata(storage_options_.uri, metadata_);
  if (storage_error) { std::rethrow_exception(storage_error); }
}

void SequentialWriter::create_topic(const rosbag2_storage::TopicMetadata & topic)
{
  if (!open_) { throw std::runtime_error("Bag is not open. Call open() before creating a topic."); }
  if (topic_index_.count(topic.name) != 0) { return; }
  if (topic.serialization_format.empty()) {
    throw std::runtime_error("topic '" + topic.name + "' has no serialization format");
  }
  converter_factory_->check_conversion(
    topic.serialization_format, converter_options_.output_serialization_format);
  storage_->create_topic(topic);
  topic_index_[topic.name] = topics_.size();
  topics_.push_back(rosbag2_storage::TopicInformation{topic, 0});
}

void SequentialWriter::write(std::shared_ptr<const rosbag2_storage::SerializedBagMessage> message)
{
  if (!open_) { throw std::runtime_error("Bag is not open. Call open() before writing."); }
  if (!message) { throw std::invalid_argument("cannot write a null bag message"); }
  // Recorders write runs of one topic; skip the map lookup for those.
  if (last_topic_ == nullptr || *last_topic_ != message->topic_name) {
    const auto it = topic_index_.find(message->topic_name);
    if (it == topic_index_.end()) {
      throw std::runtime_error(
        "Failed to write on topic '" + message->topic_name +
        "'. Call create_topic() before first write.");
    }
    last_topic_ = &it->first;
    last_index_ = it->second;
  }
  if (should_split(message->time_stamp)) {
    finish_file();
    open_next_file();
  }
  const int64_t t = message->time_stamp;
  storage_->write(std::move(message));  // no second reference count per message

  const size_t total = metadata_.message_count++;
  start_ns_ = total == 0 ? t : std::min(start_ns_, t);
  end_ns_ = total == 0 ? t : std::max(end_ns_, t);
  file_start_ns_ = file_.message_count == 0 ? t : std::min(file_start_ns_, t);
  file_end_ns_ = file_.message_count == 0 ? t : std::max(file_end_ns_, t);
  ++file_.message_count;
  ++topics_[last_index_].message_count;
}

}  // namespace writers
}  // namespace rosbag2_cpp
