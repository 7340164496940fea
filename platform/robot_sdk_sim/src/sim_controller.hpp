// The simulated robot controller: per-object state machines, joints that
// follow position commands under velocity and acceleration bounds, and the
// feedback records that a controller thread rewrites every frame.
#pragma once

#include <DorvoSDK/QZ_L1.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_settings.hpp"

namespace dorvo_sim
{

class Controller
{
public:
  // The one controller of the process, configured from the environment on
  // first use.
  static Controller & instance();

  Controller();
  ~Controller();
  Controller(const Controller &) = delete;
  Controller & operator=(const Controller &) = delete;

  // ---- configuration (dorvo_sim_*) ----
  int configure(const std::string & text);
  int set(const std::string & key, const std::string & value);
  std::string call_log() const;
  void clear_call_log();
  int terminal_inject(int channel, const uint8_t * bytes, int count);
  int terminal_take(int channel, uint8_t * bytes, int capacity);
  int64_t frames() const { return frames_.load(); }

  // ---- SDK ----
  int sdk_version() const;
  int link(const std::array<uint8_t, 4> & ip);
  int link_state() const;
  int unlink();
  int controller_version() const;
  int robot_type() const;
  const QZ_L1_RTFeedback * rt() const;
  const QZ_L1_SGFeedback * sg() const;
  int current_state(int object) const;
  int system_msg(char * buffer, int size) const;
  int set_cycle_time(int ms);
  int set_gains(int object, const double * k, const double * d);
  int set_speed_ratio(int object, int speed, int accel);
  int set_tool(int object, const double * tool);
  int position_command(int object, const double * positions, bool pd);
  int switch_state(int object, int target, int timeout_ms, int speed, int accel);
  int reset_error(int object, int timeout_ms, uint32_t * system_error);
  int servo_error_codes(int object, uint32_t * codes) const;
  int terminal_send(int channel, const uint8_t * bytes, int count);
  int terminal_receive(int channel, uint8_t * buffer);

  // Records one SDK call with its result.
  void log_call(const std::string & call, int result);

private:
  struct Object
  {
    int state = QZ_STATE_IDLE;
    int commanded_state = QZ_STATE_IDLE;
    uint32_t state_error = 0;
    std::array<uint32_t, QZ_SERVO_CODES> servo_codes{};
    std::vector<double> position;  // measured = interpolator setpoint, degrees (lift mm)
    std::vector<double> velocity;
    std::vector<double> target;
    std::vector<double> command;  // last accepted command
    int speed_ratio = 100;
    int accel_ratio = 100;
  };

  bool object_valid(int object) const { return object >= 0 && object < kObjects; }
  bool reachable_locked() const { return linked_ && !settings_.link_lost; }
  bool set_locked(const std::string & key, const std::string & value, std::string * error);
  void sync_log_settings_locked();
  void reset_objects_locked();
  void apply_faults_locked();
  void start_thread_locked();
  void stop_thread();
  void run();
  void step_locked(double dt);
  void publish_locked();
  void reload_file_if_changed();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Settings settings_;
  bool linked_ = false;
  bool unlink_pending_confirmation_ = false;
  std::array<Object, kObjects> objects_;
  int cycle_time_ms_ = 0;
  int32_t serial_ = 0;
  std::atomic<int64_t> frames_{0};
  bool stop_ = false;
  std::thread thread_;
  std::map<std::string, std::string> raw_;  // settings as last given, by key
  std::atomic<bool> terminal_linked_{false};
  std::atomic<bool> terminal_echo_{false};
  std::atomic<bool> log_enabled_{true};
  std::string file_path_;
  int64_t file_mtime_ns_ = -1;

  // Rewritten by the controller thread in place, read by the SDK's callers.
  QZ_L1_RTFeedback rt_{};
  QZ_L1_SGFeedback sg_{};

  mutable std::mutex terminal_mutex_;
  std::array<std::deque<std::vector<uint8_t>>, QZ_TERMINAL_CHANNELS> to_computer_;
  std::array<std::deque<std::vector<uint8_t>>, QZ_TERMINAL_CHANNELS> from_computer_;

  mutable std::mutex log_mutex_;
  std::vector<std::string> calls_;
  std::string log_file_;
  bool log_stamps_ = false;
};

}  // namespace dorvo_sim
