// The record/play lease and the finished-bag check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>
#include <fstream>
#include <string>

#include "hesk/publication_gaps.hpp"
#include "hesk/record_play.hpp"
#include "rosbag2_cpp/writer.hpp"
#include "std_msgs/msg/string.hpp"

namespace fs = std::filesystem;

namespace
{

std::string unique_name(const std::string & tag)
{
  return "/record_play_test_" + std::to_string(getpid()) + "_" + tag;
}

std::string error_of(const std::function<void()> & f)
{
  try {
    f();
  } catch (const std::exception & e) {
    return e.what();
  }
  return "";
}

class TempDir
{
public:
  TempDir()
  {
    char pattern[] = "/tmp/record_play_testXXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path & path() const { return path_; }

private:
  fs::path path_;
};

void write_bag(const fs::path & dir, int messages)
{
  rosbag2_cpp::Writer writer;
  rosbag2_storage::StorageOptions storage;
  storage.uri = dir.string();
  storage.storage_id = "mcap";
  writer.open(storage, rosbag2_cpp::ConverterOptions{});
  std_msgs::msg::String m;
  for (int i = 0; i < messages; ++i) {
    m.data = "message " + std::to_string(i);
    writer.write(m, "/chatter", rclcpp::Time(1000 + i));
  }
  writer.close();
}

}  // namespace

TEST(LeasePath, IsTheHexOfTheNameInAPrivateFolder)
{
  EXPECT_EQ(hesk::lease_path("/"), hesk::lease_directory() + "/hesk-record-play-2f.lock");
  EXPECT_EQ(hesk::lease_path(""), hesk::lease_directory() + "/hesk-record-play-.lock");
  EXPECT_EQ(hesk::lease_path("/yx"), hesk::lease_directory() + "/hesk-record-play-2f7978.lock");
  EXPECT_EQ(hesk::lease_path("\xff"), hesk::lease_directory() + "/hesk-record-play-ff.lock");
}

TEST(LeasePath, LivesInTheRuntimeFolderElseTheHomeFolder)
{
  const std::string runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  struct Case
  {
    const char * runtime;
    const char * home;
    std::string expected;
  };
  const std::vector<Case> cases = {
    {"/run/user/1000", "/home/op", "/run/user/1000/hesk"},
    {nullptr, "/home/op", "/home/op/.hesk"},
    {"relative", "/home/op", "/home/op/.hesk"},
    {"", "/home/op", "/home/op/.hesk"},
    {nullptr, nullptr, ""},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE(c.expected);
    c.runtime ? setenv("XDG_RUNTIME_DIR", c.runtime, 1) : unsetenv("XDG_RUNTIME_DIR");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    EXPECT_EQ(hesk::lease_directory(), c.expected);
  }
  hesk::ActivityLease lease;
  EXPECT_EQ(
    error_of([&] { lease.acquire("/x"); }),
    "ACTIVITY_LOCK: no folder for the lease: neither XDG_RUNTIME_DIR nor HOME is set");
  runtime.empty() ? unsetenv("XDG_RUNTIME_DIR") : setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  home.empty() ? unsetenv("HOME") : setenv("HOME", home.c_str(), 1);
}

TEST(ActivityLease, RefusesALeaseFolderThatIsNotPrivate)
{
  TempDir tmp;
  const std::string runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  fs::create_directory(tmp.path() / "hesk");
  fs::permissions(tmp.path() / "hesk", fs::perms::all);
  hesk::ActivityLease lease;
  EXPECT_EQ(
    error_of([&] { lease.acquire(unique_name("open")); }),
    "ACTIVITY_LOCK: lease folder " + (tmp.path() / "hesk").string() +
      " is not a private folder of this user");
  EXPECT_FALSE(lease.held());
  runtime.empty() ? unsetenv("XDG_RUNTIME_DIR") : setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

TEST(PublicationGapCounter, CountsWhatEachPublisherSkipped)
{
  const auto info = [](uint8_t publisher, uint64_t sequence) {
    rmw_message_info_t m{};
    m.publisher_gid.data[0] = publisher;
    m.publication_sequence_number = sequence;
    return rclcpp::MessageInfo(m);
  };
  struct Step
  {
    uint8_t publisher;
    uint64_t sequence;
    uint64_t missed;
  };
  const std::vector<Step> steps = {
    {1, 7, 0},   // a publisher's first message: what came before is not ours
    {1, 8, 0},   {1, 11, 2}, {2, 1, 0},  // another publisher counts on its own
    {2, 5, 3},   {1, 12, 0}, {1, 12, 0},  // a repeat
    {1, 10, 0},  // an older number is no loss
    {1, 13, 0},  {1, 0, 0},  // unknown number
    {1, 15, 1},
  };
  hesk::PublicationGapCounter gaps;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gaps.missed_before(info(steps[i].publisher, steps[i].sequence)), steps[i].missed);
  }
}

