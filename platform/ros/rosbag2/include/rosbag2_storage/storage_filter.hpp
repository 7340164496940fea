// Which messages a reader returns.
#pragma once

#include <string>
#include <vector>

namespace rosbag2_storage
{

struct StorageFilter
{
  // Topic names to read; empty: every topic.
  std::vector<std::string> topics;
};

}  // namespace rosbag2_storage
