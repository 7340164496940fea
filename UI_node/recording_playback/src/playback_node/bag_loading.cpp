/*
 * Turns a requested bag folder into a checked list of messages in memory, ordered by recording
 * time. The path is first resolved and confined to the storage roots, then stepped into the
 * recorder's subfolder if need be, and only then read. While reading, topics are reduced to names
 * without a namespace, and IK requests are decoded to settle which target format the bag stands
 * for. Refusals are thrown as short codes; read_bag catches its own and returns them in the
 * result, while resolve_bag_path lets them reach its caller. The reader works on a copied request
 * and a cancel flag, so it can run on a worker thread.
 */
#include "recording_playback/bag_loading.hpp"
#include "hesk/record_play.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "rclcpp/logging.hpp"
#include "rclcpp/serialization.hpp"
#include "recording_playback/json_text.hpp"
#include "recording_playback/replay_input.hpp"
#include "rosbag2_cpp/reader.hpp"
#include "rosbag2_cpp/readers/sequential_reader.hpp"
#include "tobrin_msgs/msg/ik_request.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace recording_playback
{

namespace
{

// Required type of each playable logical topic; empty when it cannot be played.
std::string required_type(const std::string & logical)
{
  if (logical == "/control/ik_request") { return "tobrin_msgs/msg/IKRequest"; }
  if (
    logical == "/joint_states" || logical == "/hand_left/joint_commands" ||
    logical == "/hand_right/joint_commands") {
    return "sensor_msgs/msg/JointState";
  }
  if (logical == "/info/gripper_feedback_L" || logical == "/info/gripper_feedback_R") {
    return "std_msgs/msg/Float32MultiArray";
  }
  if (logical == "/control/gripperValueL" || logical == "/control/gripperValueR") {
    return "std_msgs/msg/Float32";
  }
  // read_bag refuses a selected topic that ends up here, so a new playable topic needs its type
  // added above.
  return "";
}

// Accepts an empty list, or exactly the 14 zun names in any order. Order does not matter here
// because adopt_zun14_positions later matches velocities and efforts to joints by name.
bool valid_arm_names(const std::vector<std::string> & names)
{
  if (names.empty()) { return true; }
  if (names.size() != 14) { return false; }
  // The set exposes duplicates: 14 entries with Joint1_L twice leave only 13 distinct names and
  // are refused.
  const std::set<std::string> unique(names.begin(), names.end());
  if (unique.size() != 14) { return false; }
  for (const auto & n : zun14_joint_names()) {
    if (unique.count(n) == 0) { return false; }
  }
  return true;
}

// The code becomes the exception's what(), which callers copy unchanged into the load error and
// reason, so the text given here is what a client sees.
[[noreturn]] void fail(const std::string & code)
{
  throw std::invalid_argument(code);
}

// Compares whole path components, not characters: with root /data/bags, /data/bags/run1 is inside,
// while /data/bags2 fails at the second name. Both paths must already be canonical, since ".." and
// symlinks are not resolved here.
bool is_inside(const fs::path & root, const fs::path & path)
{
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) { break; }  // trailing separator
    if (p == path.end() || *r != *p) { return false; }
  }
  // The root is used up at this point, so one more non-empty component means the path lies
  // strictly below it.
  for (; p != path.end(); ++p) {
    if (!p->empty()) { return true; }
  }
  return false;  // the root itself
}

}  // namespace

// Defines the "zun14" order that positions, velocities and efforts follow: Joint1_L to Joint7_L at
// indices 0 to 6, then Joint1_R to Joint7_R at 7 to 13. Changing the order would shift values onto
// other joints.
const std::vector<std::string> & zun14_joint_names()
{
  // Built once on first use and constant afterwards; C++ guarantees that this initialization is
  // thread-safe, which matters because the load worker and the node both use the list.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const char * side : {"L", "R"}) {
      for (int j = 1; j <= 7; ++j) { out.push_back("Joint" + std::to_string(j) + "_" + side); }
    }
    return out;
  }();
  return names;
}

// Strips the first matching namespace: "/robot1/joint_states" with prefix "/robot1" becomes
// "/joint_states". A topic that matches no prefix comes back unchanged.
std::string logical_topic(const std::string & topic, const std::vector<std::string> & prefixes)
{
  for (const auto & prefix : prefixes) {
    if (prefix.empty()) { continue; }
    // The slash after the prefix must be there, otherwise "/robot1" would also cut
    // "/robot10/joint_states" down to "0/joint_states".
    if (topic.size() > prefix.size() && topic.compare(0, prefix.size(), prefix) == 0 &&
        topic[prefix.size()] == '/') {
      return topic.substr(prefix.size());
    }
  }
  return topic;
}

