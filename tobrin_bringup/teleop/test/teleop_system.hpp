// The teleoperation system as a user starts it: `ros2 launch tobrin_bringup
// teleop.launch.yaml headset:=none` on the simulated controller, the robot
// readied through its services, then the simulated headset connected with
// `ros2 launch tobrin_bringup teleop_headset_sim.launch.yaml` and an
// operator script of the test. Each test binary runs on its own loopback
// network (127.0.N.0/24, N from the DDS domain) so parallel tests never share
// the headset ports. A probe records what the teleoperation programs publish
// and computes the simulated robot's end effectors from the controller's
// joint positions with the robot model.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Core>
#include <geometry_msgs/msg/pose_stamped.hpp>
#include <move/msg/state.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/parsers/mjcf.hpp>
#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/bool.hpp>
#include <tobrin_msgs/msg/ik_request.hpp>
#include <tobrin_msgs/msg/jointfeedback.hpp>

#include "control_road_launch.hpp"
#include "road_observer.hpp"
#include "tobrin_test/child_process.hpp"
#include "tobrin_test/eventually.hpp"
#include "tobrin_test/ros2_command.hpp"

namespace teleop_test
{

using namespace std::chrono_literals;
using tobrin_test::ChildProcess;
using tobrin_test::eventually;

struct Point
{
  double x = 0.0, y = 0.0, z = 0.0;
};

inline double distance(const Point & a, const Point & b)
{
  return std::sqrt(std::pow(a.x - b.x, 2) + std::pow(a.y - b.y, 2) + std::pow(a.z - b.z, 2));
}

inline double largest_change(const std::vector<double> & a, const std::vector<double> & b)
{
  double m = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) { m = std::max(m, std::fabs(a[i] - b[i])); }
  return m;
}

// The loopback network of this test: 127.0.N.0/24.
inline int loopback_net()
{
  const char * domain = std::getenv("ROS_DOMAIN_ID");
  return 100 + (domain ? std::atoi(domain) : 0) % 150;
}

inline std::string link_ip()
{
  return "127.0." + std::to_string(loopback_net()) + ".1";
}

// A `ros2 launch` child whose output is drained all the time (a launcher
// blocked on a full pipe would stall the programs' logging).
class Launch
{
public:
  explicit Launch(const std::vector<std::string> & args)
  : child_(std::make_unique<ChildProcess>(tobrin_test::ros2_command(args)))
  {
    pump_ = std::thread([this] {
      while (!stop_pump_) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          child_->wait_for_output("\x01", 20ms);
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~Launch() { stop(); }
  Launch(const Launch &) = delete;
  Launch & operator=(const Launch &) = delete;

  std::string output() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return child_->output();
  }

  bool wait_for_output(const std::string & text, std::chrono::milliseconds timeout)
  {
    return eventually([&] { return output().find(text) != std::string::npos; }, timeout, 20ms);
  }

  // Every pid the launcher reports as started.
  std::vector<pid_t> started_pids() const
  {
    std::vector<pid_t> pids;
    const std::string text = child_->output();
    const std::string marker = "process started with pid [";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      pids.push_back(static_cast<pid_t>(std::atol(text.c_str() + at + marker.size())));
    }
    return pids;
  }

  // The parent of a running process, or -1: a pid is signalled only while it
  // is still one of the launcher's children, never after it was reused.
  static pid_t parent_of(pid_t pid)
  {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) { return -1; }
    const auto name_end = line.rfind(')');
    if (name_end == std::string::npos) { return -1; }
    std::istringstream rest(line.substr(name_end + 1));
    char state = 0;
    long parent = -1;
    rest >> state >> parent;
    return rest ? static_cast<pid_t>(parent) : -1;
  }

