/*
 * Holds the replay node's parameters in one table: names, defaults and help texts, with the two
 * lists of recorded topics built first as vectors. The table is filled on the first call and later
 * calls return the same object, so main can print the help from it without creating a node. Other
 * code gets a const reference and cannot change an entry through it.
 */
#include "dorvo_replay_node_parameters.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace dorvo_replay
{

const program_parameters::ParameterTable & dorvo_replay_node_parameters()
{
  static const program_parameters::ParameterTable table = [] {
    // Written without a leading slash because build_allowed_topics expands a core entry into
    // several absolute names, one of them under ros_namespace. The global list below starts with
    // slashes and is matched under those names alone.
    const std::vector<std::string> core_record_topics{
      "joint_states",
      "info/joint_feedback",
      "info/eef_left",
      "info/eef_right",
      "info/base_local_state",
      "move/State",
      "move/ManualMoveCmd",
      "info/ik_request_mux/active_source",
      "info/joint_cmd_mux/active_source",
      "info/vr_connected",
      "control/ik_request/vr",
      "control/ik_request",
      "control/ik_result",
      "control/joint_cmd_A",
      "control/joint_cmd_B",
      "control/joint_cmd_body",
      "control/joint_cmd_head",
      "control/target_poseL",
      "control/target_poseR",
      "control/vr_body",
      "control/enableL",
      "control/enableR",
      "control/footkey",
      "control/vr_joy_L",
      "control/vr_joy_R"};
    const std::vector<std::string> global_record_topics{
      "/info/gripper_feedback_L",   "/info/gripper_feedback_R",  "/control/gripperValueL",
      "/control/gripperValueR",     "/hand_left/joint_commands", "/hand_left/joint_states",
      "/hand_right/joint_commands", "/hand_right/joint_states"};
    program_parameters::ParameterTable t;
    // Some defaults work together: the write queue warns at multiples of 500 waiting messages and
    // turns new ones away once 20000 wait. For max_bag_bytes the first factor is 64 bits wide, so
    // 2 * 1024 * 1024 * 1024 = 2147483648 is computed without overflow; a 32-bit int ends one
    // below that.
    t.add("input_topic", "control/ik_request/vr", "the IK requests recorded")
      .add("mink_request_topic", "control/ik_request/replay", "where a playback sends its requests")
      .add("joint_cmd_mux_service", "control/ik_request_mux/select")
      .add("bag_topic", "/control/ik_request/vr", "the topic a bag holds the requests under")
      .add_computed("record_dir", rclcpp::PARAMETER_STRING, "\"~/dorvo_replay_bags\" under $HOME")
      .add("playback_bag", "", "the bag an unnamed playback plays; empty: the newest bag")
      .settable()
      .add("storage_id", "mcap")
      .add("loop_playback", false)
      .add("auto_switch_joint_cmd_source", true)
      .add("idle_joint_cmd_source", 1)
      .add("replay_joint_cmd_source", 3)
      .add("hand_left_topic", "/hand_left/joint_commands")
      .add("hand_right_topic", "/hand_right/joint_commands")
      .add("gripper_left_topic", "control/gripperValueL")
      .add("gripper_right_topic", "control/gripperValueR")
      .add("ros_namespace", "yx")
      .add("core_record_topics", core_record_topics, "recorded under ros_namespace")
      .add("global_record_topics", global_record_topics, "recorded as they are")
      .add("video_dir_name", "video")
      .add("camera_service", "/recorder/set_recording")
      .add("record_camera", true)
      .add("camera_required", false)
      .add("camera_service_timeout_sec", 1.0)
      .add("subscription_qos_depth", 1000)
      .add("write_queue_warn_threshold", 500)
      .add("max_write_queue", 20000)
      .add("topic_scan_interval_sec", 1.0)
      .add(
        "max_bag_bytes", std::int64_t{2} * 1024 * 1024 * 1024,
        "the largest bag a playback loads; 0 or less: the default");
    return t;
  }();
  return table;
}

}  // namespace dorvo_replay
