// blackreel: the blackbox recorder on the default single-threaded executor.
// SIGINT and SIGTERM shut the context down; the writer then drains the queue
// and closes its segment. The exit code is 1 when writing had stopped or was
// still suspended at the end, so a supervisor sees a blackbox that recorded
// nothing.
#include <iostream>
#include <memory>

#include "all_topic_log_recorder_parameters.hpp"
#include "log_recorder/all_topic_log_recorder.hpp"

int main(int argc, char ** argv)
{
  if (program_parameters::help_requested(argc, argv)) {
    log_recorder::all_topic_log_recorder_parameters().print_help(
      std::cout, "blackreel",
      "The blackbox recorder: keeps every allowed topic in rolling, quota-bounded MCAP "
      "segments on disk.");
    return 0;
  }
  rclcpp::init(argc, argv);
  std::shared_ptr<log_recorder::AllTopicLogRecorder> node;
  try {
    node = std::make_shared<log_recorder::AllTopicLogRecorder>();
  } catch (const std::exception & e) {
    std::cerr << "all_topic_log_recorder failed to start: " << e.what() << "\n";
    rclcpp::shutdown();
    return 1;
  }
  rclcpp::spin(node);
  try {
    node->shutdown_recorder();
  } catch (const std::exception & e) {
    RCLCPP_ERROR(node->get_logger(), "Failed to persist in-memory MCAP buffer: %s", e.what());
  }
  const int code = node->healthy() ? 0 : 1;
  node.reset();
  if (rclcpp::ok()) { rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()"); }
  return code;
}
