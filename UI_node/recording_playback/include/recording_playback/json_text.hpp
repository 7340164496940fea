// Compact JSON text for topics and replies. Texts taken over from peers or
// paths may hold bytes that are not UTF-8; they are replaced rather than
// letting the serializer throw.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace recording_playback
{

inline std::string compact_json(const nlohmann::json & value)
{
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace recording_playback

namespace recording_playback
{

// Lookups that never throw: the default when `doc` is no object, lacks the
// key or holds a value of another kind.
inline std::string text_or(
  const nlohmann::json & doc, const char * key, const std::string & fallback = "")
{
  if (!doc.is_object()) { return fallback; }
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : fallback;
}

inline std::int64_t integer_or(const nlohmann::json & doc, const char * key, std::int64_t fallback)
{
  if (!doc.is_object()) { return fallback; }
  const auto it = doc.find(key);
  if (it == doc.end()) { return fallback; }
  if (it->is_number_integer()) { return it->get<std::int64_t>(); }
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(INT64_MAX) ? fallback : static_cast<std::int64_t>(v);
  }
  return fallback;
}

inline bool flag_or(const nlohmann::json & doc, const char * key, bool fallback)
{
  if (!doc.is_object()) { return fallback; }
  const auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace recording_playback
