/*
 * Looks after the folder of recorded segments: claims and locks the root, tells the recorder's own
 * segments from foreign files, deletes the oldest to keep within limits and makes finished ones
 * durable. Ownership rests on marker files with a fixed first line, and managed_segment() decides
 * what may be deleted. The writer calls prepare_root() first and holds the returned descriptor,
 * whose lock keeps a second recorder out. It then calls reserve_segment() before opening a segment
 * and seal_segment() after closing an undamaged one. BlackboxError separates permanent refusals,
 * which stop the writer, from failures it retries.
 */
#include "log_recorder/blackbox_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace fs = std::filesystem;

namespace log_recorder
{
namespace
{

// The error number is passed in because cleanup calls made before the message is built may change
// errno.
std::string with_errno(const std::string & code, const fs::path & path, int err)
{
  return code + ": " + path.string() + ": " + std::strerror(err);
}

// symlink_status does not follow links, so a link to a regular file is refused; an error counts as
// no.
bool regular_not_link(const fs::path & path)
{
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  return !ec && fs::is_regular_file(st);
}

bool starts_with(const std::string & s, const std::string & prefix)
{
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Managed segments directly in the root, oldest first: their names sort by time.
std::vector<fs::path> managed_segments(const fs::path & root)
{
  std::vector<fs::path> out;
  for (const auto & entry : fs::directory_iterator(root)) {
    if (managed_segment(entry.path())) { out.push_back(entry.path()); }
  }
  // Directory order is unspecified, hence the sort. Comparing text works because the stamp's
  // fields are zero-padded, so 09 comes before 10.
  std::sort(out.begin(), out.end(), [](const fs::path & a, const fs::path & b) {
    return a.filename().string() < b.filename().string();
  });
  return out;
}

// The marker goes last, so a deletion cut short leaves a folder that is
// still recognised as ours and is deleted next time.
void remove_segment(const fs::path & segment)
{
  const auto changed = [] { return BlackboxError("BLACKBOX_OWNERSHIP_CHANGED", true); };
  if (!managed_segment(segment)) { throw changed(); }
  // Collected first, because it is unspecified whether an open directory_iterator still sees
  // entries removed during the walk.
  std::vector<fs::path> entries;
  for (const auto & entry : fs::directory_iterator(segment)) {
    if (entry.path().filename() != kSegmentMarker) { entries.push_back(entry.path()); }
  }
  for (const auto & entry : entries) {
    // Checked again before each removal, so a foreign file that turns up midway stops the
    // deletion.
    if (!managed_segment(segment)) { throw changed(); }
    fs::remove(entry);
  }
  fs::remove(segment / kSegmentMarker);
  // fs::remove takes only an empty folder, so a file that slipped in makes this throw instead of
  // vanishing with it.
  fs::remove(segment);
}

}  // namespace

// Reads one byte more than the marker text, to tell a full first line from a longer one: the text
// alone or followed by a newline passes, the text followed by another character fails. Later lines
// are not looked at.
bool owned_marker(const fs::path & path)
{
  if (!regular_not_link(path)) { return false; }
  // O_NOFOLLOW repeats the link check at the open itself, since the path may change after the test
  // above.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) { return false; }
  constexpr size_t kLen = sizeof(kMarkerText) - 1;
  char buf[kLen + 1];
  size_t got = 0;
  while (got < sizeof(buf)) {
    const ssize_t n = ::read(fd, buf + got, sizeof(buf) - got);
    if (n < 0 && errno == EINTR) { continue; }
    if (n <= 0) { break; }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // The first line is the marker: either the whole file or followed by '\n'.
  if (got < kLen || std::memcmp(buf, kMarkerText, kLen) != 0) { return false; }
  return got == kLen || buf[kLen] == '\n';
}

// Creates the file and never overwrites: O_EXCL fails if the name exists, even as a link. After a
// failed write the partial file is unlinked, or it would block the next attempt without counting
// as a marker.
void marker(const fs::path & path)
{
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) { throw std::runtime_error(with_errno("BLACKBOX_MARKER_FAILED", path, errno)); }
  std::string text = std::string(kMarkerText) + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) { continue; }
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is reported as a full disk.
      const int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(path.c_str());
      throw std::runtime_error(with_errno("BLACKBOX_MARKER_FAILED", path, err));
    }
    done += static_cast<size_t>(n);
  }
  // close() can deliver a delayed write error, so the marker stands only if it succeeds.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    throw std::runtime_error(with_errno("BLACKBOX_MARKER_FAILED", path, err));
  }
}

