// `ros2 param list|get|set|describe|dump|load` over a node's parameter
// services, printing values and YAML the way Python prints and dumps them.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>

#include "cli/cli_node.hpp"
#include "cli/commands.hpp"
#include "cli/options.hpp"
#include "cli/param_values.hpp"
#include "rclcpp/detail/parameter_request_limits.hpp"
#include "rclcpp/parameter_client.hpp"

namespace ros2cli
{

namespace
{

using Descriptor = rcl_interfaces::msg::ParameterDescriptor;

// Applied to each node separately: list() skips a node that exceeds it, client_of() throws.
constexpr auto kServiceWait = std::chrono::seconds(5);

// Turns "talker" into "/talker", the form graph names are compared in. An empty name stays empty,
// which node_names() takes as no node wanted.
std::string absolute(const std::string & name)
{
  return !name.empty() && name[0] != '/' ? "/" + name : name;
}

// Looks only at the part after the last slash: "/ns/_aux" is hidden, "/_ns/talker" is not. Without
// a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is tested.
bool hidden(const std::string & fqn)
{
  const auto base = fqn.substr(fqn.rfind('/') + 1);
  return !base.empty() && base[0] == '_';
}

// The nodes of the graph, waiting for `wanted` to show up (up to the spin
// time) when one is named, else for the spin time.
std::vector<std::string> node_names(
  const std::shared_ptr<rclcpp::Node> & node, const std::string & wanted, bool include_hidden,
  std::chrono::duration<double> spin_time)
{
  // The cast to whole nanoseconds keeps `end - now` convertible to the type std::min is given
  // below; a duration held in doubles wouldn't convert implicitly.
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::nanoseconds>(spin_time);
  auto graph = node->get_node_graph_interface();
  while (true) {
    // Rebuilt each round, so the result is one snapshot of the graph and a node that has left is
    // not carried along.
    std::vector<std::string> out;
    bool found = false;
    for (const auto & n : node->get_node_names()) {
      // Skipping comes before the comparison, so a hidden node is not found even by its exact name
      // unless include_hidden is set.
      if (!include_hidden && hidden(n)) { continue; }
      found = found || n == wanted;
      out.push_back(n);
    }
    const auto now = std::chrono::steady_clock::now();
    // Tested after the query, so a spin time of zero still gets one look at the graph.
    if ((!wanted.empty() && found) || now >= end || !rclcpp::ok()) { return out; }
    // The wait ends at the deadline or after 50 ms, whichever is sooner, so the deadline and
    // rclcpp::ok() are rechecked even when the graph stays quiet.
    graph->wait_for_graph_change(
      std::min<std::chrono::nanoseconds>(end - now, std::chrono::milliseconds(50)));
  }
}

// The options every verb shares, and the check that the named node exists.
struct Target
{
  // The tool's own node, which answer() spins to receive replies; the node being asked about is
  // known only by `name`.
  std::shared_ptr<rclcpp::Node> node;
  std::string name;
};

// On nullopt the message has already been printed, so callers just return 1. The name kept in the
// result is the absolute one, which the client and the parameter file lookup rely on.
std::optional<Target> find_target(const Options & o, const std::string & given)
{
  Target t{make_cli_node(), absolute(given)};
  const auto names = node_names(
    t.node, t.name, o.has("--include-hidden-nodes"),
    std::chrono::duration<double>(o.number("--spin-time", 5.0)));
  if (std::find(names.begin(), names.end(), t.name) == names.end()) {
    std::cerr << "Node not found" << std::endl;
    return std::nullopt;
  }
  return t;
}

// Throws when the services don't appear in time, which ends the command. list() builds its own
// client instead, so that one silent node doesn't stop the others from being listed.
std::shared_ptr<rclcpp::AsyncParametersClient> client_of(const Target & t)
{
  auto client = std::make_shared<rclcpp::AsyncParametersClient>(t.node, t.name);
  if (!client->wait_for_service(kServiceWait)) {
    throw std::runtime_error("Wait for service timed out");
  }
  return client;
}

// Spins the tool's node until the reply is in, since nothing else here processes its responses. No
// timeout is passed; kServiceWait covers only the wait for the service, not for the reply. An
// exception stored in the future is rethrown by get().
template <typename T>
T answer(const Target & t, const std::shared_future<T> & future)
{
  if (rclcpp::spin_until_future_complete(t.node, future) != rclcpp::FutureReturnCode::SUCCESS) {
    throw std::runtime_error("Interrupted while waiting for the parameter service");
  }
  return future.get();
}

// The answers for `items`, asked in requests no larger than a node's
// parameter service takes, in order. Stops at a part answered short (a
// refusal or a name gone meanwhile), so that answers stay in step with items.
template <typename Item, typename Ask>
auto answer_in_parts(const Target & t, const std::vector<Item> & items, Ask ask)
{
  constexpr size_t kPart = rclcpp::detail::kMaxParameterRequestItems;
  // decltype doesn't evaluate its operand, so no request is sent here; it only names the vector
  // type the answers come in.
  decltype(answer(t, ask(items))) out;
  for (size_t at = 0; at < items.size(); at += kPart) {
    // The min() cuts the last part to what is left: if the limit were 100, 250 items would go out
    // as 100, 100 and 50. With no items the loop sends nothing and the result is empty.
    const std::vector<Item> part(
      items.begin() + static_cast<std::ptrdiff_t>(at),
      items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), at + kPart)));
    const auto got = answer(t, ask(part));
    // The answers of a short part are still kept before the loop stops, so callers compare sizes
    // to learn whether something is missing.
    out.insert(out.end(), got.begin(), got.end());
    if (got.size() != part.size()) { break; }
  }
  return out;
}

