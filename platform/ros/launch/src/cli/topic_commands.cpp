// `ros2 topic echo|pub|hz` over generic publications and subscriptions, with
// the message types read from the installed definition files.
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <deque>
#include <iostream>
#include <numeric>
#include <thread>

#include "cli/cli_node.hpp"
#include "cli/commands.hpp"
#include "cli/graph_commands.hpp"
#include "cli/options.hpp"
#include "cli/qos_options.hpp"
#include "interfaces/dynamic_message.hpp"
#include "rclcpp/generic_publisher.hpp"
#include "rclcpp/generic_subscription.hpp"

namespace ros2cli
{

namespace
{

using Clock = std::chrono::steady_clock;

// Adds the shared QoS option names to a command's own options that take a value, so echo and pub
// accept the same set.
std::vector<std::string> with_qos(std::vector<std::string> valued)
{
  for (const char * q : kQosOptions) { valued.emplace_back(q); }
  return valued;
}

// The topic's type: given on the command line, or else the one the graph
// shows before `deadline`.
std::string topic_type(
  const std::shared_ptr<rclcpp::Node> & node, const std::string & resolved, const Options & o,
  size_t type_position, Clock::time_point deadline)
{
  // A type on the command line skips the graph lookup and its wait, so it also works for a topic
  // nobody has announced yet.
  if (o.positional().size() > type_position) {
    return canonical_message_type(o.positional()[type_position]);
  }
  const auto types = graph_types_of(node, resolved, false, deadline - Clock::now());
  if (types.empty()) { throw TypeError("Could not determine the type for the passed topic"); }
  // Messages are decoded by one definition, so with several types on the topic there is no right
  // one to pick. Naming the type on the command line avoids this check.
  if (types.size() > 1) {
    throw TypeError("Cannot echo topic '" + resolved + "', as it contains more than one type");
  }
  return types[0];
}

// The topic's publishers as discovery shows them. Without a daemon that has
// watched the graph all along, a fresh node must first discover them: it
// waits until `deadline` for the first, then a moment longer so that others
// announced in the same exchange count too. A topic known only through its
// subscriptions is not enough to choose the QoS.
std::vector<rclcpp::TopicEndpointInfo> discovered_publishers(
  const std::shared_ptr<rclcpp::Node> & node, const std::string & resolved,
  Clock::time_point deadline)
{
  auto graph = node->get_node_graph_interface();
  while (rclcpp::ok() && graph->get_publishers_info_by_topic(resolved).empty()) {
    const auto now = Clock::now();
    // An empty result is no error: the caller then uses reliable and volatile.
    if (now >= deadline) { return {}; }
    // Waits in slices of at most 50 ms, so that an interrupt is noticed soon, and never past the
    // deadline: with 20 ms left it waits 20 ms.
    graph->wait_for_graph_change(
      std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(50)));
  }
  wait_for_discovery(node, std::chrono::milliseconds(200));
  // Read again, because the list that ended the loop may hold only the first publisher found.
  return graph->get_publishers_info_by_topic(resolved);
}

// Reliable and transient local only when every publisher offers it, so that
// the subscription matches all of them; with no publisher, reliable and volatile.
rclcpp::QoS qos_matching_publishers(const std::vector<rclcpp::TopicEndpointInfo> & publishers)
{
  rclcpp::QoS qos(10);
  // Needed before the counts are compared: with no publishers, `transient == publishers.size()`
  // would be 0 == 0 and choose transient local.
  if (publishers.empty()) { return qos; }
  size_t reliable = 0;
  size_t transient = 0;
  for (const auto & p : publishers) {
    reliable += p.qos_profile().reliability() == rclcpp::ReliabilityPolicy::Reliable;
    transient += p.qos_profile().durability() == rclcpp::DurabilityPolicy::TransientLocal;
  }
  // A reliable subscription does not match a best-effort publisher, while a best-effort one
  // matches both kinds. With 2 of 3 publishers reliable this falls back and says so; with 0 of 3
  // it falls back silently, as nothing offered is given up.
  if (reliable < publishers.size()) {
    if (reliable > 0) {
      std::cout << "Some, but not all, publishers are offering ReliabilityPolicy.RELIABLE. "
                   "Falling back to ReliabilityPolicy.BEST_EFFORT as it will connect to all "
                   "publishers"
                << std::endl;
    }
    qos.best_effort();
  }
  // The same rule for durability: a volatile subscription matches both kinds, a transient local
  // one only publishers that offer it. Volatile is already the default of `qos`, so the fallback
  // only prints its note.
  if (transient == publishers.size()) {
    qos.transient_local();
  } else if (transient > 0) {
    std::cout << "Some, but not all, publishers are offering DurabilityPolicy.TRANSIENT_LOCAL. "
                 "Falling back to DurabilityPolicy.VOLATILE as it will connect to all publishers"
              << std::endl;
  }
  return qos;
}

// Settles the type first, then the QoS, then subscribes and prints each message as YAML until
// interrupted or, with --once, until one is printed. Type lookup and publisher discovery draw on
// the same --spin-time, so a slow lookup leaves less time for discovery.
int echo(const std::vector<std::string> & args)
{
  const Options o(
    args, {"--once", "--full-length|-f", "--no-arr", "--no-daemon", "--raw"},
    with_qos({"--truncate-length|-l", "--spin-time"}));
  if (o.positional().empty() || o.positional().size() > 2) {
    throw UsageError("usage: ros2 topic echo <topic_name> [message_type] [--once]");
  }
  TypeLibrary lib;
  auto node = make_cli_node();
  const std::string resolved = resolve(node, o.positional()[0], false);
  // One bound for finding the type and the publishers.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(o.number("--spin-time", 2.0)));
  const std::string type = topic_type(node, resolved, o, 1, deadline);
  lib.message(type);  // refuses an unknown type before subscribing
  PrintOptions print;
  // 0 means no limit. --full-length gives it, and so does a --truncate-length of 0 or below: -5
  // becomes max(0, -5) = 0. The callback turns 0 into SIZE_MAX and tests it before --no-arr, so in
  // that case arrays are decoded whole even when they are hidden in the output.
  print.truncate_length =
    o.has("--full-length") ? 0
                           : static_cast<size_t>(std::max(0L, o.integer("--truncate-length", 128)));
  print.hide_arrays = o.has("--no-arr");
  // Publishers are looked up only if no option fixes the profile, reliability or durability. With
  // --qos-depth alone the QoS still follows the publishers, and the depth is applied on top.
  const rclcpp::QoS qos = apply_qos_options(
    o, qos_options_given(o) ? rclcpp::QoS(10)
                            : qos_matching_publishers(discovered_publishers(node, resolved, deadline)));

  bool done = false;
  auto sub = node->create_generic_subscription(
    resolved, type, qos, [&](std::shared_ptr<rclcpp::SerializedMessage> msg) {
      if (done) { return; }
      const auto & raw = msg->get_rcl_serialized_message();
      try {
        // Elements past the cut are counted, not kept.
        const size_t keep = print.truncate_length == 0 ? SIZE_MAX
                            : print.hide_arrays        ? 0
                                                       : print.truncate_length;
        const Value v = decode_cdr(lib, type, raw.buffer, raw.buffer_length, keep);
        std::cout << to_yaml(v, print) << "---" << std::endl;
        // Set only after a message was decoded and printed, so with --once a message that fails to
        // decode is reported and the next one is awaited.
        done = o.has("--once");
      } catch (const std::exception & e) {
        std::cerr << "Cannot decode a message of type " << type << ": " << e.what() << std::endl;
      }
    });
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  // The callback runs inside spin_once on this thread, so `done` needs no lock. The 100 ms limit
  // lets the loop notice an interrupt on a silent topic.
  while (rclcpp::ok() && !done) { executor.spin_once(std::chrono::milliseconds(100)); }
  return 0;
}

// Encodes the message once, waits for subscribers if asked to, then publishes the same bytes at a
// fixed rate. Text and type are checked before the node exists, so a typing mistake never shows up
// in the graph.
int pub(const std::vector<std::string> & args)
{
  const Options o(
    args, {"--once|-1", "--no-daemon"},
    with_qos(
      {"--rate|-r", "--times|-t", "--wait-matching-subscriptions|-w", "--keep-alive", "--print|-p",
       "--node-name|-n", "--spin-time"}));
  if (o.positional().size() < 2 || o.positional().size() > 3) {
    throw UsageError(
      "usage: ros2 topic pub <topic_name> <message_type> [values] [--once] [-r RATE]");
  }
  const std::string type = canonical_message_type(o.positional()[1]);
  const std::string values = o.positional().size() > 2 ? o.positional()[2] : "{}";
  const double rate = o.number("--rate", 1.0);
  if (!(rate > 0.0)) { throw UsageError("argument --rate: must be greater than 0"); }
  // 0 means publish until interrupted; --once wins over --times.
  const long times = o.has("--once") ? 1 : o.integer("--times", 0);
  // A limited run waits for one subscription by default, since its few messages could otherwise be
  // gone before anybody has matched. An endless run does not wait.
  const long wait_for = o.integer("--wait-matching-subscriptions", times > 0 ? 1 : 0);
  const long print_every = o.integer("--print", 1);
  const double keep_alive = o.number("--keep-alive", 0.1);

  // Bad types and values are refused before anything joins the graph.
  TypeLibrary lib;
  YAML::Node yaml;
  try {
    yaml = YAML::Load(values);
  } catch (const YAML::Exception & e) {
    throw TypeError(
      "The passed value needs to be a dictionary in YAML format: " + std::string(e.what()));
  }
  if (!yaml.IsNull() && !yaml.IsMap()) {
    throw TypeError("The passed value needs to be a dictionary in YAML format");
  }
  std::vector<uint8_t> cdr;
  cdr.reserve(256);
  rosidl_runtime_cpp::CdrWriter w(cdr);
  encode_yaml(lib, type, yaml, w);
  // Decoding the bytes again makes the printed text show the message as encoded, and lets a
  // failure surface before the node is created.
  const std::string repr = to_repr(decode_cdr(lib, type, cdr.data(), cdr.size()));

  auto node = make_cli_node();
  auto publisher = node->create_generic_publisher(
    resolve(node, o.positional()[0], false), type, apply_qos_options(o, rclcpp::QoS(10)));
  // Says so once a second while it waits.
  auto next_note = Clock::now();
  // A negative count is raised to 0 before the cast, as size_t would turn it into a huge number
  // and the wait would not end.
  while (rclcpp::ok() &&
         publisher->get_subscription_count() < static_cast<size_t>(std::max(0L, wait_for))) {
    if (Clock::now() >= next_note) {
      std::cout << "Waiting for at least " << wait_for << " matching subscription(s)..."
                << std::endl;
      next_note += std::chrono::seconds(1);
    }
    node->get_node_graph_interface()->wait_for_graph_change(std::chrono::milliseconds(50));
  }
  std::cout << "publisher: beginning loop" << std::endl;
  rclcpp::SerializedMessage message(cdr.size());
  auto & raw = message.get_rcl_serialized_message();
  std::copy(cdr.begin(), cdr.end(), raw.buffer);
  // The constructor only reserves capacity and leaves the length at 0, so without this line the
  // message would count as empty.
  raw.buffer_length = cdr.size();
  const auto period =
    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  auto next = Clock::now();
  for (long count = 1; rclcpp::ok() && (times == 0 || count <= times); ++count) {
    publisher->publish(message);
    // Counts from the first message: with --print 3 it shows #1, #4 and #7. Zero or a negative
    // value prints none, and the test before the modulo also prevents a division by zero.
    if (print_every > 0 && (count - 1) % print_every == 0) {
      std::cout << "publishing #" << count << ": " << repr << "\n" << std::endl;
    }
    // Leaves before the sleep, so the last message is not followed by an idle period; --once would
    // otherwise take a second longer at the default rate.
    if (times != 0 && count == times) { break; }
    // Advances the planned time instead of sleeping a full period after each publish, so the time
    // spent publishing and printing does not lower the rate. At rate 4 the targets are 250 ms
    // apart.
    next += period;
    std::this_thread::sleep_until(next);
  }
  // Reliable delivery of the last sample needs the writer a moment longer.
  rclcpp::sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
    std::chrono::duration<double>(keep_alive)));
  return 0;
}

