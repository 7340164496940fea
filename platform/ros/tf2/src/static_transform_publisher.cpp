// static_transform_publisher: latches one static link on "/tf_static" and
// spins until stopped, so that a deployment can supply the fixed parts of
// its transform tree from the command line.
//   static_transform_publisher [--x X] [--y Y] [--z Z]
//     [--qx QX --qy QY --qz QZ --qw QW | --roll R --pitch P --yaw Y]
//     --frame-id PARENT --child-frame-id CHILD
// and the older positional forms
//   x y z yaw pitch roll frame_id child_frame_id
//   x y z qx qy qz qw frame_id child_frame_id
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "geometry_msgs/msg/transform_stamped.hpp"
#include "rclcpp/rclcpp.hpp"
#include "tf2/LinearMath/Quaternion.h"
#include "tf2_ros/static_transform_broadcaster.h"

namespace
{

// The command line, printed by --help and after a refused one. The program
// declares no parameters of its own: its transform comes from the arguments.
constexpr char kUsage[] =
  "Usage: static_transform_publisher [--x X] [--y Y] [--z Z]\n"
  "         [--qx QX] [--qy QY] [--qz QZ] [--qw QW] | [--roll R] [--pitch P] [--yaw Y]\n"
  "         --frame-id PARENT --child-frame-id CHILD [--ros-args ...]\n"
  "       static_transform_publisher X Y Z YAW PITCH ROLL PARENT CHILD    (deprecated)\n"
  "       static_transform_publisher X Y Z QX QY QZ QW PARENT CHILD       (deprecated)\n"
  "\n"
  "Latches one static transform from PARENT to CHILD on \"/tf_static\" and keeps it\n"
  "there until stopped.\n"
  "\n"
  "Arguments:\n"
  "  --x, --y, --z            translation in metres; 0 when left out\n"
  "  --qx, --qy, --qz, --qw   rotation as a quaternion; 0, 0, 0 and 1 when left out\n"
  "  --roll, --pitch, --yaw   or the rotation as fixed-axis angles in radians; not both\n"
  "  --frame-id PARENT        the parent frame; required\n"
  "  --child-frame-id CHILD   the child frame; required\n"
  "  -h, --help               print this and exit\n"
  "\n"
  "Parameters: none\n";

// True when the command line asks for help (--help or -h before any --ros-args).
bool helpRequested(int argc, const char * const * argv)
{
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ros-args") { return false; }
    if (arg == "--help" || arg == "-h") { return true; }
  }
  return false;
}

struct Request
{
  double x = 0.0, y = 0.0, z = 0.0;
  tf2::Quaternion rotation = tf2::Quaternion::getIdentity();
  std::string frame_id;
  std::string child_frame_id;
};

bool toDouble(const std::string & text, double & out)
{
  if (text.empty()) { return false; }
  char * end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end != nullptr && *end == '\0';
}

