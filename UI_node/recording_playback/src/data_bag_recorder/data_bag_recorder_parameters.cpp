/*
 * Holds the bag recorder's parameters with their defaults and help texts in one table. The node's
 * constructor declares its parameters from it and the program prints its help from it, so a
 * default changed here changes both. The table checks nothing itself; limits and forbidden
 * combinations are enforced in the constructor.
 */
#include "data_bag_recorder_parameters.hpp"

#include <string>
#include <vector>

namespace recording_playback
{

const program_parameters::ParameterTable & data_bag_recorder_parameters()
{
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const program_parameters::ParameterTable table = [] {
    const std::vector<std::string> allowed_topics{
      "/joint_states",
      "/info/gripper_feedback_L",
      "/info/gripper_feedback_R",
      "/info/eef_left",
      "/info/eef_right",
      "/info/go_home_status",
      "/control/joint_cmd_A",
      "/control/joint_cmd_B",
      "/control/ik_request",
      "/control/gripperValueL",
      "/control/gripperValueR",
      "/hand_left/joint_commands",
      "/hand_left/joint_states",
      "/hand_right/joint_commands",
      "/hand_right/joint_states"};
    // Being listed here only keeps a name bare. The constructor walks allowed_topics, so a topic
    // named only here would not be recorded.
    const std::vector<std::string> global_topics{
      "/hand_left/joint_commands", "/hand_left/joint_states", "/hand_right/joint_commands",
      "/hand_right/joint_states"};
    program_parameters::ParameterTable t;
    t.add(
       "allowed_topics", allowed_topics,
       "the topics a recording takes, in the node's namespace or ros_namespace")
      .add("global_topics", global_topics, "allowed topics never put under a namespace")
      .add("ros_namespace", "yx")
      .add(
        "record_bags_storage_dir", "",
        "absolute; empty: $BAG_STORAGE_ROOT/recorded_bags, and neither set refuses to start")
      .add("storage_id", "mcap")
      .add("bag_data_dir_name", "data")
      .add("video_dir_name", "video")
      .add("video_file_name", "", "accepted, unused")
      .add("record_camera", true, "a start's default")
      .add("camera_required", false, "a start's default")
      .add("subscription_qos_depth", 1000)
      .add("write_queue_warn_threshold", 500, "accepted, unused")
      .add("write_queue_limit", 10000);
    return t;
  }();
  return table;
}

}  // namespace recording_playback
