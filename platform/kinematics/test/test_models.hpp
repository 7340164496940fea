// Where the tests find MJCF models: our small ones, and the robot models of
// the description package once it has them.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

inline std::string testModel(const std::string & name)
{
#ifndef PINOCCHIO_TEST_MODELS_DEFAULT
#define PINOCCHIO_TEST_MODELS_DEFAULT "test/models"
#endif
  const char * dir = std::getenv("PINOCCHIO_TEST_MODELS");
  return std::string(dir ? dir : PINOCCHIO_TEST_MODELS_DEFAULT) + "/" + name;
}

// Every .xml file in or below a folder named mjcf of the description package.
inline std::vector<std::string> robotModels()
{
  std::vector<std::string> files;
  const char * root = std::getenv("ROBOT_MJCF_DIR");
  if (!root) return files;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path & p = it->path();
    if (!it->is_regular_file() || p.extension() != ".xml") continue;
    for (const auto & part : p.parent_path())
      if (part == "mjcf") {
        files.push_back(p.string());
        break;
      }
  }
  std::sort(files.begin(), files.end());
  return files;
}
