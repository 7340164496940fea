/*
 * Simulates a robot controller inside the process: SDK-style calls change per-object state and
 * targets, and a background thread moves the joints and rewrites the feedback records once per
 * tick. Configuring must come first, since it fills the settings and joint vectors; linking then
 * resets the objects, publishes a first record and starts the thread. Settings, objects and
 * records are written under mutex_, while callers read the records through raw pointers and rely
 * on the frame serial to detect a torn copy. Terminal queues and the call log have their own
 * mutexes, so that traffic does not wait for a simulation step.
 */
#include "sim_controller.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace dorvo_sim
{
namespace
{

// Callers read the records through raw pointers, so size and field offsets are part of the
// interface. A changed field or padding stops the build here instead of silently shifting values.
static_assert(sizeof(QZ_L1_RTFeedback) == 1024, "real-time record layout");
static_assert(offsetof(QZ_L1_RTFeedback, head_state) == 80, "real-time record layout");
static_assert(offsetof(QZ_L1_RTFeedback, head_pos) == 104, "real-time record layout");
static_assert(offsetof(QZ_L1_RTFeedback, left_arm) == 116, "real-time record layout");
static_assert(offsetof(QZ_L1_RTFeedback, left_arm.pos) == 244, "real-time record layout");
static_assert(offsetof(QZ_L1_RTFeedback, right_arm.eff) == 672, "real-time record layout");
static_assert(offsetof(QZ_L1_RTFeedback, body_eff) == 896, "real-time record layout");
static_assert(offsetof(QZ_L1_RTFeedback, lift_pos) == 964, "real-time record layout");
static_assert(sizeof(QZ_L1_SGFeedback) == 1024, "status record layout");
static_assert(offsetof(QZ_L1_SGFeedback, right_arm.stopped) == 748, "status record layout");
static_assert(offsetof(QZ_L1_SGFeedback, body_temperature) == 868, "status record layout");

constexpr double kPi = 3.14159265358979323846;
// Speed above which a joint counts as moving in the status record; a plain comparison with zero
// would report tiny residues as motion.
constexpr double kRestVelocity = 1e-6;
// Packets held per channel and direction. When a queue is full, the oldest packet makes room for
// the new one.
constexpr size_t kTerminalQueueLimit = 4096;
// Lines kept in memory. Past this the newest lines are left out of memory, the opposite of the
// terminal queues, but they still go to the log file.
constexpr size_t kCallLogLimit = 100000;

// States in which step_locked drives joints to their targets. Collaborative release needs no entry
// because switch_state stores it as joint impedance.
bool motion_state(int state)
{
  return state == QZ_STATE_POSITION || state == QZ_STATE_JOINT_IMPEDANCE || state == QZ_STATE_PD;
}

// one frame of a joint towards its target: accelerate up to vmax, brake in time
void follow(double & p, double & v, double target, double vmax, double amax, double dt)
{
  const double error = target - p;
  double wanted = 0.0;
  if (error != 0.0) {
    // sqrt(2 * amax * distance) is the highest speed from which amax can still stop within the
    // distance. With amax 100 and 2 degrees left it is 20, so a vmax of 50 no longer matters and
    // the joint slows down.
    wanted = std::copysign(std::min(vmax, std::sqrt(2.0 * amax * std::abs(error))), error);
  }
  // The speed changes by at most amax * dt per frame, also when the target jumps to the other side
  // and the joint has to reverse.
  v += std::clamp(wanted - v, -amax * dt, amax * dt);
  const double step = v * dt;
  // Land exactly on the target when this frame would reach or pass it, so the joint does not
  // oscillate around it. With 0.5 left and a step of 0.6, p becomes the target and v zero. A zero
  // error also ends the motion at once.
  if ((error > 0.0 && step >= error) || (error < 0.0 && step <= error) || error == 0.0) {
    p = target;
    v = 0.0;
  } else {
    p += step;
  }
}

// Slows a joint that has no target to follow. The min stops the speed at zero instead of reversing
// it: with amax * dt = 2, a speed of -3 becomes -1, then 0. The joint still coasts by the reduced
// speed.
void brake(double & p, double & v, double amax, double dt)
{
  v -= std::copysign(std::min(std::abs(v), amax * dt), v);
  p += v * dt;
}

void write_state(StateCtr & block, int state, int commanded, uint32_t error)
{
  block.current_state = static_cast<uint16_t>(state);
  block.commanded_state = static_cast<uint16_t>(commanded);
  block.state_error = error;
}

// Saturates, because a bare cast would wrap: 130 would turn into -126 rather than 127.
int8_t clamp_temperature(int value)
{
  return static_cast<int8_t>(std::clamp(value, -128, 127));
}

// Returns -1 for an empty path or a failed stat, so a file that appears later compares as changed.
// Nanoseconds tell apart two writes within one second, as far as the file system records them.
int64_t file_mtime_ns(const std::string & path)
{
  struct stat info
  {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) { return -1; }
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
}

}  // namespace

// A function-local static is built once even if several threads arrive together, and its
// destructor joins the controller thread at process exit.
Controller & Controller::instance()
{
  static Controller controller;
  return controller;
}

// Going through configure gives the objects their joint vectors before another method can index
// them.
Controller::Controller()
{
  configure("");
}

// Destroying a std::thread that is still joinable terminates the process, so the thread is joined
// first.
Controller::~Controller()
{
  stop_thread();
}

// Returns to defaults, then applies the text and after it the environment. The first bad entry in
// the text ends its use and makes the result -1, but entries before it stay applied. Problems in
// the environment are just printed. The controller is left unlinked with fresh objects and an
// empty log.
int Controller::configure(const std::string & text)
{
  // Must run before mutex_ is taken: the join waits for a thread that needs this mutex to finish.
  stop_thread();
  SettingList list;
  std::string error;
  bool ok = parse_settings_text(text, list, &error);
  SettingList environment;
  std::string environment_error;
  const bool environment_ok = environment_settings(environment, &environment_error);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = Settings();
    // Has to be cleared together with settings_. Otherwise set_locked would see an old equal
    // value, skip it, and leave the default in place.
    raw_.clear();
    // Cleared before the settings are applied, so set_locked neither faults objects nor publishes
    // while the configuration is half built.
    linked_ = false;
    unlink_pending_confirmation_ = false;
    cycle_time_ms_ = 0;
    serial_ = 0;
    frames_ = 0;
    for (const auto & item : list) {
      if (ok && !set_locked(item.first, item.second, &error)) { ok = false; }
    }
    if (environment_ok) {
      // Applied after the text, so the environment wins when both give the same key. A bad entry
      // is skipped and the rest still count.
      for (const auto & item : environment) {
        std::string ignored;
        if (!set_locked(item.first, item.second, &ignored)) {
          std::fprintf(stderr, "[dorvo_sim] ignoring setting: %s\n", ignored.c_str());
        }
      }
    } else {
      std::fprintf(stderr, "[dorvo_sim] %s\n", environment_error.c_str());
    }
    file_path_ = settings_file_path();
    // The file as it stands now counts as seen; the controller thread reads it again once its
    // modification time differs from this.
    file_mtime_ns_ = file_mtime_ns(file_path_);
    sync_log_settings_locked();
    // Comes after the settings, because start poses and initial states are taken from them.
    reset_objects_locked();
  }
  {
    std::lock_guard<std::mutex> lock(terminal_mutex_);
    for (auto & queue : to_computer_) { queue.clear(); }
    for (auto & queue : from_computer_) { queue.clear(); }
  }
  {
    std::lock_guard<std::mutex> lock(log_mutex_);
    calls_.clear();
  }
  if (!ok) {
    std::fprintf(stderr, "[dorvo_sim] bad configuration: %s\n", error.c_str());
    // Logged after the log was cleared, so the failure is still there to read, and with log_mutex_
    // released, which log_call takes itself.
    log_call("dorvo_sim_configure: " + error, -1);
    return -1;
  }
  return 0;
}

