// A recording session: lease, bag folder and writer, camera start, the typed
// and generic subscriptions feeding the bounded queue, the writer thread and
// the stop with its finished-bag check.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "dorvo_replay/replay_names.hpp"
#include "dorvo_replay_node.hpp"
#include "recording_playback/recording_qos.hpp"
#include "replay_texts.hpp"
#include "recording_playback/topic_names.hpp"
#include "reply.hpp"
#include "rosbag2_storage/storage_options.hpp"
#include "rosbag2_storage/topic_metadata.hpp"

namespace dorvo_replay
{

namespace fs = std::filesystem;

namespace
{

// The received or serialized bytes taken over by a bag message, freed with it.
std::shared_ptr<rcutils_uint8_array_t> take_buffer(rclcpp::SerializedMessage & message)
{
  // The message gives up its bytes, so nothing is copied. The array struct has no destructor that
  // frees its buffer, so the deleter does it with std::free, which matches the default allocator.
  // The captured `raw` keeps the struct itself alive until then.
  auto raw = std::make_shared<rcutils_uint8_array_t>(message.release_rcl_serialized_message());
  return std::shared_ptr<rcutils_uint8_array_t>(raw.get(), [raw](rcutils_uint8_array_t * a) {
    std::free(a->buffer);
    a->buffer = nullptr;
  });
}

// The name is exact to the second, so two unnamed starts within one second give the same folder
// and the second is refused as existing. localtime_r fills a local struct, where localtime would
// share one between threads.
std::string local_time_name()
{
  const std::time_t seconds =
    std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local);
  return std::string("ik_request_") + stamp;
}

}  // namespace

// Each core entry is allowed under up to three names. With the node in "/lab" and a prefix of
// "yx", "joint_states" admits "/joint_states", "/lab/joint_states" and "/yx/joint_states". Global
// entries are admitted under one name.
void DorvoReplayNode::build_allowed_topics(
  const std::vector<std::string> & core, const std::vector<std::string> & global)
{
  const std::string prefix = recording_playback::namespace_prefix(ros_namespace_);
  std::string ns = get_namespace();
  // The root namespace counts as none, as putting "/" before an absolute topic would give a double
  // slash.
  if (ns == "/") { ns.clear(); }
  while (ns.size() > 1 && ns.back() == '/') { ns.pop_back(); }
  for (const std::string & entry : core) {
    const std::string topic = normalize_absolute_topic(entry);
    allowed_topics_.insert(topic);
    if (!ns.empty()) { allowed_topics_.insert(ns + topic); }
    if (!prefix.empty()) { allowed_topics_.insert("/" + prefix + topic); }
  }
  for (const std::string & entry : global) {
    allowed_topics_.insert(normalize_absolute_topic(entry));
  }
  // These topics have their own typed callbacks. refresh_recording_topics skips them, or their
  // messages would be recorded twice.
  typed_topics_ = {
    resolve_node_topic(input_topic_), normalize_absolute_topic(hand_left_topic_),
    normalize_absolute_topic(hand_right_topic_)};
}

// An empty name becomes a time-based one, a relative path is placed under record_dir_ and a rooted
// path stays as it is. Whether a given name lies inside record_dir_ is checked by start_recording,
// not here.
std::string DorvoReplayNode::resolve_record_bag_uri(const std::string & name) const
{
  std::string n = trim(name);
  if (n.empty()) { n = local_time_name(); }
  fs::path path(expand_user(n));
  if (!path.has_root_directory()) { path = fs::path(expand_user(record_dir_)) / path; }
  return path.string();
}

