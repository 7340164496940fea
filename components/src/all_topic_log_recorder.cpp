/*
 * Subscribes to allow-listed ROS topics and queues their serialized messages in memory for a
 * writer thread to put on disk. The constructor checks the parameters, builds the allow-list,
 * scans the graph once and then starts persist_loop; a timer repeats the scan to pick up topics
 * that appear later. Subscription callbacks feed admit(), which bounds the queue in bytes and
 * evicts from its front. queue_mutex_ guards the queue and its byte count, which the writer
 * shares. shutdown_recorder() joins the writer, so it has to run before the members that thread
 * uses go away.
 */
#include "log_recorder/all_topic_log_recorder.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "all_topic_log_recorder_parameters.hpp"
#include "hesk/publication_gaps.hpp"
#include "recording_playback/recording_qos.hpp"
#include "recording_playback/topic_names.hpp"

namespace log_recorder
{
namespace
{

// Flat charge on top of topic and payload size, so that many tiny messages still count against the
// byte bounds: 100 bytes on a 10-character topic cost 238.
constexpr uint64_t kPerMessageOverhead = 128;
// An empty segment is accounted at 64 KiB; a message must fit beside that.
constexpr uint64_t kEmptySegmentBytes = 65536;

}  // namespace

const std::vector<std::string> & default_core_allowed_topics()
{
  static const std::vector<std::string> topics{
    "joint_states",
    "info/eef_left",
    "info/eef_right",
    "info/joint_feedback",
    "info/base_local_state",
    "move/State",
    "move/ManualMoveCmd",
    "info/ik_request_mux/active_source",
    "info/joint_cmd_mux/active_source",
    "info/vr_connected",
    "info/robot_state",
    "info/eef_cmd",
    "info/vla_action",
    "info/vla_qp_status",
    "info/vla_sdk_submission",
    "control/ik_request/envelope",
    "control/joint_batch",
    "control/qp_controller/joint_batch",
    "control/eef_cmd_A",
    "control/eef_cmd_B",
    "control/enableL",
    "control/enableR",
    "control/footkey",
    "control/ik_cmd_A",
    "control/ik_cmd_B",
    "control/ik_request",
    "control/ik_result",
    "control/joint_cmd_A",
    "control/joint_cmd_B",
    "control/joint_cmd_body",
    "control/joint_cmd_head",
    "control/joint_cmd_plan_A",
    "control/joint_cmd_plan_B",
    "control/qp_controller/joint_cmd_A",
    "control/qp_controller/joint_cmd_B",
    "control/playback_control",
    "control/target_poseL",
    "control/target_poseR",
    "control/vr_body",
    "control/vr_joy_L",
    "control/vr_joy_R"};
  return topics;
}

// Already absolute, and given no namespaced twin, unlike the core list.
const std::vector<std::string> & default_global_tool_topics()
{
  static const std::vector<std::string> topics{
    "/info/gripper_feedback_L",   "/info/gripper_feedback_R",  "/control/gripperValueL",
    "/control/gripperValueR",     "/hand_left/joint_commands", "/hand_left/joint_states",
    "/hand_right/joint_commands", "/hand_right/joint_states"};
  return topics;
}

// A variable that is set but empty counts as unset and yields the fallback.
std::string getenv_or(const char * name, const std::string & fallback)
{
  const char * value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

// Expands only a leading ~ that stands alone or before a slash; ~user/logs comes back unchanged.
// With HOME=/home/a, ~/logs becomes /home/a/logs, because substr(1) keeps the slash.
std::string expand_home(const std::string & value)
{
  if (value == "~") { return getenv_or("HOME", "~"); }
  if (value.rfind("~/", 0) == 0) {
    const std::string home = getenv_or("HOME", "");
    if (home.empty()) {
      throw std::invalid_argument("log_storage_dir starts with ~/ but HOME is not set");
    }
    return home + value.substr(1);
  }
  return value;
}

AllTopicLogRecorder::AllTopicLogRecorder(const rclcpp::NodeOptions & options)
: rclcpp::Node("all_topic_log_recorder", options)
{
  declare_and_check_parameters();
  build_allowed_topics(params_.core_allowed_topics, params_.global_tool_topics);
  scan_timer_ = create_wall_timer(
    std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(params_.scan_interval_sec)),
    [this] {
      // An exception leaving a timer callback would propagate out of spin and end the program, so
      // a failed scan is logged and the next period tries again.
      try {
        refresh_topics();
      } catch (const std::exception & e) {
        RCLCPP_WARN(get_logger(), "Topic scan failed: %s", e.what());
      }
    });
  refresh_topics();
  // Started after the steps above that can throw: destroying a joinable std::thread while the
  // constructor unwinds would call std::terminate.
  writer_ = std::thread([this] { persist_loop(); });
  RCLCPP_INFO(
    get_logger(),
    "Persistent bounded MCAP blackbox enabled; disk quota=%ld, segment=%ld bytes/%lds",
    static_cast<long>(params_.max_disk_bytes), static_cast<long>(params_.segment_max_bytes),
    static_cast<long>(params_.segment_duration_sec));
}

AllTopicLogRecorder::~AllTopicLogRecorder()
{
  // Destructors are noexcept by default, so an exception escaping here would terminate the
  // process. After an explicit shutdown_recorder() this call returns at once.
  try {
    shutdown_recorder();
  } catch (const std::exception & e) {
    RCLCPP_ERROR(get_logger(), "Failed to persist in-memory MCAP buffer: %s", e.what());
  }
}

void AllTopicLogRecorder::declare_and_check_parameters()
{
  auto & p = params_;
  const auto & parameters = all_topic_log_recorder_parameters();
  p.ros_namespace =
    parameters.declare<std::string>(*this, "ros_namespace", getenv_or("HESK_ROS_NAMESPACE", "yx"));
  int64_t max_log_bags = 0;
  for_each_recorder_parameter([&](const char * name, auto member, const char *) {
    using Value = std::remove_reference_t<decltype(p.*member)>;
    // The int32_t member is declared as int64_t, the width of ROS integers, so that the range
    // check below sees the full value and not a truncated one.
    if constexpr (std::is_same_v<Value, int32_t>) {
      max_log_bags = parameters.declare<int64_t>(*this, name);  // checked below
    } else {
      p.*member = parameters.declare<Value>(*this, name);
    }
  });

  // Written as !(x > 0) so that NaN is refused too; x <= 0 would let it through.
  if (!(p.buffer_duration_sec > 0.0)) {
    throw std::invalid_argument("buffer_duration_sec must be greater than zero");
  }
  if (p.max_buffer_bytes < 1) {
    throw std::invalid_argument("max_buffer_bytes must be greater than zero");
  }
  if (!(p.scan_interval_sec > 0.0)) {
    throw std::invalid_argument("scan_interval_sec must be greater than zero");
  }
  if (p.storage_id != "mcap") {
    throw std::invalid_argument("rolling recorder requires storage_id=mcap");
  }
  // The quota must hold two segments because reserve_segment() insists on that much room before
  // one is opened. Halving the quota avoids the overflow that doubling the segment size could
  // cause.
  if (
    p.segment_duration_sec <= 0 || p.segment_max_bytes < 1048576 || p.max_disk_bytes <= 0 ||
    p.segment_max_bytes > p.max_disk_bytes / 2 || p.min_free_disk_bytes < 0) {
    throw std::invalid_argument(
      "blackbox requires positive duration, segment>=1MiB, quota>=2segments and "
      "nonnegative disk reserve");
  }
  if (
    max_log_bags < std::numeric_limits<int32_t>::min() ||
    max_log_bags > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument("max_log_bags must fit a 32-bit signed count");
  }
  p.max_log_bags = static_cast<int32_t>(max_log_bags);
  if (!(p.retry_interval_sec > 0.0) || p.retry_interval_sec > 3600.0) {
    throw std::invalid_argument("retry_interval_sec must be greater than zero and at most 3600");
  }
  log_folder_ = expand_home(p.log_storage_dir);
}

void AllTopicLogRecorder::build_allowed_topics(
  const std::vector<std::string> & core, const std::vector<std::string> & tools)
{
  const std::string ns = recording_playback::namespace_prefix(params_.ros_namespace);
  for (const auto & name : core) {
    const std::string topic = recording_playback::normalize_absolute_topic(name);
    allowed_topics_.insert(topic);
    // The join relies on ns having no leading slash and topic having one: yx and /joint_states
    // give /yx/joint_states.
    if (!ns.empty()) { allowed_topics_.insert("/" + ns + topic); }
  }
  for (const auto & name : tools) {
    allowed_topics_.insert(recording_playback::normalize_absolute_topic(name));
  }
}

void AllTopicLogRecorder::refresh_topics()
{
  // Once the writer has given up for good, admit() refuses everything, so receiving messages would
  // be wasted work.
  if (writes_stopped_) {
    subscriptions_.clear();
    return;
  }
  for (const auto & [topic, types] : get_topic_names_and_types()) {
    if (!allowed_topics_.count(topic)) { continue; }
    if (types.empty() || subscriptions_.count(topic)) { continue; }
    const std::string type = types.front();
    // A plain copy for the callback to capture, since lambdas could not capture structured
    // bindings before C++20.
    const std::string name = topic;
    try {
      // Latched topics are taken transient local so that their last state
      // reaches the blackbox without waiting for the next change.
      const auto qos = recording_playback::recording_qos(get_publishers_info_by_topic(name), 100);
      auto gaps = std::make_shared<hesk::PublicationGapCounter>();
      auto subscription = create_generic_subscription(
        name, type, qos,
        [this, name, gaps](
          std::shared_ptr<rclcpp::SerializedMessage> message, const rclcpp::MessageInfo & info) {
          // Samples that never reached us are lost as surely as evicted ones.
          const uint64_t missed = gaps->missed_before(info);
          if (!stopping_ && !writes_stopped_) { dropped_ += missed; }
          try {
            admit(name, std::move(message));
          } catch (const std::exception &) {
            ++dropped_;  // out of memory for the queue entry: counted, never thrown
          }
        });
      // Stored only after creation succeeded, so a topic that failed is tried again at the next
      // scan.
      subscriptions_[topic] = subscription;
      // This map has no lock: the timer and the subscriptions share the node's default callback
      // group, which is mutually exclusive, so a timed scan does not overlap admit().
      topic_types_[topic] = type;
      RCLCPP_INFO(get_logger(), "Logging topic: %s (%s)", topic.c_str(), type.c_str());
    } catch (const std::exception & e) {
      // The error text is part of the key, so a topic failing at every scan warns once per
      // distinct cause.
      const std::string key = topic + ":" + type + ":" + e.what();
      if (warned_failures_.insert(key).second) {
        RCLCPP_WARN(
          get_logger(), "Skipping topic %s (%s): %s", topic.c_str(), type.c_str(), e.what());
      }
    }
  }
}

void AllTopicLogRecorder::admit(
  const std::string & topic, std::shared_ptr<rclcpp::SerializedMessage> message)
{
  if (stopping_ || writes_stopped_ || !message) { return; }
  const uint64_t payload = message->size();
  const uint64_t cost = topic.size() + payload + kPerMessageOverhead;
  // Refuses what could not fit even an empty queue, which the eviction loop would otherwise empty
  // for nothing, or an empty segment. With segment_max_bytes at 1048576, topic and payload may
  // total 1048576 - 65536 - 128 = 982912 bytes.
  if (
    cost > static_cast<uint64_t>(params_.max_buffer_bytes) ||
    topic.size() + payload + kEmptySegmentBytes + kPerMessageOverhead >
      static_cast<uint64_t>(params_.segment_max_bytes)) {
    ++dropped_;
    return;
  }
  BufferedMessage entry;
  entry.topic = topic;
  const auto type = topic_types_.find(topic);
  if (type != topic_types_.end()) { entry.type = type->second; }
  entry.message = std::move(message);
  entry.cost = cost;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // The newest data wins. With a bound of 1000, 900 buffered and a cost of 300, evicting a front
    // entry of 150 leaves 750, still too much; evicting another 150 leaves 600, and the message
    // fits.
    while (buffered_bytes_ + cost > static_cast<uint64_t>(params_.max_buffer_bytes) &&
           !queue_.empty()) {
      buffered_bytes_ -= queue_.front().cost;
      queue_.pop_front();
      ++dropped_;
    }
    // Both clocks are read under the lock, right before the push, so queue order follows
    // steady_ns. The writer uses system_ns as the message's time in the bag.
    entry.steady_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    entry.system_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    queue_.push_back(std::move(entry));
    buffered_bytes_ += cost;
  }
  queue_cv_.notify_one();
}

// The atomic exchange lets only the first caller through, be it main or the destructor. The join
// waits until the writer has dealt with the queue and its open segment, so this can block on the
// disk.
void AllTopicLogRecorder::shutdown_recorder()
{
  if (stopping_.exchange(true)) { return; }
  if (scan_timer_) { scan_timer_->cancel(); }
  subscriptions_.clear();
  {
    // Taking the mutex orders the flag before the writer's next wait.
    std::lock_guard<std::mutex> lock(queue_mutex_);
  }
  queue_cv_.notify_all();
  if (writer_.joinable()) { writer_.join(); }
}

}  // namespace log_recorder
