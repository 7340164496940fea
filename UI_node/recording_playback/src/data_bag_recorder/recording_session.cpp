// A recording session: lease, session folder, bag writer, camera start, the
// subscriptions that follow the graph, the writer thread and the stop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "hesk/publication_gaps.hpp"
#include "recording_playback/data_bag_recorder.hpp"
#include "recording_playback/recording_qos.hpp"
#include "recording_playback/topic_names.hpp"
#include "rosbag2_storage/storage_options.hpp"
#include "rosbag2_storage/topic_metadata.hpp"

namespace recording_playback
{

namespace
{

// Makes one folder with mode 02770; false when the name is taken. The mode
// is set through a descriptor opened without following links, so a link
// planted at the name is never changed.
bool make_private_folder(const std::string & path)
{
  // mkdir's mode is reduced by the umask, which is why fchmod sets the final mode afterwards.
  // EEXIST is the one failure reported as false, so the caller can try another name.
  if (mkdir(path.c_str(), 0770) != 0) {
    if (errno == EEXIST) { return false; }
    throw std::runtime_error(path + ": " + std::strerror(errno));
  }
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fchmod(fd, 02770) != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    if (fd >= 0) { close(fd); }
    throw std::runtime_error(path + ": " + std::strerror(error));
  }
  close(fd);
  return true;
}

}  // namespace