// Checks everything that can be refused cheaply first, then opens the bag, then starts the camera,
// and only then lets messages in. A refusal before the bag is opened therefore leaves no bag
// behind.
template <typename Reply>
void DorvoReplayNode::start_recording(
  const std::shared_ptr<Reply> & reply, const std::string & name)
{
  std::lock_guard<std::mutex> state(state_mutex_);
  const auto refuse = [&](int64_t code, const std::string & text) {
    fail_with_status(reply, code, text);
  };
  if (hesk::shutdown_requested.load() || node_stopped_) {
    fail_response(reply, 13, texts::kShuttingDown);
    return;
  }
  if (playback_active_) { return refuse(8, texts::kRecordWhilePlayback); }
  if (recording_) {
    std::string current;
    {
      std::lock_guard<std::mutex> lock(status_mutex_);
      current = current_bag_uri_;
    }
    return refuse(2, texts::kAlreadyRecording + current);
  }
  // An earlier camera request without a settled outcome blocks a new recording, whose own camera
  // request would otherwise overlap with it.
  if (camera_transaction_open()) {
    fail_response(reply, 13, texts::kCameraTransactionUnresolved);
    return;
  }
  hesk::ActivityLease lease;
  try {
    lease.acquire(get_namespace());
  } catch (const std::exception & e) {
    fail_response(reply, 8, e.what());
    return;
  }
  // A name from the service names a folder of the recordings, never a path
  // elsewhere on the robot.
  const std::string requested = trim(name);
  std::string bag = resolve_record_bag_uri(name);
  if (!valid_utf8(requested)) { return refuse(10, texts::kBagNameNotUtf8 + requested); }
  if (!requested.empty()) {
    // The path returned by the check replaces the one resolved above, so the bag is opened at
    // exactly the path that was checked.
    const auto inside = bag_path_inside(expand_user(requested), expand_user(record_dir_));
    if (!inside) { return refuse(10, texts::kBagNameOutside + requested); }
    bag = *inside;
  }
  try {
    fs::create_directories(expand_user(record_dir_));
  } catch (const std::exception & e) {
    return refuse(11, texts::kRecordDirFailed + std::string(e.what()));
  }
  std::error_code exists_error;
  // symlink_status does not follow links, so even a link pointing nowhere counts as an existing
  // name and is refused.
  if (fs::exists(fs::symlink_status(bag, exists_error))) {
    return refuse(10, texts::kBagExists + bag);
  }

  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    write_queue_.clear();
  }
  // Counters start at zero for each session: written_messages_ is compared with the finished bag,
  // and a leftover drop or write error would make the next stop report data loss.
  queued_messages_ = 0;
  written_messages_ = 0;
  dropped_messages_ = 0;
  write_errors_ = 0;
  skipped_topic_warnings_.clear();
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    camera_error_.clear();
    recording_error_.clear();
  }
  try {
    // The writer is prepared in a local variable and handed to bag_writer_ only once it is open
    // and has its three typed topics. If a step throws, the writer thread never sees a
    // half-prepared writer.
    auto writer = std::make_unique<rosbag2_cpp::writers::SequentialWriter>();
    rosbag2_storage::StorageOptions storage;
    storage.uri = bag;
    storage.storage_id = storage_id_;
    writer->open(storage, rosbag2_cpp::ConverterOptions{"", ""});
    writer->create_topic({bag_topic_, "tobrin_msgs/msg/IKRequest", "cdr", ""});
    writer->create_topic({hand_left_topic_, "sensor_msgs/msg/JointState", "cdr", ""});
    writer->create_topic({hand_right_topic_, "sensor_msgs/msg/JointState", "cdr", ""});
    std::lock_guard<std::mutex> lock(writer_mutex_);
    bag_writer_uri_ = bag;
    bag_writer_ = std::move(writer);
  } catch (const std::exception & e) {
    return refuse(12, texts::kBagOpenFailed + std::string(e.what()));
  }

  // Starts as ok so that a disabled camera passes the failure test below. camera_recording_ still
  // stays false then, because it also needs record_camera_.
  CameraReply camera{true, texts::kCameraDisabled};
  if (record_camera_) {
    try {
      // The video folder lies inside the bag folder and is made after the bag is opened, because
      // the bag writer creates its folder itself and rejects one that already exists.
      const fs::path video = fs::path(bag) / video_dir_name_;
      fs::create_directories(video);
      camera = request_camera(true, video.string());
    } catch (const std::exception & e) {
      camera = {false, e.what()};
    }
  }
  // A camera that failed with a settled answer and is not required does not stop the recording; it
  // goes on without video and the message says so. A required camera, or an answer still
  // outstanding, ends the start and closes the new bag.
  if (!camera.ok && (camera_pending_.valid() || camera_required_)) {
    // A start still in flight may yet switch the camera on: the lease stays
    // held until the late answer is settled.
    if (camera_pending_.valid()) { record_lease_ = std::move(lease); }
    finalize_recording_writer();
    {
      std::lock_guard<std::mutex> lock(status_mutex_);
      camera_error_ = camera.message;
    }
    return refuse(13, texts::kCameraStartFailed + camera.message);
  }
  camera_recording_ = camera.ok && record_camera_;
  record_lease_ = std::move(lease);
  // Callbacks discard messages until this flag is true, so it is set after the writer, counters
  // and lease are ready. refresh_recording_topics below also returns at once while it is false.
  recording_ = true;
  std::string message = texts::kRecordingStarted + bag;
  if (!camera.ok) { message += texts::kCameraUnavailableSuffix + camera.message + ")"; }
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    current_bag_uri_ = bag;
    camera_error_ = camera.ok ? "" : camera.message;
    last_message_ = message;
  }
  refresh_recording_topics();
  success_response(reply, last_status());
  RCLCPP_INFO(get_logger(), "%s", message.c_str());
}

