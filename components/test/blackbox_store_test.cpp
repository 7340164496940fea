// The blackbox root on disk without ROS: markers, the managed-segment test,
// root ownership and its lock, and the quota's choice of what to delete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "log_recorder/blackbox_store.hpp"

namespace fs = std::filesystem;
using namespace log_recorder;

namespace
{

class BlackboxStoreTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    char pattern[] = "/tmp/blackbox_storeXXXXXX";
    dir_ = mkdtemp(pattern);
    root_ = dir_ / kRootName;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write_file(const fs::path & path, const std::string & text)
  {
    std::ofstream(path, std::ios::binary) << text;
  }
  // A closed segment as the writer leaves it, with `bytes` of bag data.
  fs::path make_segment(const std::string & name, size_t bytes, bool completed = true)
  {
    const fs::path seg = root_ / name;
    fs::create_directories(seg);
    write_file(seg / kSegmentMarker, "HESK_BLACKBOX_V1\n");
    write_file(seg / (name + "_0.mcap"), std::string(bytes, 'x'));
    write_file(seg / "metadata.yaml", "rosbag2_bagfile_information: {}\n");
    if (completed) { write_file(seg / kCompletedMarker, "HESK_BLACKBOX_V1\n"); }
    return seg;
  }
  std::vector<std::string> segments() const
  {
    std::vector<std::string> out;
    for (const auto & e : fs::directory_iterator(root_)) {
      if (e.path().filename().string().rfind("segment-", 0) == 0) {
        out.push_back(e.path().filename().string());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  fs::path root_;
};

TEST_F(BlackboxStoreTest, MarkerFirstLineDecides)
{
  struct Row
  {
    std::string content;
    bool marker;
  };
  const std::vector<Row> rows{
    {"HESK_BLACKBOX_V1\n", true},
    {"HESK_BLACKBOX_V1", true},
    {"HESK_BLACKBOX_V1\nanything after the first line\n", true},
    {"HESK_BLACKBOX_V1\r\n", false},
    {"HESK_BLACKBOX_V1x\n", false},
    {"HESK_BLACKBOX_V\n", false},
    {"", false},
  };
  for (const auto & row : rows) {
    write_file(dir_ / "m", row.content);
    EXPECT_EQ(owned_marker(dir_ / "m"), row.marker) << '"' << row.content << '"';
  }
  // A link to a marker, a folder and a missing file are no markers.
  write_file(dir_ / "real", "HESK_BLACKBOX_V1\n");
  fs::create_symlink(dir_ / "real", dir_ / "link");
  EXPECT_FALSE(owned_marker(dir_ / "link"));
  fs::create_directory(dir_ / "folder");
  EXPECT_FALSE(owned_marker(dir_ / "folder"));
  EXPECT_FALSE(owned_marker(dir_ / "missing"));
}

TEST_F(BlackboxStoreTest, MarkerNeverWritesThroughALinkOrOverAFile)
{
  marker(dir_ / "new");
  std::ifstream in(dir_ / "new", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "HESK_BLACKBOX_V1\n");
  EXPECT_EQ(fs::file_size(dir_ / "new"), 17u);

  write_file(dir_ / "victim", "precious");
  fs::create_symlink(dir_ / "victim", dir_ / "trap");
  EXPECT_THROW(marker(dir_ / "trap"), std::runtime_error);
  EXPECT_THROW(marker(dir_ / "victim"), std::runtime_error);
  std::ifstream victim(dir_ / "victim");
  std::string kept;
  victim >> kept;
  EXPECT_EQ(kept, "precious");
}

TEST_F(BlackboxStoreTest, ManagedSegmentTable)
{
  fs::create_directories(root_);
  const fs::path good = make_segment("segment-2025-01-01-00-00-00-000001", 10);
  EXPECT_TRUE(managed_segment(good));
  EXPECT_TRUE(managed_segment(make_segment("segment-2025-01-01-00-00-00-000002", 10, false)))
    << "a segment cut short by a crash is still ours";

  const fs::path extra = make_segment("segment-2025-01-01-00-00-00-000003", 10);
  write_file(extra / "notes.txt", "mine");
  EXPECT_FALSE(managed_segment(extra));
  const fs::path sub = make_segment("segment-2025-01-01-00-00-00-000004", 10);
  fs::create_directory(sub / "inner");
  EXPECT_FALSE(managed_segment(sub));
  const fs::path foreign_mcap = make_segment("segment-2025-01-01-00-00-00-000005", 10);
  write_file(foreign_mcap / "other_0.mcap", "x");
  EXPECT_FALSE(managed_segment(foreign_mcap));
  const fs::path linked = make_segment("segment-2025-01-01-00-00-00-000006", 10);
  fs::create_symlink("/etc/hostname", linked / "metadata.yaml.bak");
  EXPECT_FALSE(managed_segment(linked));

  fs::create_directories(root_ / "segment-x");
  EXPECT_FALSE(managed_segment(root_ / "segment-x")) << "no marker";
  const fs::path named = make_segment("recording-1", 10);
  EXPECT_FALSE(managed_segment(named)) << "name without the prefix";
  fs::create_directory_symlink(good, root_ / "segment-link");
  EXPECT_FALSE(managed_segment(root_ / "segment-link"));
}

TEST_F(BlackboxStoreTest, RootOwnershipAndLock)
{
  // An empty root is taken over: owner marker written, lock held.
  int fd = prepare_root(root_);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(owned_marker(root_ / ".owner"));
  EXPECT_EQ(fs::status(root_ / ".lock").permissions() & fs::perms::group_all, fs::perms::none);
  // A second holder (another open file description) is refused and changes nothing.
  try {
    prepare_root(root_);
    ADD_FAILURE() << "second recorder accepted";
  } catch (const BlackboxError & e) {
    EXPECT_STREQ(e.what(), "BLACKBOX_ALREADY_RUNNING");
    EXPECT_TRUE(e.permanent());
  }
  ::close(fd);
  fd = prepare_root(root_);
  EXPECT_GE(fd, 0) << "the lock dies with its holder";
  ::close(fd);
}

TEST_F(BlackboxStoreTest, ForeignRootsAreRefusedUntouched)
{
  const auto expect_refused = [](const fs::path & root, const std::string & code) {
    try {
      ::close(prepare_root(root));
      ADD_FAILURE() << "accepted " << root;
    } catch (const BlackboxError & e) {
      EXPECT_EQ(std::string(e.what()).rfind(code, 0), 0u) << e.what();
    }
  };
  // Not empty and never owned: nothing is written into it, not even a lock.
  fs::create_directories(root_);
  write_file(root_ / "someone_elses.txt", "x");
  expect_refused(root_, "BLACKBOX_ROOT_NOT_OWNED");
  EXPECT_FALSE(fs::exists(root_ / ".lock"));
  EXPECT_FALSE(fs::exists(root_ / ".owner"));

  // ".owner" that is no marker.
  fs::remove(root_ / "someone_elses.txt");
  write_file(root_ / ".owner", "HESK_BLACKBOX_V1\r\n");
  expect_refused(root_, "BLACKBOX_ROOT_NOT_OWNED");

  // The root itself a link to a real root.
  const fs::path elsewhere = dir_ / "elsewhere";
  ::close(prepare_root(elsewhere));
  fs::remove_all(root_);
  fs::create_directory_symlink(elsewhere, root_);
  expect_refused(root_, "BLACKBOX_ROOT_SYMLINK");

  // A ".lock" that is a link is a lock failure with its cause, not "already running".
  fs::remove(root_);
  ::close(prepare_root(root_));
  fs::remove(root_ / ".lock");
  fs::create_symlink(dir_ / "lock_target", root_ / ".lock");
  expect_refused(root_, "BLACKBOX_LOCK_FAILED");
  EXPECT_FALSE(fs::exists(dir_ / "lock_target"));
}

TEST_F(BlackboxStoreTest, QuotaDeletesOldestManagedSegmentsOnly)
{
  ::close(prepare_root(root_));
  constexpr uint64_t kSeg = 1000;
  make_segment("segment-2025-01-01-00-00-03-000000", 1500);
  make_segment("segment-2025-01-01-00-00-01-000000", 1500, false);  // crashed, oldest
  make_segment("segment-2025-01-01-00-00-02-000000", 1500);
  fs::create_directories(root_ / "segment-0-notes");
  write_file(root_ / "segment-0-notes" / "notes.txt", std::string(500, 'n'));  // unmanaged

  // About 5.2 KB on disk: room for two more 1000-byte segments under 8000, none goes.
  reserve_segment(root_, {8000, kSeg, 0});
  EXPECT_EQ(segments().size(), 4u);

  // Less room: the oldest go first, the crashed one included.
  reserve_segment(root_, {5700, kSeg, 0});
  EXPECT_EQ(
    segments(), (std::vector<std::string>{
                  "segment-0-notes", "segment-2025-01-01-00-00-02-000000",
                  "segment-2025-01-01-00-00-03-000000"}));

  // A segment count limit of 2 leaves one, so that the next makes two.
  reserve_segment(root_, {1000000, kSeg, 2});
  EXPECT_EQ(
    segments(),
    (std::vector<std::string>{"segment-0-notes", "segment-2025-01-01-00-00-03-000000"}));

  // Only unmanaged bytes left over the quota: refused, and they stay.
  try {
    reserve_segment(root_, {2500, kSeg, 0});
    ADD_FAILURE() << "quota reported as available";
  } catch (const BlackboxError & e) {
    EXPECT_STREQ(e.what(), "BLACKBOX_QUOTA_UNAVAILABLE; unmanaged files are preserved");
  }
  EXPECT_EQ(segments(), (std::vector<std::string>{"segment-0-notes"}));
  EXPECT_TRUE(fs::exists(root_ / "segment-0-notes" / "notes.txt"));
}

TEST_F(BlackboxStoreTest, SpaceIsWonBackOldestFirstButNeverFromTheOpenSegment)
{
  ::close(prepare_root(root_));
  const fs::path open = make_segment("segment-2025-01-01-00-00-01-000000", 10, false);
  make_segment("segment-2025-01-01-00-00-03-000000", 10);
  make_segment("segment-2025-01-01-00-00-02-000000", 10);
  fs::create_directories(root_ / "segment-0");  // unmanaged, sorts first
  const auto freed = delete_oldest_segment(root_, open);
  ASSERT_TRUE(freed);
  EXPECT_GE(*freed, 10u) << "the bytes its files held";
  EXPECT_EQ(
    segments(),
    (std::vector<std::string>{
      "segment-0", "segment-2025-01-01-00-00-01-000000", "segment-2025-01-01-00-00-03-000000"}));
  EXPECT_FALSE(delete_oldest_segment(root_, open, 1)) << "the newest closed one is kept";
  EXPECT_TRUE(delete_oldest_segment(root_, open));
  EXPECT_FALSE(delete_oldest_segment(root_, open));
  EXPECT_TRUE(delete_oldest_segment(root_));
  EXPECT_FALSE(delete_oldest_segment(root_));
  EXPECT_EQ(segments(), (std::vector<std::string>{"segment-0"}));
}

// A recorder killed while its bag was opening leaves a segment folder
// without its marker; at the next start such a folder becomes managed
// again, so that the quota can delete it in its turn. Anything that is not
// plainly such a folder stays unmanaged.
TEST_F(BlackboxStoreTest, SegmentsCutShortWhileOpeningAreAdopted)
{
  ::close(prepare_root(root_));
  const auto unmarked = [&](const std::string & name, bool with_bag) {
    const fs::path seg = root_ / name;
    fs::create_directories(seg);
    if (with_bag) { write_file(seg / (name + "_0.mcap"), std::string(100, 'x')); }
    return seg;
  };
  struct Case
  {
    fs::path folder;
    bool adopted;
  };
  const fs::path with_extra = unmarked("segment-2025-01-01-00-00-03-000000", true);
  write_file(with_extra / "notes.txt", "mine");
  const fs::path linked = root_ / "segment-2025-01-01-00-00-05-000000";
  fs::create_directory_symlink(unmarked("elsewhere", true), linked);
  const std::vector<Case> cases = {
    {unmarked("segment-2025-01-01-00-00-01-000000", true), true},
    {unmarked("segment-2025-01-01-00-00-02-000000", false), true},  // killed after mkdir
    {unmarked("segment-2025-01-01-00-00-02-000000-1", true), true},
    {with_extra, false},
    {unmarked("segment-x", true), false},
    {unmarked("segment-2025-01-01-00-00-04-00000", true), false},  // not the name's shape
    {linked, false},
    {make_segment("segment-2025-01-01-00-00-06-000000", 10, false), true},  // already ours
  };
  EXPECT_EQ(adopt_unmarked_segments(root_), 3u);
  for (const Case & c : cases) {
    SCOPED_TRACE(c.folder.string());
    EXPECT_EQ(managed_segment(c.folder), c.adopted);
  }
  EXPECT_FALSE(fs::exists(root_ / "elsewhere" / kSegmentMarker));
  EXPECT_EQ(adopt_unmarked_segments(root_), 0u) << "once is enough";
}

TEST_F(BlackboxStoreTest, SyncPathRefusesLinksAndReportsTheCause)
{
  write_file(dir_ / "file", "x");
  EXPECT_NO_THROW(sync_path(dir_ / "file", false));
  EXPECT_NO_THROW(sync_path(dir_, true));
  fs::create_symlink(dir_ / "file", dir_ / "link");
  try {
    sync_path(dir_ / "link", false);
    ADD_FAILURE() << "synced through a link";
  } catch (const std::runtime_error & e) {
    EXPECT_EQ(std::string(e.what()).rfind("BLACKBOX_FSYNC_OPEN_FAILED", 0), 0u) << e.what();
  }
  EXPECT_THROW(sync_path(dir_ / "file", true), std::runtime_error) << "a file is no folder";
}

TEST(TimestampedName, SortsByTimeAndHasMicroseconds)
{
  const std::string a = timestamped_name("segment-");
  usleep(2000);
  const std::string b = timestamped_name("segment-");
  ASSERT_EQ(a.size(), std::string("segment-2025-03-01-14-05-09-004211").size()) << a;
  EXPECT_LT(a, b);
}

}  // namespace