// A single unknown file, subfolder or link makes the whole folder unmanaged, which keeps it from
// deletion; errors count as no as well. In a folder N, N_0.mcap is known and notes.txt is not.
bool managed_segment(const fs::path & folder)
{
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec)) || ec) { return false; }
  const std::string name = folder.filename().string();
  if (!starts_with(name, kSegmentPrefix)) { return false; }
  if (!owned_marker(folder / kSegmentMarker)) { return false; }
  fs::directory_iterator it(folder, ec);
  if (ec) { return false; }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) { return false; }
    if (!regular_not_link(it->path())) { return false; }
    const std::string entry = it->path().filename().string();
    const bool known = entry == kSegmentMarker || entry == kCompletedMarker ||
                       entry == "metadata.yaml" ||
                       (starts_with(entry, name + "_") && it->path().extension() == ".mcap");
    if (!known) { return false; }
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it runs, so the error is caught here.
  return !ec;
}

void sync_path(const fs::path & path, bool folder)
{
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) { throw BlackboxError(with_errno("BLACKBOX_FSYNC_OPEN_FAILED", path, errno), false); }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    throw BlackboxError(with_errno("BLACKBOX_FSYNC_FAILED", path, err), false);
  }
  ::close(fd);
}

// Call this after the bag writer has closed its files. The contents are synced before the
// completed marker is created, so the marker does not vouch for data still in flight; the folder
// syncs then make the new names durable, the segment's own name in the root included.
void seal_segment(const fs::path & segment, const fs::path & root)
{
  for (const auto & entry : fs::directory_iterator(segment)) {
    if (regular_not_link(entry.path())) { sync_path(entry.path(), false); }
  }
  marker(segment / kCompletedMarker);
  sync_path(segment / kCompletedMarker, false);
  sync_path(segment, true);
  sync_path(root, true);
}

std::string timestamped_name(const std::string & prefix)
{
  const auto now = std::chrono::system_clock::now();
  const auto us =
    std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(us / 1000000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[64];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d-%H-%M-%S-", &local);
  char micro[16];
  // Padding keeps the width fixed so that names sort: 42 microseconds become 000042.
  std::snprintf(micro, sizeof(micro), "%06lld", static_cast<long long>(us % 1000000));
  return prefix + stamp + micro;
}

// Returns the locked descriptor; the caller has to keep it open while it writes, since closing it
// releases the lock. On failure it is closed here.
int prepare_root(const fs::path & root)
{
  const auto not_owned = [] { return BlackboxError("BLACKBOX_ROOT_NOT_OWNED", true); };
  if (fs::is_symlink(fs::symlink_status(root))) {
    throw BlackboxError("BLACKBOX_ROOT_SYMLINK", true);
  }
  fs::create_directories(root);
  if (!fs::is_directory(fs::symlink_status(root))) { throw not_owned(); }
  const fs::path owner = root / ".owner";
  const fs::path lock = root / ".lock";
  // A dangling link counts as present, so it goes to owned_marker() and is refused.
  const bool has_owner = fs::symlink_status(owner).type() != fs::file_type::not_found;
  if (!has_owner) {
    // A new root must be empty; a lock file left by a recorder that died
    // before writing ".owner" is the one thing allowed.
    for (const auto & entry : fs::directory_iterator(root)) {
      if (entry.path().filename() != ".lock") { throw not_owned(); }
    }
  } else if (!owned_marker(owner)) {
    throw not_owned();
  }

  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) { throw BlackboxError(with_errno("BLACKBOX_LOCK_FAILED", lock, errno), true); }
  // LOCK_NB fails at once instead of waiting for the other recorder. The kernel drops the lock
  // when its holder dies, so a leftover lock file does not block a restart.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) { throw BlackboxError("BLACKBOX_ALREADY_RUNNING", true); }
    throw BlackboxError(with_errno("BLACKBOX_LOCK_FAILED", lock, err), true);
  }
  try {
    if (!has_owner) {
      // Under the lock now: nobody else writes the owner marker meanwhile.
      for (const auto & entry : fs::directory_iterator(root)) {
        if (entry.path().filename() != ".lock") { throw not_owned(); }
      }
      marker(owner);
      sync_path(owner, false);
      sync_path(root, true);
      sync_path(root.parent_path(), true);
    }
    if (!owned_marker(owner)) { throw not_owned(); }
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

// Adds up file sizes, not allocated blocks; links are neither followed nor counted.
uint64_t root_usage(const fs::path & root)
{
  uint64_t sum = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_symlink()) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) { sum += it->file_size(); }
  }
  return sum;
}