// Shuts the intake first, then stops the camera, drains the queue and closes the bag. Success is
// reported only if the camera stop was acknowledged and no message was lost or failed to be
// written.
template <typename Reply>
void DorvoReplayNode::stop_recording(const std::shared_ptr<Reply> & reply)
{
  std::lock_guard<std::mutex> state(state_mutex_);
  // With no recording running, a stop can still settle the camera. While an answer is pending the
  // caller is told so; after an unresolved stop the request is sent again, and the lease is
  // released only once it is acknowledged.
  if (!recording_) {
    if (camera_pending_.valid()) {
      fail_response(reply, 13, texts::kCompensationPending);
    } else if (camera_unresolved_) {
      const CameraReply camera = request_camera(false, "");
      if (camera.ok) {
        camera_recording_ = false;
        camera_unresolved_ = false;
        record_lease_.release();
        success_response(reply, texts::kCompensationAcknowledged);
      } else {
        fail_response(reply, 13, camera.message);
      }
    } else {
      fail_with_status(reply, 3, texts::kNotRecording);
    }
    return;
  }
  std::string bag;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    bag = current_bag_uri_;
  }
  // Cleared before the queue is drained, as new messages could otherwise keep it from ever
  // becoming empty.
  recording_ = false;
  destroy_recording_subscriptions();
  CameraReply camera{true, texts::kCameraNotRecording};
  if (camera_recording_) {
    camera = request_camera(false, "");
    if (camera.ok) { camera_recording_ = false; }
  }
  // The bag must stay open until the queue is empty, since writer_loop discards what it takes out
  // once bag_writer_ is gone.
  wait_for_drained_queue();
  finalize_recording_writer();
  std::string message = texts::kRecordingStopped + bag;
  if (!camera.ok) { message += texts::kCameraStopWarningSuffix + camera.message + ")"; }
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    if (!camera.ok) { camera_error_ = camera.message; }
    last_message_ = message;
  }
  if (camera.ok) {
    record_lease_.release();
    // Read after the bag is finalized, because a failed close or check adds to write_errors_ too.
    if (dropped_messages_ != 0 || write_errors_ != 0) {
      RCLCPP_ERROR(
        get_logger(), "%s: %lu messages lost, %lu write errors in %s", texts::kDataLoss,
        static_cast<unsigned long>(dropped_messages_.load()),
        static_cast<unsigned long>(write_errors_.load()), bag.c_str());
      fail_response(reply, 12, texts::kDataLoss);
    } else {
      success_response(reply, message);
    }
    RCLCPP_INFO(get_logger(), "%s", message.c_str());
    return;
  }
  // The lease stays held on this path. The flag lets a later stop call send the camera request
  // again.
  if (!camera_pending_.valid()) { camera_unresolved_ = true; }
  fail_response(reply, 13, message);
}

template void DorvoReplayNode::start_recording(
  const std::shared_ptr<tobrin_msgs::srv::Int::Response> &, const std::string &);
template void DorvoReplayNode::start_recording(
  const std::shared_ptr<tobrin_msgs::srv::DorvoReplay::Response> &, const std::string &);
template void DorvoReplayNode::stop_recording(
  const std::shared_ptr<tobrin_msgs::srv::Int::Response> &);
template void DorvoReplayNode::stop_recording(
  const std::shared_ptr<tobrin_msgs::srv::DorvoReplay::Response> &);

// Does the work of stop_recording without a caller to answer. An open writer, a running camera or
// a pending camera answer is enough to make it run, even if recording_ is already false. A failed
// camera stop is logged and the bag is still drained and closed.
void DorvoReplayNode::shutdown_recording()
{
  std::lock_guard<std::mutex> state(state_mutex_);
  bool has_writer = false;
  {
    std::lock_guard<std::mutex> lock(writer_mutex_);
    has_writer = bag_writer_ != nullptr;
  }
  if (!recording_ && !has_writer && !camera_recording_ && !camera_pending_.valid()) { return; }
  recording_ = false;
  destroy_recording_subscriptions();
  if (camera_recording_) {
    const CameraReply camera = request_camera(false, "");
    if (camera.ok) {
      camera_recording_ = false;
    } else {
      RCLCPP_WARN(get_logger(), "Failed to stop camera recorder: %s", camera.message.c_str());
      if (!camera_pending_.valid()) { camera_unresolved_ = true; }
    }
  }
  wait_for_drained_queue();
  finalize_recording_writer();
}

