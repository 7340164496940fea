// Runs validate_mcap.cjs (the reference MCAP readers under Node.js) on one
// file and parses its JSON report.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace bag_test
{

// False when the validator refused the file; its stderr is then in `errors`.
inline bool run_validator(
  const std::string & file, const std::string & err_path, nlohmann::json & report,
  std::string & errors)
{
  const std::string cmd =
    "node '" + std::string(VALIDATOR_SCRIPT) + "' '" + file + "' 3 2>'" + err_path + "'";
  FILE * pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) { return false; }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) { out.append(buf, n); }
  const int rc = ::pclose(pipe);
  if (std::FILE * err = std::fopen(err_path.c_str(), "r")) {
    while ((n = std::fread(buf, 1, sizeof(buf), err)) > 0) { errors.append(buf, n); }
    std::fclose(err);
  }
  if (rc != 0) { return false; }
  report = nlohmann::json::parse(out, nullptr, false);
  return !report.is_discarded();
}

}  // namespace bag_test