// Deletes oldest first until both limits allow one more segment, measuring usage anew each round.
// No segment may be open, since every managed one is a candidate.
void reserve_segment(const fs::path & root, const Quota & quota)
{
  auto candidates = managed_segments(root);
  size_t next = 0;
  for (;;) {
    const size_t remaining = candidates.size() - next;
    const uint64_t usage = root_usage(root);
    // The first test keeps the unsigned subtraction from wrapping. With a quota of 10 MiB and
    // segments of 2 MiB, a usage of 6 MiB passes and 7 MiB costs the oldest segment.
    const bool room =
      usage <= quota.max_disk_bytes && 2 * quota.segment_max_bytes <= quota.max_disk_bytes - usage;
    const bool count_ok =
      quota.max_log_bags <= 0 || remaining < static_cast<size_t>(quota.max_log_bags);
    if (room && count_ok) { return; }
    // Unmanaged files count towards usage but are no candidates, so they alone can exhaust the
    // quota.
    if (remaining == 0) {
      throw BlackboxError("BLACKBOX_QUOTA_UNAVAILABLE; unmanaged files are preserved", false);
    }
    remove_segment(candidates[next++]);
  }
}

// The keep path is not counted in keep_newest: with three other segments and keep_newest at 1, two
// calls delete and the third returns nullopt. The size is taken before removal, so the caller can
// compare it with the space really gained.
std::optional<uint64_t> delete_oldest_segment(
  const fs::path & root, const fs::path & keep, size_t keep_newest)
{
  std::vector<fs::path> candidates;
  for (const auto & candidate : managed_segments(root)) {
    if (keep.empty() || candidate != keep) { candidates.push_back(candidate); }
  }
  if (candidates.size() <= keep_newest) { return std::nullopt; }
  const uint64_t bytes = root_usage(candidates.front());
  remove_segment(candidates.front());
  return bytes;
}

namespace
{

// "segment-" + "%Y-%m-%d-%H-%M-%S-" + 6 digits, and "-" + a counter or not.
bool segment_folder_name(const std::string & name)
{
  // A d stands for any digit, which works because the literal part has no d. A suffix of -12
  // passes, while a bare - or -1a fails.
  static const std::string shape = "segment-dddd-dd-dd-dd-dd-dd-dddddd";
  if (name.size() < shape.size()) { return false; }
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (shape[i] == 'd' ? !digit : name[i] != shape[i]) { return false; }
  }
  if (name.size() == shape.size()) { return true; }
  if (name[shape.size()] != '-' || name.size() == shape.size() + 1) { return false; }
  for (size_t i = shape.size() + 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') { return false; }
  }
  return true;
}

// Only what the bag writer makes while it opens a segment.
bool holds_only_opening_bag_files(const fs::path & folder)
{
  const std::string name = folder.filename().string();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) { return false; }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec || !regular_not_link(it->path())) { return false; }
    const std::string entry = it->path().filename().string();
    const bool bag_file = entry == "metadata.yaml" ||
                          (starts_with(entry, name + "_") && it->path().extension() == ".mcap");
    if (!bag_file) { return false; }
  }
  return !ec;
}

}  // namespace

// The bag folder exists before its marker does, so a crash in between leaves a folder that
// managed_segment() refuses: it would use up quota and not be deletable. Marking it makes it an
// ordinary candidate. Hold the root lock here, or a folder another recorder is just opening could
// be marked.
size_t adopt_unmarked_segments(const fs::path & root)
{
  size_t adopted = 0;
  for (const auto & entry : fs::directory_iterator(root)) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(entry.path(), ec)) || ec) { continue; }
    if (!segment_folder_name(entry.path().filename().string())) { continue; }
    const fs::path marker_path = entry.path() / kSegmentMarker;
    // Whatever already has the marker's name, even an invalid file or a link, is left as it is.
    if (fs::symlink_status(marker_path, ec).type() != fs::file_type::not_found) { continue; }
    if (!holds_only_opening_bag_files(entry.path())) { continue; }
    marker(marker_path);
    sync_path(marker_path, false);
    sync_path(entry.path(), true);
    ++adopted;
  }
  return adopted;
}

}  // namespace log_recorder
