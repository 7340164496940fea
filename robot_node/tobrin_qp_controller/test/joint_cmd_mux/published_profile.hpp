// A robot profile of the installed description as the robot node publishes
// it: the registry's runtime profile with the registry's schema keys, read
// with the registry module itself.
#pragma once

#include <cstdio>
#include <string>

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

}  // namespace railyard_test