int Controller::set(const std::string & key, const std::string & value)
{
  std::string error;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!set_locked(key, value, &error)) {
    std::fprintf(stderr, "[dorvo_sim] %s\n", error.c_str());
    return -1;
  }
  sync_log_settings_locked();
  return 0;
}

// Applies one setting; the caller holds mutex_. Log settings are not passed on here, so callers
// follow up with sync_log_settings_locked, once for a whole batch.
bool Controller::set_locked(const std::string & key, const std::string & value, std::string * error)
{
  const auto known = raw_.find(key);
  if (known != raw_.end() && known->second == value) {
    return true;  // a rewritten settings file must not fault a component again
  }
  if (!apply_setting(settings_, key, value, error)) { return false; }
  // Recorded after the value was accepted, so a rejected value is judged again next time instead
  // of passing as unchanged.
  raw_[key] = value;
  // Mirrored into an atomic because terminal_send reads it without mutex_.
  terminal_echo_ = settings_.terminal_echo;
  // While unlinked nothing is done here, since link applies the faults itself.
  if (linked_ && (key == "servo_fault" || key == "locked")) { apply_faults_locked(); }
  if (linked_ && !settings_.frozen_serial) {
    publish_locked();  // a changed setting shows in the records at once
  }
  wake_.notify_all();
  return true;
}

// Copies the log settings to where log_call can read them without mutex_. This takes log_mutex_
// while mutex_ is held; taking them in the reverse order elsewhere could deadlock.
void Controller::sync_log_settings_locked()
{
  log_enabled_ = settings_.call_log;
  std::lock_guard<std::mutex> lock(log_mutex_);
  log_file_ = settings_.call_log_file;
  log_stamps_ = settings_.call_log_stamps;
}

