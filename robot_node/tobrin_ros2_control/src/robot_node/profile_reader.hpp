// The robot profile reader: runs the embedded profile script against the
// installed description package, checks what it printed, and yields the
// profile's identity, payload and joint limits. Plain code (no ROS); every
// refusal throws with the text the node fails its construction with.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tobrin_ros2_control/command_validation.hpp"

namespace tobrin_robot_node
{

// The profile script, delivered inside the program (begins with a newline).
extern const char * const kProfileScript;

// Configured joint names per group, in command_validation::Group order.
using GroupNames = std::array<std::vector<std::string>, command_validation::kGroupCount>;

// What the script printed and the node checked.
struct ProfileReading
{
  std::string profile_id;
  std::string model_digest;
  nlohmann::json payload;  // the validated payload object (line 3)
  command_validation::GroupLimits limits;
};

// Variables the script reads to select and pin the profile.
inline const std::vector<std::string> kProfileSelectionVariables{
  "HESK_ROBOT_PROFILE_ID", "HESK_ROBOT_MODEL_DIGEST", "HESK_ROBOT_PLATFORM", "HESK_ROBOT_MODEL"};

// sys.argv[1:] of the script: robot type, profile name, then count and names
// for left, right, lift, body, head.
std::vector<std::string> profile_script_arguments(
  const std::string & robot_type, const std::string & robot_profile, const GroupNames & groups);

// The child's whole environment: AMENT_PREFIX_PATH of the prefixes that hold
// the description package and the package index module, and the selection
// variables that are set. Throws the reader's spawn failure when a package is
// not installed.
std::vector<std::string> profile_script_environment();

// Runs the script and checks its output against the node's configuration.
ProfileReading read_installed_profile(
  const std::string & robot_type, const std::string & robot_profile, const GroupNames & groups,
  std::chrono::milliseconds deadline = std::chrono::seconds(15));

// The checks of the output alone (lines, limits, payload identity), exposed
// for tests.
ProfileReading parse_profile_output(
  const std::string & output, const std::string & robot_type, const GroupNames & groups);

// The planner's home pose override: 14 entries, each finite and within the
// planner's limits. Throws std::invalid_argument "PROFILE_PLANNER_HOME: ...".
void check_planner_home(const std::vector<double> & home, const nlohmann::json & planner_limits);

// A timing override (velocity or acceleration): 14 entries, each finite, above
// 0 and at most bound[i]. Throws std::invalid_argument.
void check_planner_timing(const std::vector<double> & values, const std::vector<double> & bounds);

// The text published on info/robot_profile: the stored compact text, and for
// the dual-arm family the runtime SDK version and the controller check
// appended as its last two keys.
std::string published_profile_text(
  const std::string & stored, bool zun_family, const std::string & sdk_version_text,
  bool controller_verified);

}  // namespace tobrin_robot_node
