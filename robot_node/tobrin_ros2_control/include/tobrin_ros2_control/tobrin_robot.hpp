// TobrinRobot: the robot hardware link, the only code that calls the Dorvo
// SDK. It links to the controller and checks it, switches modes, resets
// faults, reads feedback in radians and metres, submits position commands
// (converted to degrees and millimetres) and bridges two CAN interfaces to
// the SDK's terminal channels.
//
// Operations never throw: they return bool (mode switches also an int code)
// and keep the last failure code in last_status. All operations except the
// bridge threads run on the caller's (the robot node's executor) thread; no
// lock guards the SDK.
#pragma once

#include <linux/can.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tobrin_ros2_control/can_socket_provider.hpp"
#include "tobrin_ros2_control/command_validation.hpp"
#include "tobrin_ros2_control/dorvo_home_recovery.hpp"

// What the controller said about itself when it was checked.
struct ControllerIdentity
{
  uint32_t robot_type = 0;
  uint32_t controller_version = 0;
  std::string robot_type_text;
  std::string controller_version_text;
  std::string sdk_version_text;
  std::string profile_id;
  std::string model_digest;
};

bool operator==(const ControllerIdentity & a, const ControllerIdentity & b);
inline bool operator!=(const ControllerIdentity & a, const ControllerIdentity & b)
{
  return !(a == b);
}

// Fault report of one component.
struct RobotFaultInfo
{
  std::string component;
  uint16_t current_state = 0;
  uint16_t commanded_state = 0;
  uint32_t state_error_code = 0;
  std::vector<uint32_t> servo_error_codes;  // one per servo of the component
};

// Base IMU as the robot node publishes it.
struct BaseImuData
{
  std::array<double, 3> angular_velocity{};     // rad/s
  std::array<double, 3> linear_acceleration{};  // as the SDK reports it
};

// Joint temperatures, degrees Celsius, as the controller reports them.
struct JointTemperatureData
{
  int8_t temperatures[20] = {};  // left arm 7, right arm 7, body 6
  int16_t status_word = 0;  // status record bytes 44-45 (sent most significant first), host order
  int8_t status_byte = 0;   // status record byte 46
};

class TobrinRobot
{
public:
  TobrinRobot();
  ~TobrinRobot();
  // One link owns the controller connection and the two bridge threads;
  // a copy would unlink or join under the other's feet.
  TobrinRobot(const TobrinRobot &) = delete;
  TobrinRobot & operator=(const TobrinRobot &) = delete;
  TobrinRobot(TobrinRobot &&) = delete;
  TobrinRobot & operator=(TobrinRobot &&) = delete;

  // ---- link and controller check ----
  bool init(const std::string & robot_ip, int interval);
  bool VerifyController();
  static std::vector<int> parse_ip(const std::string & text);
  bool is_connected() const;
  bool CheckConnection(std::string * reason);
  int GetSDKVersion() const;
  int GetControllerVersion() const;
  bool disconnect();
  // "4.7.1" for 263937, "error:-3" for -3.
  static std::string format_sdk_version(int code);

  // ---- profile identity ----
  bool ConfigureProfile(
    const std::string & robot_type, const std::string & profile_id,
    const std::string & model_digest, bool interference, bool ff_mode);

  // ---- modes, faults, gains and ratios ----
  void SetActiveComponents(bool arms, bool head, bool body, bool lift);
  void SetModeTargets(int mode, const std::vector<int64_t> & targets);
  bool SetMode(int mode, int & result);
  bool SetMode(int mode, int * result);
  bool SetMode(int mode);
  bool ModeMatches(int mode) const;
  bool CanSetMode(int mode) const;
  bool ArmsInControlMode() const;
  bool ClearFault(bool startup);
  void servo_off();
  void SetKDA(const std::vector<double> & K, const std::vector<double> & D);
  void SetKDB(const std::vector<double> & K, const std::vector<double> & D);
  bool SetKDL(const std::vector<double> & K, const std::vector<double> & D);
  bool set_speed_arm(int speed, int accel);
  bool set_speed_body(int speed, int accel);
  bool set_speed_head(int speed, int accel);
  bool init_tool_dyna(const double left[10], const double right[10]);
  void GetJointHome_A(double out[7]) const;
  void GetJointHome_B(double out[7]) const;

