// `ros2 node list`, `ros2 topic list|type`, `ros2 service list|type`: what
// the graph holds once discovery has run for a moment.
#include <iostream>

#include "cli/cli_node.hpp"
#include "cli/commands.hpp"
#include "cli/graph_commands.hpp"
#include "cli/options.hpp"

namespace ros2cli
{

namespace
{

std::chrono::duration<double> spin_time(const Options & o)
{
  return std::chrono::duration<double>(o.number("--spin-time", 1.0));
}

void print_names_and_types(
  const std::map<std::string, std::vector<std::string>> & names, bool show_types)
{
  for (const auto & [name, types] : names) {
    std::cout << name;
    if (show_types) {
      std::cout << " [";
      for (size_t i = 0; i < types.size(); ++i) { std::cout << (i ? ", " : "") << types[i]; }
      std::cout << "]";
    }
    std::cout << "\n";
  }
}

}  // namespace

int node_list(const std::vector<std::string> & args)
{
  const Options o(args, {"--all|-a", "--count-nodes|-c", "--no-daemon"}, {"--spin-time"});
  auto node = make_cli_node();
  wait_for_discovery(node, spin_time(o));
  std::vector<std::string> shown;
  for (const auto & name : node->get_node_names()) {
    const auto base = name.substr(name.rfind('/') + 1);
    if (!o.has("--all") && !base.empty() && base[0] == '_') { continue; }
    shown.push_back(name);
  }
  if (o.has("--count-nodes")) {
    std::cout << shown.size() << "\n";
  } else {
    for (const auto & n : shown) { std::cout << n << "\n"; }
  }
  return 0;
}

int topic_list(const std::vector<std::string> & args)
{
  const Options o(
    args, {"--show-types|-t", "--count-topics|-c", "--include-hidden-topics", "--no-daemon"},
    {"--spin-time"});
  auto node = make_cli_node();
  wait_for_discovery(node, spin_time(o));
  auto topics = node->get_topic_names_and_types();
  if (!o.has("--include-hidden-topics")) {
    for (auto it = topics.begin(); it != topics.end();) {
      it = it->first.find("/_") != std::string::npos ? topics.erase(it) : std::next(it);
    }
  }
  if (o.has("--count-topics")) {
    std::cout << topics.size() << "\n";
  } else {
    print_names_and_types(topics, o.has("--show-types"));
  }
  return 0;
}

int service_list(const std::vector<std::string> & args)
{
  const Options o(
    args, {"--show-types|-t", "--count-services|-c", "--include-hidden-services", "--no-daemon"},
    {"--spin-time"});
  auto node = make_cli_node();
  wait_for_discovery(node, spin_time(o));
  auto services = node->get_service_names_and_types();
  if (!o.has("--include-hidden-services")) {
    for (auto it = services.begin(); it != services.end();) {
      it = it->first.find("/_") != std::string::npos ? services.erase(it) : std::next(it);
    }
  }
  if (o.has("--count-services")) {
    std::cout << services.size() << "\n";
  } else {
    print_names_and_types(services, o.has("--show-types"));
  }
  return 0;
}

// Types of `name` in the graph, waiting up to `wait` for one to show.
std::vector<std::string> graph_types_of(
  const std::shared_ptr<rclcpp::Node> & node, const std::string & resolved, bool is_service,
  std::chrono::duration<double> wait)
{
  const auto end =
    std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(wait);
  auto graph = node->get_node_graph_interface();
  while (true) {
    const auto all =
      is_service ? node->get_service_names_and_types() : node->get_topic_names_and_types();
    const auto it = all.find(resolved);
    if (it != all.end() && !it->second.empty()) { return it->second; }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end || !rclcpp::ok()) { return {}; }
    graph->wait_for_graph_change(
      std::min<std::chrono::nanoseconds>(end - now, std::chrono::milliseconds(50)));
  }
}

int names_type(const std::vector<std::string> & args, bool is_service)
{
  const Options o(args, {"--no-daemon"}, {"--spin-time"});
  if (o.positional().size() != 1) {
    throw UsageError(std::string("expected one ") + (is_service ? "service" : "topic") + " name");
  }
  auto node = make_cli_node();
  const auto types =
    graph_types_of(node, resolve(node, o.positional()[0], is_service), is_service, spin_time(o));
  if (types.empty()) {
    std::cerr << "Unknown " << (is_service ? "service" : "topic") << " '" << o.positional()[0]
              << "'\n";
    return 1;
  }
  for (const auto & t : types) { std::cout << t << "\n"; }
  return 0;
}

int topic_info(const std::vector<std::string> & args)
{
  const Options o(args, {"--verbose|-v", "--no-daemon"}, {"--spin-time"});
  if (o.positional().size() != 1) { throw UsageError("usage: ros2 topic info <topic_name> [-v]"); }
  auto node = make_cli_node();
  const std::string resolved = resolve(node, o.positional()[0], false);
  const auto types = graph_types_of(node, resolved, false, spin_time(o));
  if (types.empty()) {
    std::cerr << "Unknown topic '" << resolved << "'\n";
    return 1;
  }
  auto graph = node->get_node_graph_interface();
  const auto publishers = graph->get_publishers_info_by_topic(resolved);
  const auto subscriptions = graph->get_subscriptions_info_by_topic(resolved);
  std::cout << "Type: " << types[0] << "\n";
  auto list = [&](const char * what, const std::vector<rclcpp::TopicEndpointInfo> & endpoints) {
    std::cout << what << " count: " << endpoints.size() << "\n";
    if (!o.has("--verbose")) { return; }
    std::cout << "\n";
    for (const auto & e : endpoints) {
      const auto & q = e.qos_profile();
      std::cout << "Node name: " << e.node_name() << "\nNode namespace: " << e.node_namespace()
                << "\nTopic type: " << e.topic_type() << "\nEndpoint type: "
                << (e.endpoint_type() == rclcpp::EndpointType::Publisher ? "PUBLISHER"
                                                                         : "SUBSCRIPTION")
                << "\nQoS profile:\n  Reliability: "
                << (q.reliability() == rclcpp::ReliabilityPolicy::Reliable ? "RELIABLE"
                                                                           : "BEST_EFFORT")
                << "\n  Durability: "
                << (q.durability() == rclcpp::DurabilityPolicy::TransientLocal ? "TRANSIENT_LOCAL"
                                                                               : "VOLATILE")
                << "\n\n";
    }
  };
  list("Publisher", publishers);
  list("Subscription", subscriptions);
  return 0;
}

int run_node_command(const std::vector<std::string> & args)
{
  if (!args.empty() && args[0] == "list") { return node_list({args.begin() + 1, args.end()}); }
  throw UsageError("usage: ros2 node list [-a] [-c] [--spin-time S]");
}

}  // namespace ros2cli