// Tries the bare time stamp name, then "-001" to "-999", then one last name ending in the
// microseconds of the current second. Returns the full path and leaves the bare folder name in
// `name`.
std::string DataBagRecorder::make_unique_recording_directory(std::string & name) const
{
  const std::time_t seconds =
    std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%y-%m-%d-%H-%M-%S", &local);
  const std::string base = std::string("my_bag-") + stamp;
  // mkdir itself decides which name is free, so two recorders starting in
  // the same second never share a folder.
  for (int i = 0; i <= 999; ++i) {
    char suffix[8] = "";
    if (i > 0) { std::snprintf(suffix, sizeof(suffix), "-%03d", i); }
    const std::string candidate = base + suffix;
    if (make_private_folder(storage_root_ + "/" + candidate)) {
      name = candidate;
      return storage_root_ + "/" + candidate;
    }
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 1000000;
  name = base + "-" + std::to_string(micros);
  if (!make_private_folder(storage_root_ + "/" + name)) {
    throw std::runtime_error(storage_root_ + "/" + name + ": " + std::strerror(EEXIST));
  }
  return storage_root_ + "/" + name;
}

// Sets a session up in order: lease, topics, folders, bag, camera, and only then recording_, the
// writer thread and the subscriptions. It throws when a step fails, except for a camera that is
// not required.
void DataBagRecorder::start_recording(const json & topics)
{
  if (hesk::shutdown_requested.load()) { throw std::runtime_error("RECORDER_SHUTTING_DOWN"); }
  lease_.acquire(get_namespace());
  record_all_topics_ = true;
  selected_topics_.clear();
  if (topics.is_array() && !topics.empty()) {
    record_all_topics_ = false;
    std::string ns = get_namespace();
    const std::string rosns = namespace_prefix(ros_namespace_);
    for (const json & element : topics) {
      if (!element.is_string()) { continue; }
      const std::string t = normalize_absolute_topic(element.get<std::string>());
      std::string key = t;
      // A name may be given without its namespace. For a node in "/r1", "joint_states" becomes
      // "/joint_states", which is not allowed as such, so "/r1/joint_states" is tried and then the
      // ros_namespace form.
      if (!allowed_topic_set_.count(t) && !global_topic_set_.count(t) && !ns.empty() && ns != "/") {
        while (ns.size() > 1 && ns.back() == '/') { ns.pop_back(); }
        if (allowed_topic_set_.count(ns + t)) {
          key = ns + t;
        } else if (!rosns.empty() && allowed_topic_set_.count("/" + rosns + t)) {
          key = "/" + rosns + t;
        }
      }
      // Names that are not allowed are skipped, not fatal. If none is left, record_all_topics_ is
      // still false, so the bag stays empty instead of taking everything.
      if (allowed_topic_set_.count(key)) {
        selected_topics_.insert(key);
      } else {
        RCLCPP_INFO(
          get_logger(), "Ignoring non-whitelisted topic: %s", element.get<std::string>().c_str());
      }
    }
  }

  std::string name;
  std::string dir;
  try {
    std::filesystem::create_directories(storage_root_);
    dir = make_unique_recording_directory(name);
    if (!make_private_folder(dir + "/" + video_dir_name_)) {
      throw std::runtime_error(dir + "/" + video_dir_name_ + ": " + std::strerror(EEXIST));
    }
  } catch (const std::exception & e) {
    const std::string error = std::string("STORAGE_CREATE_FAILED: ") + e.what();
    {
      std::lock_guard<std::mutex> lock(write_mutex_);
      storage_error_ = error;
    }
    lease_.release();
    RCLCPP_ERROR(
      get_logger(), "Failed to create recording directory %s: %s",
      (storage_root_ + "/" + name).c_str(), e.what());
    throw std::runtime_error(error);
  }
  // Only the video folder is made beforehand; the bag folder is left to the rosbag2 writer, which
  // creates it and refuses one that exists.
  const std::string data = dir + "/" + bag_data_dir_name_;
  const std::string video = dir + "/" + video_dir_name_;

  try {
    writer_ = std::make_unique<rosbag2_cpp::Writer>();
    rosbag2_storage::StorageOptions storage;
    storage.uri = data;
    storage.storage_id = storage_id_;
    writer_->open(storage, rosbag2_cpp::ConverterOptions{});
  } catch (...) {
    writer_.reset();
    lease_.release();
    throw;
  }

  // An optional camera that fails leaves its text in camera_error_ and the bag is recorded without
  // it; a required one closes the bag and fails the start. The request can block for about 11 s,
  // and no topic is subscribed until it returns.
  if (session_record_camera_) {
    try {
      request_video(true, video);
    } catch (const std::exception & e) {
      camera_error_ = e.what();
      if (session_camera_required_) {
        writer_->close();
        writer_.reset();
        {
          std::lock_guard<std::mutex> lock(write_mutex_);
          storage_error_ = camera_error_;
        }
        // With an answer still pending the lease is kept. recording_ is false here, so
        // compensate_camera() will stop a camera that starts late and then release the lease.
        if (!camera_pending()) { lease_.release(); }
        throw;
      }
    }
  }

  // Set before ensure_recording_subscriptions(), which does nothing without it.
  recording_ = true;
  bag_path_ = data;
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    storage_error_.clear();
  }
  written_messages_ = 0;
  write_errors_ = 0;
  dropped_messages_ = 0;
  missed_messages_ = 0;
  // Must come before the subscriptions, as it empties the queue and would discard messages already
  // received.
  start_writer_thread();
  ensure_recording_subscriptions();
  if (!recording_subscriptions_.empty()) {
    RCLCPP_INFO(
      get_logger(), "Recording started: %s (created %zu subscriptions after start command)",
      name.c_str(), recording_subscriptions_.size());
  } else {
    RCLCPP_WARN(
      get_logger(), "No selected whitelisted topics found; bag is currently empty: %s",
      name.c_str());
  }
}

// Worked out from the publishers known at this moment; a subscription that exists is not adjusted
// when others join.
rclcpp::QoS DataBagRecorder::recording_qos(const std::string & topic) const
{
  return recording_playback::recording_qos(
    get_publishers_info_by_topic(topic), static_cast<size_t>(subscription_qos_depth_));
}

