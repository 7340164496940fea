// reelkeeper: the bag recorder node on two executor threads, with its own
// cooperative handling of SIGINT and SIGTERM.
#include <csignal>
#include <iostream>
#include <memory>

#include "data_bag_recorder_parameters.hpp"
#include "hesk/record_play.hpp"
#include "recording_playback/data_bag_recorder.hpp"

int main(int argc, char ** argv)
{
  if (program_parameters::help_requested(argc, argv)) {
    recording_playback::data_bag_recorder_parameters().print_help(
      std::cout, "reelkeeper",
      "The bag recorder: records the allowed topics to an MCAP bag per session, started and "
      "stopped over its control service, with the camera recording alongside.");
    return 0;
  }
  // rclcpp's own signal handlers stay off: they would shut the context down at once, and
  // request_video() throws without a valid context, so the camera could not be stopped.
  rclcpp::init(argc, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
  std::signal(SIGINT, hesk::request_shutdown);
  std::signal(SIGTERM, hesk::request_shutdown);
  std::shared_ptr<recording_playback::DataBagRecorder> node;
  try {
    node = std::make_shared<recording_playback::DataBagRecorder>();
  } catch (const std::exception & e) {
    std::cerr << "data_bag_recorder failed to start: " << e.what() << "\n";
    rclcpp::shutdown();
    return 1;
  }
  // Two threads, so one can take the camera's answer while the other is blocked in
  // request_video().
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 2);
  executor.add_node(node);
  const int code = hesk::spin_with_shutdown(node, executor);
  // Covers a spin that ended with the recording still on.
  if (node->recording()) {
    node->stop_recording();
  } else {
    node->destroy_recording_subscriptions();
  }
  executor.remove_node(node);
  // Destroyed before the context is shut down, because the destructor still uses the node.
  node.reset();
  if (rclcpp::ok()) { rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()"); }
  return code;
}