// Both maps are emptied together, so the next session subscribes afresh. A callback already
// running may outlast this, which is why the callbacks test recording_ themselves.
void DorvoReplayNode::destroy_recording_subscriptions()
{
  std::lock_guard<std::mutex> lock(subscriptions_mutex_);
  recording_subscriptions_.clear();
  recording_topic_types_.clear();
}

void DorvoReplayNode::wait_for_drained_queue()
{
  std::unique_lock<std::mutex> lock(queue_mutex_);
  // An empty queue is not enough: after the last message is taken out, the queue holds 0 while 1
  // write is still in progress. There is no timeout, so the writer thread must be running.
  drained_cv_.wait(lock, [this] { return write_queue_.empty() && writes_in_progress_ == 0; });
}

void DorvoReplayNode::enqueue_typed(
  rclcpp::SerializedMessage & serialized, const std::string & topic)
{
  auto message = std::make_shared<BagMessage>();
  message->serialized_data = take_buffer(serialized);
  message->topic_name = topic;
  message->time_stamp = now().nanoseconds();
  enqueue_bag_message(std::move(message));
}

// The request is stored under bag_topic_, whatever topic it arrived on, so that playback finds it
// by that name. Testing recording_ first saves the serialization while nothing is recorded.
void DorvoReplayNode::ik_request_callback(std::shared_ptr<IKRequest> message)
{
  if (!recording_) { return; }
  rclcpp::SerializedMessage serialized;
  ik_serialization_.serialize_message(message.get(), &serialized);
  enqueue_typed(serialized, bag_topic_);
}

void DorvoReplayNode::hand_left_callback(std::shared_ptr<JointState> message)
{
  if (!recording_) { return; }
  rclcpp::SerializedMessage serialized;
  joint_state_serialization_.serialize_message(message.get(), &serialized);
  enqueue_typed(serialized, hand_left_topic_);
}

void DorvoReplayNode::hand_right_callback(std::shared_ptr<JointState> message)
{
  if (!recording_) { return; }
  rclcpp::SerializedMessage serialized;
  joint_state_serialization_.serialize_message(message.get(), &serialized);
  enqueue_typed(serialized, hand_right_topic_);
}

// Can be called repeatedly during a session: topics already subscribed are skipped, and those that
// appeared since the last call are added.
void DorvoReplayNode::refresh_recording_topics()
{
  if (!recording_) { return; }
  for (const auto & [topic, types] : get_topic_names_and_types()) {
    if (types.empty() || !allowed_topics_.count(topic) || typed_topics_.count(topic)) { continue; }
    std::lock_guard<std::mutex> subscriptions(subscriptions_mutex_);
    // Tested again under subscriptions_mutex_, since a stop may have come in between. A stop
    // clears recording_ before it takes this mutex to empty the maps, so no subscription can be
    // added after that.
    if (!recording_ || recording_subscriptions_.count(topic)) { continue; }
    const std::string type = types.front();
    // The callback needs its own copy of the name: it outlives this loop, and C++17 lambdas cannot
    // capture a structured binding.
    const std::string name = topic;
    try {
      {
        // The topic is registered in the bag before the subscription exists, so its first message
        // already finds it there. The mutex keeps this apart from a write in progress.
        std::lock_guard<std::mutex> writer(writer_mutex_);
        if (!bag_writer_) { return; }
        bag_writer_->create_topic({name, type, "cdr", ""});
      }
      // Latched state (a selection, an active source) published before the
      // start reaches the bag only through a transient-local reader.
      const auto qos = recording_playback::recording_qos(
        get_publishers_info_by_topic(name), static_cast<size_t>(subscription_qos_depth_));
      auto gaps = std::make_shared<hesk::PublicationGapCounter>();
      auto subscription = create_generic_subscription(
        name, type, qos,
        [this, name, gaps](
          std::shared_ptr<rclcpp::SerializedMessage> serialized, const rclcpp::MessageInfo & info) {
          // The gap is computed before recording_ is tested, so the counter sees each delivered
          // message. Messages the middleware lost count as dropped: a gap of 3 adds 3 and makes
          // the stop report data loss.
          const uint64_t missed = gaps->missed_before(info);
          if (!recording_) { return; }
          dropped_messages_ += missed;
          auto message = std::make_shared<BagMessage>();
          message->serialized_data = take_buffer(*serialized);
          message->topic_name = name;
          message->time_stamp = now().nanoseconds();
          enqueue_bag_message(std::move(message));
        });
      recording_subscriptions_[topic] = subscription;
      recording_topic_types_[topic] = type;
      RCLCPP_INFO(get_logger(), "Recording topic: %s (%s)", topic.c_str(), type.c_str());
    } catch (const std::exception & e) {
      const std::string key = topic + ":" + type + ":" + e.what();
      // A failing topic is tried again on each refresh, but the same topic, type and error are
      // logged once per session.
      if (skipped_topic_warnings_.insert(key).second) {
        RCLCPP_WARN(
          get_logger(), "Skipping recording topic %s (%s): %s", topic.c_str(), type.c_str(),
          e.what());
      }
    }
  }
}