// Empty on success, else the reason.
std::string parse(const std::vector<std::string> & args, Request & request)
{
  if (args.size() == 9 || args.size() == 10) {
    std::fprintf(
      stderr,
      "[WARN] Old-style arguments are deprecated; see --help for new-style "
      "arguments\n");
    double v[7] = {0, 0, 0, 0, 0, 0, 0};
    const size_t numbers = args.size() - 3;
    for (size_t i = 0; i < numbers; ++i) {
      if (!toDouble(args[i + 1], v[i])) { return "not a number: '" + args[i + 1] + "'"; }
    }
    request.x = v[0];
    request.y = v[1];
    request.z = v[2];
    if (numbers == 6) {
      request.rotation.setRPY(v[5], v[4], v[3]);  // yaw pitch roll order on the line
    } else {
      request.rotation = tf2::Quaternion(v[3], v[4], v[5], v[6]);
    }
    request.frame_id = args[args.size() - 2];
    request.child_frame_id = args[args.size() - 1];
    return "";
  }
  std::map<std::string, double> numbers;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string & flag = args[i];
    if (flag == "-h" || flag == "--help") { return "help"; }
    if (i + 1 >= args.size()) { return "missing value for " + flag; }
    const std::string & value = args[++i];
    if (flag == "--frame-id") {
      request.frame_id = value;
    } else if (flag == "--child-frame-id") {
      request.child_frame_id = value;
    } else if (
      flag == "--x" || flag == "--y" || flag == "--z" || flag == "--qx" || flag == "--qy" ||
      flag == "--qz" || flag == "--qw" || flag == "--roll" || flag == "--pitch" ||
      flag == "--yaw") {
      double number = 0.0;
      if (!toDouble(value, number)) { return "not a number for " + flag + ": '" + value + "'"; }
      numbers[flag.substr(2)] = number;
    } else {
      return "unknown argument " + flag;
    }
  }
  auto get = [&](const char * key, double fallback) {
    auto it = numbers.find(key);
    return it == numbers.end() ? fallback : it->second;
  };
  const bool quaternion =
    numbers.count("qx") || numbers.count("qy") || numbers.count("qz") || numbers.count("qw");
  const bool euler = numbers.count("roll") || numbers.count("pitch") || numbers.count("yaw");
  if (quaternion && euler) { return "Cannot specify both quaternion and Euler rotations"; }
  request.x = get("x", 0.0);
  request.y = get("y", 0.0);
  request.z = get("z", 0.0);
  if (quaternion) {
    request.rotation =
      tf2::Quaternion(get("qx", 0.0), get("qy", 0.0), get("qz", 0.0), get("qw", 1.0));
  } else {
    request.rotation.setRPY(get("roll", 0.0), get("pitch", 0.0), get("yaw", 0.0));
  }
  if (request.frame_id.empty() || request.child_frame_id.empty()) {
    return "Both --frame-id and --child-frame-id are required";
  }
  return "";
}

}  // namespace

int main(int argc, char ** argv)
{
  // Answered before any ROS set-up, so that it works without a network.
  if (helpRequested(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const std::vector<std::string> args = rclcpp::init_and_remove_ros_arguments(argc, argv);
  Request request;
  const std::string problem = parse(args, request);
  if (!problem.empty()) {
    if (problem != "help") { std::fprintf(stderr, "error: %s\n", problem.c_str()); }
    std::fprintf(problem == "help" ? stdout : stderr, "%s", kUsage);
    rclcpp::shutdown();
    return problem == "help" ? 0 : 2;
  }

  // Several of these run side by side: each gets a name of its own unless
  // the command line names it.
  std::random_device seed;
  char node_name[64];
  std::snprintf(
    node_name, sizeof(node_name), "static_transform_publisher_%08x", static_cast<unsigned>(seed()));
  auto node = std::make_shared<rclcpp::Node>(node_name);
  tf2_ros::StaticTransformBroadcaster broadcaster(node);
  geometry_msgs::msg::TransformStamped transform;
  transform.header.stamp = node->now();
  transform.header.frame_id = request.frame_id;
  transform.child_frame_id = request.child_frame_id;
  transform.transform.translation.x = request.x;
  transform.transform.translation.y = request.y;
  transform.transform.translation.z = request.z;
  transform.transform.rotation.x = request.rotation.x();
  transform.transform.rotation.y = request.rotation.y();
  transform.transform.rotation.z = request.rotation.z();
  transform.transform.rotation.w = request.rotation.w();
  broadcaster.sendTransform(transform);
  RCLCPP_INFO(
    node->get_logger(),
    "Spinning until stopped - publishing transform\n"
    "translation: ('%lf', '%lf', '%lf')\nrotation: ('%lf', '%lf', '%lf', '%lf')\n"
    "from '%s' to '%s'",
    request.x, request.y, request.z, request.rotation.x(), request.rotation.y(),
    request.rotation.z(), request.rotation.w(), request.frame_id.c_str(),
    request.child_frame_id.c_str());
  rclcpp::spin(node);
  rclcpp::shutdown();
  return 0;
}