  // The pid the launcher reports for `exec`, or -1.
  pid_t pid_of(const std::string & exec) const
  {
    const std::string text = output();
    const std::string marker = "[" + exec + "-";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      const auto line_end = text.find('\n', at);
      const std::string line = text.substr(at, line_end - at);
      const auto pid_at = line.find("process started with pid [");
      if (pid_at != std::string::npos) {
        return static_cast<pid_t>(std::atol(line.c_str() + pid_at + 26));
      }
    }
    return -1;
  }

  // Ctrl-C; the launcher's exit status, -1 when it did not end in time. The
  // launcher escalates to SIGTERM and SIGKILL within its own grace times
  // (5 s each), so one still running after `timeout` is stuck: that fails
  // the test with the launcher's output, and the launcher and the programs
  // it started are killed, so that none outlives the test.
  int stop(std::chrono::milliseconds timeout = 20s)
  {
    if (stopped_) { return status_; }
    stopped_ = true;
    stop_pump_ = true;
    pump_.join();
    child_->signal(SIGINT);
    status_ = child_->wait_exit(timeout);
    if (status_ == -1) {
      ADD_FAILURE() << "the launcher did not end within " << timeout.count()
                    << " ms of SIGINT; its output:\n" << child_->output();
      for (const pid_t pid : started_pids()) {
        if (parent_of(pid) == child_->pid()) { ::kill(-pid, SIGKILL); }
      }
      child_->stop();
    }
    return status_;
  }

private:
  std::unique_ptr<ChildProcess> child_;
  mutable std::mutex mutex_;
  std::thread pump_;
  std::atomic<bool> stop_pump_{false};
  bool stopped_ = false;
  int status_ = -1;
};

// End effectors of the robot model at the controller's joint positions.
class RobotModel
{
public:
  explicit RobotModel(const std::string & mjcf)
  {
    pinocchio::mjcf::buildModel(
      control_road::prefix() + "/share/tobrin_description/mjcf/" + mjcf, model_);
    data_ = pinocchio::Data(model_);
    const auto home = model_.referenceConfigurations.find("home");
    q_ = home != model_.referenceConfigurations.end() ? home->second
                                                      : Eigen::VectorXd::Zero(model_.nq);
  }

  // The arms are the last 14 positions of the model's configuration.
  Point eef(const std::vector<double> & arms, bool left)
  {
    const Eigen::Index first = q_.size() - 14;
    for (Eigen::Index i = 0; i < 14 && static_cast<std::size_t>(i) < arms.size(); ++i) {
      q_[first + i] = arms[static_cast<std::size_t>(i)];
    }
    pinocchio::forwardKinematics(model_, data_, q_);
    pinocchio::updateFramePlacements(model_, data_);
    const auto & t =
      data_.oMf[model_.getFrameId(left ? "left_joint7" : "right_joint7")].translation();
    return {t.x(), t.y(), t.z()};
  }

private:
  pinocchio::Model model_;
  pinocchio::Data data_;
  Eigen::VectorXd q_;
};

// What the teleoperation programs publish and the simulated controller's
// joints as the robot node reports them.
class TeleopProbe
{
public:
  TeleopProbe()
  {
    node = std::make_shared<rclcpp::Node>("teleop_probe");
    const auto stream = rclcpp::QoS(1).best_effort();
    subs_.push_back(node->create_subscription<tobrin_msgs::msg::Jointfeedback>(
      "info/joint_feedback", stream, [this](const tobrin_msgs::msg::Jointfeedback & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        arms_.assign(m.arm_positions.begin(), m.arm_positions.end());
      }));
    subs_.push_back(node->create_subscription<tobrin_msgs::msg::IKRequest>(
      "control/ik_request", stream, [this](const tobrin_msgs::msg::IKRequest & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        request_ = m;
        ++requests_;
      }));
    subs_.push_back(node->create_subscription<tobrin_msgs::msg::IKRequest>(
      "control/ik_request/vr", stream, [this](const tobrin_msgs::msg::IKRequest & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        vr_request_ = m;
        for (int hand = 0; hand < 2; ++hand) {
          GripTiming & g = grips_[hand];
          if (m.available[hand] && g.pressed && !g.engaged) {
            g.engaged = std::chrono::steady_clock::now();
          }
        }
      }));
    subs_.push_back(node->create_subscription<geometry_msgs::msg::PoseStamped>(
      "control/target_poseL", stream, [this](const geometry_msgs::msg::PoseStamped & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        hand_left_ = Point{m.pose.position.x, m.pose.position.y, m.pose.position.z};
      }));
    subs_.push_back(node->create_subscription<geometry_msgs::msg::PoseStamped>(
      "info/eef_left", stream, [this](const geometry_msgs::msg::PoseStamped & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        eef_left_ = Point{m.pose.position.x, m.pose.position.y, m.pose.position.z};
      }));
    subs_.push_back(node->create_subscription<geometry_msgs::msg::PoseStamped>(
      "info/eef_right", stream, [this](const geometry_msgs::msg::PoseStamped & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        eef_right_ = Point{m.pose.position.x, m.pose.position.y, m.pose.position.z};
      }));
    for (int hand = 0; hand < 2; ++hand) {
      subs_.push_back(node->create_subscription<std_msgs::msg::Bool>(
        hand == 0 ? "control/enableL" : "control/enableR", stream,
        [this, hand](const std_msgs::msg::Bool & m) {
          std::lock_guard<std::mutex> lock(mutex_);
          const auto now = std::chrono::steady_clock::now();
          if (hand == 0) { last_enable_ = now; }
          GripTiming & g = grips_[hand];
          if (m.data && !enabled_[hand]) {
            g.pressed = now;
            g.engaged.reset();
            ++g.count;
          }
          enabled_[hand] = m.data;
        }));
    }
    subs_.push_back(node->create_subscription<move::msg::State>(
      "info/base_local_state", rclcpp::QoS(10).reliable(), [this](const move::msg::State & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        base_ = m;
      }));
    executor_.add_node(node);
    spinner_ = std::thread([this] { executor_.spin(); });
  }

