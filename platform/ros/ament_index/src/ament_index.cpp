/*
 * Finds packages through marker files: the search path variable is split into prefixes, and the
 * first prefix with a regular file named after the package in the marker folder is the answer. The
 * share directory is that prefix with text appended, with no check that the folder exists. The
 * variable is read again on each lookup, so a changed environment counts at once.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "ament_index_cpp/get_package_prefix.hpp"
#include "ament_index_cpp/get_package_share_directory.hpp"
#include "ament_index_cpp/get_search_paths.hpp"

namespace ament_index_cpp
{
namespace
{

constexpr const char * kMarkerDir = "/share/ament_index/resource_index/packages/";

bool is_regular_file(const std::string & path)
{
  struct stat st
  {};
  // stat() follows symbolic links, so a link to a file counts as a marker while a folder does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::list<std::string> get_search_paths()
{
  std::list<std::string> paths;
  const char * env = std::getenv("AMENT_PREFIX_PATH");
  if (env == nullptr) { return paths; }
  std::stringstream stream(env);
  std::string entry;
  // "/a/::/b" gives "/a" and "/b"; a lone "/" is kept.
  while (std::getline(stream, entry, ':')) {
    // a trailing slash would double up in the joined paths
    while (entry.size() > 1 && entry.back() == '/') { entry.pop_back(); }
    if (!entry.empty()) { paths.push_back(entry); }
  }
  return paths;
}

std::string get_package_prefix(const std::string & package_name)
{
  const std::list<std::string> paths = get_search_paths();
  // a name with a slash would reach outside the marker folder
  if (
    !package_name.empty() && package_name != "." && package_name != ".." &&
    package_name.find('/') == std::string::npos) {
    for (const std::string & prefix : paths) {
      if (is_regular_file(prefix + kMarkerDir + package_name)) { return prefix; }
    }
  }
  std::string searched;
  for (const std::string & prefix : paths) {
    searched += searched.empty() ? prefix : ", " + prefix;
  }
  throw PackageNotFoundError(
    package_name, "package '" + package_name + "' not found, searching: [" + searched + "]");
}

std::string get_package_share_directory(const std::string & package_name)
{
  return get_package_prefix(package_name) + "/share/" + package_name;
}

}  // namespace ament_index_cpp