  // ---- feedback (radians, rad/s, metres) ----
  bool ReadState_arm(std::vector<float> & pos, std::vector<float> & vel, std::vector<float> & eff);
  bool ReadState_body(std::vector<float> & pos, std::vector<float> & vel, std::vector<float> & eff);
  bool ReadState_lift(std::vector<float> & pos, std::vector<float> & vel, std::vector<float> & eff);
  bool ReadState_head(std::vector<float> & pos);
  void GetState(int32_t current[6]) const;
  void GetState(int32_t current[6], int32_t commanded[6], int32_t error[6]) const;
  bool ReadCmdPos_arm(std::vector<double> & left, std::vector<double> & right) const;
  bool ReadControllerCmdPos_arm(std::vector<double> & left, std::vector<double> & right) const;
  bool ReadCmdPos_body(std::vector<double> & out) const;
  bool ReadCmdPos_head(std::vector<double> & out) const;
  bool ReadCmdPos_lift(std::vector<double> & out) const;
  bool ReadJointTemperatures(JointTemperatureData & data) const;
  bool ReadBaseImu(BaseImuData & data) const;
  bool GetFaults(std::vector<RobotFaultInfo> * faults, std::string * message, int * code) const;

  // ---- position commands (radians, lift metres) ----
  bool SubmitPosCmd(
    const std::array<double, 7> & left, const std::array<double, 7> & right,
    const std::array<double, 3> & head, const std::vector<double> & body,
    const std::vector<double> & lift, uint32_t mask, const std::function<bool()> & gate,
    bool * blocked, const command_validation::GroupLimits & limits);
  bool PosCmd(
    const std::array<double, 7> & left, const std::array<double, 7> & right,
    const std::array<double, 3> & head, const std::vector<double> & body,
    const std::vector<double> & lift, uint32_t mask, const std::function<bool()> & gate,
    bool * blocked);
  static bool emptyCmd();
  bool HomeRecoveryPosCmd(
    const dorvo_home_recovery::Command & command, const std::function<bool()> & gate);
  bool SeedMeasuredPose(std::string * reason);

  // ---- CAN bridge ----
  // Where init_can gets its sockets; raw SocketCAN unless replaced before init.
  void SetCanSocketProvider(std::shared_ptr<CanSocketProvider> provider);
  void init_can(const std::string & name_a, const std::string & name_b);
  int open_can_socket(const std::string & name);
  void forward_to_sdk();
  void forward_to_sockets();
  bool sdk_read_canA(can_frame & frame);
  bool sdk_read_canB(can_frame & frame);
  bool sdk_write_canA(const can_frame & frame);
  bool sdk_write_canB(const can_frame & frame);

  // ---- read-only views for diagnostics ----
  int32_t SdkRobotIdentity() const { return sdk_robot_identity; }
  bool FfMode() const { return ff_mode; }
  int ArmSpeedRatio() const { return static_cast<int>(arm_speed_ratio); }
  int ArmAccelRatio() const { return static_cast<int>(arm_accel_ratio); }
  std::array<bool, 4> ActiveComponents() const
  {
    return {arms_active, head_active, body_active, lift_active};
  }

  // Public state the robot node reads and writes.
  command_validation::GroupLimits
    group_limits;  // per group, radians (lift metres); empty = no limits
  bool controller_verified = false;
  bool zun_family = false;
  std::string last_status;

private:
  bool link_usable() const;
  void disconnect_keeping_cause();
  bool switch_obj_to_target(
    int object, int target, int speed, int accel, const double * K, const double * D, int & result);
  bool set_mode_zun(int mode, int & result);
  bool set_mode_components(int mode, int & result);
  bool reset_component(
    const char * name, int object, const void * state_block, int servos, bool startup);
  bool sdk_read_can(int channel, can_frame & frame);
  bool sdk_write_can(int channel, const can_frame & frame);
  void write_socket(int socket, const can_frame & frame, const char * name);
  void stop_can_bridge();
  void drain_sdk_channels();

  int64_t last_frame_serial = -1;
  uint32_t repeated_frames = 0;
  bool linked = false;
  bool profile_configured = false;
  bool ff_mode = false;
  int32_t sdk_robot_identity = 0;
  int32_t controller_version = -1;
  std::string profile_id;
  std::string model_digest;
  int can_socket_a = -1;
  int can_socket_b = -1;
  std::atomic<bool> stop_bridge{false};
  // Readable once a stop is asked for, so the bridge threads can sleep until
  // a frame or the stop arrives; -1 when it could not be made.
  int bridge_wake = -1;
  std::thread sdk_forward_thread;
  std::thread socket_forward_thread;
  std::shared_ptr<CanSocketProvider> can_provider;
  std::array<double, 7> home_a;
  std::array<double, 7> home_b;
  double arm_accel_ratio = 100.0;
  double arm_speed_ratio = 100.0;
  std::array<double, 7> arm_a_k, arm_a_d, arm_b_k, arm_b_d;
  std::array<double, 6> body_k, body_d;
  std::array<int32_t, 4> mode1_targets{1, 1, 1, 1};  // arm, head, body, lift
  std::array<int32_t, 4> mode3_targets{3, 1, 1, 1};
  bool arms_active = true;
  bool head_active = true;
  bool body_active = true;
  bool lift_active = true;
  std::array<int32_t, 5> state_error{};  // left arm, right arm, head, body, lift
  std::array<int32_t, 5> current_state{};
  std::array<int32_t, 5> commanded_state{};
};
