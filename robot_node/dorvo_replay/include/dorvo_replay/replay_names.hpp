// Plain helpers of the replay recorder and player: name and path rules, the
// status text's escaping, the bag folder scan and the session request texts.
// No ROS, no threads; each is a function of its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dorvo_replay
{

// The text between the first and last character that is none of space, tab,
// newline and carriage return; "" when there is none.
std::string trim(const std::string & text);

// "~" gives HOME, "~/x" gives HOME + "/x"; anything else (also any path when
// HOME is unset) is returned unchanged.
std::string expand_user(const std::string & path);

// Every leading and trailing '/' removed, one '/' put in front: "a//", "/a"
// and "///a" give "/a"; "" and "///" give "/". (The bag recorder's variant
// keeps a trailing '/'.)
std::string normalize_absolute_topic(const std::string & name);

// `name` resolved against a node namespace: absolute names are only
// normalized, relative ones go under the namespace ("" or "/" means root).
std::string resolve_topic(const std::string & name, const std::string & node_namespace);

// A topic name without any leading or trailing '/': how the IK and hand
// topics of a bag are matched.
std::string topic_key(const std::string & name);

// A name given through a service, as a folder inside record_dir (both
// already trimmed and home-expanded by the caller rules below). Relative
// names go under record_dir. The result is returned only when it lies
// strictly inside record_dir once "." and ".." and existing symbolic links
// are resolved; otherwise nullopt, so that a caller's name never reaches a
// path outside the recordings folder. A name holding a NUL byte is refused:
// the file system would see only the part before it.
std::optional<std::string> bag_path_inside(
  const std::string & name, const std::string & record_dir);

// The newest bag folder directly inside `dir`: a directory (links followed)
// holding "metadata.yaml" or an entry with the extension ".mcap", chosen by
// the folder's own modification time, the first met winning a tie. A folder
// without "metadata.yaml" whose MCAP files do not all end in the closing
// magic is still being written (or its recorder died) and is skipped. "" when
// `dir` does not exist or holds no bag. Filesystem errors throw
// std::filesystem::filesystem_error.
std::string newest_bag_folder(const std::string & dir);

// True when every byte belongs to a well-formed UTF-8 sequence. Bag folder
// names must be: the bag's metadata keeps its file names as YAML text, and
// one that is not UTF-8 does not read back.
bool valid_utf8(const std::string & text);

// JSON string escaping of the status report: quote, backslash and control
// bytes escaped, well-formed UTF-8 copied unchanged; DEL and every byte that
// is not part of a well-formed UTF-8 sequence become \u00XX (the byte read as
// Latin-1), so the report is always valid JSON and no byte is lost silently.
std::string json_escape(const std::string & text);

// The selection session requests, compact with keys in lexicographic order.
std::string acquire_request_json(const std::string & owner, int64_t deadline_ns, int64_t source);
std::string release_request_json(const std::string & owner, int64_t source);

// "epoch" (string) and "revision" (unsigned) of a selection JSON object;
// throws with the JSON library's text when either is missing or mistyped.
struct SelectionStamp
{
  std::string epoch;
  uint64_t revision = 0;
};
SelectionStamp read_selection_stamp(const std::string & json_text);

// "ready" of a selection JSON object; true when the key is absent.
bool selection_ready(const std::string & json_text);

}  // namespace dorvo_replay
