/*
 * Holds the one table of the playback node's parameter names, defaults and descriptions. The
 * node's setup declares its parameters from it and also goes back to it for the default when a
 * given value is unusable, so each default here must itself be valid.
 */
#include "playback_node_parameters.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "recording_playback/bag_loading.hpp"

namespace recording_playback
{

const program_parameters::ParameterTable & playback_node_parameters()
{
  // Built by the lambda on the first call and shared from then on; C++ makes this initialization
  // thread-safe, and the returned reference stays good until the program exits.
  static const program_parameters::ParameterTable table = [] {
    const std::vector<std::string> whitelist{
      "/control/ik_request",       "/joint_states",
      "/info/gripper_feedback_L",  "/info/gripper_feedback_R",
      "/control/gripperValueL",    "/control/gripperValueR",
      "/hand_left/joint_commands", "/hand_right/joint_commands"};
    program_parameters::ParameterTable t;
    // Computed entries carry only a type and a description, and the declaring code passes their
    // default. The bag limit starts with a 64-bit factor because 2 * 1024^3 = 2147483648 is one
    // more than a 32-bit int holds.
    t.add("topic_whitelist", whitelist, "the bag topics a playback plays")
      .add("storage_id", "mcap")
      .add("playback_rate_default", 1.0)
      .add("playback_rate_min", 0.1)
      .add("playback_rate_max", 5.0)
      .add(
        "home_vel_limit", std::vector<double>(14, 0.2),
        "rad/s per joint for the move to the bag's first pose; 14 values")
      .add(
        "home_acc_limit", std::vector<double>(14, 0.5),
        "rad/s^2 per joint for the move to the bag's first pose; 14 values")
      .add("sync_move_rate_hz", 100.0)
      .add("ros_namespace", "yx")
      .add("legacy_joint_layout", "zun14")
      .add("legacy_zun1172_profile_id", "")
      .add("auto_switch_sources", true)
      .add("source_switch_timeout_sec", 2.0)
      .add("pre_move_joint_source", 4)
      .add("qp_joint_source", 1)
      .add("replay_ik_source", 3)
      .add("restore_joint_source_fallback", 0)
      .add("restore_ik_source_fallback", 0)
      .add_computed(
        "record_bags_storage_dir", rclcpp::PARAMETER_STRING,
        "$BAG_STORAGE_ROOT/recorded_bags; empty when BAG_STORAGE_ROOT is not set")
      .add_computed(
        "replay_bags_storage_dir", rclcpp::PARAMETER_STRING, "\"~/dorvo_replay_bags\" under $HOME")
      .add(
        "max_bag_bytes", std::int64_t{2} * 1024 * 1024 * 1024,
        "the largest bag loaded; 0 or less: the default")
      .add("release_manifest_path", kReleaseManifestPath);
    return t;
  }();
  return table;
}

}  // namespace recording_playback
