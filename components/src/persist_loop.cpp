// The writer thread: takes admitted messages off the queue and persists them
// into rolling segments under the owned root.
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include "log_recorder/all_topic_log_recorder.hpp"
#include "log_recorder/blackbox_store.hpp"
#include "log_recorder/free_space_gauge.hpp"
#include "rosbag2_cpp/writer.hpp"
#include "rosbag2_storage/message_definitions.hpp"
#include "rosbag2_storage/storage_options.hpp"
#include "rosbag2_storage/topic_metadata.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace log_recorder
{
namespace
{

constexpr uint64_t kEmptySegmentBytes = 65536;

// One open segment and what has gone into it.
struct OpenSegment
{
  std::unique_ptr<rosbag2_cpp::Writer> writer;
  fs::path path;
  std::set<std::string> created_topics;
  uint64_t bytes = 0;  // accounted, not read from the files
  Clock::time_point start{};
  bool damaged = false;  // a write into it failed: never marked completed
};

bool permanent_error(const std::exception & e)
{
  const auto * blackbox = dynamic_cast<const BlackboxError *>(&e);
  return blackbox && blackbox->permanent();
}

}  // namespace

void AllTopicLogRecorder::persist_loop()
{
  setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
  const auto logger = get_logger();
  const auto & p = params_;
  int lock_fd = -1;
  OpenSegment seg;
  std::map<std::string, uint64_t> schema_bytes;
  std::unique_ptr<FreeSpaceGauge> space;
  const auto retry_interval = std::chrono::duration_cast<Clock::duration>(
    std::chrono::duration<double>(p.retry_interval_sec));
  Clock::time_point retry_at{};
  std::string suspended_reason;
  Clock::time_point last_report{};
  bool stop_retried = false;  // the one resume attempt at the stop was made

  // Schema and channel records are stored twice in a file (data section and
  // summary), so a topic's first message in a segment costs that much more.
  const auto topic_overhead = [&](const std::string & topic, const std::string & type) {
    auto it = schema_bytes.find(type);
    if (it == schema_bytes.end()) {
      const uint64_t definition = rosbag2_storage::find_message_definition(type).size();
      it = schema_bytes.emplace(type, definition + type.size()).first;
    }
    return 2 * (it->second + topic.size() + 128);
  };

  const auto finalize = [&]() {
    if (!seg.writer) { return; }
    OpenSegment done = std::move(seg);
    seg = OpenSegment{};
    done.writer->close();
    done.writer.reset();
    if (done.damaged) {
      throw std::runtime_error(
        "BLACKBOX_SEGMENT_DAMAGED: a write into " + done.path.filename().string() + " failed");
    }
    seal_segment(done.path, root_);
  };

  // Room for `need` bytes on the disk, won back from our own oldest segments
  // when other files fill it; raises "BLACKBOX_LOW_DISK_SPACE" with the
  // reason when there is none. Never deleted: the open segment and the
  // newest closed one, and nothing more once a deletion gains less than half
  // of what it freed, for then another writer takes the space as it comes
  // free and deleting our data cannot make room.
  const auto make_room = [&](uint64_t need) {
    if (space->enough(need)) { return; }
    uint64_t available = space->fresh();
    while (available < need) {
      const auto freed = delete_oldest_segment(root_, seg.path, 1);
      if (!freed) {
        throw BlackboxError(
          "BLACKBOX_LOW_DISK_SPACE; only the newest segment is left to keep", false);
      }
      RCLCPP_WARN(
        logger, "Deleted the oldest blackbox segment to keep %ld bytes free",
        static_cast<long>(p.min_free_disk_bytes));
      const uint64_t now_available = space->fresh();
      if (now_available < available + *freed / 2) {
        throw BlackboxError(
          "BLACKBOX_LOW_DISK_SPACE; another writer fills the disk, newest segments kept", false);
      }
      available = now_available;
    }
  };

  const auto open_segment = [&](Clock::time_point now) {
    reserve_segment(
      root_, {static_cast<uint64_t>(p.max_disk_bytes), static_cast<uint64_t>(p.segment_max_bytes),
              p.max_log_bags});
    fs::path path = root_ / timestamped_name(kSegmentPrefix);
    for (int n = 1; fs::exists(fs::symlink_status(path)); ++n) {
      path = root_ / (timestamped_name(kSegmentPrefix) + "-" + std::to_string(n));
    }
    rosbag2_storage::StorageOptions storage;
    storage.uri = path.string();
    storage.storage_id = p.storage_id;
    seg.writer = std::make_unique<rosbag2_cpp::Writer>();
    seg.path = path;
    seg.bytes = kEmptySegmentBytes;
    seg.start = now;
    try {
      seg.writer->open(storage, rosbag2_cpp::ConverterOptions());
      marker(path / kSegmentMarker);
    } catch (...) {
      seg.damaged = true;
      throw;
    }
  };

  const auto write_one = [&](const BufferedMessage & m) {
    const auto now = Clock::now();
    const bool new_topic = !seg.writer || !seg.created_topics.count(m.topic);
    const uint64_t extra = new_topic ? topic_overhead(m.topic, m.type) : 0;
    if (
      seg.writer && (now - seg.start >= std::chrono::seconds(p.segment_duration_sec) ||
                     seg.bytes + m.cost + extra > static_cast<uint64_t>(p.segment_max_bytes))) {
      finalize();
    }
    make_room(static_cast<uint64_t>(p.min_free_disk_bytes) + m.cost + extra + kEmptySegmentBytes);
    if (!seg.writer) { open_segment(now); }
    try {
      if (seg.created_topics.insert(m.topic).second) {
        seg.writer->create_topic({m.topic, m.type, "cdr", ""});
        seg.bytes += topic_overhead(m.topic, m.type);
      }
      seg.writer->write(m.message, m.topic, m.type, rclcpp::Time(m.system_ns, RCL_SYSTEM_TIME));
    } catch (...) {
      seg.damaged = true;
      throw;
    }
    seg.bytes += m.cost;
    space->wrote(m.cost + extra);
  };

  const auto finalize_after_error = [&]() {
    try {
      finalize();
    } catch (const std::exception & e) {
      RCLCPP_ERROR(logger, "Active blackbox segment incomplete: %s", e.what());
    }
  };
  const auto discard_queue = [&]() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    const size_t discarded = queue_.size();
    queue_.clear();
    buffered_bytes_ = 0;
    return discarded;
  };
  const auto stop_for_good = [&](const std::exception & e) {
    writes_stopped_.exchange(true);
    RCLCPP_ERROR(
      logger, "Blackbox writes stopped safely: %s; completed segments retained", e.what());
    finalize_after_error();
    discard_queue();
  };
  // Reported when it starts, then when the cause changes and once a minute,
  // not at every retry; the resume is reported once a message is written
  // again (suspended_reason stays set until then).
  const auto report_suspension = [&](const std::string & reason) {
    const auto now = Clock::now();
    if (suspended_reason.empty()) {
      RCLCPP_ERROR(
        logger, "Blackbox writes suspended: %s; retrying every %.1fs; completed segments retained",
        reason.c_str(), p.retry_interval_sec);
    } else if (reason != suspended_reason || now - last_report >= std::chrono::minutes(1)) {
      RCLCPP_ERROR(logger, "Blackbox writes still suspended: %s", reason.c_str());
    } else {
      return;
    }
    suspended_reason = reason;
    last_report = now;
  };
  // A disk failure that may pass: the open segment is closed, the queue keeps
  // filling (oldest evicted), and writing is tried again later.
  const auto suspend = [&](const std::exception & e) {
    finalize_after_error();
    writes_suspended_.exchange(true);
    report_suspension(e.what());
    retry_at = Clock::now() + retry_interval;
  };
  // Writing resumes when both the free space and the quota allow a new
  // segment (no segment is open while suspended).
  const auto try_resume = [&](uint64_t front_cost) {
    try {
      make_room(static_cast<uint64_t>(p.min_free_disk_bytes) + front_cost + kEmptySegmentBytes);
      reserve_segment(
        root_, {static_cast<uint64_t>(p.max_disk_bytes), static_cast<uint64_t>(p.segment_max_bytes),
                p.max_log_bags});
      writes_suspended_.exchange(false);
    } catch (const std::exception & e) {
      if (permanent_error(e)) {
        writes_suspended_.exchange(false);
        stop_for_good(e);
        return;
      }
      report_suspension(e.what());
      retry_at = Clock::now() + retry_interval;
    }
  };
  const auto report_resume = [&]() {
    if (suspended_reason.empty()) { return; }
    RCLCPP_INFO(logger, "Blackbox writes resumed after %s", suspended_reason.c_str());
    suspended_reason.clear();
  };

  try {
    root_ = fs::path(log_folder_) / kRootName;
    lock_fd = prepare_root(root_);
    space = std::make_unique<FreeSpaceGauge>([this] { return fs::space(root_).available; });
  } catch (const std::exception & e) {
    stop_for_good(e);
    // A root that is not ours, or that another recorder holds, will not
    // become writable: the program ends (exit code 1) rather than idle on.
    get_node_base_interface()->get_context()->shutdown(
      std::string("blackbox root refused: ") + e.what());
  }
  if (lock_fd >= 0) {
    try {
      const size_t adopted = adopt_unmarked_segments(root_);
      if (adopted > 0) {
        RCLCPP_WARN(
          logger, "Reclaimed %zu blackbox segments cut short while their bag was opening",
          adopted);
      }
    } catch (const std::exception & e) {
      RCLCPP_WARN(logger, "Could not reclaim unmarked blackbox segments: %s", e.what());
    }
  }

  while (!writes_stopped_) {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    const bool suspended = writes_suspended_;
    auto deadline = Clock::now() + std::chrono::milliseconds(500);
    if (suspended) { deadline = std::min(deadline, retry_at); }
    queue_cv_.wait_until(
      lock, deadline, [&] { return stopping_ || (!suspended && !queue_.empty()); });
    if (suspended) {
      const bool stop = stopping_;
      const bool pending = !queue_.empty();
      const uint64_t front_cost = pending ? queue_.front().cost : 0;
      lock.unlock();
      // Only a message to write is worth a try (which may delete old
      // segments); at the stop, one try for what is still queued.
      if (pending && ((stop && !stop_retried) || Clock::now() >= retry_at)) {
        stop_retried = stop_retried || stop;
        try_resume(front_cost);
      } else if (Clock::now() >= retry_at) {
        retry_at = Clock::now() + retry_interval;
      }
      if (stop && writes_suspended_ && (stop_retried || !pending)) {
        dropped_ += discard_queue();
        break;
      }
      continue;
    }
    if (queue_.empty()) {
      const bool stop = stopping_;
      lock.unlock();
      try {
        if (stop) {
          finalize();
          break;
        }
        if (
          seg.writer && Clock::now() - seg.start >= std::chrono::seconds(p.segment_duration_sec)) {
          finalize();
        }
      } catch (const std::exception & e) {
        if (permanent_error(e)) {
          stop_for_good(e);
        } else {
          suspend(e);
        }
        if (stop) { break; }
      }
      continue;
    }
    BufferedMessage message = std::move(queue_.front());
    queue_.pop_front();
    buffered_bytes_ -= message.cost;
    lock.unlock();
    try {
      write_one(message);
      report_resume();
    } catch (const std::exception & e) {
      ++dropped_;
      if (permanent_error(e)) {
        stop_for_good(e);
      } else {
        suspend(e);
      }
    }
  }

  if (lock_fd >= 0) {
    ::flock(lock_fd, LOCK_UN);
    ::close(lock_fd);
  }
  RCLCPP_INFO(
    logger, "Blackbox writer finished; dropped=%lu", static_cast<unsigned long>(dropped_.load()));
}

}  // namespace log_recorder
