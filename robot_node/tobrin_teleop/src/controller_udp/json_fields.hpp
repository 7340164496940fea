// Lenient readers of the headset's JSON fields: a wrong type reads as the
// fallback instead of failing the whole packet.
#pragma once

#include <nlohmann/json.hpp>

namespace tobrin_teleop
{

// A number (or a boolean as 1/0) under `key`, else `fallback`.
inline double json_number(const nlohmann::json & json, const char * key, double fallback)
{
  if (!json.is_object()) { return fallback; }
  const auto it = json.find(key);
  if (it == json.end()) { return fallback; }
  if (it->is_number()) { return it->get<double>(); }
  if (it->is_boolean()) { return it->get<bool>() ? 1.0 : 0.0; }
  return fallback;
}

// A boolean, or a number other than 0, under `key`; false otherwise.
inline bool json_bool(const nlohmann::json & json, const char * key)
{
  if (!json.is_object()) { return false; }
  const auto it = json.find(key);
  if (it == json.end()) { return false; }
  if (it->is_boolean()) { return it->get<bool>(); }
  if (it->is_number()) { return it->get<double>() != 0.0; }
  return false;
}

}  // namespace tobrin_teleop