  ~TeleopProbe()
  {
    executor_.cancel();
    spinner_.join();
  }

  std::vector<double> arms() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return arms_;
  }
  std::optional<tobrin_msgs::msg::IKRequest> request() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
  }
  std::uint64_t request_count() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::optional<tobrin_msgs::msg::IKRequest> vr_request() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return vr_request_;
  }
  std::optional<Point> hand_left() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return hand_left_;
  }
  // The left end effector armsteer computes from the robot's joints, in
  // base_link.
  std::optional<Point> eef_left() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return eef_left_;
  }
  std::optional<Point> eef_right() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return eef_right_;
  }
  std::optional<std::chrono::steady_clock::time_point> last_enable() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_enable_;
  }
  std::optional<move::msg::State> base() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return base_;
  }

  // The last grip of a hand (0 left, 1 right) as the programs saw it: when
  // headlink's enable turned true, and when armsteer's request first carried
  // the hand after that.
  struct GripTiming
  {
    std::optional<std::chrono::steady_clock::time_point> pressed, engaged;
    std::uint64_t count = 0;  // grips seen
  };
  GripTiming grip(int hand) const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return grips_[hand];
  }

  rclcpp::Node::SharedPtr node;

private:
  mutable std::mutex mutex_;
  std::vector<double> arms_;
  std::optional<tobrin_msgs::msg::IKRequest> request_, vr_request_;
  std::uint64_t requests_ = 0;
  std::optional<Point> hand_left_, eef_left_, eef_right_;
  std::optional<std::chrono::steady_clock::time_point> last_enable_;
  bool enabled_[2] = {false, false};
  GripTiming grips_[2];
  std::optional<move::msg::State> base_;
  std::vector<rclcpp::SubscriptionBase::SharedPtr> subs_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::thread spinner_;
};

// The whole system on one robot, readied as an operator readies it.
class TeleopSystem
{
public:
  explicit TeleopSystem(const std::string & robot) : robot_(robot)
  {
    char pattern[] = "/tmp/teleop_e2e_XXXXXX";
    if (!::mkdtemp(pattern)) { throw std::runtime_error("mkdtemp failed"); }
    dir_ = pattern;
    call_log_ = dir_ + "/sdk_calls.log";
    std::ofstream(dir_ + "/sim.conf")
      << control_road::read_text(control_road::shipped_config(robot + "_sim.conf"))
      << "\ncall_log_file = " << call_log_ << "\n";
    ::setenv("ROS_LOG_DIR", (dir_ + "/log").c_str(), 1);
    system_ = std::make_unique<Launch>(std::vector<std::string>{
      "launch", "tobrin_bringup", "teleop.launch.yaml", "robot:=" + robot, "headset:=none",
      "robot_ip:=127.0.0.1", "sim_config:=" + dir_ + "/sim.conf", "link_ip:=" + link_ip(),
      "link_listen:=" + link_ip()});
  }