// Called at the start and then every second. Topics already subscribed are skipped, and one whose
// subscription failed is tried again on the next call.
void DataBagRecorder::ensure_recording_subscriptions()
{
  if (!recording_ || !writer_) { return; }
  for (const auto & [topic, types] : get_topic_names_and_types()) {
    if (types.empty() || !allowed_topic_set_.count(topic)) { continue; }
    if (!record_all_topics_ && !selected_topics_.count(topic)) { continue; }
    if (recording_subscriptions_.count(topic)) { continue; }
    const std::string type = types.front();
    const std::string name = topic;
    try {
      auto gaps = std::make_shared<hesk::PublicationGapCounter>();
      auto shared_type = std::make_shared<const std::string>(type);
      auto subscription = create_generic_subscription(
        name, type, recording_qos(name),
        [this, name, shared_type, gaps](
          std::shared_ptr<rclcpp::SerializedMessage> message, const rclcpp::MessageInfo & info) {
          // Samples that never reached us (a full reader history while we
          // were stalled, a lost datagram) count as lost as well.
          missed_messages_ += gaps->missed_before(info);
          if (!recording_ || !writer_ || !message) { return; }
          auto bag_message = std::make_shared<rosbag2_storage::SerializedBagMessage>();
          // The time of reception on the node's clock, not the time of publication.
          bag_message->time_stamp = now().nanoseconds();
          bag_message->topic_name = name;
          // The bag message points into the received message and shares its ownership, so the
          // bytes are not copied. The pointer is taken first because `message` is empty after the
          // move.
          rcutils_uint8_array_t * bytes = &message->get_rcl_serialized_message();
          bag_message->serialized_data =
            std::shared_ptr<rcutils_uint8_array_t>(std::move(message), bytes);
          bool wake = false;
          {
            std::lock_guard<std::mutex> lock(write_mutex_);
            // A full queue refuses the new message instead of blocking the callback; the loss is
            // counted and reported at the stop.
            if (write_queue_.size() >= write_queue_limit_) {
              ++dropped_messages_;
              return;
            }
            write_queue_.push_back({std::move(bag_message), shared_type});
            // Equality gives one wake-up as the queue reaches a batch, not one for each further
            // message.
            wake = write_queue_.size() == kWriteBatch;
          }
          if (wake) { write_cv_.notify_one(); }
        });
      subscription_types_[topic] = type;
      recording_subscriptions_[topic] = subscription;
      RCLCPP_INFO(
        get_logger(), "Recording subscription created: %s (%s)", topic.c_str(), type.c_str());
    } catch (const std::exception & e) {
      RCLCPP_ERROR(
        get_logger(), "Failed to subscribe topic %s (%s): %s", topic.c_str(), type.c_str(),
        e.what());
    }
  }
}

// The old thread is joined first, since assigning to a std::thread that is still joinable ends the
// program. writer_topics_ is emptied because a new bag knows no topics yet; no lock is needed
// while no writer thread runs.
void DataBagRecorder::start_writer_thread()
{
  finish_writer_thread();
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    writer_stop_ = false;
    write_queue_.clear();
  }
  writer_topics_.clear();
  writer_thread_ = std::thread([this] { writer_loop(); });
}

// The flag is set under the lock so the writer cannot miss the wake-up between its check and its
// wait. Do not call this with write_mutex_ held: the writer needs it to finish. A second call does
// no harm.
void DataBagRecorder::finish_writer_thread()
{
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    writer_stop_ = true;
  }
  write_cv_.notify_all();
  if (writer_thread_.joinable()) { writer_thread_.join(); }
}

// Takes write_mutex_ itself, so the caller must not hold it. The newest error replaces an earlier
// one.
void DataBagRecorder::record_write_error(const std::string & text)
{
  ++write_errors_;
  std::lock_guard<std::mutex> lock(write_mutex_);
  storage_error_ = text;
}

