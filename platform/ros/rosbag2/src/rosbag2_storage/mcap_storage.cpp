// The "mcap" storage: one MCAP file per storage object, with the ros2
// profile, ros2msg schemas, cdr channels and the publishers' QoS profiles in
// each channel's "offered_qos_profiles" metadata.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include "mcap_io/reader.hpp"
#include "mcap_io/writer.hpp"
#include "rosbag2_storage/message_definitions.hpp"
#include "rosbag2_storage/ros_helper.hpp"
#include "rosbag2_storage/storage_factory.hpp"

namespace rosbag2_storage
{

namespace
{

constexpr const char * kStorageId = "mcap";
// create_topic() writes the profiles under this key and index() looks them up by it, so changing
// it hides the profiles of files already recorded.
constexpr const char * kQosKey = "offered_qos_profiles";

// Case does not matter and an empty text means no compression. The error quotes the text as it was
// given, not in lower case.
mcap_io::Compression parse_compression(const std::string & text)
{
  std::string t = text;
  std::transform(t.begin(), t.end(), t.begin(), ::tolower);
  if (t == "none" || t.empty()) { return mcap_io::Compression::None; }
  if (t == "lz4") { return mcap_io::Compression::Lz4; }
  if (t == "zstd") { return mcap_io::Compression::Zstd; }
  throw std::runtime_error("unknown MCAP compression '" + text + "'");
}

// The preset sets the starting values and the config file then overrides single fields.
// "zstd_small" with a compressionLevel of 5 in the file gives zstd at level 5, still with chunks
// of 4 * 1024 * 1024 = 4194304 bytes.
mcap_io::WriterOptions writer_options(const StorageOptions & options)
{
  mcap_io::WriterOptions w;
  const std::string & preset = options.storage_preset_profile;
  if (preset.empty() || preset == "zstd_fast") {
    w.compression = mcap_io::Compression::Zstd;
    w.compression_level = 1;
  } else if (preset == "none") {
    w.compression = mcap_io::Compression::None;
  } else if (preset == "fastwrite") {
    w.chunked = false;
    w.compression = mcap_io::Compression::None;
  } else if (preset == "lz4") {
    w.compression = mcap_io::Compression::Lz4;
    w.compression_level = 0;
  } else if (preset == "zstd_small") {
    w.compression = mcap_io::Compression::Zstd;
    w.compression_level = 15;
    w.chunk_size = 4 * 1024 * 1024;
  } else {
    throw std::runtime_error("unknown MCAP storage preset profile '" + preset + "'");
  }
  if (!options.storage_config_uri.empty()) {
    YAML::Node config;
    // Covers the conversions as well as the loading, so a value of the wrong kind is also reported
    // with the config's path.
    try {
      config = YAML::LoadFile(options.storage_config_uri);
      if (config["compression"]) {
        w.compression = parse_compression(config["compression"].as<std::string>());
      }
      if (config["compressionLevel"]) {
        w.compression_level = config["compressionLevel"].as<int>();
      }
      if (config["chunkSize"]) { w.chunk_size = config["chunkSize"].as<uint64_t>(); }
      // The key is a negative, so it is inverted: noChunking true turns chunks off, even if the
      // preset had them on.
      if (config["noChunking"]) { w.chunked = !config["noChunking"].as<bool>(); }
    } catch (const YAML::Exception & e) {
      throw std::runtime_error(
        "MCAP storage config " + options.storage_config_uri + ": " + e.what());
    }
  }
  return w;
}

void check_storage_id(const StorageOptions & options)
{
  // An empty id is accepted and means the built-in storage.
  if (!options.storage_id.empty() && options.storage_id != kStorageId) {
    throw std::runtime_error(
      "storage id '" + options.storage_id + "' is not available; only \"mcap\" is built in");
  }
}

// Writes one MCAP file, opened by the constructor. Each topic becomes a channel, found either by
// name or by creation index, and both ways of writing end in write_on(). Errors of mcap_io leave
// as std::runtime_error, so callers need not know that library's exception type.
class McapWriteStorage : public storage_interfaces::ReadWriteInterface
{
public:
  // The extension is added here: the uri "bags/run1/run1_0" becomes the file "run1_0.mcap", the
  // name get_relative_file_path() reports.
  explicit McapWriteStorage(const StorageOptions & options) : path_(options.uri + ".mcap")
  {
    try {
      writer_.open(path_, writer_options(options));
    } catch (const mcap_io::McapError & e) {
      throw std::runtime_error(e.what());
    }
  }

