/*
 * Joins namespaces and topics into absolute names with one slash between them.
 */
#include "recording_playback/topic_names.hpp"

namespace recording_playback
{

// Only leading slashes are collapsed: "//a//b" becomes "/a//b".
std::string normalize_absolute_topic(const std::string & name)
{
  const size_t first = name.find_first_not_of('/');
  return first == std::string::npos ? std::string("/") : "/" + name.substr(first);
}

// "/a//b/" becomes "a/b"; the root namespace becomes empty, which topic_in_namespace handles
// separately.
std::string namespace_prefix(const std::string & ros_namespace)
{
  std::string out;
  for (const char c : ros_namespace) {
    if (c == '/' && (out.empty() || out.back() == '/')) { continue; }
    out += c;
  }
  if (!out.empty() && out.back() == '/') { out.pop_back(); }
  return out;
}

std::string topic_in_namespace(const std::string & ros_namespace, const std::string & topic)
{
  const std::string prefix = namespace_prefix(ros_namespace);
  const std::string absolute = normalize_absolute_topic(topic);
  return prefix.empty() ? absolute : "/" + prefix + absolute;
}

}  // namespace recording_playback
