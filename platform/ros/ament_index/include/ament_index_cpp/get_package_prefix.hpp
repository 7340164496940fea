#pragma once

#include <string>

#include "ament_index_cpp/package_not_found_error.hpp"

namespace ament_index_cpp
{

// The first prefix of AMENT_PREFIX_PATH whose resource index lists the
// package (share/ament_index/resource_index/packages/<package_name>).
// Throws PackageNotFoundError when none does.
std::string get_package_prefix(const std::string & package_name);

}  // namespace ament_index_cpp
