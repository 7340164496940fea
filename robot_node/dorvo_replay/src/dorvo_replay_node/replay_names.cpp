/*
 * Gathers stateless helpers for the replay node's topic names, bag paths and JSON texts. Topic
 * names are reduced to one slash form before they are joined to a namespace or used as keys. Bag
 * names are confined to the record folder, and the newest usable bag is found by looking at the
 * folders on disk. The JSON part escapes text for the status report, builds the acquire and
 * release commands, and reads the multiplexer's selection back. Nothing is kept between calls;
 * failures show as an empty string, an empty optional or an exception, depending on the function.
 */
#include "dorvo_replay/replay_names.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>
#include <tobrin_qp_controller/bounded_json.hpp>

namespace dorvo_replay
{

namespace fs = std::filesystem;

std::string trim(const std::string & text)
{
  static const char * blanks = " \t\n\r";
  const size_t first = text.find_first_not_of(blanks);
  // Blank-only text must leave here, because substr throws when its start is npos.
  if (first == std::string::npos) { return ""; }
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// With HOME=/home/u, "~" gives "/home/u" and "~/bags" gives "/home/u/bags". A form such as
// "~bob/x", or an unset HOME, leaves the path as it came.
std::string expand_user(const std::string & path)
{
  if (path.empty() || path[0] != '~') { return path; }
  const char * home = std::getenv("HOME");
  if (home == nullptr) { return path; }
  if (path.size() == 1) { return home; }
  if (path[1] == '/') { return std::string(home) + path.substr(1); }
  return path;
}

// Only the outer slashes change: "//a/b/" becomes "/a/b", while "a//b" keeps its inner pair. An
// empty name gives "/".
std::string normalize_absolute_topic(const std::string & name)
{
  const size_t first = name.find_first_not_of('/');
  if (first == std::string::npos) { return "/"; }
  const size_t last = name.find_last_not_of('/');
  return "/" + name.substr(first, last - first + 1);
}

std::string resolve_topic(const std::string & name, const std::string & node_namespace)
{
  const std::string normalized = normalize_absolute_topic(name);
  // Tests the name as given, since the normalized form starts with a slash in either case.
  if (!name.empty() && name[0] == '/') { return normalized; }
  if (node_namespace.empty() || node_namespace == "/") { return normalized; }
  std::string ns = node_namespace;
  // The normalized name brings its own slash, so "/robot/" and "cmd" must join as "/robot" +
  // "/cmd".
  while (ns.size() > 1 && ns.back() == '/') { ns.pop_back(); }
  return ns + normalized;
}

// "/a/b/" and "a/b" give the same key "a/b", so the two spellings compare equal.
std::string topic_key(const std::string & name)
{
  const size_t first = name.find_first_not_of('/');
  if (first == std::string::npos) { return ""; }
  return name.substr(first, name.find_last_not_of('/') - first + 1);
}

// Compares resolved paths element by element, not as text: with record_dir "/data/bags", "run1" is
// accepted, while "../x" and "/data/bags2/x" give no path.
std::optional<std::string> bag_path_inside(const std::string & name, const std::string & record_dir)
{
  // File system calls read a path only up to its first null byte, so the text after it would count
  // in the comparison but not on disk.
  if (name.find('\0') != std::string::npos) { return std::nullopt; }
  fs::path path(name);
  if (!path.has_root_directory()) { path = fs::path(record_dir) / path; }
  std::error_code error;
  const fs::path root = fs::weakly_canonical(fs::path(record_dir), error);
  if (error) { return std::nullopt; }
  // The weak form accepts a bag that does not exist yet: links are resolved in the part that
  // exists, and the rest is only tidied.
  const fs::path resolved = fs::weakly_canonical(path, error);
  if (error) { return std::nullopt; }
  auto r = root.begin();
  auto c = resolved.begin();
  for (; r != root.end(); ++r, ++c) {
    // weakly_canonical leaves a trailing empty element for a trailing '/'.
    if (r->empty()) { continue; }
    if (c == resolved.end() || *r != *c) { return std::nullopt; }
  }
  for (; c != resolved.end(); ++c) {
    if (!c->empty()) { return path.lexically_normal().string(); }
  }
  return std::nullopt;  // record_dir itself
}

namespace
{

// Whether a file ends in the MCAP magic that a closed writer puts last.
bool ends_in_mcap_magic(const fs::path & file)
{
  static const char magic[8] = {'\x89', 'M', 'C', 'A', 'P', '0', '\r', '\n'};
  std::ifstream in(file, std::ios::binary);
  in.seekg(0, std::ios::end);
  // MCAP puts its eight-byte magic at both the start and the end, so a shorter file cannot hold
  // both.
  if (!in || in.tellg() < 16) { return false; }
  in.seekg(-8, std::ios::end);
  char tail[8];
  in.read(tail, sizeof(tail));
  return in && std::equal(tail, tail + 8, magic);
}

}  // namespace

// A folder counts as a bag when it has a metadata.yaml, or when it has .mcap files and each of
// them ends in the magic. A missing dir gives an empty string; other file system errors throw,
// since these calls take no error code.
std::string newest_bag_folder(const std::string & dir)
{
  if (!fs::exists(dir)) { return ""; }
  std::string best;
  fs::file_time_type best_time{};
  for (const fs::directory_entry & entry : fs::directory_iterator(dir)) {
    if (!entry.is_directory()) { continue; }
    bool candidate = fs::exists(entry.path() / "metadata.yaml");
    if (!candidate) {
      // One unclosed file rules out the folder, even beside closed ones.
      bool closed = true;
      for (const fs::directory_entry & inner : fs::directory_iterator(entry.path())) {
        if (inner.path().extension() == ".mcap") {
          candidate = true;
          closed = closed && ends_in_mcap_magic(inner.path());
        }
      }
      candidate = candidate && closed;
    }
    if (!candidate) { continue; }
    const fs::file_time_type time = fs::last_write_time(entry.path());
    // On equal times the folder met first stays, and directory order is unspecified.
    if (best.empty() || time > best_time) {
      best = entry.path().string();
      best_time = time;
    }
  }
  return best;
}


namespace
{

using tobrin_qp_controller::utf8_sequence_length;

void append_unicode_escape(std::string & out, unsigned char byte)
{
  // The escape takes six characters and a terminator, seven of the eight bytes.
  char buffer[8];
  std::snprintf(buffer, sizeof(buffer), "\\u%04x", static_cast<unsigned>(byte));
  out += buffer;
}

}  // namespace

bool valid_utf8(const std::string & text)
{
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = utf8_sequence_length(text, i);
    if (n == 0) { return false; }
    i += n;
  }
  return true;
}

std::string json_escape(const std::string & text)
{
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t n = utf8_sequence_length(text, i);
      if (n == 0) {
        append_unicode_escape(out, c);
        ++i;
      } else {
        out.append(text, i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_unicode_escape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out;
}

std::string acquire_request_json(const std::string & owner, int64_t deadline_ns, int64_t source)
{
  // With the default handler, dump throws on invalid UTF-8 in the owner; here the bad bytes are
  // replaced instead.
  return nlohmann::json{
    {"deadline_ns", deadline_ns}, {"op", "acquire"}, {"owner", owner}, {"source", source}}
    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string release_request_json(const std::string & owner, int64_t source)
{
  return nlohmann::json{{"op", "release"}, {"owner", owner}, {"source", source}}.dump(
    -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

SelectionStamp read_selection_stamp(const std::string & json_text)
{
  const nlohmann::json value = tobrin_qp_controller::parse_network_json(json_text);
  SelectionStamp out;
  out.epoch = value.at("epoch").get<std::string>();
  const nlohmann::json & revision = value.at("revision");
  // get<uint64_t> would silently convert -1 or 2.5, and selection_callback orders selections by
  // this number.
  if (!revision.is_number_unsigned()) {
    throw std::runtime_error("selection revision is not an unsigned integer");
  }
  out.revision = revision.get<uint64_t>();
  return out;
}

// Only a literal false means not ready; a missing or non-boolean field counts as ready.
bool selection_ready(const std::string & json_text)
{
  const nlohmann::json value = tobrin_qp_controller::parse_network_json(json_text);
  const auto ready = value.find("ready");
  return ready == value.end() || !ready->is_boolean() || ready->get<bool>();
}

}  // namespace dorvo_replay
