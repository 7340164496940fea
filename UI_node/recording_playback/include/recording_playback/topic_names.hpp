// Topic-name rules shared by the programs that record or play bags (the bag
// recorder, the blackbox recorder, the bag playback and the replay recorder
// and player), so that a bag recorded under a namespace matches what a player
// looks for.
#pragma once

#include <string>

namespace recording_playback
{

// Every leading '/' removed and exactly one put in front; a trailing '/'
// stays. "joint_states" and "///joint_states" give "/joint_states"; "" and
// "/" give "/".
std::string normalize_absolute_topic(const std::string & name);

// A namespace prefix without leading, trailing or repeated '/': "/a/b/" and
// "a//b" give "a/b"; the levels of a nested namespace are kept.
std::string namespace_prefix(const std::string & ros_namespace);

// `topic` made absolute inside the namespace: ("yx", "control/x") gives
// "/yx/control/x", ("/a/b/", "/x") gives "/a/b/x", ("", "x") gives "/x".
std::string topic_in_namespace(const std::string & ros_namespace, const std::string & topic);

}  // namespace recording_playback