  void create_topic(const TopicMetadata & topic) override
  {
    // A repeated topic adds no entry to channel_by_index_, so the indexes count distinct names.
    if (channels_.count(topic.name) != 0) { return; }
    try {
      // Topics of one type share a schema, so its definition is looked up and added for the first
      // of them only.
      auto schema = schemas_.find(topic.type);
      if (schema == schemas_.end()) {
        const std::string definition = find_message_definition(topic.type);
        // A missing definition does not stop the recording; the set keeps the warning to one per
        // type.
        if (definition.empty() && warned_.insert(topic.type).second) {
          std::cerr << "[rosbag2_storage] no message definition found for " << topic.type
                    << "; its MCAP schema is empty\n";
        }
        schema =
          schemas_.emplace(topic.type, writer_.add_schema(topic.type, "ros2msg", definition)).first;
      }
      const uint16_t channel = writer_.add_channel(
        topic.name, topic.serialization_format, schema->second,
        {{kQosKey, topic.offered_qos_profiles}});
      // Both containers must grow together: the i-th topic created has its channel at position i,
      // which is the index passed to write().
      channels_.emplace(topic.name, channel);
      channel_by_index_.push_back(channel);
    } catch (const mcap_io::McapError & e) {
      throw std::runtime_error(e.what());
    }
  }

  void write(const SerializedBagMessage & message) override
  {
    // Recorders write runs of one topic; skip the map lookup for those.
    if (last_channel_ == 0 || last_topic_ != message.topic_name) {
      const auto it = channels_.find(message.topic_name);
      if (it == channels_.end()) { refuse_topic(message.topic_name); }
      // Keeps a copy of the name next to its channel, so the next message can be compared without
      // the map.
      last_topic_ = it->first;
      last_channel_ = it->second;
    }
    write_on(last_channel_, message);
  }

  // The index alone picks the channel; the name serves only the error text. The caller must
  // therefore number topics in the order it created them, without counting repeats.
  void write(const SerializedBagMessage & message, size_t topic_index) override
  {
    if (topic_index >= channel_by_index_.size()) { refuse_topic(message.topic_name); }
    write_on(channel_by_index_[topic_index], message);
  }

  void close() override
  {
    try {
      writer_.close();
    } catch (const mcap_io::McapError & e) {
      throw std::runtime_error(e.what());
    }
  }

  std::string get_relative_file_path() const override
  {
    return std::filesystem::path(path_).filename().string();
  }
  uint64_t get_bagfile_size() const override { return writer_.size_estimate(); }
  std::string get_storage_identifier() const override { return kStorageId; }

private:
  // Marked noreturn because the callers go on to use the lookup's result and depend on not coming
  // back from here.
  [[noreturn, gnu::noinline, gnu::cold]] static void refuse_topic(const std::string & topic)
  {
    throw std::runtime_error(
      "Trying to write a message on topic '" + topic + "' that was not created in the storage");
  }

  void write_on(uint16_t channel, const SerializedBagMessage & message)
  {
    const rcutils_uint8_array_t * data = message.serialized_data.get();
    // A bag message is stored with a single time, so the same value fills both time arguments
    // below.
    const auto t = static_cast<uint64_t>(message.time_stamp);
    try {
      // A message without data is written with a length of 0, not refused.
      writer_.write(channel, t, t, data ? data->buffer : nullptr, data ? data->buffer_length : 0);
    } catch (const mcap_io::McapError & e) {
      throw std::runtime_error(e.what());
    }
  }

