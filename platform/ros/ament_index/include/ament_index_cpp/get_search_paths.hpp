#pragma once

#include <list>
#include <string>

namespace ament_index_cpp
{

// The prefixes of AMENT_PREFIX_PATH in search order; empty entries are
// skipped, an unset variable gives an empty list.
std::list<std::string> get_search_paths();

}  // namespace ament_index_cpp
