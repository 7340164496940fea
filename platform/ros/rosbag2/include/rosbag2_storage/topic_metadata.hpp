// One topic of a bag as the storage knows it; the field names are rosbag2's.
#pragma once

#include <string>

namespace rosbag2_storage
{

struct TopicMetadata
{
  std::string name;                  // "/chatter"
  std::string type;                  // "std_msgs/msg/String"
  std::string serialization_format;  // "cdr"
  // YAML list of the publishers' QoS profiles, as rosbag2 records it; may be "".
  std::string offered_qos_profiles;

  bool operator==(const TopicMetadata & rhs) const
  {
    return name == rhs.name && type == rhs.type &&
           serialization_format == rhs.serialization_format &&
           offered_qos_profiles == rhs.offered_qos_profiles;
  }
  bool operator!=(const TopicMetadata & rhs) const { return !(*this == rhs); }
};

}  // namespace rosbag2_storage