  ~TeleopSystem()
  {
    headset_.reset();
    system_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Robot ready, in position mode, the QP controller selected on the joint
  // multiplexer (the services a user calls after start-up).
  void ready_robot()
  {
    ASSERT_TRUE(road.wait([&] { return road.joint_active_source().has_value(); }, 60s))
      << system_->output();
    auto ready = road.trigger("control/set_ready");
    ASSERT_TRUE(ready && ready->success) << (ready ? ready->message : "no reply");
    auto mode = road.call_int("control/set_mode", 1);
    ASSERT_TRUE(mode && mode->success) << (mode ? mode->message : "no reply");
    auto select = road.call_int("control/joint_cmd_mux/select", 0);
    ASSERT_TRUE(select && select->success) << (select ? select->message : "no reply");
    ASSERT_TRUE(road.wait([&] { return road.joint_active_source() == 0; }, 20s));
    ASSERT_TRUE(eventually([&] { return probe.arms().size() == 14; }, 20s));
  }

  // The full-body robot as scripts/run readies it: position mode for every
  // component, taken home, ready again, the QP controller selected.
  // `before_going_home` runs right before the home motion is asked for.
  void ready_full_body(
    const std::function<void()> & before_going_home = nullptr,
    const std::function<void()> & at_home = nullptr)
  {
    ASSERT_TRUE(road.wait([&] { return road.joint_active_source().has_value(); }, 60s))
      << system_->output();
    ASSERT_EQ(road.ready_in_mode(3, 2), "") << system_->output();
    if (before_going_home) { before_going_home(); }
    if (::testing::Test::HasFatalFailure()) { return; }
    std::shared_ptr<std_srvs::srv::Trigger::Response> reply;
    ASSERT_TRUE(road.wait([&] {
      reply = road.trigger("control/go_home");
      return reply && reply->success;
    }, 60s)) << (reply ? reply->message : "no reply");
    ASSERT_TRUE(road.wait([&] {
      const auto status = road.go_home_status();
      return status.is_object() && status.value("state", "") == "completed";
    }, 90s)) << road.go_home_status();
    if (at_home) { at_home(); }
    auto ready = road.trigger("control/set_ready");
    ASSERT_TRUE(ready && ready->success) << (ready ? ready->message : "no reply");
    auto select = road.call_int("control/joint_cmd_mux/select", 0);
    ASSERT_TRUE(select && select->success) << (select ? select->message : "no reply");
    ASSERT_TRUE(road.wait([&] { return road.joint_active_source() == 0; }, 20s));
    ASSERT_TRUE(eventually([&] { return probe.eef_left().has_value(); }, 20s));
  }

  // Changes a setting of the running simulated controller: it reads its file
  // again when the file changes and applies every key in it, so the profile
  // (which would rebuild the robot) is left out of the new file.
  void set_sim(const std::string & line)
  {
    std::istringstream shipped(
      control_road::read_text(control_road::shipped_config(robot_ + "_sim.conf")));
    std::ofstream out(dir_ + "/sim.conf");
    for (std::string l; std::getline(shipped, l);) {
      if (l.rfind("profile", 0) != 0) { out << l << "\n"; }
    }
    out << "call_log_file = " << call_log_ << "\n" << line << "\n";
  }

  // Connects the simulated headset with an operator script; returns once it
  // has lined up with the robot's hands (the script's clock starts then).
  void connect_headset(const std::string & script)
  {
    start_headset(script);
    wait_anchored();
  }
  void start_headset(const std::string & script)
  {
    const std::string path = dir_ + "/operator.yaml";
    std::ofstream(path) << script;
    headset_ = std::make_unique<Launch>(std::vector<std::string>{
      "launch", "tobrin_bringup", "teleop_headset_sim.launch.yaml", "link_ip:=" + link_ip(),
      "sim_headset_ip:=127.0." + std::to_string(loopback_net()) + ".2", "operator_script:=" + path});
  }
  void wait_anchored()
  {
    ASSERT_TRUE(headset_->wait_for_output("anchored right", 30s))
      << headset_->output() << "\n--- system:\n" << system_->output();
    anchored_at = std::chrono::steady_clock::now();
  }

  Launch & system() { return *system_; }
  Launch & headset() { return *headset_; }
  void disconnect_headset() { headset_.reset(); }
  std::string call_log() const { return control_road::read_text(call_log_); }

  control_road::RoadObserver road{"teleop_road_observer"};
  TeleopProbe probe;
  std::chrono::steady_clock::time_point anchored_at;

private:
  std::string robot_;
  std::string dir_;
  std::string call_log_;
  std::unique_ptr<Launch> system_;
  std::unique_ptr<Launch> headset_;
};

}  // namespace teleop_test
