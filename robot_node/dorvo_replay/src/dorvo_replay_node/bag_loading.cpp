// Which bag a playback plays, and reading it whole into memory.
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "dorvo_replay/replay_names.hpp"
#include "dorvo_replay_node.hpp"
#include "rosbag2_cpp/readers/sequential_reader.hpp"
#include "rosbag2_storage/storage_options.hpp"

namespace dorvo_replay
{

namespace fs = std::filesystem;

// The bag is chosen in order of precedence: the requested name, then the playback_bag parameter,
// then the bag in current_bag_uri_, and last the newest folder in record_dir_. Each fallback is
// reached only when the one before it is empty.
std::string DorvoReplayNode::resolve_playback_bag(const std::string & name)
{
  const std::string requested = trim(name);
  if (!requested.empty()) {
    // Names from the service stay inside record_dir (start checks this
    // before it calls here, see start_playback).
    fs::path path(expand_user(requested));
    // A relative name is taken from record_dir_: "demo" with a record_dir_ of "/data/bags" gives
    // "/data/bags/demo". A path with a root directory is kept as it is.
    if (!path.has_root_directory()) { path = fs::path(expand_user(record_dir_)) / path; }
    return path.string();
  }
  // Read afresh on each call without a requested name, so a parameter changed at run time counts
  // for the next playback. playback_bag_ only mirrors the value, even when it is empty.
  const std::string configured = get_parameter("playback_bag").as_string();
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    playback_bag_ = configured;
  }
  if (!configured.empty()) { return expand_user(configured); }
  {
    // The lock ends with this block, so the folder search below does not hold up others that need
    // status_mutex_.
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (!current_bag_uri_.empty()) { return current_bag_uri_; }
  }
  return newest_bag_folder(expand_user(record_dir_));
}

std::vector<DorvoReplayNode::BagEntry> DorvoReplayNode::load_bag_entries(
  const std::string & bag_folder, const std::atomic<bool> & cancel) const
{
  // Checked before the reader opens anything, so an oversized folder is refused without reading a
  // message. A bag of exactly max_bag_bytes_ is still accepted.
  if (hesk::bag_folder_bytes(bag_folder) > max_bag_bytes_) { throw std::runtime_error("REPLAY_BAG_TOO_LARGE"); }
  rosbag2_cpp::readers::SequentialReader reader;
  rosbag2_storage::StorageOptions storage;
  storage.uri = bag_folder;
  storage.storage_id = storage_id_;
  reader.open(storage, rosbag2_cpp::ConverterOptions{"cdr", "cdr"});
  const std::string ik_key = topic_key(bag_topic_);
  const std::string left_key = topic_key(hand_left_topic_);
  const std::string right_key = topic_key(hand_right_topic_);
  const std::string left_gripper_topic = resolve_node_topic(gripper_left_topic_);
  const std::string right_gripper_topic = resolve_node_topic(gripper_right_topic_);
  std::vector<BagEntry> entries;
  uint64_t bytes = 0;
  while (reader.has_next()) {
    // Polled once per message, so a cancellation takes effect between two reads and discards the
    // entries gathered so far.
    if (cancel.load()) { throw std::runtime_error("REPLAY_LOAD_CANCELLED"); }
    const auto message = reader.read_next();
    bytes += message->serialized_data ? message->serialized_data->buffer_length : 0;
    // The size on disk does not bound the size in memory, since MCAP chunks may be compressed;
    // hence this second check on the running payload total. Messages of topics that are skipped
    // further down count as well.
    if (bytes > max_bag_bytes_) { throw std::runtime_error("REPLAY_BAG_TOO_LARGE"); }
    const rclcpp::SerializedMessage serialized(*message->serialized_data);
    const std::string key = topic_key(message->topic_name);
    BagEntry entry{};
    entry.stamp_ns = message->time_stamp;
    if (key == ik_key) {
      entry.kind = ik_request;
      ik_serialization_.deserialize_message(&serialized, &entry.request);
    } else if (key == left_key || key == right_key) {
      entry.kind = key == left_key ? hand_left : hand_right;
      joint_state_serialization_.deserialize_message(&serialized, &entry.hand_joint_state);
    } else {
      const std::string topic = normalize_absolute_topic(message->topic_name);
      // Grippers are matched by full resolved topic name, not by topic_key as the IK and hand
      // topics are. Samples of any other topic are left out, and the rest keep the reader's order.
      if (topic != left_gripper_topic && topic != right_gripper_topic) { continue; }
      entry.kind = topic == left_gripper_topic ? gripper_left : gripper_right;
      Float32 value;
      float_serialization_.deserialize_message(&serialized, &value);
      entry.gripper = value.data;
    }
    entries.push_back(std::move(entry));
  }
  // A bag cut short or damaged before it was closed reads only in part; a
  // playback of that would replay half a session as if it were whole.
  const auto report = reader.read_report();
  if (!report.complete()) {
    throw std::runtime_error("REPLAY_BAG_INCOMPLETE: " + report.describe());
  }
  reader.close();
  return entries;
}

// The caller still blocks until the load ends; the worker thread only lets it watch for a shutdown
// meanwhile. The references captured by the task stay valid because this function does not return
// before the task has finished.
std::vector<DorvoReplayNode::BagEntry> DorvoReplayNode::load_bag_entries_off_thread(
  const std::string & bag_folder)
{
  std::atomic<bool> cancel{false};
  auto loading = std::async(
    std::launch::async, [this, &bag_folder, &cancel] { return load_bag_entries(bag_folder, cancel); });
  while (loading.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (hesk::shutdown_requested.load() || node_stopped_) { cancel = true; }
  }
  // Rethrows in the caller whatever load_bag_entries threw, including REPLAY_LOAD_CANCELLED.
  return loading.get();
}

}  // namespace dorvo_replay
