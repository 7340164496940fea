/*
 * Answers graph queries by scanning the endpoint and node lists held by the context's graph
 * object. DDS topic names carry a role prefix: "rt" for plain topics, "rq" for service requests
 * and "rr" for replies, the last two with a "Request" or "Reply" suffix. Queries that return ROS
 * names remove this decoration with strip(), while lookups of one name add it and compare whole
 * strings. endpoints_of() backs the per-topic info and count calls, and names_and_types_by_node()
 * backs the per-node ones, with prefix, suffix and direction choosing the role. Results are built
 * afresh on each call.
 */
#include <algorithm>
#include <set>
#include <stdexcept>

#include "context_impl.hpp"
#include "rclcpp/node_interfaces/node_graph_interface.hpp"

namespace rclcpp::node_interfaces
{
namespace
{

// Succeeds only if both affixes match and what remains starts with '/'. With "rq" and "Request",
// "rq/addRequest" gives "/add"; with "rt" and an empty suffix, "rtfoo" leaves "foo" and is
// refused. out may be overwritten even when the result is false.
bool strip(
  const std::string & s, const std::string & prefix, const std::string & suffix, std::string & out)
{
  // This length check comes first because the unsigned subtractions below would wrap on a shorter
  // string.
  if (s.size() < prefix.size() + suffix.size()) { return false; }
  if (s.compare(0, prefix.size(), prefix) != 0) { return false; }
  if (s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0) { return false; }
  out = s.substr(prefix.size(), s.size() - prefix.size() - suffix.size());
  return !out.empty() && out[0] == '/';
}

// "pkg::srv::dds_::X_Request_" -> "pkg/srv/X"
std::string service_type_of(const std::string & dds_type)
{
  std::string t = detail::ros_type_name(dds_type);
  for (const char * suffix : {"_Request", "_Response"}) {
    const std::string s(suffix);
    // The size must be strictly greater, so a type named just like the suffix is kept whole and
    // not cut to an empty string.
    if (t.size() > s.size() && t.compare(t.size() - s.size(), s.size(), s) == 0) {
      return t.substr(0, t.size() - s.size());
    }
  }
  return t;
}

}  // namespace

std::map<std::string, std::vector<std::string>> NodeGraphInterface::get_topic_names_and_types()
  const
{
  // Several endpoints can share a topic. The set keeps each type once and in sorted order, and a
  // topic used with two types lists both.
  std::map<std::string, std::set<std::string>> names;
  for (const auto & e : node_base_->get_context()->impl().graph().endpoints()) {
    std::string name;
    if (strip(e.topic, "rt", "", name)) { names[name].insert(detail::ros_type_name(e.type)); }
  }
  std::map<std::string, std::vector<std::string>> out;
  for (auto & kv : names) {
    out[kv.first] = std::vector<std::string>(kv.second.begin(), kv.second.end());
  }
  return out;
}

std::map<std::string, std::vector<std::string>> NodeGraphInterface::get_service_names_and_types()
  const
{
  std::map<std::string, std::set<std::string>> names;
  for (const auto & e : node_base_->get_context()->impl().graph().endpoints()) {
    std::string name;
    // Either direction is enough to list a service. Request and response types reduce to the same
    // service type, so the set normally ends up with one entry per service.
    if (strip(e.topic, "rq", "Request", name) || strip(e.topic, "rr", "Reply", name)) {
      names[name].insert(service_type_of(e.type));
    }
  }
  std::map<std::string, std::vector<std::string>> out;
  for (auto & kv : names) {
    out[kv.first] = std::vector<std::string>(kv.second.begin(), kv.second.end());
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> NodeGraphInterface::get_node_names_and_namespaces()
  const
{
  auto names = node_base_->get_context()->impl().graph().node_names();
  std::vector<std::pair<std::string, std::string>> out;
  // The graph stores (namespace, name), while callers of this method get (name, namespace), hence
  // the swap.
  for (auto & n : names) { out.emplace_back(n.second, n.first); }
  return out;
}

std::vector<std::string> NodeGraphInterface::get_node_names() const
{
  std::vector<std::string> out;
  for (const auto & n : node_base_->get_context()->impl().graph().node_names()) {
    // The root namespace already is the slash, so joining it like the others would give "//name".
    out.push_back(n.first == "/" ? "/" + n.second : n.first + "/" + n.second);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Shared lookup behind the info and count methods; writers selects publishers (true) or
// subscriptions (false). With no_mangle the caller's string is compared as it stands. Otherwise it
// is resolved for this node first, so "chatter" in the root namespace, with no remapping, is
// searched as "rt/chatter".
std::vector<TopicEndpointInfo> NodeGraphInterface::endpoints_of(
  const std::string & topic_name, bool no_mangle, bool writers) const
{
  const std::string ros_name =
    no_mangle ? topic_name : node_base_->resolve_topic_or_service_name(topic_name, false);
  const std::string dds_name = no_mangle ? topic_name : "rt" + ros_name;
  auto & graph = node_base_->get_context()->impl().graph();
  std::vector<TopicEndpointInfo> out;
  for (const auto & e : graph.endpoints()) {
    if (e.is_writer != writers || e.topic != dds_name) { continue; }
    // These placeholders are replaced when the endpoint carries its own node name; otherwise they
    // are what node_of() is handed to fill in.
    std::string ns = "_NODE_NAMESPACE_UNKNOWN_";
    std::string name = "_NODE_NAME_UNKNOWN_";
    if (!e.node_name.empty()) {
      ns = e.node_ns;
      name = e.node_name;
    } else {
      graph.node_of(e.gid, ns, name);  // a peer that names its nodes only in ros_discovery_info
    }
    out.emplace_back(
      name, ns, detail::ros_type_name(e.type),
      writers ? EndpointType::Publisher : EndpointType::Subscription, e.gid, e.qos);
  }
  return out;
}

std::vector<TopicEndpointInfo> NodeGraphInterface::get_publishers_info_by_topic(
  const std::string & topic_name, bool no_mangle) const
{
  return endpoints_of(topic_name, no_mangle, true);
}

std::vector<TopicEndpointInfo> NodeGraphInterface::get_subscriptions_info_by_topic(
  const std::string & topic_name, bool no_mangle) const
{
  return endpoints_of(topic_name, no_mangle, false);
}

std::map<std::string, std::vector<std::string>> NodeGraphInterface::names_and_types_by_node(
  const std::string & node_name, const std::string & namespace_, const std::string & prefix,
  const std::string & suffix, bool writers) const
{
  auto & graph = node_base_->get_context()->impl().graph();
  const auto nodes = graph.node_names();
  // An unknown node throws, which keeps it apart from a known node without matching endpoints, for
  // which the map is empty. The namespace must be in the stored form, "/" for the root.
  if (std::find(nodes.begin(), nodes.end(), std::make_pair(namespace_, node_name)) == nodes.end()) {
    throw std::runtime_error("Node name not found: " + namespace_ + " " + node_name);
  }
  std::map<std::string, std::set<std::string>> names;
  for (const auto & e : graph.endpoints()) {
    if (e.is_writer != writers) { continue; }
    std::string ns = e.node_ns;
    std::string name = e.node_name;
    if (name.empty()) { graph.node_of(e.gid, ns, name); }
    std::string topic;
    if (name != node_name || ns != namespace_ || !strip(e.topic, prefix, suffix, topic)) {
      continue;
    }
    // An empty suffix marks a plain topic query. Service queries pass "Request" and need the
    // request or response ending taken off the type.
    names[topic].insert(suffix.empty() ? detail::ros_type_name(e.type) : service_type_of(e.type));
  }
  std::map<std::string, std::vector<std::string>> out;
  for (auto & kv : names) {
    out[kv.first] = std::vector<std::string>(kv.second.begin(), kv.second.end());
  }
  return out;
}

std::map<std::string, std::vector<std::string>>
NodeGraphInterface::get_publisher_names_and_types_by_node(
  const std::string & node_name, const std::string & namespace_) const
{
  return names_and_types_by_node(node_name, namespace_, "rt", "", true);
}

std::map<std::string, std::vector<std::string>>
NodeGraphInterface::get_subscriber_names_and_types_by_node(
  const std::string & node_name, const std::string & namespace_) const
{
  return names_and_types_by_node(node_name, namespace_, "rt", "", false);
}

// A server reads the service's requests, a client writes them.
std::map<std::string, std::vector<std::string>>
NodeGraphInterface::get_service_names_and_types_by_node(
  const std::string & node_name, const std::string & namespace_) const
{
  return names_and_types_by_node(node_name, namespace_, "rq", "Request", false);
}

std::map<std::string, std::vector<std::string>>
NodeGraphInterface::get_client_names_and_types_by_node(
  const std::string & node_name, const std::string & namespace_) const
{
  return names_and_types_by_node(node_name, namespace_, "rq", "Request", true);
}

size_t NodeGraphInterface::count_publishers(const std::string & topic_name) const
{
  // The name passes through the node's resolution, so a relative or remapped topic name is
  // accepted here.
  return endpoints_of(topic_name, false, true).size();
}

size_t NodeGraphInterface::count_subscribers(const std::string & topic_name) const
{
  return endpoints_of(topic_name, false, false).size();
}

// Needs both halves of a server: a reader of the requests and a writer of the replies. For "/add"
// these are "rq/addRequest" and "rr/addReply". No expansion happens here, so the name must already
// be full.
bool NodeGraphInterface::service_is_available(const std::string & resolved_service_name) const
{
  bool reader = false, writer = false;
  for (const auto & e : node_base_->get_context()->impl().graph().endpoints()) {
    if (!e.is_writer && e.topic == "rq" + resolved_service_name + "Request") { reader = true; }
    if (e.is_writer && e.topic == "rr" + resolved_service_name + "Reply") { writer = true; }
  }
  return reader && writer;
}

void NodeGraphInterface::wait_for_graph_change(std::chrono::nanoseconds timeout) const
{
  auto & graph = node_base_->get_context()->impl().graph();
  // The baseline version is read at entry, and the timeout becomes an absolute point on the steady
  // clock, which wall-clock adjustments do not move.
  graph.wait_for_change(graph.version(), std::chrono::steady_clock::now() + timeout);
}

}  // namespace rclcpp::node_interfaces
