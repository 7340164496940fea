// `ros2 node list`, `ros2 topic list|type`, `ros2 service list|type`: what
// the graph holds once discovery has run for a moment.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "cli/cli_node.hpp"
#include "cli/commands.hpp"
#include "cli/graph_commands.hpp"
#include "cli/options.hpp"

namespace ros2cli
{

namespace
{

// One second unless the option is given. The list commands and node_info wait all of it, while
// graph_types_of() takes it as an upper limit.
std::chrono::duration<double> spin_time(const Options & o)
{
  return std::chrono::duration<double>(o.number("--spin-time", 1.0));
}

// One line per name in the map's sorted order; with types it reads "/chatter
// [std_msgs/msg/String]", several types being parted by ", ".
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

// A QoS duration as ROS 2 prints it; the DDS default (unset) is infinite.
std::string duration_text(const rmw_time_t & t)
{
  const rmw_time_t infinite = RMW_DURATION_INFINITE;
  // Zero in both parts means unset and the RMW constant means infinite; the two print alike.
  if ((t.sec == 0 && t.nsec == 0) || (t.sec == infinite.sec && t.nsec == infinite.nsec)) {
    return "Infinite";
  }
  // The unsigned 64-bit factor keeps the product out of 32-bit arithmetic: 1 s and 500000000 ns
  // print as "1500000000 nanoseconds".
  return std::to_string(t.sec * 1000000000ULL + t.nsec) + " nanoseconds";
}

// The overloads are picked by the enum type of the argument, so endpoint_text() calls one name for
// the four policies. A value that the switch does not list prints as UNKNOWN instead of failing,
// which also covers values added to RMW later.
const char * policy_name(rmw_qos_history_policy_t p)
{
  switch (p) {
    case RMW_QOS_POLICY_HISTORY_KEEP_LAST: return "KEEP_LAST";
    case RMW_QOS_POLICY_HISTORY_KEEP_ALL: return "KEEP_ALL";
    case RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT: return "SYSTEM_DEFAULT";
    default: return "UNKNOWN";
  }
}
const char * policy_name(rmw_qos_reliability_policy_t p)
{
  switch (p) {
    case RMW_QOS_POLICY_RELIABILITY_RELIABLE: return "RELIABLE";
    case RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT: return "BEST_EFFORT";
    case RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT: return "SYSTEM_DEFAULT";
    default: return "UNKNOWN";
  }
}
const char * policy_name(rmw_qos_durability_policy_t p)
{
  switch (p) {
    case RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL: return "TRANSIENT_LOCAL";
    case RMW_QOS_POLICY_DURABILITY_VOLATILE: return "VOLATILE";
    case RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT: return "SYSTEM_DEFAULT";
    default: return "UNKNOWN";
  }
}
const char * policy_name(rmw_qos_liveliness_policy_t p)
{
  switch (p) {
    case RMW_QOS_POLICY_LIVELINESS_AUTOMATIC: return "AUTOMATIC";
    case RMW_QOS_POLICY_LIVELINESS_MANUAL_BY_TOPIC: return "MANUAL_BY_TOPIC";
    case RMW_QOS_POLICY_LIVELINESS_SYSTEM_DEFAULT: return "SYSTEM_DEFAULT";
    default: return "UNKNOWN";
  }
}

// One endpoint as `ros2 topic info -v` prints it: owner, type, GID and QoS.
std::string endpoint_text(const rclcpp::TopicEndpointInfo & e)
{
  const rmw_qos_profile_t & q = e.qos_profile().get_rmw_qos_profile();
  std::string gid;
  // Two hex digits and the terminating null need three bytes.
  char byte[4];
  for (const uint8_t b : e.endpoint_gid()) {
    std::snprintf(byte, sizeof(byte), "%02x", b);
    // The bytes 1, 15 and 16 become "01.0f.10"; the dot is left out only before the first one.
    gid += (gid.empty() ? "" : ".") + std::string(byte);
  }
  std::string history = policy_name(q.history);
  // The depth is shown only where it bounds the queue, as in "KEEP_LAST (10)"; the other history
  // policies do not use it.
  if (q.history == RMW_QOS_POLICY_HISTORY_KEEP_LAST) {
    history += " (" + std::to_string(q.depth) + ")";
  }
  std::ostringstream out;
  out << "Node name: " << e.node_name() << "\nNode namespace: " << e.node_namespace()
      << "\nTopic type: " << e.topic_type() << "\nEndpoint type: "
      << (e.endpoint_type() == rclcpp::EndpointType::Publisher ? "PUBLISHER" : "SUBSCRIPTION")
      << "\nGID: " << gid << "\nQoS profile:\n  Reliability: " << policy_name(q.reliability)
      << "\n  History (Depth): " << history << "\n  Durability: " << policy_name(q.durability)
      << "\n  Lifespan: " << duration_text(q.lifespan)
      << "\n  Deadline: " << duration_text(q.deadline)
      << "\n  Liveliness: " << policy_name(q.liveliness)
      << "\n  Liveliness lease duration: " << duration_text(q.liveliness_lease_duration);
  return out.str();
}

}  // namespace

// Waits the whole spin time before asking once for the names, because a list cannot tell when the
// last node has been seen.
int node_list(const std::vector<std::string> & args)
{
  const Options o(args, {"--all|-a", "--count-nodes|-c", "--no-daemon"}, {"--spin-time"});
  auto node = make_cli_node();
  wait_for_discovery(node, spin_time(o));
  std::vector<std::string> shown;
  for (const auto & name : node->get_node_names()) {
    // For "/ns/_tool" this is "_tool". Without a slash, npos + 1 wraps to 0 and the whole name is
    // taken.
    const auto base = name.substr(name.rfind('/') + 1);
    // The underscore rule looks at the last part only, so a node in a hidden namespace still
    // shows. It also drops the tool's own node, whose name starts with "_".
    if (!o.has("--all") && !base.empty() && base[0] == '_') { continue; }
    shown.push_back(name);
  }
  // The count is taken after the filter, so hidden nodes are included only with --all.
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
      // A name is hidden when any of its parts starts with an underscore, so "/a/_b/c" goes too.
      // erase() returns the next valid iterator; stepping on from the erased one would be
      // undefined.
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
    // Same rule and same erase pattern as in topic_list(); the count below is likewise taken after
    // the filter.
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
  // The graph is queried before the deadline is checked, so even a wait of zero gets one look at
  // it.
  while (true) {
    const auto all =
      is_service ? node->get_service_names_and_types() : node->get_topic_names_and_types();
    const auto it = all.find(resolved);
    // A name that is present but has no types yet counts as not found, and the wait goes on. A
    // returned list is therefore empty only on failure.
    if (it != all.end() && !it->second.empty()) { return it->second; }
    const auto now = std::chrono::steady_clock::now();
    // Running out of time and a shutdown give the same empty result; callers report both as an
    // unknown name.
    if (now >= end || !rclcpp::ok()) { return {}; }
    // The slice is cut to the time left, for example 20 ms when the deadline is 20 ms away, and is
    // otherwise 50 ms so that Ctrl-C takes effect quickly.
    graph->wait_for_graph_change(
      std::min<std::chrono::nanoseconds>(end - now, std::chrono::milliseconds(50)));
  }
}

int names_type(const std::vector<std::string> & args, bool is_service)
{
  const Options o(args, {"--no-daemon"}, {"--spin-time"});
  // Checked before the node is made, so a wrong command line fails without waiting for discovery.
  if (o.positional().size() != 1) {
    throw UsageError(std::string("expected one ") + (is_service ? "service" : "topic") + " name");
  }
  auto node = make_cli_node();
  // Relative names are resolved first because the graph is searched by full name. This returns as
  // soon as a type shows up instead of using up the spin time.
  const auto types =
    graph_types_of(node, resolve(node, o.positional()[0], is_service), is_service, spin_time(o));
  if (types.empty()) {
    std::cerr << "Unknown " << (is_service ? "service" : "topic") << " '" << o.positional()[0]
              << "'\n";
    // An unknown name gives status 1; the UsageError above ends as status 2 in main().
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
  // The types serve as the existence test: a topic that has shown none by the deadline is reported
  // as unknown, and the endpoint queries are never reached.
  if (types.empty()) {
    std::cerr << "Unknown topic '" << resolved << "'\n";
    return 1;
  }
  // The first endpoint found names the topic; the others of its peers come
  // in the same exchange.
  wait_for_discovery(node, std::chrono::milliseconds(200));
  auto graph = node->get_node_graph_interface();
  const auto publishers = graph->get_publishers_info_by_topic(resolved);
  const auto subscriptions = graph->get_subscriptions_info_by_topic(resolved);
  // The verbose listing spaces its parts with a blank line, as ROS 2 does.
  const char * line_end = o.has("--verbose") ? "\n\n" : "\n";
  // Only the first type is named here, even if the graph holds several for the topic; the verbose
  // listing gives the type of each endpoint.
  std::cout << "Type: " << types[0] << line_end;
  auto list = [&](const char * what, const std::vector<rclcpp::TopicEndpointInfo> & endpoints) {
    std::cout << what << " count: " << endpoints.size() << line_end;
    // The counts are printed in both modes, the endpoint details only in the verbose one.
    if (!o.has("--verbose")) { return; }
    for (const auto & e : endpoints) { std::cout << endpoint_text(e) << line_end; }
  };
  list("Publisher", publishers);
  list("Subscription", subscriptions);
  return 0;
}

// What one node publishes, subscribes to, serves and calls, as ROS 2 lists it.
int node_info(const std::vector<std::string> & args)
{
  const Options o(args, {"--include-hidden", "--no-daemon"}, {"--spin-time"});
  if (o.positional().size() != 1) { throw UsageError("usage: ros2 node info <node_name>"); }
  // A name without a leading slash is taken from the root namespace, so "talker" becomes
  // "/talker".
  const std::string full = o.positional()[0][0] == '/' ? o.positional()[0] : "/" + o.positional()[0];
  const auto slash = full.rfind('/');
  // "/ns/talker" splits into "/ns" and "talker". For "/talker" the slash is at 0 and the prefix
  // would be empty, so the root is written out as "/".
  const std::string ns = slash == 0 ? "/" : full.substr(0, slash);
  const std::string name = full.substr(slash + 1);
  auto node = make_cli_node();
  auto graph = node->get_node_graph_interface();
  // Discovery first shows a node's name, then its endpoints: wait the whole spin time.
  wait_for_discovery(node, spin_time(o));
  const auto nodes = graph->get_node_names_and_namespaces();
  // The pairs hold the name first and the namespace second; both must match exactly.
  if (std::find(nodes.begin(), nodes.end(), std::make_pair(name, ns)) == nodes.end()) {
    std::cerr << "Unable to find node '" << o.positional()[0] << "'\n";
    return 1;
  }
  const bool hidden = o.has("--include-hidden");
  // Prints one block of the report. Names with a part that starts with "_" are left out unless
  // --include-hidden is given, and a block whose names are all hidden ends up looking like an
  // empty one.
  auto section = [&](const char * title, const std::map<std::string, std::vector<std::string>> & names) {
    std::cout << "  " << title << ":\n";
    size_t shown = 0;
    for (const auto & [topic, types] : names) {
      if (!hidden && topic.find("/_") != std::string::npos) { continue; }
      std::cout << "    " << topic << ": ";
      for (size_t i = 0; i < types.size(); ++i) { std::cout << (i ? ", " : "") << types[i]; }
      std::cout << "\n";
      ++shown;
    }
    if (shown == 0) { std::cout << "\n"; }  // an empty section keeps its blank line
  };
  std::cout << full << "\n";
  section("Subscribers", graph->get_subscriber_names_and_types_by_node(name, ns));
  section("Publishers", graph->get_publisher_names_and_types_by_node(name, ns));
  section("Service Servers", graph->get_service_names_and_types_by_node(name, ns));
  section("Service Clients", graph->get_client_names_and_types_by_node(name, ns));
  // The layer has no actions.
  section("Action Servers", {});
  section("Action Clients", {});
  return 0;
}

// Passes on the arguments after the verb. A missing or unknown verb throws, which main() turns
// into the usage text and status 2.
int run_node_command(const std::vector<std::string> & args)
{
  if (!args.empty() && args[0] == "list") { return node_list({args.begin() + 1, args.end()}); }
  if (!args.empty() && args[0] == "info") { return node_info({args.begin() + 1, args.end()}); }
  throw UsageError("usage: ros2 node {list,info} ...");
}

}  // namespace ros2cli
