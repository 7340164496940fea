// spoolback: the bag playback program.
#include <csignal>
#include <iostream>

#include "hesk/record_play.hpp"
#include "playback_node_parameters.hpp"
#include "rclcpp/rclcpp.hpp"
#include "recording_playback/bag_playback_node.hpp"

int main(int argc, char ** argv)
{
  if (program_parameters::help_requested(argc, argv)) {
    recording_playback::playback_node_parameters().print_help(
      std::cout, "spoolback",
      "The bag playback: loads a recorded bag and plays it onto the robot through the "
      "multiplexers' replay sources, after a move to the bag's first pose.");
    return 0;
  }
  // No rclcpp signal handlers are installed: they would shut the context down on a signal, and
  // revocation and hand-back still need services and publishers.
  rclcpp::init(argc, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
  std::signal(SIGINT, hesk::request_shutdown);
  std::signal(SIGTERM, hesk::request_shutdown);
  auto node = std::make_shared<recording_playback::BagPlaybackNode>();
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 2, false);
  executor.add_node(node);
  const int result = hesk::spin_with_shutdown(node, executor);
  // Runs once more after spinning, however that ended. stop() can be called again, and it tests
  // rclcpp::ok() before publishing the status.
  node->stop();
  if (rclcpp::ok()) { rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()"); }
  return result;
}
