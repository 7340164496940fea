// Prints the share folder of each package named on the command line, as the
// controllers look them up; exits with 2 on the first unknown package.
#include <iostream>

#include "ament_index_cpp/get_package_prefix.hpp"
#include "ament_index_cpp/get_package_share_directory.hpp"

int main(int argc, char ** argv)
{
  for (int i = 1; i < argc; ++i) {
    try {
      std::cout << ament_index_cpp::get_package_share_directory(argv[i]) << "\n";
    } catch (const ament_index_cpp::PackageNotFoundError & e) {
      std::cerr << "PackageNotFoundError: " << e.what() << "\n";
      return 2;
    }
  }
  return 0;
}
