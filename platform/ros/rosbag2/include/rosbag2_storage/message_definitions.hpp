// Full ros2msg definition texts, which MCAP files carry as schemas so that
// other tools can decode a bag without our message packages.
#pragma once

#include <string>

namespace rosbag2_storage
{

// Makes `definition` the text of `type` ("pkg/msg/Name") for this process;
// typed writes register their generated definition text here.
void register_message_definition(const std::string & type, const std::string & definition);

// The registered text, or else the .msg file found under share/<pkg>/msg/ of
// a prefix of AMENT_PREFIX_PATH, or else of the prefix this library is
// installed in, together with the texts of the types it uses, each after a
// line of 80 '=' and "MSG: pkg/Name". Empty when unknown.
std::string find_message_definition(const std::string & type);

}  // namespace rosbag2_storage
