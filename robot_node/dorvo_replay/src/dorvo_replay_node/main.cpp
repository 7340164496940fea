// tapedeck: the replay recorder and player on four executor threads, with
// its own cooperative handling of SIGINT and SIGTERM.
#include <csignal>
#include <iostream>
#include <memory>

#include "dorvo_replay_node.hpp"
#include "dorvo_replay_node_parameters.hpp"
#include "hesk/record_play.hpp"

int main(int argc, char ** argv)
{
  // Answered before rclcpp::init, so asking for help needs no ROS context and starts no node.
  if (program_parameters::help_requested(argc, argv)) {
    dorvo_replay::dorvo_replay_node_parameters().print_help(
      std::cout, "tapedeck",
      "The replay recorder and player: records the teleoperation's IK requests to bags and "
      "plays a bag back as the replay source.");
    return 0;
  }
  // With None, rclcpp installs no handlers of its own. Those would shut the context down on the
  // signal itself, while stopping the recording still needs it for the camera request.
  rclcpp::init(argc, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
  std::signal(SIGINT, hesk::request_shutdown);
  std::signal(SIGTERM, hesk::request_shutdown);
  auto node = std::make_shared<dorvo_replay::DorvoReplayNode>();
  rclcpp::executors::MultiThreadedExecutor executor(rclcpp::ExecutorOptions(), 4);
  executor.add_node(node);
  const int code = hesk::spin_with_shutdown(node, executor);
  node->shutdown_node();
  executor.remove_node(node);
  // The context may already be down at this point, so it is shut down only while still valid.
  if (rclcpp::ok()) { rclcpp::shutdown(nullptr, "user called rclcpp::shutdown()"); }
  return code;
}
