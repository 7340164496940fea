// Recorded bags for the playback tests, written with the bag writer the
// recorders use: IK requests, joint states and the tool topics.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rosbag2_cpp/writer.hpp"
#include "sensor_msgs/msg/joint_state.hpp"
#include "std_msgs/msg/float32.hpp"
#include "std_msgs/msg/float32_multi_array.hpp"
#include "std_msgs/msg/string.hpp"
#include "tobrin_msgs/msg/ik_request.hpp"

namespace playback_fixtures
{

// Builds the messages and bag folders that the playback tests feed to the bag reader and to the
// player. The message helpers share one joint layout, seven left joints and then seven right ones,
// so index 0 is Joint1_L and index 13 is Joint7_R. BagBuilder opens its folder on construction,
// takes messages with explicit nanosecond stamps and is closed before a reader opens the folder. A
// manifest, where a test wants one, is added to the finished folder afterwards.
inline std::vector<std::string> arm_names()
{
  std::vector<std::string> out;
  for (const char * side : {"L", "R"}) {
    for (int j = 1; j <= 7; ++j) { out.push_back("Joint" + std::to_string(j) + "_" + side); }
  }
  return out;
}

// Neighbouring joints differ by 0.01, so a mixed-up joint order shows in the numbers: pose(0.2)
// runs from 0.20 at index 0 to 0.33 at index 13.
inline std::array<double, 14> pose(double base)
{
  std::array<double, 14> out{};
  for (std::size_t i = 0; i < 14; ++i) { out[i] = base + 0.01 * static_cast<double>(i); }
  return out;
}

// An IK request with the left (and right) hand target available in `frame`
// and the 14 arm joints of `joints`.
inline tobrin_msgs::msg::IKRequest ik_request(
  const std::string & frame, bool left, bool right, const std::array<double, 14> & joints,
  double x = 0.3, bool names = false)
{
  tobrin_msgs::msg::IKRequest r;
  r.header.frame_id = frame;
  r.left_hand_pose.position.x = x;
  r.left_hand_pose.orientation.w = 1.0;
  r.right_hand_pose.position.x = x;
  r.right_hand_pose.position.y = -0.2;
  r.right_hand_pose.orientation.w = 2.0;  // normalised by the playback
  r.available[0] = left;
  r.available[1] = right;
  r.joint_state.position.assign(joints.begin(), joints.end());
  if (names) { r.joint_state.name = arm_names(); }
  return r;
}

inline tobrin_msgs::msg::IKRequest release_request()
{
  return tobrin_msgs::msg::IKRequest();
}

inline sensor_msgs::msg::JointState joint_state(const std::array<double, 14> & joints)
{
  sensor_msgs::msg::JointState s;
  s.position.assign(joints.begin(), joints.end());
  return s;
}

class BagBuilder
{
public:
  explicit BagBuilder(const std::filesystem::path & folder) : folder_(folder)
  {
    writer_.open(folder.string());
  }
  template <class MessageT>
  BagBuilder & add(const MessageT & message, const std::string & topic, std::int64_t t_ns)
  {
    writer_.write(message, topic, t_ns);
    return *this;
  }
  void close() { writer_.close(); }
  const std::filesystem::path & folder() const { return folder_; }

private:
  std::filesystem::path folder_;
  rosbag2_cpp::Writer writer_;
};

// The folder must exist already, because an ofstream creates the file but no directories. The
// temporary stream is closed at the end of the statement, before a caller starts a load.
inline void write_manifest(const std::filesystem::path & folder, const nlohmann::json & manifest)
{
  std::ofstream(folder / "recording_manifest.json") << manifest.dump();
}

}  // namespace playback_fixtures
