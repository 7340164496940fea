// A zun profile and a valid 14-joint trajectory for it.
#pragma once

#include <nlohmann/json.hpp>

#include "hesk/trajectory.hpp"

namespace authority_test
{

inline nlohmann::json zun_profile()
{
  nlohmann::json limits = nlohmann::json::array();
  for (int i = 0; i < 14; ++i) { limits.push_back({-5000.0, 5000.0}); }
  return {
    {"profile_id", "zun-a"},
    {"model_digest", std::string(64, 'a')},
    {"robot_family", "zun"},
    {"active_dof", 14},
    {"frames", nlohmann::json::array({"base_link"})},
    {"planner",
     {{"limits", limits},
      {"velocity", std::vector<double>(14, 2.0)},
      {"acceleration", std::vector<double>(14, 4.0)}}}};
}

// Joint 0 moves by `distance` (v = a = 1), joint 1 by half of it, the rest
// stay; "duration_sec" is the computed duration.
inline nlohmann::json trajectory_moving(double distance, long long start_ns = 0)
{
  std::vector<double> start(14, 0.1);
  std::vector<double> target = start;
  target[0] += distance;
  target[1] -= distance / 2.0;
  nlohmann::json t = {
    {"type", "zun1172_sync"},
    {"start", start},
    {"target", target},
    {"velocity", std::vector<double>(14, 1.0)},
    {"acceleration", std::vector<double>(14, 1.0)},
    {"start_ns", start_ns}};
  t["duration_sec"] = hesk::trajectory_duration(t);
  return t;
}

}  // namespace authority_test
