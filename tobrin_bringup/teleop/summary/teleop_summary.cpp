// teleop_summary: a live view of a running teleoperation system for the
// operator's terminal. It only listens: which programs are up, whether the
// headset is connected, the active IK and joint sources, the robot state,
// per hand the engagement, the grip, the hand target against the end
// effector, and the base's mode, velocity and pose.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <geometry_msgs/msg/pose_stamped.hpp>
#include <move/msg/state.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/bool.hpp>
#include <std_msgs/msg/int16_multi_array.hpp>
#include <std_msgs/msg/int32.hpp>
#include <tf2/exceptions.h>
#include <tf2/time.h>
#include <tf2_ros/buffer.h>
#include <tf2_ros/transform_listener.h>
#include <tobrin_msgs/msg/ik_request.hpp>

#include "summary_view.hpp"

namespace teleop_summary
{
namespace
{

using namespace std::chrono_literals;

// The defaults stand for each flag that is not given. parse() fills this in and the node keeps its
// own copy.
struct Options
{
  double period_s = 1.0;
  long count = 0;  // 0: until interrupted
  std::string base_frame = "base_link";
  std::string robot = "pelk_v2";
};

void usage(std::FILE * out)
{
  std::fprintf(
    out,
    "Usage: teleop_summary [--robot pelk_v2|zun] [--period S] [--count N] [--base-frame NAME]\n"
    "Prints a summary of the running teleoperation system every S seconds (default 1):\n"
    "programs up, headset link, active IK and joint sources, robot state, per hand the\n"
    "engagement, grip, hand target and end effector in NAME (default base_link), and the\n"
    "base's mode, velocity and pose. --count N stops after N summaries (default: until\n"
    "Ctrl-C). --robot names the programs to expect (default pelk_v2). On a terminal\n"
    "each summary replaces the last.\n");
}

// Reads flags as pairs of name and value. An unknown flag, a missing value or a malformed number
// returns false, which main() answers with the usage text and exit code 2.
bool parse(int argc, char ** argv, Options & o)
{
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // What follows is meant for ROS; rclcpp::init gets the full argument list in main().
    if (a == "--ros-args") { break; }
    if (a == "--help" || a == "-h") {
      usage(stdout);
      std::exit(0);
    }
    // Help is handled before this check because it takes no value; every other flag needs one
    // after it.
    if (i + 1 >= argc) { return false; }
    const std::string v = argv[++i];
    char * end = nullptr;
    if (a == "--period") {
      o.period_s = std::strtod(v.c_str(), &end);
      // The end pointer catches trailing text, as in "0.5s". Writing the limit as !(x >= 0.05)
      // also rejects NaN, for which any such comparison is false; infinity needs the separate
      // check.
      if (*end != '\0' || !(o.period_s >= 0.05) || !std::isfinite(o.period_s)) { return false; }
    } else if (a == "--count") {
      o.count = std::strtol(v.c_str(), &end, 10);
      if (*end != '\0' || o.count < 0) { return false; }
    } else if (a == "--base-frame") {
      o.base_frame = v;
    } else if (a == "--robot") {
      o.robot = v;
    } else {
      return false;
    }
  }
  return true;
}

Vec3 position(const geometry_msgs::msg::Pose & p)
{
  return {p.position.x, p.position.y, p.position.z};
}

// Subscriptions write the newest values into view_ under the mutex, and a wall timer copies that
// view and prints it. Only the latest value of each stream is kept, so messages arriving faster
// than the period overwrite each other, and a stream that stops leaves its last value on display.
class SummaryNode : public rclcpp::Node
{
public:
  explicit SummaryNode(const Options & o)
  : rclcpp::Node("teleop_summary"), options_(o), started_(std::chrono::steady_clock::now())
  {
    tf_buffer_ = std::make_unique<tf2_ros::Buffer>(get_clock(), tf2::durationFromSec(10.0));
    // The true gives the listener its own thread, so transforms keep arriving while this node's
    // callbacks run.
    tf_listener_ = std::make_shared<tf2_ros::TransformListener>(*tf_buffer_, true);
    // Best effort matches every publisher of a stream; latched state needs
    // the publishers' reliable, transient-local profile.
    const auto stream = rclcpp::QoS(rclcpp::KeepLast(1)).best_effort();
    // With the transient-local profile, a summary started late still receives the last source or
    // mode instead of waiting for the next change.
    const auto latched = rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local();
    ik_source_sub_ = create_subscription<std_msgs::msg::Int32>(
      "info/ik_request_mux/active_source", latched,
      [this](const std_msgs::msg::Int32 & m) { locked([&] { view_.ik_source = m.data; }); });
    joint_source_sub_ = create_subscription<std_msgs::msg::Int32>(
      "info/joint_cmd_mux/active_source", latched,
      [this](const std_msgs::msg::Int32 & m) { locked([&] { view_.joint_source = m.data; }); });
    base_mode_sub_ = create_subscription<std_msgs::msg::Int32>(
      "info/base_teleop/active_mode", latched,
      [this](const std_msgs::msg::Int32 & m) { locked([&] { view_.base.mode = m.data; }); });
    connected_sub_ = create_subscription<std_msgs::msg::Bool>(
      "info/vr_connected", stream,
      [this](const std_msgs::msg::Bool & m) { locked([&] { view_.headset_connected = m.data; }); });
    robot_state_sub_ = create_subscription<std_msgs::msg::Int16MultiArray>(
      "info/robot_state", stream, [this](const std_msgs::msg::Int16MultiArray & m) {
        locked([&] { view_.robot_state = std::vector<int>(m.data.begin(), m.data.end()); });
      });
    request_sub_ = create_subscription<tobrin_msgs::msg::IKRequest>(
      "control/ik_request/vr", stream,
      [this](const tobrin_msgs::msg::IKRequest & m) { on_request(m); });
    for (int side = 0; side < 2; ++side) {
      // Side 0 is left and 1 is right, the same order as view_.hands. The callbacks capture side
      // by value because they outlive the loop.
      const char * suffix = side == 0 ? "L" : "R";
      enable_sub_[side] = create_subscription<std_msgs::msg::Bool>(
        std::string("control/enable") + suffix, stream, [this, side](const std_msgs::msg::Bool & m) {
          locked([&] { view_.hands[side].enable = m.data; });
        });
      eef_sub_[side] = create_subscription<geometry_msgs::msg::PoseStamped>(
        side == 0 ? "info/eef_left" : "info/eef_right", stream,
        [this, side](const geometry_msgs::msg::PoseStamped & m) {
          // The transform is looked up before the lock is taken, which keeps the locked section
          // short. If it fails, p is empty and clears the old position.
          const auto p = in_base_frame(m.header.frame_id, position(m.pose));
          locked([&] { view_.hands[side].eef = p; });
        });
    }
    base_state_sub_ = create_subscription<move::msg::State>(
      "info/base_local_state", stream, [this](const move::msg::State & m) {
        locked([&] {
          view_.base.velocity = Vec3{m.speed.linear.x, m.speed.linear.y, m.speed.angular.z};
          // The base controller's convention: the heading in orientation.w.
          view_.base.pose = Vec3{m.odometry.position.x, m.odometry.position.y, m.odometry.orientation.w};
        });
      });
    // The first summary appears one full period after the start, which leaves time for discovery
    // and first messages.
    timer_ = create_wall_timer(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(options_.period_s)),
      [this] { print(); });
  }

private:
  template <class F>
  void locked(F && f)
  {
    // std::mutex is not recursive, so f must not call locked() again.
    std::lock_guard<std::mutex> lock(mutex_);
    f();
  }

