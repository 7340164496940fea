/*
 * Checks node, namespace, topic and service names, expands short forms to full names and applies
 * remapping rules. Expansion handles '~' first, then substitutions in braces, then the namespace
 * prefix, and validates the finished name last. Remapping expands both sides of a rule through the
 * same function, so rules may be written in short form too. Failures are reported as exceptions
 * carrying the name, a message and the index of the problem. No state is kept between calls.
 */
#include "names.hpp"

#include <cctype>

#include "rclcpp/exceptions.hpp"
#include "rclcpp/expand_topic_or_service_name.hpp"

namespace rclcpp::detail
{
namespace
{

bool is_name_char(char c)
{
  // The cast matters because isalnum is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

}  // namespace

void validate_node_name(const std::string & name)
{
  if (name.empty()) {
    throw exceptions::InvalidNodeNameError(name, "node name must not be empty", 0);
  }
  for (size_t i = 0; i < name.size(); i++) {
    if (!is_name_char(name[i])) {
      throw exceptions::InvalidNodeNameError(
        name, "node name must not contain characters other than alphanumerics or '_'", i);
    }
  }
  // Reading name[0] relies on the empty check above.
  if (std::isdigit(static_cast<unsigned char>(name[0]))) {
    throw exceptions::InvalidNodeNameError(name, "node name must not start with a number", 0);
  }
  if (name.size() > 255) {
    throw exceptions::InvalidNodeNameError(name, "node name should not exceed 255 characters", 254);
  }
}

std::string normalize_namespace(const std::string & ns)
{
  std::string out = ns;
  if (out.empty() || out[0] != '/') { out = "/" + out; }
  // Stopping at size 1 keeps the root, so "//" becomes "/". Repeated slashes elsewhere, as in
  // "//a", are left for validate_namespace() to reject.
  while (out.size() > 1 && out.back() == '/') { out.pop_back(); }
  return out;
}

void validate_namespace(const std::string & ns)
{
  if (ns.empty() || ns[0] != '/') {
    throw exceptions::InvalidNamespaceError(
      ns, "namespace must be absolute, it must lead with a '/'", 0);
  }
  // The root is accepted early because the trailing slash check at the end would refuse it.
  if (ns == "/") { return; }
  for (size_t i = 0; i < ns.size(); i++) {
    const char c = ns[i];
    if (c == '/') {
      // The reported index is that of the second slash: "/a//b" fails at 3.
      if (i + 1 < ns.size() && ns[i + 1] == '/') {
        throw exceptions::InvalidNamespaceError(
          ns, "namespace must not contain repeated '/'", i + 1);
      }
      if (i + 1 < ns.size() && std::isdigit(static_cast<unsigned char>(ns[i + 1]))) {
        throw exceptions::InvalidNamespaceError(
          ns, "namespace must not have a token that starts with a number", i + 1);
      }
      continue;
    }
    if (!is_name_char(c)) {
      throw exceptions::InvalidNamespaceError(
        ns, "namespace must not contain characters other than alphanumerics, '_', or '/'", i);
    }
  }
  if (ns.back() == '/') {
    throw exceptions::InvalidNamespaceError(ns, "namespace must not end with a '/'", ns.size() - 1);
  }
}

void validate_full_topic_name(const std::string & name, bool is_service)
{
  // Throws in either case, so the code after a failed check is not reached; the name[0] below
  // depends on that after the empty check.
  auto fail = [&](const std::string & message, size_t index) {
    if (is_service) { throw exceptions::InvalidServiceNameError(name, message, index); }
    throw exceptions::InvalidTopicNameError(name, message, index);
  };
  const char * kind = is_service ? "service name" : "topic name";
  if (name.empty()) { fail(std::string(kind) + " must not be empty", 0); }
  if (name[0] != '/') { fail(std::string(kind) + " must be absolute", 0); }
  if (name.size() > 1 && name.back() == '/') {
    fail(std::string(kind) + " must not end with a forward slash", name.size() - 1);
  }
  for (size_t i = 0; i < name.size(); i++) {
    const char c = name[i];
    if (c == '/') {
      if (i + 1 < name.size() && name[i + 1] == '/') {
        fail(std::string(kind) + " must not contain repeated forward slashes", i + 1);
      }
      if (i + 1 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1]))) {
        fail(std::string(kind) + " must not have a token that starts with a number", i + 1);
      }
      continue;
    }
    if (!is_name_char(c)) {
      fail(
        std::string(kind) +
          " must not contain characters other than alphanumerics, '_', '~', '{', or '}'",
        i);
    }
  }
}

