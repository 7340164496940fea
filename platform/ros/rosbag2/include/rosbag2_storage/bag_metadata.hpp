// What a bag's metadata.yaml holds; the field names are rosbag2's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "rosbag2_storage/topic_metadata.hpp"

namespace rosbag2_storage
{

using time_point = std::chrono::time_point<std::chrono::high_resolution_clock>;

struct TopicInformation
{
  TopicMetadata topic_metadata;
  size_t message_count = 0;
};

struct FileInformation
{
  std::string path;  // relative to the bag folder
  time_point starting_time;
  std::chrono::nanoseconds duration{0};
  size_t message_count = 0;
};

struct BagMetadata
{
  int version = 5;        // rosbag2's bag-file information version written here
  uint64_t bag_size = 0;  // bytes of all files; computed, not stored
  std::string storage_identifier;
  std::vector<std::string> relative_file_paths;
  std::vector<FileInformation> files;
  std::chrono::nanoseconds duration{0};
  time_point starting_time;
  size_t message_count = 0;
  std::vector<TopicInformation> topics_with_message_count;
  std::string compression_format;  // file-level compression: always "" here
  std::string compression_mode;    // "" here
};

}  // namespace rosbag2_storage