const std::vector<std::string> kCommonFlags{"--include-hidden-nodes", "--no-daemon"};
const std::vector<std::string> kCommonValued{"--spin-time"};

// Takes its lists by value because it extends them with the shared options, which find_target()
// and list() then look up by name.
Options parse(
  const std::vector<std::string> & args, std::vector<std::string> flags,
  std::vector<std::string> valued = {})
{
  flags.insert(flags.end(), kCommonFlags.begin(), kCommonFlags.end());
  valued.insert(valued.end(), kCommonValued.begin(), kCommonValued.end());
  return Options(args, flags, valued);
}

// Usage, filter and prefixes are checked before a node is created, so a mistyped option fails at
// once instead of after the graph wait. An empty `given` means all nodes.
int list(const std::vector<std::string> & args)
{
  const Options o = parse(args, {"--param-type"}, {"--param-prefixes", "--filter"});
  if (o.positional().size() > 1) { throw UsageError("usage: ros2 param list [node_name]"); }
  const std::string given = o.positional().empty() ? "" : absolute(o.positional()[0]);
  std::optional<std::regex> filter;
  if (o.has("--filter")) {
    try {
      filter.emplace(o.value("--filter", ""));
    } catch (const std::regex_error & e) {
      throw UsageError("argument --filter: not a regular expression: " + o.value("--filter", ""));
    }
  }
  std::vector<std::string> prefixes;
  if (o.has("--param-prefixes")) {
    // The option takes a single argument, so several prefixes come quoted and split at whitespace:
    // "a b" gives two. Blank text gives none, the same as leaving the option out.
    std::istringstream in(o.value("--param-prefixes", ""));
    std::string p;
    while (in >> p) { prefixes.push_back(p); }
  }

  auto node = make_cli_node();
  auto names = node_names(
    node, given, o.has("--include-hidden-nodes"),
    std::chrono::duration<double>(o.number("--spin-time", given.empty() ? 1.0 : 5.0)));
  if (!given.empty()) {
    if (std::find(names.begin(), names.end(), given) == names.end()) {
      std::cerr << "Node not found" << std::endl;
      return 1;
    }
    names = {given};
  }
  std::sort(names.begin(), names.end());
  // Taken once, after the graph wait; in a full listing, nodes whose list service isn't in this
  // snapshot are skipped silently.
  const auto services = node->get_service_names_and_types();
  for (const auto & name : names) {
    // A named node is asked in any case (its services may still be on their way).
    if (given.empty() && !services.count(name + "/list_parameters")) { continue; }
    const Target t{node, name};
    rclcpp::AsyncParametersClient client(node, name);
    if (!client.wait_for_service(kServiceWait)) {
      std::cerr << "Exception while calling service of node '" << name
                << "': Wait for service timed out" << std::endl;
      // One unresponsive node costs its own entry only; the exit code stays 0.
      continue;
    }
    // Depth 0 is the recursive setting of ListParameters, so nested names come back as well.
    auto listed = answer(t, client.list_parameters(prefixes, 0)).names;
    std::sort(listed.begin(), listed.end());
    if (filter) {
      listed.erase(
        std::remove_if(
          listed.begin(), listed.end(),
          [&](const std::string & n) {
            std::smatch m;
            // match_continuous ties the match to the start of the name but not to its end, like
            // Python's re.match: "use" keeps "use_sim_time" and drops "my.use".
            return !std::regex_search(n, m, *filter, std::regex_constants::match_continuous);
          }),
        listed.end());
    }
    // The node heading appears only in a full listing, and only if the filter left something under
    // it.
    if (given.empty() && !listed.empty()) { std::cout << name << ":\n"; }
    // Keyed by name because the descriptions may stop short. A name without one gets type 0 from
    // operator[] below and prints as "not set".
    std::map<std::string, uint8_t> types;
    if (o.has("--param-type")) {
      for (const auto & d : answer_in_parts(t, listed, [&](const std::vector<std::string> & part) {
             return client.describe_parameters(part);
           })) {
        types[d.name] = d.type;
      }
    }
    for (const auto & n : listed) {
      std::cout << "  " << n;
      if (o.has("--param-type")) { std::cout << " (type: " << type_label(types[n]) << ")"; }
      std::cout << "\n";
    }
  }
  std::cout << std::flush;
  return 0;
}

