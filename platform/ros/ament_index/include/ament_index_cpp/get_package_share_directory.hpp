#pragma once

#include <string>

#include "ament_index_cpp/package_not_found_error.hpp"

namespace ament_index_cpp
{

// <prefix>/share/<package_name> for the prefix get_package_prefix() finds.
// Throws PackageNotFoundError when the package is not in the index.
std::string get_package_share_directory(const std::string & package_name);

}  // namespace ament_index_cpp