std::string expand_topic_name(
  const std::string & name, const std::string & node_name, const std::string & ns, bool is_service)
{
  auto fail = [&](const std::string & message, size_t index) {
    if (is_service) { throw exceptions::InvalidServiceNameError(name, message, index); }
    throw exceptions::InvalidTopicNameError(name, message, index);
  };
  if (name.empty()) { fail("name must not be empty", 0); }
  // The root namespace needs its own case to avoid "//node".
  const std::string fqn = ns == "/" ? "/" + node_name : ns + "/" + node_name;
  std::string out;
  // With namespace "/a" and node "n", "~" gives "/a/n" and "~/x" gives "/a/n/x". A form such as
  // "~x" is refused.
  if (name == "~") {
    out = fqn;
  } else if (name.rfind("~/", 0) == 0) {
    out = fqn + name.substr(1);
  } else if (name[0] == '~') {
    fail("'~' must be followed by '/'", 1);
  } else {
    out = name;
  }
  // Substitutions.
  for (size_t at = out.find('{'); at != std::string::npos; at = out.find('{', at)) {
    const size_t end = out.find('}', at);
    if (end == std::string::npos) { fail("unmatched '{'", at); }
    const std::string key = out.substr(at + 1, end - at - 1);
    std::string value;
    if (key == "node") {
      value = node_name;
    } else if (key == "ns" || key == "namespace") {
      value = ns;
    } else {
      fail("unknown substitution '" + key + "'", at);
    }
    out.replace(at, end - at + 1, value);
    // The search resumes after the inserted value, so replaced text is not expanded again and the
    // loop moves forward.
    at += value.size();
  }
  // A name still relative after substitution goes under the namespace: in "/a" with node "n",
  // "{node}/x" becomes "n/x" and then "/a/n/x".
  if (out[0] != '/') { out = (ns == "/" ? "/" : ns + "/") + out; }
  // "{ns}" may have produced a double slash at the front.
  while (out.size() > 1 && out[0] == '/' && out[1] == '/') { out.erase(0, 1); }
  // Validation has to wait until now because '~' and braces are not legal in a full name. Its
  // error names the expanded form, with an index into that.
  validate_full_topic_name(out, is_service);
  return out;
}

// full_name must already be expanded, since rules are compared with it as whole strings. The
// replacement is not remapped again, so rules do not chain: with x to y and y to z, x ends as y.
std::string remap_name(
  const std::string & full_name, const std::string & node_name, const std::string & ns,
  const std::vector<const RosArguments *> & rule_sets, bool is_service)
{
  for (const RosArguments * args : rule_sets) {
    for (const auto & rule : args->remaps) {
      if (rule.kind != RemapRule::Kind::Name) { continue; }
      if (!rule.node.empty() && rule.node != node_name) { continue; }
      std::string from;
      try {
        from = expand_topic_name(rule.from, node_name, ns, is_service);
      } catch (const std::exception &) {
        // A rule whose source cannot be expanded for this node is skipped and does not fail the
        // lookup. An invalid target of a matching rule does throw.
        continue;
      }
      if (from == full_name) { return expand_topic_name(rule.to, node_name, ns, is_service); }
    }
  }
  return full_name;
}

}  // namespace rclcpp::detail

namespace rclcpp
{

std::string expand_topic_or_service_name(
  const std::string & name, const std::string & node_name, const std::string & namespace_,
  bool is_service)
{
  // Here the namespace is checked but not normalised, so "ns" without a leading slash throws.
  detail::validate_node_name(node_name);
  detail::validate_namespace(namespace_);
  return detail::expand_topic_name(name, node_name, namespace_, is_service);
}

}  // namespace rclcpp
