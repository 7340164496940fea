// The camera recording transaction: one bounded request at a time; an answer
// that comes too late is settled by the 100 ms compensation timer, and a
// camera left in an unknown state quarantines the recorder.
#include <chrono>
#include <stdexcept>

#include "recording_playback/data_bag_recorder.hpp"

namespace recording_playback
{

namespace
{

// Monotonic, so a change of the wall clock cannot stretch or cut the 10 s shutdown grace, which is
// measured from this stamp.
int64_t steady_ns()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

}  // namespace

// Blocks for up to about 11 s: 1 s for the service and 10 s for the answer. Each failure is
// thrown, and camera_recording_ changes only after an answer with success.
void DataBagRecorder::request_video(bool start, const std::string & save_dir)
{
  if (!session_record_camera_) { return; }
  if (!rclcpp::ok()) { throw std::runtime_error("Video recorder ROS context is unavailable"); }
  if (!video_client_->wait_for_service(std::chrono::seconds(1))) {
    throw std::runtime_error("Video recorder service unavailable: /recorder/set_recording");
  }
  auto request = std::make_shared<VideoCapture::Request>();
  request->start_stop = start;
  request->save_dir = save_dir;
  auto future = video_client_->async_send_request(request).future.share();
  // The future of a late answer is kept so that compensate_camera() can settle it; dropped, a
  // camera that starts after the timeout would run on unnoticed.
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    pending_camera_response_ = future;
    pending_camera_start_ = start;
    pending_camera_since_ns_ = steady_ns();
    camera_error_ = "CAMERA_RESPONSE_TIMEOUT; compensation pending";
    throw std::runtime_error(camera_error_);
  }
  const auto response = future.get();
  if (!response->success) {
    throw std::runtime_error(
      std::string("Video recorder rejected ") + (start ? "start" : "stop") + ": " +
      response->message);
  }
  camera_recording_ = start;
}

void DataBagRecorder::compensate_camera()
{
  if (
    !pending_camera_response_.valid() ||
    pending_camera_response_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return;
  }
  try {
    const auto response = pending_camera_response_.get();
    // Cleared before the stop request below, which may store a new late answer in the same member.
    pending_camera_response_ = {};
    if (pending_camera_start_) {
      // The session is still running, so the late camera is adopted and stop_recording() will stop
      // it.
      if (response->success && recording_) {
        camera_recording_ = true;
        camera_error_ = "CAMERA_STARTED_LATE";
        return;
      }
      if (response->success) {
        // The session ended before the camera came up. The flag is set first, so a failed stop
        // still shows a running camera.
        camera_recording_ = true;
        request_video(false, "");
      }
    } else if (!response->success) {
      throw std::runtime_error("CAMERA_COMPENSATION_FAILED: " + response->message);
    }
    if (!camera_pending() && !recording_) {
      camera_recording_ = false;
      camera_quarantined_ = false;
      lease_.release();
    }
  } catch (const std::exception & e) {
    camera_error_ = e.what();
    if (session_camera_required_) {
      std::lock_guard<std::mutex> lock(write_mutex_);
      storage_error_ = camera_error_;
    }
    // A stop that timed out again is settled by a later tick; only a definite failure quarantines.
    if (!camera_pending()) { camera_quarantined_ = true; }
  }
}

}  // namespace recording_playback