  std::string path_;
  mcap_io::Writer writer_;
  std::map<std::string, uint16_t> schemas_;   // by type name
  std::map<std::string, uint16_t> channels_;  // by topic name
  std::vector<uint16_t> channel_by_index_;    // in topic creation order
  std::string last_topic_;
  // 0 means that no topic has been looked up yet. A channel numbered 0 would still be written
  // correctly, only looked up each time.
  uint16_t last_channel_ = 0;
  // Type names already reported as having no definition.
  std::set<std::string> warned_;
};

// Reads one MCAP file. The constructor collects the metadata first, then messages are pulled one
// at a time: has_next() fetches the next one that passes the filter into next_, and read_next()
// hands it over.
class McapReadStorage : public storage_interfaces::ReadOnlyInterface
{
public:
  explicit McapReadStorage(const StorageOptions & options) : path_(options.uri)
  {
    // "bag/run1_0" becomes "bag/run1_0.mcap" when no such path exists; an existing file is opened
    // under its own name, whatever its extension.
    if (std::filesystem::path(path_).extension() != ".mcap" && !std::filesystem::exists(path_)) {
      path_ += ".mcap";
    }
    try {
      reader_.open(path_);
      index();
      // index() may have read through to the end, so the file is opened again to start at the
      // first message.
      reader_.open(path_);
    } catch (const mcap_io::McapError & e) {
      throw std::runtime_error(e.what());
    }
  }

  bool has_next() override
  {
    // A message already waiting is kept, so repeated calls do not skip any.
    if (next_) { return true; }
    mcap_io::MessageView m;
    try {
      while (reader_.next_message(m)) {
        const auto & channel = reader_.channels().at(m.channel_id);
        // An empty filter lets all topics through.
        if (!filter_.empty() && filter_.count(channel.topic) == 0) { continue; }
        // Beyond 2^63 - 1 the cast to the signed bag time would turn negative. The check in
        // index() sees only the first and last times, which may come from the summary, so each
        // message handed out is checked too.
        if (m.log_time > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          throw std::runtime_error(
            path_ + ": message log time " + std::to_string(m.log_time) +
            " ns is past the latest bag time (2^63 - 1 ns)");
        }
        auto message = std::make_shared<SerializedBagMessage>();
        message->topic_name = channel.topic;
        message->time_stamp = static_cast<rcutils_time_point_value_t>(m.log_time);
        message->serialized_data = make_serialized_message(m.data, m.data_size);
        next_ = std::move(message);
        return true;
      }
    } catch (const mcap_io::McapError & e) {
      throw std::runtime_error(e.what());
    }
    return false;
  }

  std::shared_ptr<SerializedBagMessage> read_next() override
  {
    if (!has_next()) { throw std::runtime_error("no more messages in " + path_); }
    // The move leaves next_ null, which makes the next has_next() read on. It also finds the
    // message itself, so read_next() can be called without asking first.
    return std::move(next_);
  }

  // Lists the topics of the whole file; the filter does not narrow it.
  std::vector<TopicMetadata> get_all_topics_and_types() override
  {
    std::vector<TopicMetadata> topics;
    for (const auto & t : metadata_.topics_with_message_count) {
      topics.push_back(t.topic_metadata);
    }
    return topics;
  }

