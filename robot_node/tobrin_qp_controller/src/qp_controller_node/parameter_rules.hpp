// Value rules of the controller node's parameters, as plain functions.
#pragma once

#include <string>

namespace tobrin_qp_controller
{

// The value when it is above `floor`, else `floor`; NaN gives `floor`.
inline double at_least(double value, double floor)
{
  return value > floor ? value : floor;
}
// The value when it is above 0, else 0; NaN gives 0.
inline double not_negative(double value)
{
  return value > 0.0 ? value : 0.0;
}
// Clamped into [0, 1]; NaN gives 0 (the conservative end: no smoothing weight).
inline double zero_to_one(double value)
{
  if (value > 1.0) { return 1.0; }
  return value > 0.0 ? value : 0.0;
}

// Leading and trailing "/" removed; an empty prefix stays empty.
std::string normalize_output_prefix(const std::string & prefix);
// The prefix, "/" and the name; the name alone for an empty prefix.
std::string make_topic(const std::string & prefix, const std::string & name);
// A relative scene name lies under <description_root>/mjcf/; an empty or
// absolute one is used as given.
std::string resolve_scene_path(const std::string & description_root, const std::string & scene);

}  // namespace tobrin_qp_controller
