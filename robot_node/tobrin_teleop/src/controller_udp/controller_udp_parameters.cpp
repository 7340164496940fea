/*
 * Builds the node's parameter table on the first call and hands the same const object to every
 * later caller. Each row gives a name, a default and in some cases a help text. No value is read
 * or checked here, so a text such as "greater than zero" describes a limit without enforcing it.
 */
#include "controller_udp_parameters.hpp"

#include <string>
#include <vector>

namespace tobrin_teleop
{

const program_parameters::ParameterTable & controller_udp_parameters()
{
  // A function-local static is initialised once, even if two threads make the first call together.
  // The lambda fills a modifiable table and returns it into the const one, so the reference stays
  // valid until program exit.
  static const program_parameters::ParameterTable table = [] {
    program_parameters::ParameterTable t;
    t.add("glove_mode", false, "the foot key stands in for the grip buttons")
      .add("zun_arm_hooks", false)
      .add("position_scale", 1.1, "hand translation scale, greater than zero")
      .add("robot_ip", "192.168.10.20", "the robot's address on the headset's network")
      .add("tcp_port", 9010)
      .add("tcp_heartbeat_timeout", 5.0, "seconds without a byte before the session ends")
      .add("enable_tcp", true)
      .add("udp_port_left", 9000)
      .add("udp_port_right", 9001)
      .add("udp_feedback_port_left", 9002)
      .add("udp_feedback_port_right", 9003)
      .add("eef_feedback_rate_hz", 60.0, "at least 1")
      .add("eef_feedback_topic_left", "info/eef_left")
      .add("eef_feedback_topic_right", "info/eef_right")
      .add("visual_debug_rate_hz", 20.0, "0 turns the markers off")
      .add("udp_port_body", 9004)
      .add("discovery_port", 8888)
      .add("robot_height", 1.5, "metres")
      .add("body_retarget_mode", "per_segment")
      .add(
        "teleop_mux_source", 0,
        "the IK request multiplexer's teleoperation source; 0 without a multiplexer")
      .add(
        "human_scale_table.<keypoint>", 1.0,
        "one per tracked body keypoint (pelvis, torso, head, left_hand, ...)")
      .add("listen_address", "0.0.0.0")
      .add(
        "allowed_headset_networks", std::vector<std::string>{},
        "headset addresses accepted, as a.b.c.d/n; empty: robot_ip's /24");
    return t;
  }();
  return table;
}

}  // namespace tobrin_teleop
