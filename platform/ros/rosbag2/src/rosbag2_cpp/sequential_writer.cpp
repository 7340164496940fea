/*
 * Records a bag as a directory of numbered storage files plus one metadata record. open() makes
 * the directory and the first file, create_topic() registers topics, write() appends messages, and
 * close() finishes the last file and writes the metadata. A topic is known to the storage by its
 * position in topics_, so each new file must be given the topics in that same order. Counts and
 * times gather per file, and finish_file() folds them into the bag's range. Topics have to be
 * created between open() and the first write on them.
 */
#include "rosbag2_cpp/writers/sequential_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace rosbag2_cpp
{
namespace writers
{

namespace fs = std::filesystem;

namespace
{
// Equal topic names, compared inline in words: this runs once per message,
// on names mostly a few dozen bytes long, where a call to memcmp costs more
// than the comparison.
bool same_name(const std::string & a, const std::string & b)
{
  // Lengths of 8 or more are compared as 8-byte words, and the tail as the last 8 bytes, which may
  // overlap the word before. With n = 20 the loop compares bytes 0-7 and 8-15, then the tail
  // 12-19; with n = 8 the loop does not run and the tail covers it all.
  const size_t n = a.size();
  if (n != b.size()) { return false; }
  const char * p = a.data();
  const char * q = b.data();
  auto word = [](const char * at) {
    uint64_t w;
    // memcpy reads a word at any alignment; a cast pointer could not.
    std::memcpy(&w, at, 8);
    return w;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (word(p + i) != word(q + i)) { return false; }
    }
    return word(p + n - 8) == word(q + n - 8);  // the last word, overlapping
  }
  // For 4 to 7 bytes two overlapping halves cover the name: n = 6 compares bytes 0-3 and 2-5.
  if (n >= 4) {
    uint32_t a0, a1, b0, b1;
    std::memcpy(&a0, p, 4);
    std::memcpy(&b0, q, 4);
    std::memcpy(&a1, p + n - 4, 4);
    std::memcpy(&b1, q + n - 4, 4);
    return a0 == b0 && a1 == b1;
  }
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) { return false; }
  }
  return true;
}

rosbag2_storage::time_point from_ns(int64_t ns)
{
  // The cast is needed because the clock behind time_point may tick more coarsely than a
  // nanosecond; the rest is then cut off.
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
  // The refusals come before the directory is made and before members change, so a refused open()
  // leaves no trace on disk or in the writer.
  if (open_) { throw std::runtime_error("bag writer is already open on " + storage_options_.uri); }
  if (storage_options.uri.empty()) { throw std::runtime_error("bag uri is empty"); }
  if (storage_options.snapshot_mode) {
    throw std::runtime_error("snapshot mode is not supported by this bag writer");
  }
  converter_factory_->check_conversion(
    converter_options.input_serialization_format, converter_options.output_serialization_format);

  std::error_code ec;
  // symlink_status() does not follow links, so a link whose target is gone also counts as
  // existing.
  if (fs::exists(fs::symlink_status(storage_options.uri, ec))) {
    throw std::runtime_error(
      "Bag directory already exists (" + storage_options.uri + "), can't overwrite existing bag");
  }
  // The result is tested as well as ec, because create_directories() also returns false, without
  // an error, when the directory is already there.
  if (!fs::create_directories(storage_options.uri, ec) || ec) {
    throw std::runtime_error(
      "Failed to create bag directory (" + storage_options.uri + "): " + ec.message());
  }
  storage_options_ = storage_options;
  if (storage_options_.storage_id.empty()) { storage_options_.storage_id = "mcap"; }
  converter_options_ = converter_options;
  // "bags/run1" gives "run1". With a trailing slash, "bags/run1/" has an empty filename, so the
  // name is taken from the parent path, again "run1".
  base_name_ = fs::path(storage_options.uri).lexically_normal().filename().string();
  if (base_name_.empty()) {
    base_name_ = fs::path(storage_options.uri).parent_path().filename().string();
  }
  metadata_ = rosbag2_storage::BagMetadata();
  metadata_.storage_identifier = storage_options_.storage_id;
  topics_.clear();
  topic_index_.clear();
  // This points into topic_index_, so it must be dropped whenever that map is cleared.
  last_topic_ = nullptr;
  finished_messages_ = 0;
  start_ns_ = end_ns_ = 0;
  // Worked out once here, so that write() tests one flag when neither limit is set.
  may_split_ = storage_options_.max_bagfile_size > 0 || storage_options_.max_bagfile_duration > 0;
  open_next_file();
  // Set last: if the first file cannot be opened, the writer still counts as closed.
  open_ = true;
}

void SequentialWriter::open_next_file()
{
  rosbag2_storage::StorageOptions file_options = storage_options_;
  // The number of files so far is the next file's number: "run1_0", then "run1_1".
  const std::string name = base_name_ + "_" + std::to_string(metadata_.relative_file_paths.size());
  file_options.uri = (fs::path(storage_options_.uri) / name).string();
  storage_ = storage_factory_->open_read_write(file_options);
  // Replayed in topics_ order, so that an index found before a split still means the same topic in
  // the new file.
  for (const auto & t : topics_) { storage_->create_topic(t.topic_metadata); }
  file_ = rosbag2_storage::FileInformation();
  file_.path = storage_->get_relative_file_path();
  file_start_ns_ = file_end_ns_ = 0;
  metadata_.relative_file_paths.push_back(file_.path);
}