// Notes the arrival time of each message and once a second prints statistics over the gaps between
// them. The messages are not decoded, so the type is needed only to subscribe.
int hz(const std::vector<std::string> & args)
{
  const Options o(args, {"--wall-time", "--no-daemon"}, {"--window|-w", "--spin-time"});
  if (o.positional().size() != 1) {
    throw UsageError("usage: ros2 topic hz <topic_name> [--window N]");
  }
  const long window = o.integer("--window", 10000);
  if (window < 2) { throw UsageError("argument --window: must be at least 2"); }
  auto node = make_cli_node();
  const std::string resolved = resolve(node, o.positional()[0], false);
  std::string type;
  // Each lookup may take up to a second, which also paces the warning. Only an interrupt leaves
  // the type empty after the loop.
  while (rclcpp::ok() && type.empty()) {
    const auto types = graph_types_of(node, resolved, false, std::chrono::seconds(1));
    if (!types.empty()) {
      type = types[0];
    } else {
      std::cout << "WARNING: topic [" << resolved << "] does not appear to be published yet"
                << std::endl;
    }
  }
  if (type.empty()) { return 0; }
  std::deque<Clock::time_point> stamps;
  bool fresh = false;
  // Best effort and volatile matches publishers of either reliability and durability, so no
  // discovery of their QoS is needed.
  auto sub = node->create_generic_subscription(
    resolved, type, rclcpp::QoS(5).best_effort(), [&](std::shared_ptr<rclcpp::SerializedMessage>) {
      stamps.push_back(Clock::now());
      // N gaps need N + 1 stamps, so --window 2 keeps three arrival times.
      while (stamps.size() > static_cast<size_t>(window) + 1) { stamps.pop_front(); }
      fresh = true;
    });
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  auto next_report = Clock::now() + std::chrono::seconds(1);
  while (rclcpp::ok()) {
    executor.spin_once(std::chrono::milliseconds(50));
    // Spinning goes on between reports, because the callback runs only inside spin_once; a longer
    // pause here would distort the arrival times.
    if (Clock::now() < next_report) { continue; }
    next_report += std::chrono::seconds(1);
    if (!fresh || stamps.size() < 2) {
      // `fresh` is cleared only when a report is printed, so this line appears only after an
      // earlier report. A single first message prints nothing, as it has no gap yet.
      if (!stamps.empty() && !fresh) { std::cout << "no new messages" << std::endl; }
      continue;
    }
    fresh = false;
    std::vector<double> gaps;
    for (size_t i = 1; i < stamps.size(); ++i) {
      gaps.push_back(std::chrono::duration<double>(stamps[i] - stamps[i - 1]).count());
    }
    // Arrivals at 0, 0.1, 0.2 and 0.4 s give gaps of 0.1, 0.1 and 0.2 s: the mean is 0.1333 s, the
    // rate 7.500, the deviation 0.04714 s and the window 4, as it counts messages and not gaps.
    const double mean = std::accumulate(gaps.begin(), gaps.end(), 0.0) / gaps.size();
    double var = 0.0;
    for (double g : gaps) { var += (g - mean) * (g - mean); }
    // Divides by the number of gaps, not one less, so a single gap gives 0 instead of a division
    // by zero.
    const double std_dev = std::sqrt(var / gaps.size());
    char line[200];
    std::snprintf(
      line, sizeof(line), "average rate: %.3f\n\tmin: %.3fs max: %.3fs std dev: %.5fs window: %zu",
      mean > 0 ? 1.0 / mean : 0.0, *std::min_element(gaps.begin(), gaps.end()),
      *std::max_element(gaps.begin(), gaps.end()), std_dev, gaps.size() + 1);
    std::cout << line << std::endl;
  }
  return 0;
}

}  // namespace

int run_topic_command(const std::vector<std::string> & args)
{
  const std::string verb = args.empty() ? "" : args[0];
  // Skips the verb only if there is one; without arguments `rest` stays empty and the usage error
  // follows.
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (verb == "list") { return topic_list(rest); }
  if (verb == "type") { return names_type(rest, false); }
  if (verb == "info") { return topic_info(rest); }
  if (verb == "echo") { return echo(rest); }
  if (verb == "pub") { return pub(rest); }
  if (verb == "hz") { return hz(rest); }
  throw UsageError("usage: ros2 topic {list,type,info,echo,pub,hz} ...");
}

}  // namespace ros2cli
