// The robot profile's identity: which SDK robot identity the controller must
// report, whether the robot is of the "zun" family, which components we drive.
#include "tobrin_ros2_control/tobrin_robot.hpp"

#include <array>
#include <cctype>

#include "tobrin_ros2_control/link_status.hpp"

namespace
{

// Combined with kZunVariants this gives 6 x 5 = 30 accepted profile ids, for example
// "zun_kv5s_615_legacy".
constexpr std::array<const char *, 6> kZunSeries{"kv5s_615",      "kv9s_696",      "kv9s_809",
                                                 "kv9s_lite_615", "kv9s_lite_680", "kv9s_lite_750"};
constexpr std::array<const char *, 5> kZunVariants{
  "legacy", "new", "kv9stand", "kv9litestand", "user"};

struct Model
{
  const char * name;
  int32_t identity;
};
// Names without their "Dorvo_" prefix, each with the robot type code that VerifyController later
// expects from the controller.
constexpr std::array<Model, 7> kModels{{
  {"Brenlo_v1", 2},
  {"Brenlo_v2_920", 2},
  {"Brenlo_v2_696", 2},
  {"Brenlo_v4_809", 2},
  {"Pelk_v2", 3},
  {"Pelk_v3_615", 3},
  {"Pelk_v3_680", 3},
}};

// Upper-case hex is refused, so a digest has one spelling and can be compared as plain text.
bool lower_hex_digest(const std::string & digest)
{
  if (digest.size() != 64) { return false; }
  for (const char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) { return false; }
  }
  return true;
}

}  // namespace

// Must succeed before init, which refuses to link without a configured profile.
bool TobrinRobot::ConfigureProfile(
  const std::string & robot_type, const std::string & new_profile_id,
  const std::string & new_model_digest, bool interference, bool new_ff_mode)
{
  // While linked the profile is frozen, and this refusal leaves the current one untouched.
  if (linked) { return false; }
  // Failure is recorded first, so each early return below leaves the profile unconfigured with a
  // cause in last_status.
  profile_configured = false;
  last_status = link_status::kProfileInvalid;
  if (interference) {
    last_status = link_status::kInterferenceUnsupported;
    return false;
  }
  if (!lower_hex_digest(new_model_digest)) { return false; }
  zun_family = robot_type == "zun";
  // 0 stands for no match; both branches below overwrite it only when robot type and profile id
  // fit a known combination.
  sdk_robot_identity = 0;
  if (zun_family) {
    for (const char * series : kZunSeries) {
      for (const char * variant : kZunVariants) {
        if (new_profile_id == std::string("zun_") + series + "_" + variant) {
          sdk_robot_identity = 1;
        }
      }
    }
  } else {
    for (const Model & model : kModels) {
      std::string lowered = model.name;
      // Only the first letter is lowered: type "Dorvo_Brenlo_v2_696" pairs with profile
      // "Dorvo_brenlo_v2_696".
      lowered[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowered[0])));
      if (
        robot_type == std::string("Dorvo_") + model.name && new_profile_id == "Dorvo_" + lowered) {
        sdk_robot_identity = model.identity;
      }
    }
    // This type accepts a second profile besides the "Dorvo_pelk_v2" that the table yields.
    if (robot_type == "Dorvo_Pelk_v2" && new_profile_id == "Dorvo_pelk_v3_750") {
      sdk_robot_identity = 3;
    }
  }
  if (sdk_robot_identity == 0) { return false; }
  profile_id = new_profile_id;
  model_digest = new_model_digest;
  ff_mode = new_ff_mode;
  if (zun_family) {
    head_active = false;
    body_active = false;
    lift_active = false;
    arm_speed_ratio = 30.0;
    arm_accel_ratio = 30.0;
  }
  profile_configured = true;
  last_status.clear();
  return true;
}
