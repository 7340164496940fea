/*
 * Builds the table of parameter names, default values and optional notes once, on the first
 * request, and hands out the same read-only table afterwards. The defaults are given in one chain
 * of add() calls inside a lambda, so the finished table can be const.
 */
#include "armsteer_parameters.hpp"

#include <string>
#include <vector>

namespace armsteer
{

// The reference stays valid until the program's static objects are destroyed, and callers share
// one table. The language makes the first call's initialisation thread-safe.
const program_parameters::ParameterTable & armsteer_parameters()
{
  static const program_parameters::ParameterTable table = [] {
    program_parameters::ParameterTable t;
    // The literal sets the C++ type of a default: 1.0 and 20.0 are doubles, 1 and 0 are integers.
    // Keep the decimal point when changing a value. teleop_ik_source_index moves only the
    // engagement gate; the envelopes in ik_request.cpp name a fixed source 1, which equals the
    // default here. With both require_ defaults false, a source or connection that has not been
    // reported yet does not close the gates.
    t.add(
       "left_joints",
       std::vector<std::string>{
         "left_joint1", "left_joint2", "left_joint3", "left_joint4", "left_joint5", "left_joint6",
         "left_joint7"})
      .add(
        "right_joints",
        std::vector<std::string>{
          "right_joint1", "right_joint2", "right_joint3", "right_joint4", "right_joint5",
          "right_joint6", "right_joint7"})
      .add("urdf_file", "", "accepted, not read")
      .add("srdf_file", "", "accepted, not read")
      .add(
        "mjcf_file", "tobrin_zun_mink.xml",
        "the model; a relative path is under tobrin_description's mjcf/")
      .add("eef_name_left", "left_joint7")
      .add("eef_name_right", "right_joint7")
      .add("elbow_name_left", "left_joint4", "accepted, not read")
      .add("elbow_name_right", "right_joint4", "accepted, not read")
      .add("base_name", "base_link")
      .add("left_base_name", "base_L")
      .add("right_base_name", "base_R")
      .add("left_base_nameJ", "base_to_left_arm", "accepted, not read")
      .add("right_base_nameJ", "base_to_right_arm", "accepted, not read")
      .add("elbow_ref_dir", std::vector<double>{0.0, 0.3, 1.0})
      .add("tcp_hook_thres", 0.15, "metres from hand to end effector within which a hand hooks")
      .add("ik_request_topic", "control/ik_request/vr")
      .add("ik_request_frame", "tracking_base_link")
      .add("vr_connected_topic", "info/vr_connected")
      .add("require_vr_connected_for_teleop", false)
      .add("require_ik_request_mux", false)
      .add("teleop_ik_source_index", 1, "the IK request multiplexer's teleoperation source")
      .add("teleop_mode", 0, "the teleoperation motion mode at start, 0 to 3")
      .add("teleop_mode_service", "control/set_teleop_motion_mode")
      .add("teleop_mode_topic", "info/teleop_motion_mode")
      .add("use_incremental_hand_targets", false)
      .add("incremental_hand_translation_scale", 1.0, "from 0.1 to 3.0")
      .add("zun_arm_hooks", false, "per-arm engagement of the dual-arm robot")
      .add("absolute_hand_hook_relative_to_torso", std::vector<bool>{false, false}, "[left, right]")
      .add("body_pose_mode", 0, "the body pose mode at start, 0 or 1")
      .add("neck_mode_default", false, "true starts in body pose mode 1")
      .add("body_pose_mode_service", "control/set_body_pose_mode")
      .add("body_pose_mode_topic", "info/body_pose_mode")
      .add("torso_frame_name", "torso_link")
      .add("body_joint_num", 6)
      .add("head_joint_num", 2)
      .add("visual_debug_rate_hz", 20.0, "0 turns the markers off");
    return t;
  }();
  return table;
}

}  // namespace armsteer
