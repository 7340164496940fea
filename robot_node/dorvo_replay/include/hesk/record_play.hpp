// Process-level facilities shared by the programs that record or play bags:
// the shutdown flag and the cooperative spin loop that turns it into an exit
// code, the record/play lease that keeps recording and playback of one
// namespace apart, and the check that a finished bag folder is complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "rclcpp/rclcpp.hpp"

namespace hesk
{

// Set by the SIGINT/SIGTERM handler, read by the spin loop's timer. Lock-free,
// so that writing it from a signal handler is safe.
extern std::atomic<bool> shutdown_requested;
static_assert(std::atomic<bool>::is_always_lock_free, "the shutdown flag must be lock-free");

// Signal handler: stores true in shutdown_requested, nothing else.
void request_shutdown(int signal);

// What a node's shutdown_step() reports: done ends the spin loop, ok then
// decides the exit code.
struct ShutdownProgress
{
  bool ok = false;
  bool done = false;
};

// Spins the executor (to which the caller added the node) until the node's
// shutdown_step(), called every 100 ms once the flag is set, reports done.
// Returns 0 when that last step was ok, 1 otherwise (also when the spin ended
// for another reason).
template <typename NodeT, typename ExecutorT>
int spin_with_shutdown(const std::shared_ptr<NodeT> & node, ExecutorT & executor)
{
  int result = 1;
  auto timer = node->create_wall_timer(std::chrono::milliseconds(100), [&]() {
    if (!shutdown_requested.load()) { return; }
    const ShutdownProgress progress = node->shutdown_step();
    if (progress.done) {
      result = progress.ok ? 0 : 1;
      executor.cancel();
    }
  });
  executor.spin();
  timer->cancel();
  timer.reset();
  return result;
}

// The folder that holds the lease files: "/tmp/hesk-<effective uid>", the
// same for every program of this user on this machine whatever its
// environment. It must be private to this user (a folder, not a link, owned
// by us, mode 0700): made so when missing; one that another user made first
// fails every lease (closed, never shared). Leases therefore keep apart the
// programs of one user; programs of another user on the same robot are kept
// from driving it at the same time by the multiplexers' selection sessions,
// not by the lease.
std::string lease_directory();
// "hesk-record-play-" + hex of every byte of name + ".lock".
std::string lease_file_name(const std::string & name);
// lease_directory() + "/" + lease_file_name(name).
std::string lease_path(const std::string & name);
// Makes `dir` (mode 0700) when missing and opens it; throws
// "ACTIVITY_LOCK: lease folder <dir> is not a private folder of this user"
// for a link, a non-folder, another owner or any access for others, and
// "ACTIVITY_LOCK: " + the system's error text when it cannot be made or
// opened. The caller closes the returned descriptor.
int open_private_folder(const std::string & dir);

// An exclusive flock on the lease file of a name, across processes and
// across lease objects of one process. Destroying a held lease releases it.
class ActivityLease
{
public:
  ActivityLease() = default;
  ~ActivityLease() { release(); }
  ActivityLease(const ActivityLease &) = delete;
  ActivityLease & operator=(const ActivityLease &) = delete;
  // Moving hands the held lock over; the source is left not held.
  ActivityLease(ActivityLease && other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ActivityLease & operator=(ActivityLease && other) noexcept
  {
    if (this != &other) {
      release();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }

  // Takes the lease or throws std::runtime_error "RECORD_PLAY_BUSY" (held
  // elsewhere) or "ACTIVITY_LOCK: " + the system's error text. Does nothing
  // when already held.
  void acquire(const std::string & name);
  // Unlocks and closes; harmless when not held.
  void release() noexcept;
  bool held() const { return fd_ >= 0; }

private:
  int fd_ = -1;
};

// Returns when bag_dir is a finished rosbag2 folder with MCAP storage that
// holds exactly expected_messages messages; throws std::runtime_error
// "MCAP_METADATA_MISSING_OR_EMPTY", "MCAP_FILE_INCOMPLETE",
// "MCAP_FOOTER_INCOMPLETE", "MCAP_FILE_MISSING" or
// "MCAP_MESSAGE_COUNT_MISMATCH" otherwise. A file that merely ends in the
// magic but whose footer or summary does not read is incomplete as well.
void verify_finalized_mcap(const std::string & bag_dir, uint64_t expected_messages);

// Bytes of the regular files inside a folder and its subfolders (or of the
// file itself); 0 when there is nothing to measure. The players' size cap.
uint64_t bag_folder_bytes(const std::string & path);

}  // namespace hesk
