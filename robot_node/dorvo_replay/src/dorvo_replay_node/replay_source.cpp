// The replay source session with the IK request multiplexer: "acquire"
// before a playback, the selection observer that ends a superseded one, and
// "release" to the idle source at its end.
#include <chrono>

#include <tobrin_qp_controller/ik_switch_reply.hpp>

#include "dorvo_replay/replay_names.hpp"
#include "dorvo_replay_node.hpp"
#include "replay_texts.hpp"

namespace dorvo_replay
{

namespace
{

constexpr auto kServiceWait = std::chrono::seconds(1);
constexpr auto kReplyWait = std::chrono::seconds(1);
constexpr int64_t kAcquireDeadlineNs = 1000000000;

int64_t system_now_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::system_clock::now().time_since_epoch())
    .count();
}

// Whether an "acquire" reply leaves this owner holding the session: every
// accepted switch does, also one whose output the multiplexer keeps blocked.
bool session_taken(const tobrin_msgs::srv::JsonCommand::Response & reply)
{
  return reply.success || tobrin_qp_controller::ik_switch_made_but_blocked(reply.message);
}

}  // namespace

bool DorvoReplayNode::acquire_playback_source()
{
  acquire_failure_.clear();
  if (!auto_switch_joint_cmd_source_) {
    std::lock_guard<std::mutex> playback(playback_mutex_);
    acquired_revision_ = 0;
    return true;
  }
  if (!mux_session_client_->wait_for_service(kServiceWait)) { return false; }
  const int64_t now_ns = system_now_ns();
  const uint64_t sequence = ++owner_sequence_;
  replay_owner_ = std::string(get_fully_qualified_name()) + ":" + std::to_string(now_ns) + ":" +
                  std::to_string(sequence);
  auto call = std::make_shared<AcquireCall>();
  call->owner = replay_owner_;
  auto request = std::make_shared<JsonCommand::Request>();
  request->command_json =
    acquire_request_json(replay_owner_, now_ns + kAcquireDeadlineNs, replay_joint_cmd_source_);
  try {
    mux_session_client_->async_send_request(
      request, [this, call](rclcpp::Client<JsonCommand>::SharedFuture future) {
        std::unique_lock<std::mutex> lock(call->mutex);
        try {
          call->reply = future.get();
        } catch (const std::exception & e) {
          call->error = e.what();
        }
        call->answered = true;
        if (!call->abandoned) {
          call->answered_cv.notify_all();
          return;
        }
        // The wait gave up before this reply: an acquire whose switch was
        // made (ready or blocked) has made the owner current only now, so the
        // release is sent only now.
        lock.unlock();
        if (call->reply && session_taken(*call->reply)) {
          RCLCPP_WARN(get_logger(), texts::kLateAcquireReply, call->owner.c_str());
          send_release(call->owner, 0);
        }
      });
  } catch (const std::exception & e) {
    RCLCPP_ERROR(get_logger(), texts::kAcquisitionFailed, e.what());
    replay_owner_.clear();
    return false;
  }
  std::unique_lock<std::mutex> lock(call->mutex);
  if (!call->answered_cv.wait_for(lock, kReplyWait, [&] { return call->answered; })) {
    call->abandoned = true;
    lock.unlock();
    replay_owner_.clear();
    std::lock_guard<std::mutex> playback(playback_mutex_);
    acquired_revision_ = 0;
    return false;
  }
  lock.unlock();
  try {
    if (!call->error.empty()) { throw std::runtime_error(call->error); }
    if (!session_taken(*call->reply)) {
      RCLCPP_WARN(get_logger(), texts::kSourceRejected, call->reply->message.c_str());
      replay_owner_.clear();
      return false;
    }
    // A switch made but not ready (its fence failed): the session is held
    // while the multiplexer forwards nothing, so it is handed back.
    if (!call->reply->success || !selection_ready(call->reply->result_json)) {
      acquire_failure_ = std::string(texts::kSourceNotReady) + call->reply->message;
      RCLCPP_WARN(get_logger(), "%s", acquire_failure_.c_str());
      release_playback_source(0);
      return false;
    }
    const SelectionStamp selection = read_selection_stamp(call->reply->result_json);
    std::lock_guard<std::mutex> playback(playback_mutex_);
    acquired_revision_ = selection.revision;
    acquired_epoch_ = selection.epoch;
    return true;
  } catch (const std::exception & e) {
    RCLCPP_ERROR(get_logger(), texts::kAcquisitionFailed, e.what());
    release_playback_source(0);
    return false;
  }
}

void DorvoReplayNode::release_playback_source(int64_t source)
{
  if (!auto_switch_joint_cmd_source_ || replay_owner_.empty()) { return; }
  const std::string owner = replay_owner_;
  replay_owner_.clear();
  {
    std::lock_guard<std::mutex> playback(playback_mutex_);
    acquired_revision_ = 0;
  }
  send_release(owner, source >= 0 ? source : idle_joint_cmd_source_);
}

void DorvoReplayNode::send_release(const std::string & owner, int64_t source)
{
  if (!rclcpp::ok()) { return; }
  auto request = std::make_shared<JsonCommand::Request>();
  request->command_json = release_request_json(owner, source);
  try {
    mux_session_client_->async_send_request(
      request, [this](rclcpp::Client<JsonCommand>::SharedFuture future) {
        try {
          RCLCPP_INFO(get_logger(), texts::kSourceRelease, future.get()->message.c_str());
        } catch (const std::exception & e) {
          RCLCPP_WARN(get_logger(), texts::kReleaseFailed, e.what());
        }
      });
  } catch (const std::exception & e) {
    RCLCPP_WARN(get_logger(), texts::kReleaseFailed, e.what());
  }
}

void DorvoReplayNode::selection_callback(const std_msgs::msg::String & message)
{
  SelectionStamp selection;
  try {
    selection = read_selection_stamp(message.data);
  } catch (const std::exception & e) {
    RCLCPP_WARN(get_logger(), texts::kInvalidSelection, e.what());
    return;
  }
  std::lock_guard<std::mutex> playback(playback_mutex_);
  observed_revision_ = selection.revision;
  observed_epoch_ = selection.epoch;
  if (
    acquired_revision_ != 0 &&
    (selection.epoch != acquired_epoch_ || acquired_revision_ < selection.revision)) {
    playback_stop_requested_ = true;
  }
}

}  // namespace dorvo_replay
