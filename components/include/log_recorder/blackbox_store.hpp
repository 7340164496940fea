// The blackbox root on disk: ownership markers, the root lock, the quota over
// managed segments and durable syncs. No ROS, no threads: the writer thread
// is the only caller.
//
// Layout of a root ("hesk-blackbox-v1" in the log folder):
//   .owner                 marker: this root belongs to a blackbox recorder
//   .lock                  empty, held with an exclusive flock while a writer runs
//   segment-<local time>/  one rosbag2 folder per segment, holding
//     .hesk-blackbox       marker: this folder is a managed segment
//     segment-..._<n>.mcap, metadata.yaml
//     completed            marker: closed and synced
// Anything else under the root is unmanaged: never deleted, but counted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace log_recorder
{

// The text of every marker file, followed by one line feed.
inline constexpr char kMarkerText[] = "HESK_BLACKBOX_V1";
inline constexpr char kRootName[] = "hesk-blackbox-v1";
inline constexpr char kSegmentPrefix[] = "segment-";
inline constexpr char kSegmentMarker[] = ".hesk-blackbox";
inline constexpr char kCompletedMarker[] = "completed";

// A failure of the blackbox store. `permanent` errors concern who owns the
// root (a foreign folder, a symbolic link, a second recorder): retrying
// cannot help, so writing stops for good. Others (space, fsync) may pass.
class BlackboxError : public std::runtime_error
{
public:
  BlackboxError(const std::string & code, bool permanent)
  : std::runtime_error(code), permanent_(permanent)
  {}
  bool permanent() const { return permanent_; }

private:
  bool permanent_;
};

// A regular file, not a link, whose first line is exactly the marker text.
// Any failure to read gives false.
bool owned_marker(const std::filesystem::path & path);

// Creates `path` (never through a link, never over an existing file) holding
// the marker text and a line feed; raises with the system's error text.
void marker(const std::filesystem::path & path);

// A folder (not a link) named "segment-..." with a segment marker, holding
// only regular files: the markers, metadata.yaml and <folder>_*.mcap.
bool managed_segment(const std::filesystem::path & folder);

// open (never following a link) and fsync; "BLACKBOX_FSYNC_OPEN_FAILED" or
// "BLACKBOX_FSYNC_FAILED" with the system's error text.
void sync_path(const std::filesystem::path & path, bool folder);

// Makes a closed segment durable and marks it: every regular file of the
// folder synced, then "completed" written and synced, then the folder and
// the root synced. Only for a segment whose bag writer closed cleanly.
void seal_segment(const std::filesystem::path & segment, const std::filesystem::path & root);

// prefix + local time "%Y-%m-%d-%H-%M-%S-" + microseconds in 6 digits.
std::string timestamped_name(const std::string & prefix);

// Makes `root` an owned root and takes its lock; returns the locked
// descriptor, which the caller closes to release it. The lock is taken
// before anything is written into the root, so a second recorder changes
// nothing.
int prepare_root(const std::filesystem::path & root);

// Bytes of all regular files under `root`, links skipped.
uint64_t root_usage(const std::filesystem::path & root);

struct Quota
{
  uint64_t max_disk_bytes = 0;     // every file under the root counts
  uint64_t segment_max_bytes = 0;  // room kept for the open and the next segment
  int32_t max_log_bags = 0;        // 0 or less: no limit on the segment count
};

// Deletes the oldest managed segments until the root holds room for two more
// segments and fewer than `max_log_bags` segments; raises
// "BLACKBOX_QUOTA_UNAVAILABLE; unmanaged files are preserved" when none is
// left to delete.
void reserve_segment(const std::filesystem::path & root, const Quota & quota);

// Deletes the oldest managed segment other than `keep` (the open one) and
// returns the bytes its files held; nothing when no more than `keep_newest`
// segments besides `keep` are left. Used to win back space on a filling disk.
std::optional<uint64_t> delete_oldest_segment(
  const std::filesystem::path & root, const std::filesystem::path & keep = {},
  size_t keep_newest = 0);

// Marks as managed the segment folders of the root that a recorder killed
// while its bag was opening left without their segment marker: named like a
// segment ("segment-" + time stamp), not a link, holding nothing but that
// segment's own bag files. Without the marker they would count against the
// quota for good. Returns their number; only for a root we own and hold.
size_t adopt_unmarked_segments(const std::filesystem::path & root);

}  // namespace log_recorder
