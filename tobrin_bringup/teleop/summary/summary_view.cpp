/*
 * Turns a plain snapshot of the teleoperation state into five lines of text, in a fixed order:
 * programs and headset, sources and robot state, left hand, right hand, base. Nothing here keeps
 * state between calls, so the same view gives the same text. A value that has not arrived is an
 * empty optional and prints as a placeholder such as "-", "(none)" or "unknown", so it cannot be
 * mistaken for a real zero. The list of expected node names lives here too, for the caller to sort
 * into up and missing.
 */
#include "summary_view.hpp"

#include <cmath>
#include <cstdio>

namespace teleop_summary
{
namespace
{

std::string format(const char * pattern, double a, double b, double c)
{
  // The pattern must take exactly three doubles, as a, b and c are passed each time. Text beyond
  // 95 characters is cut.
  char text[96];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

std::string point(const std::optional<Vec3> & p)
{
  return p ? format("(%.3f, %.3f, %.3f)", p->x, p->y, p->z) : "(none)";
}

std::string join(const std::vector<std::string> & names)
{
  std::string out;
  for (const auto & n : names) { out += (out.empty() ? "" : " ") + n; }
  return out;
}

// Source names of the shipped multiplexer configurations.
std::string ik_source_name(int source)
{
  static const char * const kNames[] = {"idle", "teleop", "vla", "replay"};
  return source >= 0 && source < 4 ? kNames[source] : "unknown";
}

std::string joint_source_name(int source)
{
  static const char * const kNames[] = {"qp_controller", "planner", "user", "replay"};
  // Here a negative number is idle and 0 is already a real source, whereas for IK sources 0 is
  // idle.
  if (source < 0) { return "idle"; }
  return source < 4 ? kNames[source] : "unknown";
}

std::string hand_line(const char * side, const HandView & h)
{
  // The words are padded to equal width ("on ", "off", "-  "), so the columns of both hands line
  // up and do not jump when a state changes.
  std::string line = std::string(side) + (h.engaged ? " engaged " : " released") + "  grip " +
                     (h.enable ? (*h.enable ? "on " : "off") : "-  ") + "  target " +
                     point(h.target) + "  eef " + point(h.eef);
  // The distance needs both points, so the error is left out while either is absent.
  if (h.target && h.eef) {
    const double d = std::sqrt(
      std::pow(h.target->x - h.eef->x, 2) + std::pow(h.target->y - h.eef->y, 2) +
      std::pow(h.target->z - h.eef->z, 2));
    char text[32];
    std::snprintf(text, sizeof text, "  error %.3f m", d);
    line += text;
  }
  return line;
}

}  // namespace

std::vector<std::string> expected_nodes(const std::string & robot)
{
  std::vector<std::string> nodes = {
    "qp_controller",     "joint_cmd_mux",  "ik_request_mux", "tobrin_robot_node",
    "udp_pose_receiver", "pilot_arm_node", "base_teleop",    "base_controller_sim"};
  if (robot == "zun") { nodes.push_back("planner_joint_node"); }
  return nodes;
}

std::vector<std::string> summary_lines(const SummaryView & v)
{
  std::vector<std::string> lines;
  char head[96];
  std::snprintf(
    head, sizeof head, "teleop %.1f s: %zu of %zu programs up", v.elapsed_s, v.programs_up.size(),
    v.programs_up.size() + v.programs_missing.size());
  std::string first = head;
  if (!v.programs_missing.empty()) { first += " (missing: " + join(v.programs_missing) + ")"; }
  first += v.headset_connected ? (*v.headset_connected ? "; headset connected"
                                                       : "; headset not connected")
                               : "; headset unknown";
  lines.push_back(first);

  std::string sources = "  sources: ik ";
  sources += v.ik_source ? std::to_string(*v.ik_source) + " (" + ik_source_name(*v.ik_source) + ")"
                         : "-";
  sources += ", joint ";
  sources += v.joint_source
               ? std::to_string(*v.joint_source) + " (" + joint_source_name(*v.joint_source) + ")"
               : "-";
  sources += "; robot state ";
  if (!v.robot_state) {
    sources += "-";
  } else {
    std::string values;
    // Ready means at least one value and none negative: [1 1] is ready, while [1 -1] and an empty
    // list are marked "(not ready)".
    bool ready = !v.robot_state->empty();
    for (const int s : *v.robot_state) {
      values += (values.empty() ? "" : " ") + std::to_string(s);
      ready = ready && s >= 0;
    }
    sources += "[" + values + "]" + (ready ? "" : " (not ready)");
  }
  lines.push_back(sources);

  lines.push_back("  " + hand_line("left ", v.hands[0]));
  lines.push_back("  " + hand_line("right", v.hands[1]));

  std::string base = "  base: mode ";
  static const char * const kModes[] = {"off", "thumbsticks", "whole-body"};
  // The range check comes before the table lookup, so mode 3 prints as "3 (?)" instead of reading
  // past the names.
  base += v.base.mode ? std::to_string(*v.base.mode) + " (" +
                          (*v.base.mode >= 0 && *v.base.mode < 3 ? kModes[*v.base.mode] : "?") +
                          ")"
                      : "-";
  base += "  velocity ";
  base += v.base.velocity ? format(
                              "vx %.2f vy %.2f wz %.2f", v.base.velocity->x, v.base.velocity->y,
                              v.base.velocity->z)
                          : "-";
  base += "  pose ";
  base += v.base.pose ? format("x %.2f y %.2f yaw %.2f", v.base.pose->x, v.base.pose->y,
                               v.base.pose->z)
                      : "-";
  lines.push_back(base);
  return lines;
}

}  // namespace teleop_summary
