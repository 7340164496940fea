// The camera transaction: one bounded call at a time; a reply that comes
// after the wait is settled by the 100 ms timer (a late start is stopped
// again), and while anything is open the record lease stays held.
#include <chrono>

#include "dorvo_replay_node.hpp"
#include "replay_texts.hpp"

namespace dorvo_replay
{

DorvoReplayNode::CameraReply DorvoReplayNode::request_camera(
  bool start, const std::string & save_dir)
{
  if (!record_camera_) { return {true, texts::kCameraDisabled}; }
  if (!rclcpp::ok()) { return {false, texts::kCameraRosDown}; }
  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::duration<double>(camera_service_timeout_sec_));
  try {
    if (!camera_client_->wait_for_service(timeout)) {
      return {false, texts::kCameraUnavailable + camera_service_};
    }
    auto request = std::make_shared<VideoCapture::Request>();
    request->start_stop = start;
    request->save_dir = save_dir;
    auto future = camera_client_->async_send_request(request).future.share();
    if (future.wait_for(timeout) != std::future_status::ready) {
      camera_pending_ = future;
      camera_pending_start_ = start;
      return {false, texts::kCameraTimeout};
    }
    const auto reply = future.get();
    return {reply->success, reply->message};
  } catch (const std::exception & e) {
    // A send refused by the client layer: the camera's state is unchanged.
    return {false, e.what()};
  }
}

void DorvoReplayNode::compensate_camera()
{
  std::unique_lock<std::mutex> state(state_mutex_, std::try_to_lock);
  if (!state.owns_lock()) { return; }
  if (
    !camera_pending_.valid() ||
    camera_pending_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return;
  }
  auto pending = camera_pending_;
  const bool pending_start = camera_pending_start_;
  camera_pending_ = {};
  std::string failure;
  try {
    const auto reply = pending.get();
    if (pending_start) {
      if (reply->success) {
        camera_recording_ = true;
        const CameraReply stop = request_camera(false, "");
        if (!stop.ok) { failure = texts::kCameraCompensationFailed + stop.message; }
      }
    } else if (!reply->success) {
      failure = texts::kCameraCompensationFailed + reply->message;
    }
  } catch (const std::exception & e) {
    failure = texts::kCameraCompensationFailed + std::string(e.what());
  }
  if (failure.empty()) {
    if (!camera_pending_.valid()) {
      camera_recording_ = false;
      camera_unresolved_ = false;
      record_lease_.release();
    }
    return;
  }
  if (!camera_pending_.valid()) { camera_unresolved_ = true; }
  std::lock_guard<std::mutex> status(status_mutex_);
  camera_error_ = failure;
}

}  // namespace dorvo_replay
