// Construction, the connect sequence with the controller check, the link
// checks and the disconnect of the hardware link.
#include "tobrin_ros2_control/tobrin_robot.hpp"

#include <DorvoSDK/QZ_L1.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <thread>

#include "feedback_snapshot.hpp"
#include "tobrin_ros2_control/link_status.hpp"

namespace
{

// Version codes pack major, minor and patch into one byte each: 4 * 65536 + 7 * 256 + 1 = 263937.
// kControllerSeries is such a code without its patch byte, and kVersionCodeEnd is the first value
// beyond three bytes.
constexpr int kRequiredSdkVersion = 263937;  // 4.7.1
constexpr int kControllerSeries = 0x407;     // 4.7.x
constexpr int kVersionCodeEnd = 16777216;

}  // namespace

bool operator==(const ControllerIdentity & a, const ControllerIdentity & b)
{
  return a.robot_type == b.robot_type && a.controller_version == b.controller_version &&
         a.robot_type_text == b.robot_type_text &&
         a.controller_version_text == b.controller_version_text &&
         a.sdk_version_text == b.sdk_version_text && a.profile_id == b.profile_id &&
         a.model_digest == b.model_digest;
}

// home_b mirrors home_a: the first and third joints change sign and the others are equal. The arm
// gains set here are what init sends for families other than zun.
TobrinRobot::TobrinRobot()
: can_provider(std::make_shared<SocketCanProvider>()),
  home_a{73.599, -63.546, -21.671, -48.365, 0.024, 0.005, 0.008},
  home_b{-73.599, -63.546, 21.671, -48.365, 0.024, 0.005, 0.008},
  arm_a_k{5, 3, 2, 3, 2, 1, 1},
  arm_a_d{0.4, 0.3, 0.2, 0.3, 0.2, 0.1, 0.1},
  arm_b_k{5, 3, 2, 3, 2, 1, 1},
  arm_b_d{0.4, 0.3, 0.2, 0.3, 0.2, 0.1, 0.1},
  body_k{12, 12, 12, 8, 6, 4},
  body_d{4, 4, 4, 3, 2, 1}
{}

// disconnect stops the CAN bridge first, so bridge_wake is not closed under a running bridge. A
// negative descriptor means there is nothing to close.
TobrinRobot::~TobrinRobot()
{
  disconnect();
  if (bridge_wake >= 0) { ::close(bridge_wake); }
}

// Negative codes are SDK errors and are shown as such; 263937 splits into 4, 7 and 1.
std::string TobrinRobot::format_sdk_version(int code)
{
  if (code < 0) { return "error:" + std::to_string(code); }
  return std::to_string((code >> 16) & 0xff) + "." + std::to_string((code >> 8) & 0xff) + "." +
         std::to_string(code & 0xff);
}

// Returns however many fields it read, so the caller must check for four. An empty list means some
// field was empty, not a number or outside 0 to 255.
std::vector<int> TobrinRobot::parse_ip(const std::string & text)
{
  std::vector<int> octets;
  std::istringstream in(text);
  std::string field;
  // getline ends at a trailing '.' without producing an empty field
  while (std::getline(in, field, '.')) {
    if (field.empty()) { return {}; }
    // strtol sets errno on overflow but never clears it, so a stale ERANGE would reject a good
    // field.
    errno = 0;
    char * end = nullptr;
    const long value = std::strtol(field.c_str(), &end, 10);
    if (
      end == field.c_str() || *end != '\0' || errno == ERANGE || value < INT_MIN ||
      value > INT_MAX || value < 0 || value > 255) {
      return {};
    }
    octets.push_back(static_cast<int>(value));
  }
  return octets;
}

// linked records that init opened the link, and the SDK state tells whether it is still up. The
// SDK is not asked when linked is false.
bool TobrinRobot::is_connected() const
{
  return linked && QZ_L1_System_GetLinkState() == 1;
}

// Stricter than is_connected: between linking and a passed VerifyController the link is up but not
// yet usable.
bool TobrinRobot::link_usable() const
{
  return controller_verified && is_connected();
}

int TobrinRobot::GetSDKVersion() const
{
  return QZ_L1_System_GetSDKVersion();
}