std::string Controller::call_log() const
{
  std::lock_guard<std::mutex> lock(log_mutex_);
  std::string text;
  for (const auto & call : calls_) {
    text += call;
    text += '\n';
  }
  return text;
}

void Controller::clear_call_log()
{
  std::lock_guard<std::mutex> lock(log_mutex_);
  calls_.clear();
}

// Appends "call=result", so a call text of "unlink" with result 0 gives "unlink=0". With logging
// off it returns before taking a lock.
void Controller::log_call(const std::string & call, int result)
{
  if (!log_enabled_) { return; }
  const std::string line = call + "=" + std::to_string(result);
  std::lock_guard<std::mutex> lock(log_mutex_);
  if (calls_.size() < kCallLogLimit) { calls_.push_back(line); }
  if (log_file_.empty()) { return; }
  // Opened in append mode and closed again per call, so the line has left this process's buffer by
  // the time the call returns. The held mutex keeps lines from different threads whole.
  std::ofstream file(log_file_, std::ios::app);
  if (log_stamps_) {
    // the system clock, which ROS time also reads: comparable across processes
    file << std::chrono::duration_cast<std::chrono::nanoseconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count()
         << ' ';
  }
  file << line << '\n';
}

// Queues a packet for terminal_receive as if the robot had sent it. No link is needed, but unlink
// discards packets still waiting. The bytes are copied; packets under 4 bytes or over the packet
// size give -1.
int Controller::terminal_inject(int channel, const uint8_t * bytes, int count)
{
  if (
    channel < 0 || channel >= QZ_TERMINAL_CHANNELS || !bytes || count < 4 ||
    count > QZ_TERMINAL_PACKET_SIZE) {
    return -1;
  }
  std::lock_guard<std::mutex> lock(terminal_mutex_);
  auto & queue = to_computer_[channel];
  if (queue.size() >= kTerminalQueueLimit) { queue.pop_front(); }
  queue.emplace_back(bytes, bytes + count);
  return 0;
}

// Takes the oldest packet that terminal_send queued: its length, 0 when none waits, or -1 for bad
// arguments. These packets survive an unlink.
int Controller::terminal_take(int channel, uint8_t * bytes, int capacity)
{
  if (channel < 0 || channel >= QZ_TERMINAL_CHANNELS || !bytes || capacity <= 0) { return -1; }
  std::lock_guard<std::mutex> lock(terminal_mutex_);
  auto & queue = from_computer_[channel];
  if (queue.empty()) { return 0; }
  const auto packet = std::move(queue.front());
  queue.pop_front();
  // A packet longer than the buffer is cut, and its remainder is lost because it has already left
  // the queue.
  const int count = std::min<int>(capacity, static_cast<int>(packet.size()));
  std::memcpy(bytes, packet.data(), static_cast<size_t>(count));
  return count;
}

int Controller::sdk_version() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_.sdk_version;
}

// The address is ignored. Success returns the configured latency in milliseconds, failure the
// configured code. Linking again while linked changes nothing, so running motion is not reset.
int Controller::link(const std::array<uint8_t, 4> &)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (settings_.link_fail) { return settings_.link_fail_code; }
  if (!linked_) {
    linked_ = true;
    terminal_linked_ = true;
    unlink_pending_confirmation_ = false;
    // Order matters: faults are laid over freshly reset objects, and the record is published
    // before rt() can hand it out, so a reader's first copy already holds real values. The thread
    // starts last and waits for mutex_ until this call returns.
    reset_objects_locked();
    apply_faults_locked();
    publish_locked();
    start_thread_locked();
  }
  return settings_.link_latency_ms;
}

// Gives 2 for a link that is up but lost, 1 for linked, 0 for unlinked. With unlink_unconfirmed
// set it keeps reporting 1 after an unlink, although calls that need the link already fail.
int Controller::link_state() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (linked_) { return settings_.link_lost ? 2 : 1; }
  return unlink_pending_confirmation_ ? 1 : 0;
}

int Controller::unlink()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!linked_) { return QZ_OK; }
    linked_ = false;
    terminal_linked_ = false;
    unlink_pending_confirmation_ = settings_.unlink_unconfirmed;
    // Wakes a switch_state that is waiting out its latency, so it returns without the full delay.
    wake_.notify_all();
  }
  // Called with mutex_ released, as the thread must lock it again before it can end.
  stop_thread();
  std::lock_guard<std::mutex> lock(terminal_mutex_);
  for (auto & queue : to_computer_) { queue.clear(); }
  return QZ_OK;
}

int Controller::controller_version() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  // The error is negated so that it can share the return value with version numbers.
  return reachable_locked() ? settings_.controller_version : -QZ_ERR_NOT_LINKED;
}