// Decides whether a bag with task-frame targets may be replayed for the given profile. An id that
// does not start with "zun_" is refused before the manifest is looked at.
bool supported_recorded_profile(
  const std::string & profile_id, const json & robot_profile,
  const std::string & release_manifest_path)
{
  if (profile_id.rfind("zun_", 0) != 0) { return false; }
  std::ifstream in(release_manifest_path);
  if (!in) {
    // Without a manifest that opens, the live robot profile decides: it must describe a zun robot
    // with 14 active joints and carry the same id. A manifest that opens but does not parse gives
    // false below instead of falling back to this test.
    return text_or(robot_profile, "robot_family") == "zun" &&
           integer_or(robot_profile, "active_dof", 0) == 14 &&
           text_or(robot_profile, "profile_id") == profile_id;
  }
  try {
    const json manifest = json::parse(in);
    const auto & supported = manifest.at("supported_profiles");
    if (!supported.is_array()) { return false; }
    return std::find(supported.begin(), supported.end(), json(profile_id)) != supported.end();
  } catch (const std::exception &) {
    return false;
  }
}

// Returns the canonical path of the requested bag or throws a code. The result need not exist,
// because weakly_canonical accepts missing trailing components; load_bag tests existence
// afterwards.
std::string resolve_bag_path(const std::vector<std::string> & storage_roots, const std::string & path)
{
  // File system calls end a path at the first NUL, so they would see a shorter path than the one
  // compared here.
  if (path.find('\0') != std::string::npos) { fail("REPLAY_BAG_PATH_INVALID"); }
  std::vector<fs::path> roots;
  for (const auto & root : storage_roots) {
    std::error_code ec;
    // A root that is empty, relative or not an existing directory is skipped, so one bad entry
    // does not disable the others; only when none is left does the request fail.
    if (root.empty() || !fs::path(root).has_root_directory() || !fs::is_directory(root, ec)) {
      continue;
    }
    const fs::path canonical = fs::weakly_canonical(fs::path(root), ec);
    if (!ec) { roots.push_back(canonical); }
  }
  if (roots.empty()) { fail("REPLAY_STORAGE_ROOT_UNSET"); }
  // A relative path names a folder of the first root that holds it, else of
  // the first root; whichever it names must lie inside a root once resolved.
  std::vector<fs::path> candidates;
  if (fs::path(path).is_relative()) {
    for (const auto & root : roots) { candidates.push_back(root / path); }
  } else {
    candidates.push_back(fs::path(path));
  }
  fs::path chosen = candidates.front();
  for (const auto & candidate : candidates) {
    std::error_code ec;
    // symlink_status does not follow the last link, so a dangling link counts as found and is
    // judged by the containment test below.
    if (fs::exists(fs::symlink_status(candidate, ec))) {
      chosen = candidate;
      break;
    }
  }
  std::error_code ec;
  // Symlinks and ".." are resolved before the containment test, so a link inside a root that
  // points elsewhere is refused. A request for "." resolves to the root itself and is refused too.
  const fs::path resolved = fs::weakly_canonical(chosen, ec);
  const bool inside = !ec && std::any_of(roots.begin(), roots.end(), [&](const fs::path & root) {
    return is_inside(root, resolved);
  });
  if (!inside) { fail("REPLAY_BAG_PATH_OUTSIDE_ROOT"); }
  return resolved.string();
}

// Picks the folder to open: the given one if it holds metadata.yaml or an .mcap file directly,
// else its "data" subfolder when there is one. In all other cases the input comes back and opening
// it reports the problem.
std::string session_bag_folder(const std::string & folder)
{
  std::error_code ec;
  const fs::path dir(folder);
  if (!fs::is_directory(dir, ec) || fs::exists(dir / "metadata.yaml", ec)) { return folder; }
  for (const auto & entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".mcap") { return folder; }
  }
  const fs::path data = dir / "data";
  // The root check has already been done on the parent folder, so a symlinked "data" is not
  // followed; it could lead out of the storage roots.
  if (fs::is_directory(data, ec) && !fs::is_symlink(data, ec)) { return data.string(); }
  return folder;
}