// Returns the code cached by the last VerifyController, without asking the controller, unlike
// GetSDKVersion, which queries the loaded library.
int TobrinRobot::GetControllerVersion() const
{
  return controller_version;
}

// Runs in a fixed order: library version, address, link, controller check, configuration, then
// CAN. Failures after linking go through disconnect_keeping_cause, so the link is taken down and
// last_status still names the first cause.
bool TobrinRobot::init(const std::string & robot_ip, int interval)
{
  if (linked || !profile_configured) { return false; }
  controller_verified = false;
  last_frame_serial = -1;
  repeated_frames = 0;

  // Checked before the robot is contacted. The match is exact, so even 4.7.2 (263938) is refused.
  const int sdk_version = QZ_L1_System_GetSDKVersion();
  if (sdk_version != kRequiredSdkVersion) {
    last_status = link_status::kSdkVersionMismatch;
    std::cout << "[ERROR] tobrin_robot: Dorvo SDK version mismatch. "
              << "Compiled with " << format_sdk_version(kRequiredSdkVersion)
              << ", loaded library version " << format_sdk_version(sdk_version)
              << "; Dorvo SDK 4.7.1 is required." << std::endl;
    return false;
  }

  const std::vector<int> ip = parse_ip(robot_ip);
  if (ip.size() != 4) {
    last_status = link_status::kRobotIpInvalid;
    std::cout << "[ERROR] tobrin_robot: Invalid IP address format." << std::endl;
    return false;
  }

  // The result is a latency in milliseconds, or negative on failure. The casts lose nothing
  // because parse_ip admits only 0 to 255.
  const int latency = QZ_L1_System_Link(
    static_cast<uint8_t>(ip[0]), static_cast<uint8_t>(ip[1]), static_cast<uint8_t>(ip[2]),
    static_cast<uint8_t>(ip[3]), 0);
  std::cout << "Link ms: " << latency << std::endl;
  if (latency < 0) {
    last_status = link_status::kSdkLinkFailed;
    std::cout << "[ERROR] tobrin_robot: Failed to link to robot at IP: " << robot_ip << std::endl;
    linked = false;
    return false;
  }
  // Set before the controller check, since disconnect skips the unlink when linked is false.
  linked = true;
  std::cout << "[INFO] tobrin_robot: Successfully linked to robot at IP: " << robot_ip
            << ", latency: " << latency << " ms" << std::endl;

  // An exception counts as a failed check; letting it escape would skip the disconnect below and
  // leave the link open.
  try {
    controller_verified = VerifyController();
  } catch (const std::exception &) {
    last_status = link_status::kControllerIdentityReadFailed;
    controller_verified = false;
  } catch (...) {
    last_status = link_status::kControllerIdentityReadFailed;
    controller_verified = false;
  }
  if (!controller_verified) {
    std::cerr << last_status << std::endl;
    disconnect_keeping_cause();
    return false;
  }

  // A zun profile gets no joint gains here and a command cycle time only in ff_mode. Other
  // families get gains for both arms and the cycle time, and all three calls must return 0.
  bool configured = true;
  if (zun_family) {
    if (ff_mode) { configured = QZ_L1_Config_SetPDCmdCycleTime(interval) == 0; }
  } else {
    double k[QZ_GAIN_COUNT], d[QZ_GAIN_COUNT];
    std::copy(arm_a_k.begin(), arm_a_k.end(), k);
    std::copy(arm_a_d.begin(), arm_a_d.end(), d);
    const int left = QZ_L1_Runtime_SetJointKD(1, QZ_OBJ_LEFT_ARM, k, d);
    std::copy(arm_b_k.begin(), arm_b_k.end(), k);
    std::copy(arm_b_d.begin(), arm_b_d.end(), d);
    const int right = QZ_L1_Runtime_SetJointKD(1, QZ_OBJ_RIGHT_ARM, k, d);
    const int cycle = QZ_L1_Config_SetPDCmdCycleTime(interval);
    configured = left == 0 && right == 0 && cycle == 0;
  }
  if (!configured) {
    last_status = link_status::kSdkConfigurationFailed;
    std::cout << "[ERROR] tobrin_robot: Failed to apply initial SDK runtime configuration."
              << std::endl;
    disconnect_keeping_cause();
    return false;
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  init_can("vcan0", "vcan1");
  return true;
}

// The version code must lie between 1 and 16777215 for every family. A zun profile is then
// accepted with its robot type only logged; the others must also match the profile's identity and
// the 4.7 series.
bool TobrinRobot::VerifyController()
{
  controller_version = QZ_L1_System_GetControllerVersion();
  if (!(controller_version > 0 && controller_version < kVersionCodeEnd)) {
    last_status = link_status::kControllerVersionInvalid;
    std::cerr << last_status << ": observed=" << controller_version << std::endl;
    return false;
  }
  const int robot_type = QZ_L1_Fbk_GetRobotType();
  const std::string version_text = format_sdk_version(controller_version);
  if (zun_family) {
    last_status.clear();
    std::cout << "[INFO] tobrin_robot: ZUN_1172_COMPAT admitted family=" << robot_type
              << " controller=" << version_text << " sdk="
              << "4.7.1" << std::endl;
    return true;
  }
  if (robot_type != sdk_robot_identity) {
    last_status = link_status::kControllerFamilyMismatch;
    std::cerr << last_status << ": expected=" << sdk_robot_identity << " observed=" << robot_type
              << " controller=" << version_text << std::endl;
    return false;
  }
  // The shift drops the patch byte: any 4.7.x gives 0x407 and passes, while 4.8.0 gives 0x408 and
  // is refused.
  if ((controller_version >> 8) != kControllerSeries) {
    last_status = link_status::kControllerVersionMismatch;
    std::cerr << last_status << ": expected=4.7.x observed=" << version_text << std::endl;
    return false;
  }
  return true;
}

// Each call with an unchanged frame serial counts towards the stale limit, so the time until a
// frozen controller is noticed depends on how often this is called. reason may be null and is
// written only on failure.
bool TobrinRobot::CheckConnection(std::string * reason)
{
  if (!linked) {
    last_frame_serial = -1;
    repeated_frames = 0;
    if (reason) { *reason = "reason=sdk_not_initialized"; }
    return false;
  }
  const int state = QZ_L1_System_GetLinkState();
  if (state != 1) {
    last_frame_serial = -1;
    repeated_frames = 0;
    if (reason) { *reason = "reason=sdk_link_unavailable sdk_link_state=" + std::to_string(state); }
    return false;
  }
  // Every family: a controller that stops rewriting its records is no link.
  tobrin_robot_feedback::Snapshot snapshot;
  tobrin_robot_feedback::take(snapshot, false);
  if (!snapshot.has_rt) {
    if (reason) { *reason = "reason=zun_rt_missing"; }
    return false;
  }
  const int64_t serial = snapshot.rt.frame_serial;
  // One new serial clears the count at once. After a reset the held serial is -1.
  if (serial != last_frame_serial) {
    last_frame_serial = serial;
    repeated_frames = 0;
    return true;
  }
  // The first 100 repeats of a serial still pass and the 101st fails. Counting stops at 101, so a
  // long stall cannot overflow the counter.
  if (repeated_frames <= 100) { ++repeated_frames; }
  if (repeated_frames < 101) { return true; }
  if (reason) {
    *reason = "reason=zun_frame_stale frame_serial=" + std::to_string(serial) +
              " repeated=" + std::to_string(repeated_frames);
  }
  return false;
}

// After a failed init the caller needs why init failed, not that the unlink
// that followed was unconfirmed (which disconnect() still reports on stderr).
void TobrinRobot::disconnect_keeping_cause()
{
  const std::string cause = last_status;
  disconnect();
  last_status = cause;
}

// Can be called without a link: verification and frame tracking are still cleared and the bridge
// stopped, then it returns true.
bool TobrinRobot::disconnect()
{
  controller_verified = false;
  last_frame_serial = -1;
  repeated_frames = 0;

  stop_can_bridge();

  if (!linked) { return true; }
  QZ_L1_System_Unlink();
  // linked stays true when the unlink is not confirmed, so a later call tries again, and until one
  // succeeds init and ConfigureProfile refuse to run.
  if (QZ_L1_System_GetLinkState() != 0) {
    last_status = link_status::kDisconnectUnconfirmed;
    std::cerr << last_status << std::endl;
    return false;
  }
  linked = false;
  std::cout << "[INFO] tobrin_robot: Disconnected from robot controller." << std::endl;
  return true;
}
