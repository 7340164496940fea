// The four command services, the last message and the status report.
#include <sstream>

#include "dorvo_replay/replay_names.hpp"
#include "dorvo_replay_node.hpp"
#include "replay_texts.hpp"
#include "reply.hpp"

namespace dorvo_replay
{

// Two handlers serve four services: the plain pair passes an empty name, the named pair passes the
// request's own. The callbacks take copies of the handlers, because a reference to these locals
// would dangle once this function returns.
void DorvoReplayNode::create_services()
{
  using Int = tobrin_msgs::srv::Int;
  using Named = tobrin_msgs::srv::DorvoReplay;
  // The auto parameter lets one handler fill both reply types. A stop ignores the name, and a
  // value other than 0 or 1 is answered with code 1.
  const auto record = [this](auto reply, int64_t data, const std::string & name) {
    if (data == 1) {
      start_recording(reply, name);
    } else if (data == 0) {
      stop_recording(reply);
    } else {
      fail_with_status(reply, 1, texts::kInvalidRecordCommand);
    }
  };
  const auto playback = [this](auto reply, int64_t data, const std::string & name) {
    if (data == 1) {
      start_playback(reply, name);
    } else if (data == 0) {
      stop_playback(reply);
    } else {
      fail_with_status(reply, 1, texts::kInvalidPlaybackCommand);
    }
  };
  record_service_ = create_service<Int>(
    "control/dorvo_replay/record",
    [record](const std::shared_ptr<Int::Request> rq, std::shared_ptr<Int::Response> reply) {
      record(reply, rq->data, "");
    },
    rmw_qos_profile_services_default, camera_group_);
  // The playback pair shares a callback group apart from the record pair, so a multi-threaded
  // executor may run a playback command while a record command is still waiting.
  playback_service_ = create_service<Int>(
    "control/dorvo_replay/playback",
    [playback](const std::shared_ptr<Int::Request> rq, std::shared_ptr<Int::Response> reply) {
      playback(reply, rq->data, "");
    },
    rmw_qos_profile_services_default, playback_group_);
  record_named_service_ = create_service<Named>(
    "control/dorvo_replay/record_named",
    [record](const std::shared_ptr<Named::Request> rq, std::shared_ptr<Named::Response> reply) {
      record(reply, rq->data, rq->name);
    },
    rmw_qos_profile_services_default, camera_group_);
  playback_named_service_ = create_service<Named>(
    "control/dorvo_replay/playback_named",
    [playback](const std::shared_ptr<Named::Request> rq, std::shared_ptr<Named::Response> reply) {
      playback(reply, rq->data, rq->name);
    },
    rmw_qos_profile_services_default, playback_group_);
}

// The mutex is the one publish_status holds while it builds its report, so a report cannot read a
// half-written message.
void DorvoReplayNode::set_last_status(const std::string & text)
{
  std::lock_guard<std::mutex> lock(status_mutex_);
  last_message_ = text;
}

// The returned copy is made before the lock is released, so the caller needs no lock to use it.
std::string DorvoReplayNode::last_status() const
{
  std::lock_guard<std::mutex> lock(status_mutex_);
  return last_message_;
}

// Takes each size under its own mutex and lets go before status_mutex_ is taken. These locks are
// never nested here, so this function sets no lock order for others to respect. In exchange, the
// values in one report may come from slightly different moments.
void DorvoReplayNode::publish_status()
{
  size_t queue_size = 0;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_size = write_queue_.size();
  }
  size_t subscriptions = 0;
  {
    std::lock_guard<std::mutex> lock(subscriptions_mutex_);
    subscriptions = recording_subscriptions_.size();
  }
  std::ostringstream out;
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    // Paths and error texts can hold quotes or backslashes, which would break the hand-built JSON
    // if they were not escaped.
    const auto text = [](const std::string & value) { return "\"" + json_escape(value) + "\""; };
    const auto flag = [](bool value) { return value ? "true" : "false"; };
    // Each field after the first carries its own leading comma, so a new one must do the same. The
    // addition binds tighter than the stream operator: with 5 subscriptions, recorded_topic_count
    // is written as 8.
    out << "{\"recording\":" << flag(recording_)
        << ",\"camera_recording\":" << flag(camera_recording_)
        << ",\"playback_active\":" << flag(playback_active_)
        << ",\"record_dir\":" << text(record_dir_)
        << ",\"current_bag_uri\":" << text(current_bag_uri_)
        << ",\"active_playback_bag_uri\":" << text(active_playback_bag_uri_)
        << ",\"playback_bag\":" << text(playback_bag_)
        << ",\"loop_playback\":" << flag(loop_playback_)
        << ",\"replay_request_published\":" << flag(replay_request_published_)
        << ",\"recorded_topic_count\":" << subscriptions + 3
        << ",\"write_queue_size\":" << queue_size
        << ",\"queued_messages\":" << queued_messages_.load()
        << ",\"written_messages\":" << written_messages_.load()
        << ",\"dropped_messages\":" << dropped_messages_.load()
        << ",\"write_errors\":" << write_errors_.load()
        << ",\"camera_error\":" << text(camera_error_)
        << ",\"recording_error\":" << text(recording_error_)
        << ",\"last_message\":" << text(last_message_)
        << ",\"playback_error\":" << text(playback_error_) << "}";
  }
  std_msgs::msg::String message;
  message.data = out.str();
  // Sent after status_mutex_ is released, so set_last_status does not wait for the publish.
  status_publisher_->publish(message);
}

}  // namespace dorvo_replay
