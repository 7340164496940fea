// Reads and writes a bag folder's metadata.yaml in rosbag2's layout
// (key "rosbag2_bagfile_information"), so that ROS 2's own tools read it.
#pragma once

#include <string>

#include "rosbag2_storage/bag_metadata.hpp"

namespace rosbag2_storage
{

class MetadataIo
{
public:
  static constexpr const char * kMetadataFilename = "metadata.yaml";

  virtual ~MetadataIo() = default;
  // Writes uri/metadata.yaml; throws std::runtime_error when it cannot.
  virtual void write_metadata(const std::string & uri, const BagMetadata & metadata);
  // Throws std::runtime_error for a missing or malformed file.
  virtual BagMetadata read_metadata(const std::string & uri);
  virtual bool metadata_file_exists(const std::string & uri);

  static std::string serialize_metadata(const BagMetadata & metadata);
  static BagMetadata deserialize_metadata(const std::string & yaml);
};

}  // namespace rosbag2_storage
