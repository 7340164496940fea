/*
 * Guards recording and playback with a per-user lock file and checks a bag once its writer has
 * closed it. A lease opens the user's private folder, opens the lock file relative to that
 * descriptor and takes a non-blocking lock, which lasts until release. The bag check goes from
 * cheap file tests to a full open and ends with the message count. Both report failure by
 * throwing; the size helper skips what it cannot read.
 */
#include "hesk/record_play.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "mcap_io/reader.hpp"
#include "rosbag2_cpp/reader.hpp"
#include "rosbag2_storage/storage_options.hpp"

namespace hesk
{

std::atomic<bool> shutdown_requested{false};

// Has the signature of a signal handler, so it should do no more than this atomic store: locking,
// allocating or logging is not allowed there.
void request_shutdown(int)
{
  shutdown_requested.store(true);
}

// User id 1000 gives "/tmp/hesk-1000". The owner checks below compare with the same effective id,
// so the two must change together.
std::string lease_directory()
{
  // Fixed per machine and user, whatever the environment of the program:
  // recording and playback started from a login shell, a service or a launch
  // file compute the same path.
  return "/tmp/hesk-" + std::to_string(geteuid());
}

std::string lease_path(const std::string & name)
{
  return lease_directory() + "/" + lease_file_name(name);
}

// Writing each byte as two hex digits keeps slashes out and distinct names apart: "a/b" gives
// "612f62". The fixed parts take 22 characters, so under a 255-byte file name limit a name may
// have up to 116 bytes.
std::string lease_file_name(const std::string & name)
{
  static const char * digits = "0123456789abcdef";
  std::string file = "hesk-record-play-";
  for (const char c : name) {
    // A plain char may be negative, and its shifted value would then index before the digits.
    const auto byte = static_cast<unsigned char>(c);
    file += digits[byte >> 4];
    file += digits[byte & 0x0f];
  }
  return file + ".lock";
}

namespace
{

[[noreturn]] void lock_error(const std::string & what)
{
  throw std::runtime_error("ACTIVITY_LOCK: " + what);
}

}  // namespace

// Returns a descriptor that the caller must close. An existing folder is accepted if this user
// owns it and no group or other permission bit is set: 0700 passes, 0750 does not.
int open_private_folder(const std::string & dir)
{
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) { lock_error(std::strerror(errno)); }
  // Does not return, because lock_error throws; the code after each use relies on that.
  const auto not_private = [&dir] {
    lock_error("lease folder " + dir + " is not a private folder of this user");
  };
  // Opened without following a link, then checked through the descriptor:
  // what is checked is what the lock file is made in.
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) { not_private(); }
    lock_error(std::strerror(errno));
  }
  struct stat st
  {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    close(fd);
    not_private();
  }
  return fd;
}

// Does not wait: a lock held elsewhere throws RECORD_PLAY_BUSY. If this lease already holds a
// lock, the call returns without looking at the name.
void ActivityLease::acquire(const std::string & name)
{
  if (fd_ >= 0) { return; }
  // The folder of a user in the shared /tmp: another user may have made it
  // (or a link there) first, which is refused, never used.
  const int dir = open_private_folder(lease_directory());
  const std::string file = lease_file_name(name);
  // Close-on-exec matters here, because a started program that inherited the descriptor would keep
  // the lock alive.
  const int fd = openat(dir, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
  // Saved first, because close may overwrite errno.
  const int open_error = errno;
  close(dir);
  if (fd < 0) { lock_error(std::strerror(open_error)); }
  struct stat st
  {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    lock_error("lease file " + lease_path(name) + " is not a regular file of this user");
  }
  // The lock belongs to the open file, so the kernel drops it when the process dies, and a
  // leftover lock file alone does not mean busy.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) { throw std::runtime_error("RECORD_PLAY_BUSY"); }
    lock_error(std::strerror(error));
  }
  fd_ = fd;
}

// The file stays on disk: if it were removed, one process could hold the old file while another
// locks a new one under the same name.
void ActivityLease::release() noexcept
{
  if (fd_ < 0) { return; }
  flock(fd_, LOCK_UN);
  close(fd_);
  fd_ = -1;
}

void verify_finalized_mcap(const std::string & bag_dir, uint64_t expected_messages)
{
  namespace fs = std::filesystem;
  const fs::path dir(bag_dir);
  const fs::path metadata = dir / "metadata.yaml";
  std::error_code ec;
  // The error code is tested last because file_size reports failure through it and returns a huge
  // value, not 0.
  if (!fs::is_regular_file(metadata, ec) || fs::file_size(metadata, ec) == 0 || ec) {
    throw std::runtime_error("MCAP_METADATA_MISSING_OR_EMPTY");
  }
  static const unsigned char magic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
  size_t files = 0;
  for (const fs::directory_entry & entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".mcap") { continue; }
    // Reads the entry itself, so a link to a complete file elsewhere is refused.
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status) || !fs::is_regular_file(status) || entry.file_size() < 16) {
      throw std::runtime_error("MCAP_FILE_INCOMPLETE");
    }
    std::ifstream in(entry.path(), std::ios::binary);
    unsigned char tail[8] = {};
    in.seekg(-8, std::ios::end);
    in.read(reinterpret_cast<char *>(tail), 8);
    if (!in || std::memcmp(tail, magic, 8) != 0) {
      throw std::runtime_error("MCAP_FOOTER_INCOMPLETE");
    }
    // The trailing magic alone can be there by accident: the footer and the
    // summary must read too.
    try {
      mcap_io::Reader reader;
      reader.open(entry.path().string());
      if (!reader.finished()) { throw std::runtime_error("unfinished"); }
    } catch (const std::exception &) {
      throw std::runtime_error("MCAP_FOOTER_INCOMPLETE");
    }
    ++files;
  }
  if (files == 0) { throw std::runtime_error("MCAP_FILE_MISSING"); }

  rosbag2_storage::StorageOptions storage;
  storage.uri = bag_dir;
  storage.storage_id = "mcap";
  rosbag2_cpp::ConverterOptions converter;
  converter.input_serialization_format = "cdr";
  converter.output_serialization_format = "cdr";
  rosbag2_cpp::Reader reader;
  reader.open(storage, converter);
  const uint64_t count = reader.get_metadata().message_count;
  reader.close();
  if (count != expected_messages) { throw std::runtime_error("MCAP_MESSAGE_COUNT_MISMATCH"); }
}

// A best-effort sum: a missing path gives 0, and an error in the walk ends it with the total so
// far.
uint64_t bag_folder_bytes(const std::string & path)
{
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) { return fs::file_size(path, ec); }
  uint64_t total = 0;
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, because an error on one file would otherwise end the whole walk.
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      const auto size = it->file_size(size_ec);
      if (!size_ec) { total += size; }
    }
  }
  return total;
}

}  // namespace hesk