  void on_request(const tobrin_msgs::msg::IKRequest & m)
  {
    // Both points are converted first, then both hands are updated under one lock, so print()
    // cannot see one hand from this request and the other from an earlier one.
    const auto left = in_base_frame(m.header.frame_id, position(m.left_hand_pose));
    const auto right = in_base_frame(m.header.frame_id, position(m.right_hand_pose));
    locked([&] {
      view_.hands[0].engaged = m.available[0];
      view_.hands[1].engaged = m.available[1];
      // A hand that is not available loses its target, so the display shows "(none)" and no error
      // instead of the last point before release.
      view_.hands[0].target = m.available[0] ? left : std::nullopt;
      view_.hands[1].target = m.available[1] ? right : std::nullopt;
    });
  }

  // A point of `frame` in the base frame, by the latest transform.
  std::optional<Vec3> in_base_frame(const std::string & frame, const Vec3 & p)
  {
    // An empty frame name is taken to mean the base frame already.
    if (frame.empty() || frame == options_.base_frame) { return p; }
    try {
      // Time zero asks for the newest transform available, not the one at the message's stamp. No
      // timeout is given, so a missing transform fails at once.
      const auto t =
        tf_buffer_->lookupTransform(options_.base_frame, frame, tf2::TimePointZero).transform;
      const auto & q = t.rotation;
      // p' = q p q* + t
      const double ux = q.y * p.z - q.z * p.y, uy = q.z * p.x - q.x * p.z,
                   uz = q.x * p.y - q.y * p.x;
      // With u = q x p and v = q x u, the rotated point is p + 2(w u + v), which holds for a unit
      // quaternion. A quarter turn about z has w = z = 0.707; p = (1, 0, 0) gives u = (0, 0.707,
      // 0) and v = (-0.5, 0, 0), hence (0, 1, 0).
      const double vx = q.y * uz - q.z * uy, vy = q.z * ux - q.x * uz, vz = q.x * uy - q.y * ux;
      return Vec3{
        p.x + 2.0 * (q.w * ux + vx) + t.translation.x, p.y + 2.0 * (q.w * uy + vy) + t.translation.y,
        p.z + 2.0 * (q.w * uz + vz) + t.translation.z};
    } catch (const tf2::TransformException &) {
      return std::nullopt;
    }
  }

