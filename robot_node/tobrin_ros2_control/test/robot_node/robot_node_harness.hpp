// Runs ironhull as its own process on the simulated controller: a private
// directory holds the simulator's settings file (rewritten to inject faults
// into the running controller) and its SDK call log; the program's stdout and
// stderr come back merged. Used by the robot node tests and its benchmark.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tobrin_test/child_process.hpp"

namespace robot_node_harness
{

inline std::string prefix()
{
  const char * p = std::getenv("TOBRIN_BUILD_PREFIX");
  return p ? p : "";
}

inline std::string params_file(const std::string & name)
{
  return prefix() + "/share/tobrin_ros2_control/config/" + name;
}

// The simulator's shipped starting point for a family.
inline std::string sim_config(const std::string & name)
{
  std::ifstream in(prefix() + "/share/DorvoSDK/config/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class RobotNodeProcess
{
public:
  // sim_settings: the simulator's "key = value" lines.
  explicit RobotNodeProcess(const std::string & sim_settings)
  {
    char pattern[] = "/tmp/ironhull_run_XXXXXX";
    if (!::mkdtemp(pattern)) { throw std::runtime_error("mkdtemp failed"); }
    dir_ = pattern;
    log_path_ = dir_ + "/sdk_calls.log";
    config_path_ = dir_ + "/sim.conf";
    settings_ = sim_settings;
    write_settings();
  }

  ~RobotNodeProcess()
  {
    child_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  RobotNodeProcess(const RobotNodeProcess &) = delete;
  RobotNodeProcess & operator=(const RobotNodeProcess &) = delete;

  // Starts the program with a parameter file and "name:=value" overrides;
  // extra_env entries ("NAME=value") are set for the child only.
  void start(
    const std::string & params, const std::vector<std::string> & overrides = {},
    const std::vector<std::string> & extra_env = {})
  {
    std::vector<std::string> argv{
      "/bin/sh", "-c", "exec env \"$@\" 2>&1", "ironhull", "DORVO_SIM_CONFIG=" + config_path_};
    for (const std::string & e : extra_env) { argv.push_back(e); }
    argv.push_back(prefix() + "/lib/tobrin_ros2_control/ironhull");
    argv.push_back("--ros-args");
    argv.push_back("--params-file");
    argv.push_back(params_file(params));
    argv.push_back("-p");
    argv.push_back("robot_ip:=127.0.0.1");
    for (const std::string & o : overrides) {
      argv.push_back("-p");
      argv.push_back(o);
    }
    child_ = std::make_unique<tobrin_test::ChildProcess>(argv);
  }

  // Changes settings of the running controller (it reads the file again).
  void set(const std::string & key, const std::string & value)
  {
    settings_ += "\n" + key + " = " + value + "\n";
    write_settings();
  }

  std::string call_log() const
  {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void clear_call_log() const { std::ofstream(log_path_, std::ios::trunc); }

  tobrin_test::ChildProcess & child() { return *child_; }
  const std::string & dir() const { return dir_; }

private:
  void write_settings()
  {
    const std::string tmp = config_path_ + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << settings_ << "\ncall_log_file = " << log_path_ << "\n";
    }
    // a new file each time: the controller never reads half of one, and the
    // modification time always moves
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::filesystem::rename(tmp, config_path_);
  }

  std::string dir_;
  std::string config_path_;
  std::string log_path_;
  std::string settings_;
  std::unique_ptr<tobrin_test::ChildProcess> child_;
};

// "lines" appear in the log in this order (others may come between).
inline bool in_order(
  const std::string & log, const std::vector<std::string> & lines, std::size_t from = 0)
{
  std::size_t at = from;
  for (const std::string & line : lines) {
    at = log.find(line, at);
    if (at == std::string::npos) { return false; }
    at += line.size();
  }
  return true;
}

inline std::size_t count_of(const std::string & text, const std::string & what)
{
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// A description package whose registry module is replaced by `module`.
inline std::string fake_description_prefix(const std::string & dir, const std::string & module)
{
  const std::string prefix = dir + "/fake_prefix";
  std::filesystem::create_directories(prefix + "/share/ament_index/resource_index/packages");
  std::filesystem::create_directories(prefix + "/lib/tobrin_description");
  std::filesystem::create_directories(prefix + "/share/tobrin_description/config");
  std::ofstream(prefix + "/share/ament_index/resource_index/packages/tobrin_description");
  std::ofstream(prefix + "/lib/tobrin_description/robot_profiles.py") << module;
  return prefix;
}

}  // namespace robot_node_harness
