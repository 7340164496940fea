// Settings of the simulated controller and their text form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dorvo_sim
{

constexpr int kObjects = 5;
constexpr std::array<int, kObjects> kJointCount{7, 7, 3, 6, 2};

struct ServoFault
{
  int object;
  int servo;
  uint32_t code;
};

struct Settings
{
  int robot_type = 1;
  int sdk_version = (4 << 16) | (7 << 8) | 1;
  int controller_version = (4 << 16) | (7 << 8) | 1;
  int link_latency_ms = 1;
  bool link_fail = false;
  int link_fail_code = -1;
  bool link_lost = false;
  bool unlink_unconfirmed = false;
  bool null_rt = false;
  bool null_sg = false;
  bool frozen_serial = false;
  int tick_ms = 2;
  int switch_latency_ms = 50;
  std::array<bool, kObjects> refuse_switch{};
  int refuse_switch_code = 4;
  bool refuse_commands = false;
  bool refuse_config = false;
  std::vector<ServoFault> servo_faults;
  std::array<bool, kObjects> locked{};
  bool reset_fails = false;
  std::array<int, kObjects> servo_query_fails{};  // per object the failure code, 0: none
  std::string system_msg;
  int system_msg_error = 0;
  // degrees (lift millimetres), in record field order
  std::array<std::vector<double>, kObjects> start_pose{
    std::vector<double>{73.599, -63.546, -21.671, -48.365, 0.024, 0.005, 0.008},
    std::vector<double>{-73.599, -63.546, 21.671, -48.365, 0.024, 0.005, 0.008},
    std::vector<double>(3, 0.0), std::vector<double>(6, 0.0), std::vector<double>(2, 0.0)};
  std::array<int, kObjects> initial_state{};
  double max_velocity = 60.0;
  double max_acceleration = 240.0;
  int temperature = 34;
  bool terminal_echo = false;
  bool call_log = true;
  std::string call_log_file;
  bool call_log_stamps = false;
};

// Applies one "key = value" setting; false with a reason for an unknown key
// or a value that does not parse.
bool apply_setting(
  Settings & settings, const std::string & key, const std::string & value, std::string * error);

using SettingList = std::vector<std::pair<std::string, std::string>>;

// The "key = value" lines of a settings text ('#' starts a comment).
bool parse_settings_text(const std::string & text, SettingList & out, std::string * error);

// The file named by DORVO_SIM_CONFIG, then the DORVO_SIM_<KEY> variables.
bool environment_settings(SettingList & out, std::string * error);

// Path of the settings file from the environment, empty when none.
std::string settings_file_path();

}  // namespace dorvo_sim
