// Texts TobrinRobot leaves in last_status when linking, checking the
// controller, configuring the profile or disconnecting fails. The robot node
// reports them as they are, so they are matched byte for byte.
#pragma once

namespace link_status
{

inline constexpr const char * kProfileInvalid = "PROFILE_INVALID";
inline constexpr const char * kInterferenceUnsupported = "INTERFERENCE_UNSUPPORTED";
inline constexpr const char * kSdkVersionMismatch = "SDK_VERSION_MISMATCH";
inline constexpr const char * kRobotIpInvalid = "ROBOT_IP_INVALID";
inline constexpr const char * kSdkLinkFailed = "SDK_LINK_FAILED";
inline constexpr const char * kControllerIdentityReadFailed = "CONTROLLER_IDENTITY_READ_FAILED";
inline constexpr const char * kSdkConfigurationFailed = "SDK_CONFIGURATION_FAILED";
inline constexpr const char * kControllerVersionInvalid = "CONTROLLER_VERSION_INVALID";
inline constexpr const char * kControllerFamilyMismatch = "CONTROLLER_FAMILY_MISMATCH";
inline constexpr const char * kControllerVersionMismatch = "CONTROLLER_VERSION_MISMATCH";
inline constexpr const char * kDisconnectUnconfirmed = "DISCONNECT_UNCONFIRMED";

}  // namespace link_status
