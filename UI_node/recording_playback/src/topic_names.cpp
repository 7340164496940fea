#include "recording_playback/topic_names.hpp"

namespace recording_playback
{

std::string normalize_absolute_topic(const std::string & name)
{
  const size_t first = name.find_first_not_of('/');
  return first == std::string::npos ? std::string("/") : "/" + name.substr(first);
}

std::string namespace_prefix(const std::string & ros_namespace)
{
  const size_t first = ros_namespace.find_first_not_of('/');
  if (first == std::string::npos) { return ""; }
  const size_t last = ros_namespace.find_last_not_of('/');
  return ros_namespace.substr(first, last - first + 1);
}

}  // namespace recording_playback