void SequentialWriter::finish_file()
{
  if (!storage_) { return; }
  // Emptying storage_ first means that a failing close below cannot be run twice, and that write()
  // refuses messages until a new file is open.
  auto storage = std::move(storage_);
  if (file_.message_count == 0) { file_start_ns_ = file_end_ns_ = 0; }
  file_.starting_time = from_ns(file_start_ns_);
  file_.duration = std::chrono::nanoseconds(file_end_ns_ - file_start_ns_);
  // Recorded before the storage is closed, so the file is listed even if closing throws.
  metadata_.files.push_back(file_);
  if (file_.message_count > 0) {
    // The first file with messages sets the range and later ones widen it: 100-200 followed by
    // 150-300 gives 100-300. Without the test, the initial 0 would win the minimum.
    start_ns_ = finished_messages_ == 0 ? file_start_ns_ : std::min(start_ns_, file_start_ns_);
    end_ns_ = finished_messages_ == 0 ? file_end_ns_ : std::max(end_ns_, file_end_ns_);
    finished_messages_ += file_.message_count;
  }
  storage->close();
}

bool SequentialWriter::should_split(int64_t time_stamp) const
{
  // A file holds at least one message before it is split, so a tiny limit cannot produce a chain
  // of empty files.
  if (file_.message_count == 0) { return false; }
  if (
    storage_options_.max_bagfile_size > 0 &&
    storage_->get_bagfile_size() >= storage_options_.max_bagfile_size) {
    return true;
  }
  // The limit is in seconds and counts from the earliest time in the file. With a limit of 60 and
  // a start at 10 s, a message at 70 s goes to the next file and one at 69 s stays.
  return storage_options_.max_bagfile_duration > 0 &&
         time_stamp - file_start_ns_ >=
           static_cast<int64_t>(storage_options_.max_bagfile_duration) * 1000000000LL;
}

void SequentialWriter::close()
{
  if (!open_) { return; }
  // Cleared before anything can throw, so a second close(), such as the destructor's, does
  // nothing.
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
    // Sizes are taken after finish_file(), so they include what closing the last file added. A
    // file whose size cannot be read is left out of the sum.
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
  // The first definition of a name stays; a later one is ignored even if its type differs.
  if (topic_index_.count(topic.name) != 0) { return; }
  if (topic.serialization_format.empty()) {
    throw std::runtime_error("topic '" + topic.name + "' has no serialization format");
  }
  converter_factory_->check_conversion(
    topic.serialization_format, converter_options_.output_serialization_format);
  // The storage goes first: if it throws, the topic is not registered here and positions in
  // topics_ still match the storage's.
  storage_->create_topic(topic);
  topic_index_[topic.name] = topics_.size();
  topics_.push_back(rosbag2_storage::TopicInformation{topic, 0});
}

void SequentialWriter::refuse_write() const
{
  // An open writer gets past this line only when storage_ is null, which is how a failed split()
  // can leave it.
  if (!open_) { throw std::runtime_error("Bag is not open. Call open() before writing."); }
  throw std::runtime_error(
    "Bag " + storage_options_.uri + " has no open file: starting its next file failed");
}

void SequentialWriter::find_topic(const std::string & name)
{
  const auto it = topic_index_.find(name);
  if (it == topic_index_.end()) {
    throw std::runtime_error(
      "Failed to write on topic '" + name + "'. Call create_topic() before first write.");
  }
  // Points at the map's own key, not at the caller's string, which may be gone by the next
  // message.
  last_topic_ = &it->first;
  last_index_ = it->second;
}

void SequentialWriter::split()
{
  // If this throws, no next file is started and storage_ stays null.
  finish_file();
  open_next_file();
}

// The lookups, refusals and splits are calls of their own, so that the path
// of an ordinary message keeps few registers to save.
void SequentialWriter::write(const rosbag2_storage::SerializedBagMessage & message)
{
  if (!open_ || !storage_) { refuse_write(); }
  // Recorders write runs of one topic; skip the map lookup for those.
  if (last_topic_ == nullptr || !same_name(*last_topic_, message.topic_name)) {
    find_topic(message.topic_name);
  }
  const int64_t t = message.time_stamp;
  // Decided before the write, so the message that reaches a limit becomes the first of the next
  // file. last_index_ stays valid across the split.
  if (may_split_ && should_split(t)) { split(); }
  storage_->write(message, last_index_);

  // Plain counters; the bag's totals and times are summed up per file.
  if (file_.message_count == 0) {
    // Time stamps may arrive out of order, hence both bounds are tracked: 50, 40, 70 gives 40-70.
    file_start_ns_ = file_end_ns_ = t;
  } else {
    file_start_ns_ = std::min(file_start_ns_, t);
    file_end_ns_ = std::max(file_end_ns_, t);
  }
  // Counted only after the storage took the message; a write that throws leaves the counts alone.
  ++file_.message_count;
  ++topics_[last_index_].message_count;
}

}  // namespace writers
}  // namespace rosbag2_cpp
