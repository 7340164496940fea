// Reading a recorded bag folder into memory for playback: admission of the
// whitelisted topics and their types, the checks of every recorded IK
// request, the decision of the replay format and of the recorded robot
// profile against the recording and release manifests. Runs off the node's
// executor, so it takes everything it needs by value and never throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rclcpp/logger.hpp"
#include "rclcpp/serialized_message.hpp"

namespace recording_playback
{

struct PlaybackMessage
{
  std::string topic;  // as recorded, not the logical name
  std::int64_t bag_time_ns = 0;
  std::shared_ptr<rclcpp::SerializedMessage> data;
};

inline constexpr const char * kReleaseManifestPath = "/opt/halcyor/hesk/release-manifest.json";

struct BagLoadRequest
{
  std::string path;  // already resolved under the storage root
  std::string format = "auto";
  std::string recorded_profile_id;
  std::string storage_id = "mcap";
  std::vector<std::string> whitelist;         // empty: every topic
  std::vector<std::string> namespace_prefixes;  // stripped to get logical names
  std::string legacy_zun1172_profile_id;
  nlohmann::json robot_profile;  // live profile when the load began (null when none)
  std::string release_manifest_path = kReleaseManifestPath;
  std::uint64_t max_bag_bytes = 0;  // 0: no limit
  rclcpp::Logger logger = rclcpp::get_logger("bag_playback_node");
};

struct BagLoadResult
{
  bool ok = false;
  std::string error;  // code or library text; may be empty on failure
  std::string reason;  // why it failed, also when `error` is empty
  std::vector<PlaybackMessage> messages;  // sorted by bag time, stable
  std::string format;
  std::string recorded_profile_id;
  bool ik_mode = false;
  bool recorded_gripper_left = false;
  bool recorded_gripper_right = false;
  std::size_t selected_topics = 0;
  std::size_t bag_topics = 0;
  std::uint64_t bytes = 0;  // serialized bytes held
  std::string path_for_status;  // the bag folder as the request named it
};

// Joint1_L .. Joint7_L, then Joint1_R .. Joint7_R: the arm joints in the
// robot's ("zun14") order.
const std::vector<std::string> & zun14_joint_names();

// The recorded name without the first prefix it begins with (prefix + "/").
std::string logical_topic(const std::string & topic, const std::vector<std::string> & prefixes);

// Whether a task-frame recording of that profile may be replayed.
bool supported_recorded_profile(
  const std::string & profile_id, const nlohmann::json & robot_profile,
  const std::string & release_manifest_path);

// The bag folder named by a command, resolved against the storage roots
// (existing absolute folders; any other entry is not usable): a relative
// path is taken inside the first root that holds it (else the first root),
// and the result (links followed) must lie strictly inside one of them.
// Throws std::invalid_argument "REPLAY_BAG_PATH_INVALID" (an embedded NUL),
// "REPLAY_STORAGE_ROOT_UNSET" or "REPLAY_BAG_PATH_OUTSIDE_ROOT".
std::string resolve_bag_path(const std::vector<std::string> & storage_roots, const std::string & path);

// A recording session folder (the bag recorder's, holding the bag in its
// "data" folder) gives that bag folder; any other folder is returned as is.
std::string session_bag_folder(const std::string & folder);

// Reads the bag; `cancel` set by another thread ends the read early.
BagLoadResult read_bag(const BagLoadRequest & request, const std::atomic<bool> & cancel);

}  // namespace recording_playback
