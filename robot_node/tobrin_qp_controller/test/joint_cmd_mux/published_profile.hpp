// A robot profile of the installed description as the robot node publishes
// it: the registry's runtime profile with the registry's schema keys, read
// with the registry module itself.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace railyard_test
{

inline constexpr const char * kProfileId = "zun_kv9s_696_legacy";

inline nlohmann::json published_profile()
{
  const std::string command =
    std::string(
      "/usr/bin/python3 -B -c '"
      "import importlib.util, json, sys\n"
      "from pathlib import Path\n"
      "from ament_index_python.packages import get_package_prefix, get_package_share_directory\n"
      "spec = importlib.util.spec_from_file_location(\"m\", "
      "str(Path(get_package_prefix(\"tobrin_description\")) / "
      "\"lib\" / \"tobrin_description\" / \"robot_profiles.py\"))\n"
      "m = importlib.util.module_from_spec(spec); spec.loader.exec_module(m)\n"
      "r = m.Registry(Path(get_package_share_directory(\"tobrin_description\")) / \"config\" / "
      "\"robot_profiles.yaml\")\n"
      "p = r.runtime_profile(sys.argv[1])\n"
      "p[\"schema_version\"] = r.data[\"schema_version\"]; p[\"sdk_contract\"] = "
      "r.data[\"sdk_contract\"]\n"
      "print(json.dumps(p))' ") +
    kProfileId;
  FILE * pipe = ::popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  while (pipe != nullptr) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe);
    if (n == 0) { break; }
    text.append(buffer, n);
  }
  if (pipe != nullptr) { ::pclose(pipe); }
  return nlohmann::json::parse(text);
}

// Arm positions (left 7, right 7) in the middle of every joint's range, from
// the "joints" and "robot_position_limits" of a profile the description
// confirmed.
inline std::array<double, 14> middle_of_ranges(const nlohmann::json & confirmed)
{
  std::array<double, 14> middle{};
  for (const nlohmann::json & row : confirmed.at("joints")) {
    const nlohmann::json & limits =
      confirmed.at("robot_position_limits").at(row.at("qp_name").get<std::string>());
    const std::size_t j =
      (row.at("wire_group") == "left" ? 0 : 7) + row.at("wire_index").get<std::size_t>();
    middle.at(j) = (limits[0].get<double>() + limits[1].get<double>()) / 2.0;
  }
  return middle;
}

// The published profile as the robot node confirms it for motions: control
// verified, every arm joint planned within +-2 rad at 1 rad/s and 2 rad/s^2.
inline nlohmann::json planning_profile()
{
  nlohmann::json profile = published_profile();
  profile["control_verified"] = true;
  nlohmann::json limits = nlohmann::json::array();
  for (int j = 0; j < 14; ++j) { limits.push_back({-2.0, 2.0}); }
  profile["planner"] = {
    {"limits", limits},
    {"velocity", std::vector<double>(14, 1.0)},
    {"acceleration", std::vector<double>(14, 2.0)}};
  return profile;
}

}  // namespace railyard_test