TEST(ActivityLease, ExcludesASecondHolderOfTheSameNameOnly)
{
  const std::string name = unique_name("busy");
  hesk::ActivityLease first, second, other;
  first.acquire(name);
  EXPECT_NO_THROW(first.acquire(name));  // already held: nothing changes
  EXPECT_EQ(error_of([&] { second.acquire(name); }), "RECORD_PLAY_BUSY");
  EXPECT_FALSE(second.held());
  EXPECT_NO_THROW(other.acquire(name + "_other"));
  first.release();
  first.release();
  EXPECT_NO_THROW(second.acquire(name));
  EXPECT_TRUE(second.held());

  const struct stat st = [] {
    struct stat s
    {};
    lstat(hesk::lease_directory().c_str(), &s);
    return s;
  }();
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ActivityLease, MovingHandsTheLockOverAndReleasesTheTargetsOldOne)
{
  const std::string a = unique_name("move_a");
  const std::string b = unique_name("move_b");
  hesk::ActivityLease held, probe;
  held.acquire(a);
  hesk::ActivityLease moved(std::move(held));
  EXPECT_FALSE(held.held());
  EXPECT_TRUE(moved.held());
  EXPECT_EQ(error_of([&] { probe.acquire(a); }), "RECORD_PLAY_BUSY") << "still locked";

  hesk::ActivityLease target;
  target.acquire(b);
  target = std::move(moved);
  EXPECT_NO_THROW(probe.acquire(b)) << "the target's own lease was released";
  probe.release();
  EXPECT_EQ(error_of([&] { probe.acquire(a); }), "RECORD_PLAY_BUSY");
  target.release();
  EXPECT_NO_THROW(probe.acquire(a));
}

TEST(ActivityLease, RefusesALinkPlantedAtTheLockPath)
{
  const std::string name = unique_name("link");
  hesk::ActivityLease probe;
  probe.acquire(name + "_probe");  // makes the private folder
  probe.release();
  const std::string path = hesk::lease_path(name);
  fs::remove(path);
  fs::create_symlink("/tmp/somewhere_else", path);
  hesk::ActivityLease lease;
  EXPECT_EQ(
    error_of([&] { lease.acquire(name); }), "ACTIVITY_LOCK: Too many levels of symbolic links");
  EXPECT_FALSE(lease.held());
  fs::remove(path);
}

TEST(VerifyFinalizedMcap, AcceptsAFinishedBagWithTheExpectedCount)
{
  TempDir tmp;
  const fs::path bag = tmp.path() / "bag";
  write_bag(bag, 5);
  EXPECT_NO_THROW(hesk::verify_finalized_mcap(bag.string(), 5));
  EXPECT_EQ(
    error_of([&] { hesk::verify_finalized_mcap(bag.string(), 4); }), "MCAP_MESSAGE_COUNT_MISMATCH");
  const fs::path empty = tmp.path() / "empty";
  write_bag(empty, 0);
  EXPECT_NO_THROW(hesk::verify_finalized_mcap(empty.string(), 0));
}

TEST(VerifyFinalizedMcap, RefusesIncompleteFolders)
{
  static const char magic[8] = {'\x89', 'M', 'C', 'A', 'P', '0', '\r', '\n'};
  struct Case
  {
    const char * name;
    std::function<void(const fs::path &)> make;
    const char * error;
  };
  const auto metadata = [](const fs::path & d) {
    fs::create_directories(d);
    std::ofstream(d / "metadata.yaml") << "rosbag2_bagfile_information: {}\n";
  };
  const auto file_of = [](const fs::path & p, size_t filler, bool with_magic) {
    std::ofstream out(p, std::ios::binary);
    out << std::string(filler, 'x');
    if (with_magic) { out.write(magic, 8); }
  };
  const std::vector<Case> cases = {
    {"no metadata", [](const fs::path & d) { fs::create_directories(d); },
     "MCAP_METADATA_MISSING_OR_EMPTY"},
    {"empty metadata",
     [](const fs::path & d) {
       fs::create_directories(d);
       std::ofstream(d / "metadata.yaml");
     },
     "MCAP_METADATA_MISSING_OR_EMPTY"},
    {"no mcap file",
     [&](const fs::path & d) {
       metadata(d);
       file_of(d / "x.MCAP", 8, true);
       file_of(d / "x.mcap.tmp", 8, true);
     },
     "MCAP_FILE_MISSING"},
    {"15 bytes",
     [&](const fs::path & d) {
       metadata(d);
       file_of(d / "a.mcap", 7, true);
     },
     "MCAP_FILE_INCOMPLETE"},
    {"a folder named .mcap",
     [&](const fs::path & d) {
       metadata(d);
       fs::create_directories(d / "a.mcap");
     },
     "MCAP_FILE_INCOMPLETE"},
    {"a link",
     [&](const fs::path & d) {
       metadata(d);
       file_of(d / "real", 8, true);
       fs::create_symlink(d / "real", d / "a.mcap");
     },
     "MCAP_FILE_INCOMPLETE"},
    {"no closing magic",
     [&](const fs::path & d) {
       metadata(d);
       file_of(d / "a.mcap", 32, false);
     },
     "MCAP_FOOTER_INCOMPLETE"},
    // Ends in the magic, but has no footer or summary: not a finished file.
    {"magic only",
     [&](const fs::path & d) {
       metadata(d);
       file_of(d / "a.mcap", 8, true);
     },
     "MCAP_FOOTER_INCOMPLETE"},
  };
  TempDir tmp;
  int i = 0;
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp.path() / std::to_string(i++);
    c.make(dir);
    EXPECT_EQ(error_of([&] { hesk::verify_finalized_mcap(dir.string(), 0); }), c.error);
  }
}
