// blackreel on a disk that fills up: a small tmpfs mounted in a private mount
// namespace of this test (so only it and its children see it; needs root,
// as the test runs here and in CI).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <random>
#include <thread>

#include "blackreel_fixture.hpp"

namespace blackreel_test
{
namespace
{

class BlackreelDiskTest : public BlackreelTest
{
protected:
  static void SetUpTestSuite()
  {
    // Before any thread exists, so that every later thread and child shares
    // the private namespace.
    if (
      unshare(CLONE_NEWNS) == 0 &&
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      private_mounts_ = true;
    } else {
      mount_error_ = std::strerror(errno);
    }
    BlackreelTest::SetUpTestSuite();
  }

  void SetUp() override
  {
    if (!private_mounts_) { GTEST_SKIP() << "no private mount namespace: " << mount_error_; }
    BlackreelTest::SetUp();
    disk_ = dir_ / "disk";
    fs::create_directories(disk_);
    ASSERT_EQ(mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=16m"), 0) << std::strerror(errno);
    mounted_ = true;
    log_dir_ = disk_ / "log";
    root_ = log_dir_ / log_recorder::kRootName;
  }

  void TearDown() override
  {
    if (!private_mounts_) { return; }
    stop_streams();
    recorders_.clear();
    if (filler_ >= 0) { close(filler_); }
    if (mounted_) { umount2(disk_.c_str(), MNT_DETACH); }
    BlackreelTest::TearDown();
  }

  // Takes every free byte of the disk until `done()` holds: the recorder
  // frees its own segments and the filler takes that space too.
  bool fill_until(const std::function<bool()> & done, std::chrono::milliseconds timeout)
  {
    if (filler_ < 0) {
      filler_ = open((disk_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    const std::string chunk(64 * 1024, 'f');
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "filler fd " << filler_ << ", free " << fs::space(disk_).available
                      << ", root usage " << log_recorder::root_usage(root_);
        return false;
      }
      if (write(filler_, chunk.data(), chunk.size()) <= 0) { std::this_thread::sleep_for(20ms); }
    }
    return true;
  }

  // Goes on taking every byte that comes free while `go` holds.
  void keep_filling(const std::function<bool()> & go)
  {
    const std::string chunk(64 * 1024, 'f');
    while (go()) {
      if (write(filler_, chunk.data(), chunk.size()) <= 0) { std::this_thread::sleep_for(5ms); }
    }
  }
  void keep_filling(std::chrono::milliseconds duration)
  {
    const auto end = std::chrono::steady_clock::now() + duration;
    keep_filling([end] { return std::chrono::steady_clock::now() < end; });
  }

  static size_t count(const tobrin_test::ChildProcess & p, const std::string & text)
  {
    size_t n = 0;
    for (auto at = p.output().find(text); at != std::string::npos;
         at = p.output().find(text, at + 1)) {
      ++n;
    }
    return n;
  }

  // Reads what the child has written so far.
  static void pump(tobrin_test::ChildProcess & p) { p.wait_for_output("\x01", 20ms); }

  void free_filler()
  {
    close(filler_);
    filler_ = -1;
    fs::remove(disk_ / "filler");
  }

  // The completed segments, read from copies: the recorder may delete its
  // oldest ones at any time to win space back, so one that goes while it
  // is copied is skipped. Returns how many were checked.
  int expect_completed_segments_sound()
  {
    int checked = 0;
    const fs::path copies = dir_ / ("copies" + std::to_string(++snapshots_));
    for (const auto & s : segments()) {
      if (!s.completed) { continue; }
      const fs::path copy = copies / s.path.filename();
      std::error_code ec;
      fs::create_directories(copy);
      fs::copy(s.path, copy, fs::copy_options::recursive, ec);
      if (ec || !fs::exists(copy / log_recorder::kCompletedMarker)) { continue; }
      const int n = total(count_messages(copy));
      EXPECT_GT(n, 0) << s.path;
      expect_reference_readers_accept(copy, n);
      ++checked;
    }
    return checked;
  }

  static inline bool private_mounts_ = false;
  static inline std::string mount_error_;
  fs::path disk_;
  bool mounted_ = false;
  int filler_ = -1;
  int snapshots_ = 0;
};

// A disk that another writer keeps filling first costs the blackbox its own
// oldest segments, but never the newest: deleting cannot make room that the
// other writer takes, so it suspends with an ERROR that says why. It resumes
// by itself once space returns, and exits non-zero when stopped while still
// suspended. No damaged segment is ever marked completed.
TEST_F(BlackreelDiskTest, FullDiskIsReportedAndRecoveredFrom)
{
  auto pub = publisher("/info/joint_feedback");
  auto & rec = start_recorder(
    {"segment_max_bytes:=1048576", "max_disk_bytes:=67108864", "segment_duration_sec:=1",
     "min_free_disk_bytes:=1048576", "retry_interval_sec:=0.3"});
  ASSERT_TRUE(rec.wait_for_output("Logging topic: /info/joint_feedback", 10s)) << rec.output();
  streaming_ = true;
  streams_.emplace_back([this, pub] {
    std::mt19937 rng(3);
    std_msgs::msg::String m;
    while (streaming_) {
      m.data.assign(20000, ' ');
      for (auto & c : m.data) { c = static_cast<char>('A' + rng() % 26); }
      pub->publish(m);
      std::this_thread::sleep_for(10ms);
    }
  });
  ASSERT_TRUE(eventually([&] { return completed_count() >= 2; }, 20s)) << rec.output();

  // Suspended while the disk stays full, still lacking its reserve.
  const auto starved = [&] {
    pump(rec);
    return count(rec, "Blackbox writes suspended: ") > count(rec, "Blackbox writes resumed") &&
           fs::space(disk_).available < 1048576;
  };
  ASSERT_TRUE(fill_until(starved, 30s)) << rec.output();
  // The filler goes on taking whatever comes free for a while: the newest
  // segment stays all the same.
  keep_filling(2s);
  EXPECT_TRUE(rec.wait_for_output("BLACKBOX_LOW_DISK_SPACE; ", 5s)) << rec.output();
  EXPECT_GE(completed_count(), 1u) << "the newest segment is kept\n" << rec.output();
  EXPECT_EQ(rec.wait_exit(0ms), -1) << "the node keeps running";

  // Space returns: writing resumes with fresh segments.
  const size_t resumes = count(rec, "Blackbox writes resumed");
  free_filler();
  ASSERT_TRUE(eventually(
    [&] {
      pump(rec);
      return count(rec, "Blackbox writes resumed") > resumes;
    },
    10s))
    << rec.output();
  ASSERT_TRUE(eventually([&] { return completed_count() >= 1; }, 20s)) << rec.output();
  EXPECT_GE(expect_completed_segments_sound(), 1);

  // Full again and stopped while starved: the exit code says so. How many
  // segments are left then depends on how fast the filler takes what each
  // deletion frees, so only the starvation is waited for.
  ASSERT_TRUE(fill_until(starved, 30s)) << rec.output();
  stop_streams();
  // The other writer goes on until the recorder has ended, or space could
  // come free and the recorder resume before it reads the signal.
  std::atomic<bool> filling{true};
  std::thread other_writer([&] { keep_filling([&] { return filling.load(); }); });
  rec.signal(SIGINT);
  const int rc = rec.wait_exit(20s);
  filling = false;
  other_writer.join();
  EXPECT_EQ(rc, 1) << rec.output();
  EXPECT_TRUE(rec.output().find("Blackbox writer finished; dropped=") != std::string::npos);
  expect_completed_segments_sound();
}

}  // namespace
}  // namespace blackreel_test
