// The control road started as a user starts it, `ros2 launch tobrin_bringup
// control_road.launch.yaml`, on the simulated controller: a private folder
// holds the simulator's settings (the shipped ones plus its SDK call log),
// an overrides parameter file and the launch logs. The launcher's output
// names the pid of every program, so a test can kill one of them. A thread
// drains that output all the time: a launcher blocked on a full pipe would
// stall every program's logging, and with it the programs.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tobrin_test/child_process.hpp"
#include "tobrin_test/ros2_command.hpp"

namespace control_road
{

inline std::string prefix()
{
  const char * p = std::getenv("TOBRIN_BUILD_PREFIX");
  return p ? p : "";
}

inline std::string read_text(const std::string & path)
{
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string shipped_config(const std::string & name)
{
  return prefix() + "/share/tobrin_bringup/config/" + name;
}

class ControlRoadLaunch
{
public:
  // robot: "pelk_v2" or "zun"; overrides: the text of a parameter file
  // applied after the shipped ones (empty: the shipped overrides file);
  // sim_settings: further simulator lines.
  explicit ControlRoadLaunch(
    const std::string & robot, const std::string & overrides = "",
    const std::string & sim_settings = "")
  : robot_(robot)
  {
    char pattern[] = "/tmp/control_road_XXXXXX";
    if (!::mkdtemp(pattern)) { throw std::runtime_error("mkdtemp failed"); }
    dir_ = pattern;
    log_path_ = dir_ + "/sdk_calls.log";
    std::ofstream(dir_ + "/sim.conf")
      << read_text(shipped_config(robot + "_sim.conf")) << "\n"
      << sim_settings << "\ncall_log_file = " << log_path_ << "\n";
    std::vector<std::string> args{
      "launch",          "tobrin_bringup", "control_road.launch.yaml", "robot:=" + robot,
      "robot_ip:=127.0.0.1", "sim_config:=" + dir_ + "/sim.conf"};
    if (!overrides.empty()) {
      std::ofstream(dir_ + "/overrides.yaml") << overrides;
      args.push_back("overrides:=" + dir_ + "/overrides.yaml");
    }
    ::setenv("ROS_LOG_DIR", (dir_ + "/log").c_str(), 1);
    launch_ = std::make_unique<tobrin_test::ChildProcess>(tobrin_test::ros2_command(args));
    pump_ = std::thread([this] {
      while (!pump_stop_) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          launch_->wait_for_output(kNever, std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let readers in
      }
    });
  }

  ~ControlRoadLaunch()
  {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  ControlRoadLaunch(const ControlRoadLaunch &) = delete;
  ControlRoadLaunch & operator=(const ControlRoadLaunch &) = delete;

  // Ctrl-C as a user gives it; returns the launcher's exit status (-1: it
  // did not end in time, and every program it started is killed).
  int stop(std::chrono::milliseconds timeout = std::chrono::seconds(40))
  {
    if (stopped_) { return exit_status_; }
    stopped_ = true;
    pump_stop_ = true;
    pump_.join();
    launch_->signal(SIGINT);
    exit_status_ = launch_->wait_exit(timeout);
    if (exit_status_ == -1) {
      for (const auto & [exec, pid] : pids()) { ::kill(pid, SIGKILL); }
      launch_->stop();
    }
    return exit_status_;
  }

  // Pid of the program `exec` (e.g. "ironhull"), once the launcher named it;
  // -1 before.
  pid_t pid_of(const std::string & exec)
  {
    const auto all = pids();
    const auto found = all.find(exec);
    return found == all.end() ? -1 : found->second;
  }

  // True once `text` appeared in the launcher's output.
  bool wait_for_output(const std::string & text, std::chrono::milliseconds timeout)
  {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) { return false; }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::string call_log() const { return read_text(log_path_); }
  const std::string & call_log_path() const { return log_path_; }
  std::string output() const
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return launch_->output();
  }
  const std::string & robot() const { return robot_; }
  const std::string & dir() const { return dir_; }

private:
  // "[INFO] [<exec>-<n>]: process started with pid [<pid>]"
  std::map<std::string, pid_t> pids() const
  {
    std::map<std::string, pid_t> out;
    const std::string text = output();
    const std::string marker = "]: process started with pid [";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      const auto open = text.rfind('[', at);
      const auto dash = text.rfind('-', at);
      if (open == std::string::npos || dash == std::string::npos || dash < open) { continue; }
      const std::string exec = text.substr(open + 1, dash - open - 1);
      out[exec] = static_cast<pid_t>(std::atol(text.c_str() + at + marker.size()));
    }
    return out;
  }

  static constexpr const char * kNever = "\x01never\x01";

  std::string robot_;
  std::string dir_;
  std::string log_path_;
  std::unique_ptr<tobrin_test::ChildProcess> launch_;
  mutable std::mutex mutex_;
  std::thread pump_;
  std::atomic<bool> pump_stop_{false};
  bool stopped_ = false;
  int exit_status_ = -1;
};

}  // namespace control_road
