// Loading a bag: the node's checks of the requested path, the reading on a
// worker thread (so that the 1 ms tick keeps running), and taking the result
// over into the playback state.
#include <filesystem>

#include "recording_playback/bag_playback_node.hpp"
#include "recording_playback/json_text.hpp"
#include "rclcpp/serialization.hpp"
#include "std_msgs/msg/float32_multi_array.hpp"

namespace recording_playback
{

// Lists the prefixes to strip from topic names, the node's own namespace first and then the
// configured recorded one. Each starts with a slash because logical_topic compares it with full
// topic names.
std::vector<std::string> BagPlaybackNode::namespace_prefixes() const
{
  std::vector<std::string> prefixes;
  const std::string ns = get_namespace();
  if (!ns.empty() && ns != "/") { prefixes.push_back(ns); }
  const std::string recorded = namespace_prefix(ros_namespace_);
  if (!recorded.empty()) { prefixes.push_back("/" + recorded); }
  return prefixes;
}

std::string BagPlaybackNode::logical_name(const std::string & topic) const
{
  return logical_topic(topic, namespace_prefixes());
}

// Returns false and logs instead of throwing, so one undecodable message need not end playback.
// After a failure the contents of out should not be used.
template <class T>
bool BagPlaybackNode::deserialize(const PlaybackMessage & message, T & out) const
{
  try {
    rclcpp::Serialization<T>().deserialize_message(message.data.get(), &out);
    return true;
  } catch (const std::exception & e) {
    RCLCPP_ERROR(get_logger(), "Failed to deserialize %s: %s", message.topic.c_str(), e.what());
    return false;
  }
}

// The template is defined in a source file, so each type used elsewhere needs an instantiation
// here; a missing one shows up as a linker error.
template bool BagPlaybackNode::deserialize(const PlaybackMessage &, tobrin_msgs::msg::IKRequest &) const;
template bool BagPlaybackNode::deserialize(const PlaybackMessage &, sensor_msgs::msg::JointState &) const;
template bool BagPlaybackNode::deserialize(const PlaybackMessage &, std_msgs::msg::Float32 &) const;
template bool BagPlaybackNode::deserialize(
  const PlaybackMessage &, std_msgs::msg::Float32MultiArray &) const;

// Checks the path, resets the playback state and starts the read, returning before any message is
// available. On false, load_reason_ holds a code; load_error_ may stay empty, and the command then
// answers with a general text.
bool BagPlaybackNode::load_bag(
  const std::string & path, const std::string & format, const std::string & recorded_profile_id)
{
  load_error_.clear();
  load_reason_.clear();
  // The future stays valid until load_tick collects it, so a finished read that has not been taken
  // over yet also blocks a second load.
  if (load_future_.valid()) {
    load_error_ = load_reason_ = "REPLAY_LOAD_IN_PROGRESS";
    return false;
  }
  if (path.empty()) {
    RCLCPP_ERROR(get_logger(), "Bag file path cannot be empty");
    load_reason_ = "REPLAY_BAG_PATH_EMPTY";
    return false;
  }
  std::string resolved;
  try {
    resolved = resolve_bag_path(storage_roots_, path);
  } catch (const std::invalid_argument & e) {
    RCLCPP_ERROR(get_logger(), "Bag path refused: %s", compact_json(path).c_str());
    load_error_ = load_reason_ = e.what();
    return false;
  }
  // Needed in addition to the path check, which also accepts names that do not exist yet.
  if (!std::filesystem::exists(std::filesystem::symlink_status(resolved))) {
    RCLCPP_ERROR(get_logger(), "Bag file does not exist: %s", compact_json(path).c_str());
    load_reason_ = "REPLAY_BAG_MISSING";
    return false;
  }
  // The bag recorder's session folder holds its bag in "data".
  resolved = session_bag_folder(resolved);

  // Everything that can refuse the request comes before this line, so a bad path does not
  // interrupt a running playback. Stopping comes before clearing, so playback does not run on over
  // an emptied message list.
  stop();
  messages_.clear();
  playback_rate_ = playback_rate_default_;
  scheduler_ = hesk::ReplayInputScheduler();
  consumed_messages_ = 0;
  consumed_ik_frames_ = 0;
  last_consumed_bag_time_s_ = 0.0;
  replay_format_ = format;
  recorded_profile_id_ = recorded_profile_id;
  bag_path_.clear();
  ik_mode_ = recorded_gripper_left_ = recorded_gripper_right_ = false;
  bag_start_ns_ = bag_end_ns_ = 0;
  bag_duration_s_ = 0.0;
  cursor_ = 0;
  current_time_s_ = 0.0;

  // The worker gets its own copy of the settings. Node members may change while it reads, and it
  // must not touch them apart from the cancel flag.
  BagLoadRequest request;
  request.path = resolved;
  request.format = format;
  request.recorded_profile_id = recorded_profile_id;
  request.storage_id = storage_id_;
  request.whitelist = topic_whitelist_;
  request.namespace_prefixes = namespace_prefixes();
  request.legacy_zun1172_profile_id = legacy_zun1172_profile_id_;
  request.robot_profile = robot_profile_;
  request.release_manifest_path = release_manifest_path_;
  request.max_bag_bytes = max_bag_bytes_;
  request.logger = get_logger();
  // Cleared before the thread starts; doing it afterwards could wipe out a new cancel request, and
  // leaving it set would abort this load at its first message.
  load_cancel_ = false;
  // The thread uses load_cancel_ through this, so the node must outlive it. The future's
  // destructor waits for a thread started this way, and setting the flag keeps that wait short.
  load_future_ = std::async(std::launch::async, [request, this]() {
    return read_bag(request, load_cancel_);
  });
  return true;
}

void BagPlaybackNode::load_tick()
{
  // A zero timeout only polls, so the tick does not wait for the disk.
  if (!load_future_.valid() ||
      load_future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return;
  }
  // get() also makes the future invalid, which is what allows the next load_bag to start.
  BagLoadResult result = load_future_.get();
  finish_load(std::move(result));
}

// Takes the worker's result into the playback state and answers the waiting service calls. It runs
// from the tick, not on the worker, so messages_ is changed only by the node's own side.
void BagPlaybackNode::finish_load(BagLoadResult result)
{
  // Format, profile and gripper flags are taken over even from a failed load, so they describe the
  // bag that was tried.
  replay_format_ = result.format;
  recorded_profile_id_ = result.recorded_profile_id;
  recorded_gripper_left_ = result.recorded_gripper_left;
  recorded_gripper_right_ = result.recorded_gripper_right;
  load_error_ = result.error;
  load_reason_ = result.ok ? std::string() : result.reason;
  // The live profile may have arrived while the bag was read.
  if (
    result.ok && !recorded_profile_id_.empty() && robot_profile_.is_object() &&
    text_or(robot_profile_, "profile_id") != recorded_profile_id_) {
    RCLCPP_ERROR(get_logger(), "Failed to load bag file: REPLAY_RECORDED_PROFILE_MISMATCH");
    result.ok = false;
    load_error_ = load_reason_ = "REPLAY_RECORDED_PROFILE_MISMATCH";
  }
  // An empty message list counts as a failure, which keeps front() and back() below valid.
  const bool ok = result.ok && !result.messages.empty();
  if (ok) {
    messages_ = std::move(result.messages);
    ik_mode_ = result.ik_mode;
    bag_start_ns_ = messages_.front().bag_time_ns;
    bag_end_ns_ = messages_.back().bag_time_ns;
    // Nanoseconds to seconds: a first stamp of 1,000,000,000 and a last one of 3,500,000,000 give
    // 2.5. A single message gives 0.
    bag_duration_s_ = static_cast<double>(bag_end_ns_ - bag_start_ns_) / 1e9;
    // The path as the request named it lives on in the status.
    bag_path_ = result.path_for_status;
    cursor_ = 0;
    current_time_s_ = 0.0;
    RCLCPP_INFO(
      get_logger(), "Loaded bag %s: %zu/%zu topics selected, %zu messages, duration %.2fs, mode=%s",
      compact_json(bag_path_).c_str(), result.selected_topics, result.bag_topics, messages_.size(),
      bag_duration_s_, ik_mode_ ? "ik_request" : "joint_states_fallback");
    if (recorded_gripper_left_ || recorded_gripper_right_) {
      RCLCPP_INFO(
        get_logger(),
        "Replaying recorded gripper commands (L=%s R=%s); gripper feedback is not used as command",
        recorded_gripper_left_ ? "yes" : "no", recorded_gripper_right_ ? "yes" : "no");
    } else {
      RCLCPP_WARN(
        get_logger(),
        "Bag has no recorded gripper command topics; falling back to raw gripper feedback as "
        "command (legacy)");
    }
  } else {
    // After a failure there is no bag to play; the previous one was already dropped when the load
    // started, so play answers that none is loaded.
    messages_.clear();
    ik_mode_ = false;
    if (load_reason_.empty()) { load_reason_ = "REPLAY_BAG_EMPTY"; }
  }
  const Json reply = ok ? Json{{"status", "loaded"}, {"error_message", ""}}
                        : Json{{"status", "error"},
                               {"error_message", load_error_.empty() ? "failed to load bag" : load_error_}};
  JsonCommand::Response response;
  response.success = ok;
  response.message = text_or(reply, "error_message");
  response.result_json = compact_json(reply);
  // Each waiting caller gets the same response. The try block sits inside the loop so that one
  // client that has gone away does not keep the others from their answer.
  for (auto & [service, header] : load_replies_) {
    try {
      service->send_response(*header, response);
    } catch (const std::exception & e) {
      RCLCPP_ERROR(get_logger(), "Playback control reply failed: %s", e.what());
    }
  }
  // Emptied so that the next load does not answer these requests again.
  load_replies_.clear();
}

}  // namespace recording_playback
