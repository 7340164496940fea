// Topic-name rules shared by the bag recorder and the blackbox recorder.
#pragma once

#include <string>

namespace recording_playback
{

// Every leading '/' removed and exactly one put in front; a trailing '/'
// stays. "joint_states" and "///joint_states" give "/joint_states"; "" and
// "/" give "/".
std::string normalize_absolute_topic(const std::string & name);

// A namespace prefix without leading or trailing '/' ("/a/b/" gives "a/b"):
// inner slashes of a nested namespace are kept.
std::string namespace_prefix(const std::string & ros_namespace);

}  // namespace recording_playback
