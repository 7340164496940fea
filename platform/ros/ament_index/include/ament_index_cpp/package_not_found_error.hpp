#pragma once

#include <stdexcept>
#include <string>

namespace ament_index_cpp
{

// Thrown when no prefix of AMENT_PREFIX_PATH holds the package's marker.
class PackageNotFoundError : public std::out_of_range
{
public:
  PackageNotFoundError(const std::string & package_name, const std::string & message)
  : std::out_of_range(message), package_name(package_name)
  {}

  std::string package_name;
};

}  // namespace ament_index_cpp