int Controller::robot_type() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return reachable_locked() ? settings_.robot_type : -QZ_ERR_NOT_LINKED;
}

// Points into this object, so the address stays the same across frames and links while the
// contents change underneath. A lost link still yields the pointer, with the thread running on.
const QZ_L1_RTFeedback * Controller::rt() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return linked_ && !settings_.null_rt ? &rt_ : nullptr;
}

// The status record has no serial written here; publish_locked fills it between the two serial
// writes of the real-time record.
const QZ_L1_SGFeedback * Controller::sg() const
{
  std::lock_guard<std::mutex> lock(mutex_);
  return linked_ && !settings_.null_sg ? &sg_ : nullptr;
}

int Controller::current_state(int object) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!object_valid(object) || !reachable_locked()) { return -QZ_ERR_NOT_LINKED; }
  return objects_[object].state;
}

// Returns the text length without the terminator, 0 with the buffer untouched when there is
// nothing to report, or a negative error. A configured error comes before the link check, and a
// configured text replaces the generated fault list.
int Controller::system_msg(char * buffer, int size) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!buffer || size <= 0) { return -QZ_ERR_INVALID_ARGUMENT; }
  if (settings_.system_msg_error < 0) { return settings_.system_msg_error; }
  if (!reachable_locked()) { return -QZ_ERR_NOT_LINKED; }
  std::string text = settings_.system_msg;
  if (text.empty()) {
    for (int object = 0; object < kObjects; ++object) {
      const auto & o = objects_[object];
      for (int servo = 0; servo < kJointCount[object]; ++servo) {
        if (o.servo_codes[servo] != 0) {
          char line[96];
          // Code 0x10 on servo 2 of object 0 reads "servo fault object=0 servo=2 code=0x00000010";
          // later faults are joined with "; ".
          std::snprintf(
            line, sizeof(line), "%sservo fault object=%d servo=%d code=0x%08x",
            text.empty() ? "" : "; ", object, servo, o.servo_codes[servo]);
          text += line;
        }
      }
    }
  }
  if (text.empty()) { return 0; }
  // One byte is kept for the terminator: a size of 10 carries at most 9 characters, a size of 1
  // just the terminator.
  const int count = std::min<int>(size - 1, static_cast<int>(text.size()));
  std::memcpy(buffer, text.data(), static_cast<size_t>(count));
  buffer[count] = '\0';
  return count;
}

// The configuration calls check in the same order: link, refuse_config, then arguments. A bad
// argument is therefore reported as refused while refuse_config is set.
int Controller::set_cycle_time(int ms)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reachable_locked()) { return QZ_ERR_NOT_LINKED; }
  if (settings_.refuse_config) { return QZ_ERR_REFUSED; }
  if (ms < 1 || ms > 1000) { return QZ_ERR_INVALID_ARGUMENT; }
  cycle_time_ms_ = ms;
  return QZ_OK;
}

// Gains are checked but not stored; the simulated motion depends on velocity and acceleration
// bounds alone.
int Controller::set_gains(int object, const double * k, const double * d)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reachable_locked()) { return QZ_ERR_NOT_LINKED; }
  if (settings_.refuse_config) { return QZ_ERR_REFUSED; }
  if (!object_valid(object) || !k || !d) { return QZ_ERR_INVALID_ARGUMENT; }
  for (int i = 0; i < QZ_GAIN_COUNT; ++i) {
    // NaN compares false with zero and would pass the sign test, hence the separate finite test.
    if (!std::isfinite(k[i]) || !std::isfinite(d[i]) || k[i] < 0.0 || d[i] < 0.0) {
      return QZ_ERR_INVALID_ARGUMENT;
    }
  }
  return QZ_OK;
}

// Percentages of the configured maxima. They act from the next frame, also on a motion under way.
int Controller::set_speed_ratio(int object, int speed, int accel)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reachable_locked()) { return QZ_ERR_NOT_LINKED; }
  if (settings_.refuse_config) { return QZ_ERR_REFUSED; }
  if (!object_valid(object) || speed < 1 || speed > 100 || accel < 1 || accel > 100) {
    return QZ_ERR_INVALID_ARGUMENT;
  }
  objects_[object].speed_ratio = speed;
  objects_[object].accel_ratio = accel;
  return QZ_OK;
}

// Accepted for the two arms. The values must be finite and the first one not negative; zero is
// allowed.
int Controller::set_tool(int object, const double * tool)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reachable_locked()) { return QZ_ERR_NOT_LINKED; }
  if (settings_.refuse_config) { return QZ_ERR_REFUSED; }
  if ((object != QZ_OBJ_LEFT_ARM && object != QZ_OBJ_RIGHT_ARM) || !tool) {
    return QZ_ERR_INVALID_ARGUMENT;
  }
  for (int i = 0; i < QZ_TOOL_VALUES; ++i) {
    if (!std::isfinite(tool[i])) { return QZ_ERR_INVALID_ARGUMENT; }
  }
  return tool[0] < 0.0 ? QZ_ERR_INVALID_ARGUMENT : QZ_OK;
}