int get(const std::vector<std::string> & args)
{
  const Options o = parse(args, {"--hide-type"});
  if (o.positional().size() != 2) {
    throw UsageError("usage: ros2 param get <node_name> <parameter_name> [--hide-type]");
  }
  const auto t = find_target(o, o.positional()[0]);
  if (!t) { return 1; }
  auto client = client_of(*t);
  const auto values = answer(*t, client->get_parameters({o.positional()[1]}));
  // An empty answer is an error on stderr. A returned value whose type is "not set" goes through
  // get_line() instead and exits with 0.
  if (values.empty()) {
    std::cerr << "Parameter not set" << std::endl;
    return 1;
  }
  std::cout << get_line(values[0].get_parameter_value(), o.has("--hide-type")) << std::endl;
  return 0;
}

// A negative number such as "-5" arrives as a positional, because Options tells numbers from
// options; other text starting with a dash has to follow "--". The type is inferred from the text
// alone, without asking the node what it has declared.
int set(const std::vector<std::string> & args)
{
  const Options o = parse(args, {});
  if (o.positional().size() != 3) {
    throw UsageError("usage: ros2 param set <node_name> <parameter_name> <value>");
  }
  const rclcpp::Parameter parameter(o.positional()[1], value_from_text(o.positional()[2]));
  const auto t = find_target(o, o.positional()[0]);
  if (!t) { return 1; }
  auto client = client_of(*t);
  const auto results = answer(*t, client->set_parameters({parameter}));
  if (results.size() != 1) { throw std::runtime_error("Unexpected number of results"); }
  const auto & r = results[0];
  // A refusal is reported, yet the command itself succeeded.
  if (r.successful) {
    std::cout << "Set parameter successful" << (r.reason.empty() ? "" : ": " + r.reason)
              << std::endl;
  } else {
    std::cerr << "Setting parameter failed" << (r.reason.empty() ? "" : ": " + r.reason)
              << std::endl;
  }
  return 0;
}

// The first positional is the node, the rest are parameter names, printed in the order given. If
// the service answers short, only the descriptions received are printed.
int describe(const std::vector<std::string> & args)
{
  const Options o = parse(args, {});
  if (o.positional().size() < 2) {
    throw UsageError("usage: ros2 param describe <node_name> <parameter_name> [...]");
  }
  const auto t = find_target(o, o.positional()[0]);
  if (!t) { return 1; }
  auto client = client_of(*t);
  const std::vector<std::string> names(o.positional().begin() + 1, o.positional().end());
  for (const auto & d : answer_in_parts(*t, names, [&](const std::vector<std::string> & part) {
         return client->describe_parameters(part);
       })) {
    std::cout << describe_text(d);
  }
  std::cout << std::flush;
  return 0;
}