void DorvoReplayNode::enqueue_bag_message(std::shared_ptr<BagMessage> message)
{
  if (!recording_) { return; }
  size_t size = 0;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // The second test, under queue_mutex_, closes the gap to a stop: once wait_for_drained_queue
    // has seen the queue empty under this mutex, nothing more can enter it.
    if (!recording_) { return; }
    // A full queue turns the new message away and keeps the older ones, so memory stays bounded
    // and callbacks never wait for the disk.
    if (write_queue_.size() >= static_cast<size_t>(max_write_queue_)) {
      ++dropped_messages_;
      return;
    }
    write_queue_.push_back(std::move(message));
    ++queued_messages_;
    size = write_queue_.size();
  }
  const auto threshold = static_cast<size_t>(write_queue_warn_threshold_);
  // With a threshold of 500 this warns at 500, 1000 and 1500 waiting messages, but not at 501,
  // which keeps the log readable during a backlog.
  if (size >= threshold && size % threshold == 0) {
    RCLCPP_WARN(get_logger(), "Recording write queue backlog: %zu messages", size);
  }
  queue_cv_.notify_one();
}

// Takes one message at a time and writes it without holding queue_mutex_, so callbacks can go on
// queueing during a slow write.
void DorvoReplayNode::writer_loop()
{
  for (;;) {
    std::shared_ptr<BagMessage> message;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      queue_cv_.wait(lock, [this] { return !write_queue_.empty() || writer_stop_; });
      // After a stop request the loop still writes what is queued and returns only when nothing is
      // left.
      if (write_queue_.empty()) { return; }
      message = std::move(write_queue_.front());
      write_queue_.pop_front();
      ++writes_in_progress_;
    }
    {
      std::lock_guard<std::mutex> writer(writer_mutex_);
      if (bag_writer_) {
        try {
          bag_writer_->write(message);
          ++written_messages_;
        } catch (const std::exception & e) {
          // A failed write is counted and the loop goes on with the next message; stop_recording
          // turns the count into a failed reply.
          ++write_errors_;
          {
            std::lock_guard<std::mutex> status(status_mutex_);
            recording_error_ = e.what();
          }
          RCLCPP_ERROR(get_logger(), "MCAP write failed: %s", e.what());
        }
      }
    }
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      --writes_in_progress_;
      if (write_queue_.empty() && writes_in_progress_ == 0) { drained_cv_.notify_all(); }
    }
  }
}

// Closes the bag and checks the finished file against the number of messages written. A failure
// counts as a write error instead of being thrown. The writer is dropped in either case, so a
// second call does nothing.
void DorvoReplayNode::finalize_recording_writer()
{
  std::lock_guard<std::mutex> writer(writer_mutex_);
  if (!bag_writer_) { return; }
  try {
    bag_writer_->close();
    hesk::verify_finalized_mcap(bag_writer_uri_, written_messages_.load());
  } catch (const std::exception & e) {
    ++write_errors_;
    const std::string text = texts::kFinalizeFailed + std::string(e.what());
    {
      std::lock_guard<std::mutex> status(status_mutex_);
      recording_error_ = text;
    }
    RCLCPP_ERROR(get_logger(), "%s", text.c_str());
  }
  bag_writer_.reset();
}

}  // namespace dorvo_replay