// Stores the setpoint and returns at once; the controller thread does the moving in later frames.
// Locked and faulted objects are turned away before the values are looked at.
int Controller::position_command(int object, const double * positions, bool pd)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reachable_locked()) { return QZ_ERR_NOT_LINKED; }
  if (!object_valid(object) || !positions) { return QZ_ERR_INVALID_ARGUMENT; }
  auto & o = objects_[object];
  if (settings_.refuse_commands || o.state == QZ_STATE_LOCKED) { return QZ_ERR_REFUSED; }
  if (o.state == QZ_STATE_FAULT) { return QZ_ERR_FAULT; }
  // An idle object takes a position setpoint (the pose to hold once switched)
  // without moving; PD setpoints need the PD state.
  const bool preset = !pd && o.state == QZ_STATE_IDLE;
  // A plain position setpoint is also taken in the PD state, since motion_state includes it; a PD
  // setpoint is not taken in the other motion states.
  if (!preset && (pd ? o.state != QZ_STATE_PD : !motion_state(o.state))) {
    return QZ_ERR_WRONG_STATE;
  }
  // the head takes two values; its third joint is not commandable
  const int count = object == QZ_OBJ_HEAD ? 2 : kJointCount[object];
  // The values are checked in a pass of their own, so one bad joint leaves the earlier setpoint
  // whole.
  for (int i = 0; i < count; ++i) {
    if (!std::isfinite(positions[i])) { return QZ_ERR_INVALID_ARGUMENT; }
  }
  for (int i = 0; i < count; ++i) {
    if (!preset) { o.target[i] = positions[i]; }
    o.command[i] = positions[i];
  }
  return QZ_OK;
}

// Blocks for the configured latency, then changes the state. The caller's time-out is not used.
// Speed and acceleration are checked and stored for position, PD and joint impedance; other
// targets keep the earlier ratios.
int Controller::switch_state(int object, int target, int, int speed, int accel)
{
  std::unique_lock<std::mutex> lock(mutex_);
  if (!reachable_locked()) { return QZ_ERR_NOT_LINKED; }
  if (!object_valid(object)) { return QZ_ERR_INVALID_ARGUMENT; }
  if (target == QZ_STATE_POSITION || target == QZ_STATE_PD || target == QZ_STATE_JOINT_IMPEDANCE) {
    if (speed < 1 || speed > 100 || accel < 1 || accel > 100) { return QZ_ERR_INVALID_ARGUMENT; }
  }
  if (objects_[object].state == QZ_STATE_LOCKED) { return QZ_ERR_REFUSED; }
  if (settings_.refuse_switch[object]) { return settings_.refuse_switch_code; }
  if (objects_[object].state == QZ_STATE_FAULT) { return QZ_ERR_FAULT; }
  // Set before the wait, so the records show the requested state beside the old one while the
  // switch is in progress.
  objects_[object].commanded_state = target;
  // A slow switch completes even past the caller's time-out, as the real
  // controller does; the caller measures the time itself.
  const auto latency = std::chrono::milliseconds(settings_.switch_latency_ms);
  // The wait releases mutex_, so frames go on and other calls get through. It ends early on
  // unlink.
  wake_.wait_for(lock, latency, [this] { return !linked_; });
  // Link and state are tested again because either may have changed while the mutex was free.
  if (!reachable_locked()) { return QZ_ERR_NOT_LINKED; }
  auto & o = objects_[object];
  if (o.state == QZ_STATE_FAULT || o.state == QZ_STATE_LOCKED) { return QZ_ERR_FAULT; }
  // Collaborative release is the controller's compliant joint-impedance
  // control: it reads back as joint impedance and follows position setpoints.
  o.state = target == QZ_STATE_COLLABORATIVE_RELEASE ? QZ_STATE_JOINT_IMPEDANCE : target;
  o.commanded_state = target;
  // Hold the present pose. A target of 60 left from an earlier command would otherwise pull a
  // joint now at 10 away as soon as the state allows motion.
  o.target = o.position;
  if (target == QZ_STATE_POSITION || target == QZ_STATE_PD || target == QZ_STATE_JOINT_IMPEDANCE) {
    o.speed_ratio = speed;
    o.accel_ratio = accel;
  }
  return QZ_OK;
}