  BagMetadata get_metadata() override { return metadata_; }
  void set_filter(const StorageFilter & filter) override
  {
    // Applies to messages read from here on and does not rewind the file. A filter without topics
    // acts like reset_filter().
    filter_ = std::set<std::string>(filter.topics.begin(), filter.topics.end());
  }
  void reset_filter() override { filter_.clear(); }
  std::string get_relative_file_path() const override
  {
    return std::filesystem::path(path_).filename().string();
  }
  uint64_t get_bagfile_size() const override { return reader_.file_size(); }
  std::string get_storage_identifier() const override { return kStorageId; }
  // Stays empty unless index() had to scan the file and the reader did not find it finished.
  std::string unfinished_reason() const override { return unfinished_; }

private:
  // Topics, counts and times of the file. A finished file has them in its
  // summary; an unfinished one is scanned, which also says what it recovers.
  void index()
  {
    // The summary and the scan fill the same variables, so the metadata below is built the same
    // way for both.
    std::map<uint16_t, mcap_io::Channel> channels;
    std::map<uint16_t, mcap_io::Schema> schemas;
    std::map<uint16_t, size_t> counts;
    uint64_t start = 0;
    uint64_t end = 0;
    size_t total = 0;
    const auto & summary = reader_.summary();
    // Statistics are optional in a summary; without them the counts and times can only come from a
    // scan.
    if (summary && summary->statistics) {
      for (const auto & s : summary->schemas) { schemas[s.id] = s; }
      for (const auto & c : summary->channels) { channels[c.id] = c; }
      for (const auto & [id, n] : summary->statistics->channel_message_counts) { counts[id] = n; }
      total = summary->statistics->message_count;
      start = summary->statistics->message_start_time;
      end = summary->statistics->message_end_time;
    } else {
      mcap_io::MessageView m;
      while (reader_.next_message(m)) {
        // The first message sets both bounds, since the initial 0 would otherwise win the minimum.
        // Log times 30, 20, 50 give 20 to 50.
        if (total == 0) { start = end = m.log_time; }
        start = std::min(start, m.log_time);
        end = std::max(end, m.log_time);
        ++counts[m.channel_id];
        ++total;
      }
      schemas = reader_.schemas();
      channels = reader_.channels();
      // Not an error: the messages before the break stay readable, and the reason is kept for
      // unfinished_reason().
      if (!reader_.finished()) {
        unfinished_ = reader_.stop_reason() + "; " + std::to_string(reader_.unread_bytes()) +
                      " bytes at its end unreadable";
        std::cerr << "[rosbag2_storage] " << path_ << " is unfinished (" << reader_.stop_reason()
                  << "); " << total << " messages recovered, " << reader_.unread_bytes()
                  << " bytes at its end unreadable\n";
      }
    }
    // Bag times are signed nanoseconds: a later log time has no bag time.
    for (const uint64_t t : {start, end}) {
      if (t > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw std::runtime_error(
          path_ + ": message log time " + std::to_string(t) +
          " ns is past the latest bag time (2^63 - 1 ns)");
      }
    }
    metadata_.storage_identifier = kStorageId;
    metadata_.relative_file_paths = {get_relative_file_path()};
    metadata_.message_count = total;
    metadata_.starting_time =
      time_point(std::chrono::duration_cast<time_point::duration>(std::chrono::nanoseconds(start)));
    // Times 20 and 50 give 30 ns. In a scanned file without messages both are 0, and so is the
    // duration.
    metadata_.duration = std::chrono::nanoseconds(end - start);
    // One entry per channel, in order of channel id, so a name that has two channels appears
    // twice.
    for (const auto & [id, c] : channels) {
      TopicInformation ti;
      ti.topic_metadata.name = c.topic;
      const auto schema = schemas.find(c.schema_id);
      // A channel whose schema id is unknown is still listed, with an empty type name.
      ti.topic_metadata.type = schema != schemas.end() ? schema->second.name : std::string();
      ti.topic_metadata.serialization_format = c.message_encoding;
      const auto qos = c.metadata.find(kQosKey);
      ti.topic_metadata.offered_qos_profiles =
        qos != c.metadata.end() ? qos->second : std::string();
      // For a channel without messages, the map creates the missing count as 0.
      ti.message_count = counts[id];
      metadata_.topics_with_message_count.push_back(std::move(ti));
    }
    // The storage is a single file, so its entry repeats the times and count of the whole.
    FileInformation fi;
    fi.path = get_relative_file_path();
    fi.starting_time = metadata_.starting_time;
    fi.duration = metadata_.duration;
    fi.message_count = total;
    metadata_.files = {fi};
  }

  std::string path_;
  mcap_io::Reader reader_;
  BagMetadata metadata_;
  std::set<std::string> filter_;
  // The message found by has_next() and not yet taken; null when there is none waiting.
  std::shared_ptr<SerializedBagMessage> next_;
  std::string unfinished_;
};

}  // namespace

std::shared_ptr<storage_interfaces::ReadOnlyInterface> StorageFactory::open_read_only(
  const StorageOptions & options)
{
  // Checked before the file is touched, so a wrong id fails with its own message.
  check_storage_id(options);
  return std::make_shared<McapReadStorage>(options);
}

std::shared_ptr<storage_interfaces::ReadWriteInterface> StorageFactory::open_read_write(
  const StorageOptions & options)
{
  check_storage_id(options);
  // The constructor opens the output file, so a bad preset, config or path throws from this call
  // and not at the first write.
  return std::make_shared<McapWriteStorage>(options);
}

}  // namespace rosbag2_storage
