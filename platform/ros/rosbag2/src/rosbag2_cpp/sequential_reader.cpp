/*
 * Reads a bag of one or more storage files as a single stream of messages. open() settles the file
 * list and the metadata, either from the metadata file or by inspecting each storage file, and
 * then opens the first one. has_next() moves on to the next file when the current one runs out,
 * and read_next() relies on it for that. The filter is kept here and applied to each storage as it
 * is opened. A null storage_ while the bag is open means the end has been reached.
 */
#include "rosbag2_cpp/readers/sequential_reader.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>

namespace rosbag2_cpp
{

// The larger of the two counts serves as the total, so the text never claims more read than exist:
// 12 read with 10 expected gives "12 of 12".
std::string reader_interfaces::ReadReport::describe() const
{
  std::string text = std::to_string(messages_read) + " of " +
                     std::to_string(std::max(messages_read, messages_expected)) +
                     " messages readable";
  for (const auto & file : unfinished_files) { text += "; " + file; }
  return text;
}

namespace readers
{

namespace fs = std::filesystem;

SequentialReader::SequentialReader(
  std::unique_ptr<rosbag2_storage::StorageFactoryInterface> storage_factory,
  std::shared_ptr<SerializationFormatConverterFactoryInterface> converter_factory,
  std::unique_ptr<rosbag2_storage::MetadataIo> metadata_io)
: storage_factory_(std::move(storage_factory)),
  converter_factory_(std::move(converter_factory)),
  metadata_io_(std::move(metadata_io))
{}

// The bag counts as open only near the end, so an exception from the checks before that leaves the
// reader closed. The filter is not reset, so one set before this call applies to the new bag.
void SequentialReader::open(
  const rosbag2_storage::StorageOptions & storage_options,
  const ConverterOptions & converter_options)
{
  close();
  storage_options_ = storage_options;
  const fs::path uri(storage_options.uri);
  std::error_code ec;
  file_paths_.clear();
  // The error_code overloads do not throw; a path that cannot be examined simply counts as neither
  // file nor directory.
  if (fs::is_regular_file(uri, ec)) {
    file_paths_.push_back(uri.string());
  } else if (!fs::is_directory(uri, ec)) {
    throw std::runtime_error("bag " + uri.string() + " does not exist");
  } else if (metadata_io_->metadata_file_exists(uri.string())) {
    metadata_ = metadata_io_->read_metadata(uri.string());
    for (const auto & p : metadata_.relative_file_paths) {
      // For the bag /data/run, an entry "run/a.mcap" is tried as /data/run/run/a.mcap; if that is
      // missing, the parent folder gives /data/run/a.mcap.
      const fs::path file(p);
      // rosbag2 once stored paths with the bag folder in front.
      file_paths_.push_back((file.is_absolute()       ? file
                             : fs::exists(uri / file) ? uri / file
                                                      : uri.parent_path() / file)
                              .string());
    }
  } else {
    for (const auto & e : fs::directory_iterator(uri)) {
      if (e.path().extension() == ".mcap" && e.is_regular_file()) {
        file_paths_.push_back(e.path().string());
      }
    }
    std::sort(
      file_paths_.begin(), file_paths_.end(), [](const std::string & a, const std::string & b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;  // name_2 before name_10
      });
    if (file_paths_.empty()) {
      throw std::runtime_error("bag " + uri.string() + " has no metadata.yaml and no MCAP file");
    }
    std::cerr << "[rosbag2_cpp] bag " << uri.string()
              << " has no metadata.yaml (not closed); reading its MCAP files as found\n";
  }
  // Reached for a single file as well as for a folder without metadata. Each file is opened once
  // here for its metadata and again later for reading.
  if (!metadata_io_->metadata_file_exists(uri.string())) {
    // Metadata from the files themselves.
    metadata_ = rosbag2_storage::BagMetadata();
    // Maps a topic name to its place in the merged list. A topic found in several files keeps the
    // details from the first and adds up the counts.
    std::map<std::string, size_t> index;
    int64_t start = 0, end = 0;
    for (const auto & path : file_paths_) {
      rosbag2_storage::StorageOptions o = storage_options_;
      o.uri = path;
      auto storage = storage_factory_->open_read_only(o);
      const auto m = storage->get_metadata();
      metadata_.storage_identifier = m.storage_identifier;
      metadata_.relative_file_paths.push_back(fs::path(path).filename().string());
      metadata_.files.insert(metadata_.files.end(), m.files.begin(), m.files.end());
      for (const auto & t : m.topics_with_message_count) {
        auto it = index.find(t.topic_metadata.name);
        if (it == index.end()) {
          index[t.topic_metadata.name] = metadata_.topics_with_message_count.size();
          metadata_.topics_with_message_count.push_back(t);
        } else {
          metadata_.topics_with_message_count[it->second].message_count += t.message_count;
        }
      }
      // A file without messages has no meaningful times and must not widen the range.
      if (m.message_count > 0) {
        const int64_t s =
          std::chrono::duration_cast<std::chrono::nanoseconds>(m.starting_time.time_since_epoch())
            .count();
        int64_t e = 0;
        // The end is start plus duration, and the builtin reports an overflow that would be
        // undefined in plain signed arithmetic.
        if (__builtin_add_overflow(s, m.duration.count(), &e)) {
          throw std::runtime_error(
            "bag " + uri.string() + ": " + path + " starts at " + std::to_string(s) +
            " ns and lasts " + std::to_string(m.duration.count()) +
            " ns, which ends past the latest bag time");
        }
        // The running count does not include this file yet, so 0 marks the first file with
        // messages; raising it earlier would compare against the initial zeros. Files covering 100
        // to 300 and 50 to 200 give 50 to 300, a duration of 250.
        start = metadata_.message_count == 0 ? s : std::min(start, s);
        end = metadata_.message_count == 0 ? e : std::max(end, e);
      }
      metadata_.message_count += m.message_count;
      metadata_.bag_size += storage->get_bagfile_size();
    }
    metadata_.starting_time =
      rosbag2_storage::time_point(std::chrono::duration_cast<rosbag2_storage::time_point::duration>(
        std::chrono::nanoseconds(start)));
    int64_t duration = 0;
    // Can overflow even with valid ends, when the start is far below zero and the end far above
    // it.
    if (__builtin_sub_overflow(end, start, &duration)) {
      throw std::runtime_error(
        "bag " + uri.string() + ": its files span more than the bag time range");
    }
    metadata_.duration = std::chrono::nanoseconds(duration);
  }
  // Compared only when both sides name a storage; otherwise the request is accepted as it is.
  if (
    !storage_options_.storage_id.empty() && !metadata_.storage_identifier.empty() &&
    storage_options_.storage_id != metadata_.storage_identifier) {
    throw std::runtime_error(
      "bag " + uri.string() + " has storage '" + metadata_.storage_identifier + "', not '" +
      storage_options_.storage_id + "'");
  }
  // Checks every topic before reading starts, including those a filter would leave out, so an
  // impossible conversion shows up here and not midway.
  for (const auto & t : metadata_.topics_with_message_count) {
    converter_factory_->check_conversion(
      t.topic_metadata.serialization_format, converter_options.output_serialization_format);
  }
  open_ = true;
  file_ = 0;
  messages_read_ = 0;
  unfinished_files_.clear();
  if (!file_paths_.empty()) { open_file(0); }
}

// Replaces the current storage with the file at index. Past the last file it returns false and
// leaves storage_ null, which has_next() takes as the end.
bool SequentialReader::open_file(size_t index)
{
  storage_.reset();
  if (index >= file_paths_.size()) { return false; }
  rosbag2_storage::StorageOptions o = storage_options_;
  o.uri = file_paths_[index];
  storage_ = storage_factory_->open_read_only(o);
  // Each file gets a new storage object, so the filter has to be handed over again.
  if (!filter_.topics.empty()) { storage_->set_filter(filter_); }
  const std::string unfinished = storage_->unfinished_reason();
  if (!unfinished.empty()) {
    // Noted as each file is opened, so the report names only unfinished files that reading has
    // reached.
    unfinished_files_.push_back(fs::path(file_paths_[index]).filename().string() + ": " + unfinished);
  }
  file_ = index;
  return true;
}

// Metadata, counters and the unfinished list stay, so read_report() still works after closing.
void SequentialReader::close()
{
  storage_.reset();
  open_ = false;
  file_paths_.clear();
}

void SequentialReader::check_open() const
{
  if (!open_) { throw std::runtime_error("Bag is not open. Call open() before reading."); }
}

bool SequentialReader::has_next()
{
  check_open();
  // A loop, because the next file may hold no messages or none that pass the filter.
  while (storage_) {
    if (storage_->has_next()) { return true; }
    if (!open_file(file_ + 1)) { return false; }
  }
  return false;
}

std::shared_ptr<rosbag2_storage::SerializedBagMessage> SequentialReader::read_next()
{
  // Besides guarding the end, this call moves to the next file when needed, so storage_ is set and
  // has a message afterwards.
  if (!has_next()) { throw std::runtime_error("Bag has no more messages."); }
  auto message = storage_->read_next();
  ++messages_read_;
  return message;
}

// The expected count adds up only the topics the current filter selects, or all of them when it
// names none.
reader_interfaces::ReadReport SequentialReader::read_report() const
{
  reader_interfaces::ReadReport report;
  report.messages_read = messages_read_;
  report.unfinished_files = unfinished_files_;
  for (const auto & t : metadata_.topics_with_message_count) {
    const auto & selected = filter_.topics;
    if (
      selected.empty() ||
      std::find(selected.begin(), selected.end(), t.topic_metadata.name) != selected.end()) {
      report.messages_expected += t.message_count;
    }
  }
  return report;
}

// Returns a reference to the member, so its contents change with the next open().
const rosbag2_storage::BagMetadata & SequentialReader::get_metadata() const
{
  check_open();
  return metadata_;
}

// Lists the topics in metadata order and ignores the filter.
std::vector<rosbag2_storage::TopicMetadata> SequentialReader::get_all_topics_and_types() const
{
  check_open();
  std::vector<rosbag2_storage::TopicMetadata> topics;
  for (const auto & t : metadata_.topics_with_message_count) { topics.push_back(t.topic_metadata); }
  return topics;
}

// Takes effect at once on the open file and is remembered for later ones. An empty topic list
// counts as no filter, so the storage is reset instead.
void SequentialReader::set_filter(const rosbag2_storage::StorageFilter & storage_filter)
{
  filter_ = storage_filter;
  if (storage_) {
    if (filter_.topics.empty()) {
      storage_->reset_filter();
    } else {
      storage_->set_filter(filter_);
    }
  }
}

void SequentialReader::reset_filter()
{
  filter_ = rosbag2_storage::StorageFilter();
  if (storage_) { storage_->reset_filter(); }
}

}  // namespace readers
}  // namespace rosbag2_cpp