// A faulted object goes to idle and needs a new switch_state before it moves. A locked one is
// refused; its lock follows the setting.
int Controller::reset_error(int object, int, uint32_t * system_error)
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (system_error) { *system_error = 0; }
  if (!reachable_locked()) { return QZ_ERR_NOT_LINKED; }
  if (!object_valid(object)) { return QZ_ERR_INVALID_ARGUMENT; }
  auto & o = objects_[object];
  if (settings_.reset_fails) {
    // The object's error bits are merged in: a state_error of 0x4 is reported as 0x00010004.
    if (system_error) { *system_error = 0x00010000u | o.state_error; }
    return QZ_ERR_FAULT;
  }
  if (o.state == QZ_STATE_LOCKED) { return QZ_ERR_REFUSED; }
  if (o.state == QZ_STATE_FAULT) {
    o.state = QZ_STATE_IDLE;
    o.commanded_state = QZ_STATE_IDLE;
  }
  o.state_error = 0;
  o.servo_codes.fill(0);
  return QZ_OK;
}

// Writes QZ_SERVO_CODES entries whatever the object's joint count, so the caller's array must be
// that long.
int Controller::servo_error_codes(int object, uint32_t * codes) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reachable_locked()) { return QZ_ERR_NOT_LINKED; }
  if (!object_valid(object) || !codes) { return QZ_ERR_INVALID_ARGUMENT; }
  if (settings_.servo_query_fails[object] != 0) { return settings_.servo_query_fails[object]; }
  std::copy(objects_[object].servo_codes.begin(), objects_[object].servo_codes.end(), codes);
  return QZ_OK;
}

// Works from atomics and terminal_mutex_ alone, so it does not wait for mutex_. With echo on, a
// second copy goes to the queue that terminal_receive reads.
int Controller::terminal_send(int channel, const uint8_t * bytes, int count)
{
  if (!terminal_linked_) { return QZ_ERR_NOT_LINKED; }
  if (
    channel < 0 || channel >= QZ_TERMINAL_CHANNELS || !bytes || count < 4 ||
    count > QZ_TERMINAL_PACKET_SIZE) {
    return QZ_ERR_INVALID_ARGUMENT;
  }
  std::lock_guard<std::mutex> lock(terminal_mutex_);
  auto & sent = from_computer_[channel];
  if (sent.size() >= kTerminalQueueLimit) { sent.pop_front(); }
  sent.emplace_back(bytes, bytes + count);
  if (terminal_echo_) {
    auto & back = to_computer_[channel];
    if (back.size() >= kTerminalQueueLimit) { back.pop_front(); }
    back.emplace_back(bytes, bytes + count);
  }
  return QZ_OK;
}

// Bad arguments, no link and an empty queue all give 0. The buffer must hold a full
// QZ_TERMINAL_PACKET_SIZE bytes, as no capacity is passed.
int Controller::terminal_receive(int channel, uint8_t * buffer)
{
  if (!terminal_linked_ || channel < 0 || channel >= QZ_TERMINAL_CHANNELS || !buffer) { return 0; }
  std::lock_guard<std::mutex> lock(terminal_mutex_);
  auto & queue = to_computer_[channel];
  if (queue.empty()) { return 0; }
  const auto packet = std::move(queue.front());
  queue.pop_front();
  const int count = std::min<int>(QZ_TERMINAL_PACKET_SIZE, static_cast<int>(packet.size()));
  std::memcpy(buffer, packet.data(), static_cast<size_t>(count));
  return count;
}

// Velocity, target and command take their length from the start pose, and step_locked indexes them
// by the position's length. publish_locked uses fixed joint counts, so a pose must have at least
// that many values.
void Controller::reset_objects_locked()
{
  for (int object = 0; object < kObjects; ++object) {
    auto & o = objects_[object];
    o = Object();
    o.position = settings_.start_pose[object];
    o.velocity.assign(o.position.size(), 0.0);
    o.target = o.position;
    o.command = o.position;
    o.state = settings_.initial_state[object];
    o.commanded_state = o.state;
  }
  terminal_echo_ = settings_.terminal_echo;
}

// Lays the configured faults and locks over the current states. It covers the whole fault list on
// a change of either setting, so faults cleared by reset_error come back when "locked" changes.
void Controller::apply_faults_locked()
{
  for (const auto & fault : settings_.servo_faults) {
    auto & o = objects_[fault.object];
    o.state = QZ_STATE_FAULT;
    // One bit per servo: faults on servos 0 and 2 give 0x5.
    o.state_error |= 1u << fault.servo;
    o.servo_codes[fault.servo] = fault.code;
    std::fill(o.velocity.begin(), o.velocity.end(), 0.0);
    o.target = o.position;
  }
  for (int object = 0; object < kObjects; ++object) {
    // Handled after the faults, so a lock hides a fault. Once unlocked, an object with a
    // configured fault is already back in the fault state; otherwise it becomes idle.
    if (settings_.locked[object]) {
      objects_[object].state = QZ_STATE_LOCKED;
    } else if (objects_[object].state == QZ_STATE_LOCKED) {
      objects_[object].state = QZ_STATE_IDLE;
    }
  }
}