  void print()
  {
    std::set<std::string> up;
    // Strips the namespace: "/cell/base_teleop" becomes "base_teleop". Without a slash, rfind
    // gives npos, and npos + 1 wraps to 0, which keeps the whole name.
    for (const auto & name : get_node_names()) { up.insert(name.substr(name.rfind('/') + 1)); }
    SummaryView view;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Working on a copy lets the formatting and the terminal output run without holding the
      // lock.
      view = view_;
    }
    view.elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    // The callbacks never fill the two program lists in view_, so the copy starts with both empty
    // and each expected name lands in exactly one of them.
    for (const auto & name : expected_nodes(options_.robot)) {
      (up.count(name) ? view.programs_up : view.programs_missing).push_back(name);
    }
    // The escape codes move the cursor home and clear the screen. Output to a pipe or file gets a
    // blank line between summaries instead.
    std::string text = terminal_ ? "\033[H\033[2J" : "";
    for (const auto & line : summary_lines(view)) { text += line + "\n"; }
    if (!terminal_) { text += "\n"; }
    std::fputs(text.c_str(), stdout);
    // Output to a pipe is normally buffered in blocks, so without the flush a reader would see
    // summaries late.
    std::fflush(stdout);
    // With a count of 3 the third summary shuts ROS down, which makes spin() in main() return. A
    // count of 0 never gets as far as counting.
    if (options_.count > 0 && ++printed_ >= options_.count) { rclcpp::shutdown(); }
  }

  Options options_;
  const std::chrono::steady_clock::time_point started_;
  const bool terminal_ = ::isatty(STDOUT_FILENO) == 1;
  long printed_ = 0;
  std::mutex mutex_;
  SummaryView view_;
  std::unique_ptr<tf2_ros::Buffer> tf_buffer_;
  // Declared after the buffer it refers to, so it is destroyed first and its thread ends while the
  // buffer still exists. Keep this order.
  std::shared_ptr<tf2_ros::TransformListener> tf_listener_;
  rclcpp::Subscription<std_msgs::msg::Int32>::SharedPtr ik_source_sub_, joint_source_sub_,
    base_mode_sub_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr connected_sub_, enable_sub_[2];
  rclcpp::Subscription<std_msgs::msg::Int16MultiArray>::SharedPtr robot_state_sub_;
  rclcpp::Subscription<tobrin_msgs::msg::IKRequest>::SharedPtr request_sub_;
  rclcpp::Subscription<geometry_msgs::msg::PoseStamped>::SharedPtr eef_sub_[2];
  rclcpp::Subscription<move::msg::State>::SharedPtr base_state_sub_;
  rclcpp::TimerBase::SharedPtr timer_;
};

}  // namespace
}  // namespace teleop_summary

// Exit codes: 0 after a normal end, 1 when an exception ends the run, 2 for bad arguments.
// Arguments are parsed before ROS starts, so help and usage errors need no ROS context.
int main(int argc, char ** argv)
{
  teleop_summary::Options options;
  if (!teleop_summary::parse(argc, argv, options)) {
    teleop_summary::usage(stderr);
    return 2;
  }
  rclcpp::init(argc, argv);
  try {
    rclcpp::spin(std::make_shared<teleop_summary::SummaryNode>(options));
  } catch (const std::exception & e) {
    std::fprintf(stderr, "teleop_summary: %s\n", e.what());
    rclcpp::shutdown();
    return 1;
  }
  // The context may already be shut down, by print() reaching its count or by Ctrl-C.
  if (rclcpp::ok()) { rclcpp::shutdown(); }
  return 0;
}
