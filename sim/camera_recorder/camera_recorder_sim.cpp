// A simulated camera recorder serving "/recorder/set_recording"
// (tobrin_msgs/srv/VideoCapture), as the recording programs expect of the
// real one: success only when the camera is in the requested state, a stop
// accepted with an empty save_dir. A start writes "video.txt" into save_dir.
//
// Its parameters (camera_recorder_sim --help) are for the tests: late
// answers, so that the recorder's waits can be tried, refusals, silence,
// and a file of the requests it was sent.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "tobrin_msgs/srv/video_capture.hpp"

#include "camera_recorder_sim_parameters.hpp"

namespace
{

using VideoCapture = tobrin_msgs::srv::VideoCapture;

class CameraRecorderSim : public rclcpp::Node
{
public:
  CameraRecorderSim() : rclcpp::Node("camera_recorder_sim")
  {
    const auto & parameters = tobrin_sim::camera_recorder_sim_parameters();
    delay_ = parameters.declare<double>(*this, "answer_delay");
    stop_delay_ = parameters.declare<double>(*this, "stop_answer_delay");
    reject_start_ = parameters.declare<bool>(*this, "reject_start");
    reject_stop_ = parameters.declare<bool>(*this, "reject_stop");
    stops_to_reject_ = parameters.declare<int64_t>(*this, "reject_first_stops");
    never_answer_ = parameters.declare<bool>(*this, "never_answer");
    events_file_ = parameters.declare<std::string>(*this, "events_file");
    service_ = create_service<VideoCapture>(
      "/recorder/set_recording",
      [this](
        std::shared_ptr<rclcpp::Service<VideoCapture>> service,
        std::shared_ptr<rmw_request_id_t> header,
        std::shared_ptr<VideoCapture::Request> request) { handle(service, header, request); });
  }

private:
  void handle(
    const std::shared_ptr<rclcpp::Service<VideoCapture>> & service,
    const std::shared_ptr<rmw_request_id_t> & header,
    const std::shared_ptr<VideoCapture::Request> & request)
  {
    if (!events_file_.empty()) {
      std::ofstream(events_file_, std::ios::app)
        << (request->start_stop ? "start " + request->save_dir : std::string("stop")) << "\n";
    }
    if (never_answer_) { return; }
    auto response = std::make_shared<VideoCapture::Response>();
    if (request->start_stop) {
      response->success = !reject_start_ && !request->save_dir.empty();
      response->message = response->success ? "recording" : "start refused by the camera";
      if (response->success) {
        std::ofstream(request->save_dir + "/video.txt") << "simulated video\n";
        recording_ = true;
      }
    } else {
      response->success = !reject_stop_ && stops_to_reject_ <= 0;
      --stops_to_reject_;
      response->message = response->success ? "stopped" : "stop refused by the camera";
      if (response->success) { recording_ = false; }
    }
    const double delay = request->start_stop ? delay_ : std::max(delay_, stop_delay_);
    if (delay <= 0.0) {
      service->send_response(*header, *response);
      return;
    }
    // A late answer: sent by a one-shot timer, the node keeps serving.
    auto timer = std::make_shared<rclcpp::TimerBase::SharedPtr>();
    *timer = create_wall_timer(
      std::chrono::nanoseconds(static_cast<int64_t>(delay * 1e9)),
      [this, service, header, response, timer]() {
        service->send_response(*header, *response);
        (*timer)->cancel();
        std::lock_guard<std::mutex> lock(timers_mutex_);
        pending_.erase(std::remove(pending_.begin(), pending_.end(), *timer), pending_.end());
      });
    std::lock_guard<std::mutex> lock(timers_mutex_);
    pending_.push_back(*timer);
  }

  double delay_, stop_delay_;
  bool reject_start_, reject_stop_, never_answer_;
  int64_t stops_to_reject_ = 0;
  std::string events_file_;
  bool recording_ = false;
  std::mutex timers_mutex_;
  std::vector<rclcpp::TimerBase::SharedPtr> pending_;
  rclcpp::Service<VideoCapture>::SharedPtr service_;
};

}  // namespace

int main(int argc, char ** argv)
{
  if (program_parameters::help_requested(argc, argv)) {
    tobrin_sim::camera_recorder_sim_parameters().print_help(
      std::cout, "camera_recorder_sim",
      "A simulated camera recorder serving \"/recorder/set_recording\".");
    return 0;
  }
  rclcpp::init(argc, argv);
  rclcpp::spin(std::make_shared<CameraRecorderSim>());
  rclcpp::shutdown();
  return 0;
}