void Controller::start_thread_locked()
{
  // Assigning to a std::thread that is still joinable would terminate the process.
  if (thread_.joinable()) { return; }
  stop_ = false;
  thread_ = std::thread([this] { run(); });
}

// The caller must not hold mutex_. The flag is set under the mutex so the thread cannot miss it
// between testing it and going to sleep.
void Controller::stop_thread()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
  }
  // A thread cannot join itself, hence the comparison of ids.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) { thread_.join(); }
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = false;
}

void Controller::run()
{
  auto next = std::chrono::steady_clock::now();
  auto next_file_check = next;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // Deadlines advance from the previous deadline, not from the present time, so the time spent
    // on a step does not add up as drift.
    next += std::chrono::milliseconds(settings_.tick_ms);
    // Changed settings also notify wake_; the predicate sends the thread back to sleep until the
    // deadline, so they cause no extra frames.
    if (wake_.wait_until(lock, next, [this] { return stop_; })) { break; }
    const auto now = std::chrono::steady_clock::now();
    if (now - next > std::chrono::milliseconds(100)) {
      next = now;  // fell far behind (loaded machine): do not replay the backlog
    }
    // Each step covers the nominal tick, not the measured time: a tick of 2 ms is 0.002 s. Late
    // frames thus do not produce larger jumps.
    step_locked(settings_.tick_ms / 1000.0);
    // With frozen_serial set the joints keep moving, but the records and their serial stand still.
    if (!settings_.frozen_serial) { publish_locked(); }
    if (now >= next_file_check && !file_path_.empty()) {
      next_file_check = now + std::chrono::milliseconds(100);
      // reload_file_if_changed locks mutex_ itself, and reading the file unlocked does not hold up
      // SDK calls.
      lock.unlock();
      reload_file_if_changed();
      lock.lock();
    }
  }
}

// Applies a changed settings file over the current settings. A key removed from the file keeps its
// last value, and a bad entry is reported while the others still apply.
void Controller::reload_file_if_changed()
{
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    path = file_path_;
  }
  // Read before the contents: if the file is written in between, the next check sees a newer time
  // and reads it again.
  const int64_t mtime = file_mtime_ns(path);
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  std::lock_guard<std::mutex> lock(mutex_);
  if (mtime == file_mtime_ns_ || !file) { return; }
  // Stored before parsing, so a malformed file is reported once and not at each check. An
  // unreadable file returned above without this and is tried again.
  file_mtime_ns_ = mtime;
  SettingList list;
  std::string error;
  if (!parse_settings_text(text.str(), list, &error)) {
    std::fprintf(stderr, "[dorvo_sim] %s: %s\n", path.c_str(), error.c_str());
    return;
  }
  for (const auto & item : list) {
    if (!set_locked(item.first, item.second, &error)) {
      std::fprintf(stderr, "[dorvo_sim] %s: %s\n", path.c_str(), error.c_str());
    }
  }
  sync_log_settings_locked();
}

void Controller::step_locked(double dt)
{
  for (int object = 0; object < kObjects; ++object) {
    auto & o = objects_[object];
    // Ratios are percentages: a maximum of 180 at ratio 50 gives 90.
    const double vmax = settings_.max_velocity * o.speed_ratio / 100.0;
    const double amax = settings_.max_acceleration * o.accel_ratio / 100.0;
    for (size_t j = 0; j < o.position.size(); ++j) {
      if (motion_state(o.state)) {
        follow(o.position[j], o.velocity[j], o.target[j], vmax, amax, dt);
      } else if (o.state == QZ_STATE_FAULT || o.state == QZ_STATE_LOCKED) {
        o.velocity[j] = 0.0;  // brakes engaged
      } else {
        brake(o.position[j], o.velocity[j], amax, dt);
      }
    }
  }
  frames_.fetch_add(1);
}