int dump(const std::vector<std::string> & args)
{
  const Options o = parse(args, {"--print"}, {"--output-dir"});
  if (o.positional().size() != 1) { throw UsageError("usage: ros2 param dump <node_name>"); }
  const std::string output_dir = o.value("--output-dir", ".");
  const auto t = find_target(o, o.positional()[0]);
  if (!t) { return 1; }
  auto client = client_of(*t);
  auto names = answer(*t, client->list_parameters({}, 0)).names;
  // Sorting puts "a" ahead of "a.b", which settles which of the two the nested YAML keeps.
  std::sort(names.begin(), names.end());
  const auto values = answer_in_parts(
    *t, names, [&](const std::vector<std::string> & part) { return client->get_parameters(part); });
  std::vector<std::pair<std::string, std::optional<rclcpp::ParameterValue>>> entries;
  for (size_t i = 0; i < names.size(); ++i) {
    // Names beyond the last answer get nullopt, which dump_yaml() writes as null rather than
    // leaving the name out.
    entries.emplace_back(
      names[i], i < values.size() ? std::optional(values[i].get_parameter_value()) : std::nullopt);
  }
  const std::string text = dump_yaml(t->name, entries);
  if (o.has("--print")) {
    std::cerr << "WARNING: '--print' is deprecated; this utility prints to stdout by default"
              << std::endl;
  }
  // The default "." doubles as the sign for stdout, so an explicit "--output-dir ." prints as well
  // and no file is written.
  if (output_dir == ".") {
    std::cout << text << std::endl;
    return 0;
  }
  std::cerr << "WARNING: '--output-dir' is deprecated; use redirection to save to a file"
            << std::endl;
  // Drops the leading slash that absolute() guarantees, then makes the name fit for a file:
  // "/ns/talker" becomes "ns__talker". Searching on from at + 2 steps over the two underscores
  // just put in.
  std::string file = t->name.substr(1);
  for (size_t at = file.find('/'); at != std::string::npos; at = file.find('/', at + 2)) {
    file.replace(at, 1, "__");
  }
  const std::string path = output_dir + "/" + file + ".yaml";
  // The directory must exist already; opening the file doesn't create it, and the failure is
  // thrown below.
  std::ofstream out(path);
  if (!out || !(out << text)) { throw std::runtime_error("cannot write '" + path + "'"); }
  std::cout << "Saving to:  " << path << std::endl;
  return 0;
}

// The file is read only after the node is found. Its parameters go out in parts, and parts sent
// before a failure stay set, so an error here doesn't mean that nothing changed.
int load(const std::vector<std::string> & args)
{
  const Options o = parse(args, {"--no-use-wildcard"});
  if (o.positional().size() != 2) {
    throw UsageError("usage: ros2 param load <node_name> <parameter_file>");
  }
  const auto t = find_target(o, o.positional()[0]);
  if (!t) { return 1; }
  const auto parameters =
    parameters_from_file(o.positional()[1], t->name, !o.has("--no-use-wildcard"));
  auto client = client_of(*t);
  const auto results = answer_in_parts(
    *t, parameters,
    [&](const std::vector<rclcpp::Parameter> & part) { return client->set_parameters(part); });
  // Guards the loop below, which pairs results with parameters by index.
  if (results.size() != parameters.size()) {
    throw std::runtime_error("Unexpected number of responses from the parameter service");
  }
  for (size_t i = 0; i < parameters.size(); ++i) {
    // A refused parameter is reported on its line and the rest continue; the command still returns
    // 0.
    std::cout << "Set parameter " << parameters[i].get_name() << " "
              << (results[i].successful ? "successful" : "failed")
              << (results[i].reason.empty() ? "" : ": " + results[i].reason) << "\n";
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace

// With no arguments the verb is empty and matches nothing, so the usage error is thrown. The
// offset of 0 in that case keeps the iterator range valid.
int run_param_command(const std::vector<std::string> & args)
{
  const std::string verb = args.empty() ? "" : args[0];
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (verb == "list") { return list(rest); }
  if (verb == "get") { return get(rest); }
  if (verb == "set") { return set(rest); }
  if (verb == "describe") { return describe(rest); }
  if (verb == "dump") { return dump(rest); }
  if (verb == "load") { return load(rest); }
  throw UsageError("usage: ros2 param {list,get,set,describe,dump,load} ...");
}

}  // namespace ros2cli