void DataBagRecorder::writer_loop()
{
  std::deque<QueuedMessage> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(write_mutex_);
      // A full batch wakes the thread at once, anything less within
      // kWriteDelay: a message waits at most that long for the disk.
      write_cv_.wait_for(
        lock, kWriteDelay, [this] { return writer_stop_ || write_queue_.size() >= kWriteBatch; });
      // The queue is drained before the thread ends: a stop loses nothing.
      if (write_queue_.empty()) {
        if (writer_stop_) { return; }
        continue;
      }
      // Swapping keeps the lock short, and callbacks can go on queueing during the disk writes. A
      // batch in hand comes on top of the queue, so with a limit of 10000 up to 20000 messages can
      // be in memory.
      batch.swap(write_queue_);
    }
    for (QueuedMessage & item : batch) {
      const std::string & topic = item.message->topic_name;
      try {
        // A topic enters the bag with its first message, so a subscribed topic that stays silent
        // does not appear in it.
        if (!writer_topics_.count(topic)) {
          rosbag2_storage::TopicMetadata metadata;
          metadata.name = topic;
          metadata.type = *item.type;
          metadata.serialization_format = "cdr";
          writer_->create_topic(metadata);
          writer_topics_.insert(topic);
        }
        writer_->write(item.message);
        ++written_messages_;
      } catch (const std::exception & e) {
        // One failed message does not end the loop. A topic that could not be created is not
        // remembered, so its next message tries again.
        record_write_error(std::string("MCAP_WRITE_FAILED: ") + e.what());
        RCLCPP_ERROR_THROTTLE(
          get_logger(), *get_clock(), 2000, "Failed to write topic %s: %s", topic.c_str(),
          e.what());
      }
    }
    batch.clear();
  }
}

void DataBagRecorder::destroy_recording_subscriptions()
{
  const size_t n = recording_subscriptions_.size();
  recording_subscriptions_.clear();
  subscription_types_.clear();
  if (n > 0) { RCLCPP_INFO(get_logger(), "Destroyed %zu recording subscriptions", n); }
}

// The order matters: recording_ goes false so that nothing new is queued, the subscriptions go,
// the camera is stopped, and the writer thread drains the queue and is joined before the bag is
// closed. Failures of the camera or the bag are stored, not thrown, so the later steps still run.
void DataBagRecorder::stop_recording()
{
  recording_ = false;
  destroy_recording_subscriptions();
  if (camera_recording_) {
    try {
      request_video(false, "");
    } catch (const std::exception & e) {
      RCLCPP_ERROR(get_logger(), "Video recorder stop failed: %s", e.what());
      camera_error_ = e.what();
      if (session_camera_required_) {
        std::lock_guard<std::mutex> lock(write_mutex_);
        storage_error_ = camera_error_;
      }
      // A timeout leaves an answer for compensate_camera() to settle; a definite failure leaves
      // the camera's state unknown.
      if (!camera_pending()) { camera_quarantined_ = true; }
    }
  }
  finish_writer_thread();
  if (writer_) {
    try {
      writer_->close();
      writer_.reset();
      // Runs after the writer is closed and gone, when the file is complete.
      hesk::verify_finalized_mcap(bag_path_, written_messages_.load());
    } catch (const std::exception & e) {
      record_write_error(std::string("MCAP_FINALIZE_FAILED: ") + e.what());
      writer_.reset();
    }
  }
  const uint64_t lost = lost_messages();
  if (lost > 0) {
    const std::string text = "MCAP_WRITE_FAILED: " + std::to_string(lost) + " messages lost (" +
                             std::to_string(dropped_messages_.load()) +
                             " with the write queue full, " +
                             std::to_string(missed_messages_.load()) + " never received)";
    RCLCPP_ERROR(get_logger(), "Recording incomplete: %s", text.c_str());
    std::lock_guard<std::mutex> lock(write_mutex_);
    // Fills the text only if it is empty, so a write or finalize error is not hidden by the loss
    // count.
    if (storage_error_.empty()) { storage_error_ = text; }
  }
  // With the camera unresolved the lease stays held until compensate_camera() or a later stop
  // command settles it.
  if (!camera_pending() && !camera_quarantined_) { lease_.release(); }
  selected_topics_.clear();
  record_all_topics_ = true;
  RCLCPP_INFO(get_logger(), "Recording stopped; idle data subscriptions=0");
}

}  // namespace recording_playback