// The caller holds mutex_, which keeps writers apart; readers do not take it and depend on the
// serial.
void Controller::publish_locked()
{
  // Readers copy the record and accept it only when the serial is the same
  // before and after the copy, so mark the record as being rewritten first.
  __atomic_store_n(&rt_.frame_serial, QZ_FRAME_SERIAL_UPDATING, __ATOMIC_RELAXED);
  // Keeps the field writes below from becoming visible ahead of the updating mark.
  std::atomic_thread_fence(std::memory_order_release);

  const auto & left = objects_[QZ_OBJ_LEFT_ARM];
  const auto & right = objects_[QZ_OBJ_RIGHT_ARM];
  const auto & head = objects_[QZ_OBJ_HEAD];
  const auto & body = objects_[QZ_OBJ_BODY];
  const auto & lift = objects_[QZ_OBJ_LIFT];
  // Simulated time comes from the frame count: 500 frames of 2 ms are 1 s. The synthetic inertial
  // signals therefore follow frames, not the wall clock.
  const double t = static_cast<double>(frames_.load()) * settings_.tick_ms / 1000.0;

  rt_.imu_acc[0] = static_cast<float>(0.02 * std::sin(t));
  rt_.imu_acc[1] = static_cast<float>(0.02 * std::cos(t));
  rt_.imu_acc[2] = 9.81f;
  rt_.imu_gyro[0] = 0.0f;
  rt_.imu_gyro[1] = 0.0f;
  rt_.imu_gyro[2] = static_cast<float>(0.5 * std::sin(0.5 * t));

  write_state(rt_.head_state, head.state, head.commanded_state, head.state_error);
  for (int i = 0; i < 3; ++i) {
    rt_.head_cmd_pos[i] = static_cast<float>(head.command[i]);
    rt_.head_pos[i] = static_cast<float>(head.position[i]);
  }
  const std::pair<const Object *, QZArmRT *> arms[] = {
    {&left, &rt_.left_arm}, {&right, &rt_.right_arm}};
  for (const auto & arm : arms) {
    const Object & o = *arm.first;
    QZArmRT & r = *arm.second;
    write_state(r.state, o.state, o.commanded_state, o.state_error);
    for (int i = 0; i < QZ_ARM_JOINTS; ++i) {
      r.cmd_pos[i] = static_cast<float>(o.command[i]);
      r.pos[i] = static_cast<float>(o.position[i]);
      r.vel[i] = static_cast<float>(o.velocity[i]);
      r.ctrl_cmd_pos[i] = static_cast<float>(o.position[i]);
      // A gravity-like term plus a little friction: at 90 degrees and a speed of 10 this is 2.0 +
      // 0.1 = 2.1.
      r.eff[i] =
        static_cast<float>(2.0 * std::sin(o.position[i] * kPi / 180.0) + 0.01 * o.velocity[i]);
    }
  }
  write_state(rt_.body_state, body.state, body.commanded_state, body.state_error);
  for (int i = 0; i < QZ_BODY_JOINTS; ++i) {
    rt_.body_cmd_pos[i] = static_cast<float>(body.command[i]);
    rt_.body_pos[i] = static_cast<float>(body.position[i]);
    rt_.body_vel[i] = static_cast<float>(body.velocity[i]);
    rt_.body_eff[i] = static_cast<float>(5.0 * std::sin(body.position[i] * kPi / 180.0));
  }
  write_state(rt_.lift_state, lift.state, lift.commanded_state, lift.state_error);
  for (int i = 0; i < QZ_LIFT_JOINTS; ++i) {
    rt_.lift_cmd_pos[i] = static_cast<float>(lift.command[i]);
    rt_.lift_pos[i] = static_cast<float>(lift.position[i]);
  }

  const int base = settings_.temperature;
  auto moving = [](const Object & o) {
    return std::any_of(
      o.velocity.begin(), o.velocity.end(), [](double v) { return std::abs(v) > kRestVelocity; });
  };
  const std::pair<const Object *, QZArmSG *> arm_status[] = {
    {&left, &sg_.left_arm}, {&right, &sg_.right_arm}};
  for (const auto & arm : arm_status) {
    for (int i = 0; i < QZ_ARM_JOINTS; ++i) {
      // Varies by joint and rises by one while the arm moves: base 35, joint 4, moving gives 35 +
      // 1 + 1 = 37.
      arm.second->temperature[i] = clamp_temperature(base + i % 3 + (moving(*arm.first) ? 1 : 0));
    }
    arm.second->stopped = moving(*arm.first) ? 0 : 1;
  }
  for (int i = 0; i < QZ_BODY_JOINTS; ++i) {
    sg_.body_temperature[i] = clamp_temperature(base + 2 + i % 2);
  }
  // The cast keeps the bit pattern of a negative value: a base of 0 stores -2 here as 254.
  sg_.head_temperature_be[0] = static_cast<uint8_t>(clamp_temperature(base - 2));
  sg_.head_temperature_be[1] = static_cast<uint8_t>(clamp_temperature(base - 1));
  sg_.head_temperature_3 = static_cast<uint8_t>(clamp_temperature(base - 1));

  // Restarts at 0 because incrementing INT32_MAX is undefined for a signed integer. The serial
  // runs on across links, so a new link does not repeat the last one.
  serial_ = serial_ == INT32_MAX ? 0 : serial_ + 1;
  // Must stay the last write: the release order makes the fields above visible to a reader that
  // loads this serial with acquire order.
  __atomic_store_n(&rt_.frame_serial, serial_, __ATOMIC_RELEASE);
}

}  // namespace dorvo_sim