// Reads the whole bag or nothing: any exception ends in the catch block, which empties the
// messages and sets the reason. Cancelling works the same way and takes effect between two
// messages.
BagLoadResult read_bag(const BagLoadRequest & rq, const std::atomic<bool> & cancel)
{
  BagLoadResult out;
  out.format = rq.format;
  out.recorded_profile_id = rq.recorded_profile_id;
  out.path_for_status = rq.path;
  try {
    // Recording manifest.
    const fs::path manifest_path = fs::path(rq.path) / "recording_manifest.json";
    // The manifest is optional. When present, its format and profile replace the requested ones,
    // and a request that named something different is a conflict; "auto" and an empty profile id
    // agree with whatever the manifest says.
    if (fs::exists(manifest_path)) {
      std::ifstream in(manifest_path);
      const json manifest = json::parse(in);
      const auto & version = manifest.at("schema_version");
      if (!version.is_number() || version.get<double>() != 1.0) {
        fail("REPLAY_MANIFEST_SCHEMA_UNSUPPORTED");
      }
      const auto manifest_format = manifest.at("format").get<std::string>();
      const auto manifest_profile = manifest.at("recorded_profile_id").get<std::string>();
      if (
        (rq.format != "auto" && rq.format != manifest_format) ||
        (!rq.recorded_profile_id.empty() && rq.recorded_profile_id != manifest_profile)) {
        fail("REPLAY_FORMAT_DECLARATION_CONFLICT");
      }
      out.format = manifest_format;
      out.recorded_profile_id = manifest_profile;
    }
    if (out.format != "auto" && out.format != "base_absolute" && out.format != "zun1172_task") {
      fail("REPLAY_FORMAT_UNSUPPORTED");
    }
    // This first check avoids opening a folder that is already over the limit. The loop below
    // counts payload bytes as well, because compressed storage can unpack to more than its size on
    // disk. A limit of 0 turns both checks off.
    if (rq.max_bag_bytes > 0 && hesk::bag_folder_bytes(rq.path) > rq.max_bag_bytes) {
      fail("REPLAY_BAG_TOO_LARGE");
    }

    rosbag2_cpp::Reader reader(std::make_unique<rosbag2_cpp::readers::SequentialReader>());
    rosbag2_storage::StorageOptions storage;
    storage.uri = rq.path;
    storage.storage_id = rq.storage_id;
    rosbag2_cpp::ConverterOptions converter;
    converter.input_serialization_format = "cdr";
    converter.output_serialization_format = "cdr";
    reader.open(storage, converter);

    std::vector<std::string> selected;
    const auto topics = reader.get_all_topics_and_types();
    out.bag_topics = topics.size();
    for (const auto & topic : topics) {
      const std::string logical = logical_topic(topic.name, rq.namespace_prefixes);
      // The whitelist holds logical names, so one list fits bags recorded under different
      // namespaces. With an empty whitelist each topic in the bag has to be playable, and a single
      // unsupported one refuses the load.
      if (
        !rq.whitelist.empty() &&
        std::find(rq.whitelist.begin(), rq.whitelist.end(), logical) == rq.whitelist.end()) {
        continue;
      }
      if (logical == "/control/gripperValueL") { out.recorded_gripper_left = true; }
      if (logical == "/control/gripperValueR") { out.recorded_gripper_right = true; }
      const std::string required = required_type(logical);
      // The recorded type and encoding are checked before any payload is read, because the bytes
      // are later deserialized as the type that belongs to the logical name.
      if (required.empty() || topic.type != required || topic.serialization_format != "cdr") {
        fail("REPLAY_TOPIC_TYPE_UNSUPPORTED: " + topic.name + " (" + topic.type + ")");
      }
      selected.push_back(topic.name);
    }
    out.selected_topics = selected.size();
    if (!rq.whitelist.empty() && selected.empty()) {
      RCLCPP_WARN(rq.logger, "Bag has no topics matching the playback whitelist");
      out.reason = "REPLAY_BAG_NO_WHITELISTED_TOPIC";
      return out;
    }
    if (!selected.empty()) {
      rosbag2_storage::StorageFilter filter;
      // The filter needs the names as recorded, with their namespace, which is why selected keeps
      // topic.name rather than the logical name.
      filter.topics = selected;
      reader.set_filter(filter);
    }

    rclcpp::Serialization<tobrin_msgs::msg::IKRequest> ik_serialization;
    bool base_targets = false;
    bool task_targets = false;
    while (reader.has_next()) {
      if (cancel.load()) { fail("REPLAY_LOAD_CANCELLED"); }
      const auto bag_message = reader.read_next();
      const rcutils_uint8_array_t * bytes = bag_message->serialized_data.get();
      const std::size_t length = bytes ? bytes->buffer_length : 0;
      out.bytes += length;
      if (rq.max_bag_bytes > 0 && out.bytes > rq.max_bag_bytes) { fail("REPLAY_BAG_TOO_LARGE"); }
      // The bytes are copied because the reader's message is released at the end of each pass,
      // while playback deserializes these copies much later.
      auto data = std::make_shared<rclcpp::SerializedMessage>(length);
      if (length > 0) {
        std::copy(bytes->buffer, bytes->buffer + length, data->get_rcl_serialized_message().buffer);
      }
      // The constructor argument only reserves capacity; without this line the message would count
      // as empty when it is deserialized.
      data->get_rcl_serialized_message().buffer_length = length;
      out.messages.push_back({bag_message->topic_name, bag_message->time_stamp, data});
      if (logical_topic(bag_message->topic_name, rq.namespace_prefixes) != "/control/ik_request") {
        continue;
      }
      tobrin_msgs::msg::IKRequest request;
      try {
        ik_serialization.deserialize_message(data.get(), &request);
      } catch (const std::exception & e) {
        RCLCPP_ERROR(
          rq.logger, "Failed to deserialize %s: %s", bag_message->topic_name.c_str(), e.what());
        fail("REPLAY_IK_DECODE_FAILED");
      }
      out.ik_mode = true;
      // A release-only request makes the bag an IK bag but names no target frame. A bag holding
      // nothing else therefore skips the frame and format comparison after the loop.
      if (hesk::replay_release_only(request)) { continue; }
      const auto & frame = request.header.frame_id;
      // "base_link" stands for base-frame targets, "world" or an empty frame for task-frame
      // targets. publish_zun_eef applies the same mapping again, so both places must change
      // together.
      if (frame == "base_link") {
        base_targets = true;
      } else if (frame == "world" || frame.empty()) {
        task_targets = true;
      } else {
        fail("REPLAY_FRAME_UNSUPPORTED");
      }
      if (request.joint_state.position.size() != 14) { fail("REPLAY_ZUN14_LAYOUT_REQUIRED"); }
      if (!valid_arm_names(request.joint_state.name)) { fail("REPLAY_ZUN14_JOINT_NAMES_INVALID"); }
    }

    // A bag cut short or damaged before it was closed reads only in part:
    // replaying that onto the robot as if it were whole is refused.
    const auto report = reader.read_report();
    if (!report.complete()) { fail("REPLAY_BAG_INCOMPLETE: " + report.describe()); }

    if (out.ik_mode && (base_targets || task_targets)) {
      if (base_targets && task_targets) { fail("REPLAY_MIXED_TARGET_SEMANTICS"); }
      // With "auto" the frames decide the format. Task-frame bags also need a configured legacy
      // profile id, which fills in the recorded profile when neither the request nor the manifest
      // named one.
      if (out.format == "auto") {
        if (base_targets) {
          out.format = "base_absolute";
        } else {
          if (rq.legacy_zun1172_profile_id.empty()) { fail("LEGACY_FORMAT_SELECTION_REQUIRED"); }
          out.format = "zun1172_task";
          if (out.recorded_profile_id.empty()) {
            out.recorded_profile_id = rq.legacy_zun1172_profile_id;
          }
        }
      }
      if (
        (out.format == "base_absolute" && !base_targets) ||
        (out.format == "zun1172_task" && !task_targets)) {
        fail("REPLAY_FRAME_FORMAT_MISMATCH");
      }
    }
    if (
      out.format == "zun1172_task" &&
      !supported_recorded_profile(
        out.recorded_profile_id, rq.robot_profile, rq.release_manifest_path)) {
      fail("LEGACY_SUPPORTED_ZUN_PROFILE_REQUIRED");
    }
    // Skipped while no live robot profile is known; finish_load repeats the comparison for a
    // profile that arrives during the read.
    if (
      !out.recorded_profile_id.empty() && rq.robot_profile.is_object() &&
      text_or(rq.robot_profile, "profile_id") != out.recorded_profile_id) {
      fail("REPLAY_RECORDED_PROFILE_MISMATCH");
    }
    if (out.messages.empty()) {
      RCLCPP_WARN(rq.logger, "Bag is empty after whitelist filtering: %s", rq.path.c_str());
      // An empty bag sets only the reason and leaves the error text blank, so the client gets the
      // general "failed to load bag" while the code stays available as the load reason.
      out.reason = "REPLAY_BAG_EMPTY";
      return out;
    }
    // finish_load takes the first and last entries as the bag's start and end, so the list must be
    // ordered. A stable sort keeps messages with equal timestamps in the order they were read.
    std::stable_sort(
      out.messages.begin(), out.messages.end(),
      [](const PlaybackMessage & a, const PlaybackMessage & b) {
        return a.bag_time_ns < b.bag_time_ns;
      });
    out.ok = true;
  } catch (const std::exception & e) {
    RCLCPP_ERROR(rq.logger, "Failed to load bag file: %s", e.what());
    // The format and profile found so far stay in the result, since finish_load copies them even
    // from a failed load.
    out.error = e.what();
    out.reason = out.error;
    out.messages.clear();
    out.ik_mode = false;
    out.ok = false;
  }
  return out;
}

}  // namespace recording_playback
