// A node for the launcher tests: prints what it was started with (node name,
// parameters, a resolved topic, environment) and exits on request, on
// Ctrl-C, or not at all when told to ignore signals.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/rclcpp.hpp"

int main(int argc, char ** argv)
{
  const auto args = rclcpp::remove_ros_arguments(argc, argv);
  bool ignore_signals = false;
  int exit_after_ms = -1;
  int exit_code = 0;
  std::vector<std::string> params, envs, says;
  std::string topic = "out";
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string & a = args[i];
    // Takes the option's value by moving the loop index on, so the value is not read as an option
    // itself. An option at the end gets an empty string, which atoi turns into 0.
    auto next = [&] { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (a == "--ignore-signals") {
      ignore_signals = true;
    } else if (a == "--exit-after-ms") {
      exit_after_ms = std::atoi(next().c_str());
    } else if (a == "--exit-code") {
      exit_code = std::atoi(next().c_str());
    } else if (a == "--param") {
      params.push_back(next());
    } else if (a == "--env") {
      envs.push_back(next());
    } else if (a == "--say") {
      says.push_back(next());
    } else if (a == "--topic") {
      topic = next();
    } else {
      std::cout << "arg " << a << std::endl;
    }
  }
  // Both halves are needed: SIG_IGN drops the signals, and SignalHandlerOptions::None keeps rclcpp
  // from installing handlers in its place.
  if (ignore_signals) {
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
  }
  rclcpp::init(
    argc, argv, rclcpp::InitOptions(),
    ignore_signals ? rclcpp::SignalHandlerOptions::None : rclcpp::SignalHandlerOptions::All);
  // Declares each parameter passed at start, so get_parameter below finds it without the probe
  // knowing its name or type.
  auto node = std::make_shared<rclcpp::Node>(
    "launch_probe", rclcpp::NodeOptions().automatically_declare_parameters_from_overrides(true));
  std::cout << "node " << node->get_fully_qualified_name() << "\n";
  for (const auto & p : params) {
    rclcpp::Parameter value;
    if (node->get_parameter(p, value)) {
      std::cout << "param " << p << "=" << rclcpp::to_string(value.get_parameter_value()) << " ["
                << rclcpp::to_string(value.get_type()) << "]\n";
    } else {
      std::cout << "param " << p << " unset\n";
    }
  }
  std::cout << "topic "
            << node->get_node_base_interface()->resolve_topic_or_service_name(topic, false) << "\n";
  for (const auto & e : envs) {
    const char * v = std::getenv(e.c_str());
    std::cout << "env " << e << "=" << (v ? v : "<unset>") << "\n";
  }
  for (const auto & s : says) { std::cout << s << "\n"; }
  // cerr is tied to cout, so this write first flushes the lines above, which end in a plain "\n".
  // A test that sees "probe ready" knows the probe has written its report and set up its signal
  // handling.
  std::cerr << "probe ready" << std::endl;
  const auto start = std::chrono::steady_clock::now();
  // Even a probe that ignores signals ends by itself, so no test leaves one behind.
  const int limit_ms = exit_after_ms >= 0 ? exit_after_ms : 30000;
  // When signals are handled, Ctrl-C makes ok() false and the loop ends within about 10 ms.
  while ((ignore_signals || rclcpp::ok()) &&
         std::chrono::steady_clock::now() - start < std::chrono::milliseconds(limit_ms)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After a signal the context is already shut down.
  if (rclcpp::ok()) { rclcpp::shutdown(); }
  std::cout << "probe exiting\npartial line without newline" << std::flush;
  // The exit code counts only together with --exit-after-ms; otherwise the probe returns 0.
  return exit_after_ms >= 0 ? exit_code : 0;
}
