// The record/play lease and the finished-bag check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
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

// Exercises the record/play lease, the folder it lives in, the counter of skipped publications and
// the check of a recorded bag. Lease names carry the process id because the lock folder is shared
// by all programs of one user, so parallel runs do not block each other. Failures are compared as
// exact exception text, with an empty string meaning success. Bags and trial folders live in a
// temporary directory removed at scope end, while lock paths lie outside it.
std::string unique_name(const std::string & tag)
{
  return "/record_play_test_" + std::to_string(getpid()) + "_" + tag;
}

// Returns "" when f throws nothing, so comparing with "" asserts success. Something thrown that is
// not a std::exception passes through and fails the test.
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
    // mkdtemp overwrites the six X in place, so this must be a writable array and not a pointer to
    // a literal. path_ copies the result before the array goes out of scope.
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
  // Closing finishes the mcap file and writes metadata.yaml. Both must be on disk before the
  // folder is verified.
  writer.close();
}

}  // namespace

TEST(LeasePath, IsTheHexOfTheNameInAPrivateFolder)
{
  EXPECT_EQ(hesk::lease_directory(), "/tmp/hesk-" + std::to_string(geteuid()));
  EXPECT_EQ(hesk::lease_path("/"), hesk::lease_directory() + "/hesk-record-play-2f.lock");
  EXPECT_EQ(hesk::lease_path(""), hesk::lease_directory() + "/hesk-record-play-.lock");
  EXPECT_EQ(hesk::lease_path("/yx"), hesk::lease_directory() + "/hesk-record-play-2f7978.lock");
  // A byte above 0x7f must still give two digits; a sign-extended char would print as ffffffff.
  EXPECT_EQ(hesk::lease_path("\xff"), hesk::lease_directory() + "/hesk-record-play-ff.lock");
}

// Programs of one user started from a login shell, as a service or with
// another home compute one lease, so each excludes the others.
TEST(LeasePath, IsTheSameWhateverTheEnvironment)
{
  // Copies the value, since a later setenv may invalidate the pointer from getenv. The optional
  // keeps unset apart from set but empty, so restore can bring back either.
  const auto saved = [](const char * key) -> std::optional<std::string> {
    const char * value = std::getenv(key);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto restore = [](const char * key, const std::optional<std::string> & value) {
    value ? setenv(key, value->c_str(), 1) : unsetenv(key);
  };
  const auto runtime = saved("XDG_RUNTIME_DIR");
  const auto home = saved("HOME");
  TempDir tmp;
  const std::string private_runtime = (tmp.path() / "run").string();
  fs::create_directory(private_runtime);
  // Makes this a usable private runtime folder, so a lease path that followed XDG_RUNTIME_DIR
  // would show up in the first case.
  fs::permissions(private_runtime, fs::perms::owner_all);
  struct Case
  {
    const char * runtime;
    const char * home;
  };
  const std::vector<Case> cases = {
    {private_runtime.c_str(), "/home/op"},
    {nullptr, "/home/op"},
    {"relative", "/root"},
    {"", nullptr},
    {nullptr, nullptr},
  };
  const std::string name = unique_name("environment");
  hesk::ActivityLease first;
  // Taken under the original environment and held through the loop, so each changed environment
  // has to meet this same lock.
  first.acquire(name);
  const std::string expected = hesk::lease_path(name);
  for (const Case & c : cases) {
    SCOPED_TRACE(std::string(c.runtime ? c.runtime : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    c.runtime ? setenv("XDG_RUNTIME_DIR", c.runtime, 1) : unsetenv("XDG_RUNTIME_DIR");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    EXPECT_EQ(hesk::lease_path(name), expected);
    hesk::ActivityLease second;
    EXPECT_EQ(error_of([&] { second.acquire(name); }), "RECORD_PLAY_BUSY");
    hesk::ActivityLease other;
    EXPECT_NO_THROW(other.acquire(name + "_other"));
  }
  // The loop uses only EXPECT checks, so a failed one does not skip this restore and leak the
  // changes into later tests.
  restore("XDG_RUNTIME_DIR", runtime);
  restore("HOME", home);
}

TEST(ActivityLease, UsesOnlyAPrivateFolderOfThisUser)
{
  TempDir tmp;
  struct Case
  {
    const char * name;
    std::function<void(const fs::path &)> make;
    bool accepted;
  };
  // Returns a maker that holds the mode by value, as it runs after this call has ended. The mode
  // is set in a second step because the umask can clear bits at creation.
  const auto folder = [](fs::perms mode) {
    return [mode](const fs::path & p) {
      fs::create_directory(p);
      fs::permissions(p, mode);
    };
  };
  const std::vector<Case> cases = {
    {"missing: made private", [](const fs::path &) {}, true},
    {"private", folder(fs::perms::owner_all), true},
    {"open to all", folder(fs::perms::all), false},
    {"readable by the group", folder(fs::perms::owner_all | fs::perms::group_read), false},
    {"a link to a private folder",
     [&](const fs::path & p) {
       // The target alone would be accepted, so the refusal can only come from the link.
       folder(fs::perms::owner_all)(p.string() + "_target");
       fs::create_directory_symlink(p.string() + "_target", p);
     },
     false},
    {"a file", [](const fs::path & p) { std::ofstream(p) << "x"; }, false},
    {"another user's",
     [&](const fs::path & p) {
       folder(fs::perms::owner_all)(p);
       // Only root can hand a folder to another user; elsewhere this case
       // is a private folder of ours, accepted as such.
       if (geteuid() == 0) { EXPECT_EQ(chown(p.c_str(), 4242, 4242), 0); }
     },
     geteuid() != 0},
  };
  int n = 0;
  for (const Case & c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp.path() / ("lease_" + std::to_string(++n));
    c.make(dir);
    // On success the returned descriptor is closed here; on refusal the exception comes before
    // close is reached.
    const std::string error = error_of([&] { close(hesk::open_private_folder(dir.string())); });
    if (c.accepted) {
      EXPECT_EQ(error, "");
      struct stat st
      {};
      // lstat does not follow links, so this proves a real folder stands at the path, including
      // the one made for the missing case.
      ASSERT_EQ(lstat(dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      EXPECT_EQ(
        error, "ACTIVITY_LOCK: lease folder " + dir.string() + " is not a private folder of this user");
    }
  }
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
  // The steps share one counter, so their order matters. After 8, number 11 means 9 and 10 were
  // missed: 11 - 8 - 1 = 2. The late 10 must not lower the mark of 12, or 13 would report 2. The
  // unknown 0 leaves the mark at 13, so 15 reports 1.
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
  // Both leases belong to one process, so the lock must exclude per holder. Classic fcntl record
  // locks, owned by the process, would let this through.
  EXPECT_EQ(error_of([&] { second.acquire(name); }), "RECORD_PLAY_BUSY");
  EXPECT_FALSE(second.held());
  EXPECT_NO_THROW(other.acquire(name + "_other"));
  first.release();
  // Releasing an empty lease is harmless.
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
  // The moved-from lease must be empty, otherwise its release would also act on the lock now owned
  // by moved.
  EXPECT_FALSE(held.held());
  EXPECT_TRUE(moved.held());
  EXPECT_EQ(error_of([&] { probe.acquire(a); }), "RECORD_PLAY_BUSY") << "still locked";

  hesk::ActivityLease target;
  target.acquire(b);
  // Target gives up b and takes over a without a moment in which a is free.
  target = std::move(moved);
  EXPECT_NO_THROW(probe.acquire(b)) << "the target's own lease was released";
  // Probe has to be empty before it tries a, since acquiring on a lease already held can be a
  // no-op that reports no error.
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
  // Creating the link fails if something is already at the path; removing a missing file is no
  // error.
  fs::remove(path);
  fs::create_symlink("/tmp/somewhere_else", path);
  hesk::ActivityLease lease;
  // This is the system's text for ELOOP, which open reports when told not to follow a link. The
  // link's target need not exist.
  EXPECT_EQ(
    error_of([&] { lease.acquire(name); }), "ACTIVITY_LOCK: Too many levels of symbolic links");
  EXPECT_FALSE(lease.held());
  // Removes the link itself. The lock folder is not temporary, so nothing else would clean it up.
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
  // No messages is a valid recording as long as zero is expected.
  EXPECT_NO_THROW(hesk::verify_finalized_mcap(empty.string(), 0));
}

TEST(VerifyFinalizedMcap, RefusesIncompleteFolders)
{
  // Eight raw bytes without a terminating zero, so they are written with an explicit length. Being
  // static, the array needs no capture in file_of.
  static const char magic[8] = {'\x89', 'M', 'C', 'A', 'P', '0', '\r', '\n'};
  struct Case
  {
    const char * name;
    std::function<void(const fs::path &)> make;
    const char * error;
  };
  const auto metadata = [](const fs::path & d) {
    fs::create_directories(d);
    // Not empty, which is enough to get past the metadata check and let the later cases fail on
    // the mcap file.
    std::ofstream(d / "metadata.yaml") << "rosbag2_bagfile_information: {}\n";
  };
  // The file size is filler plus 8 with the magic, or filler alone without it.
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
       // Both files are 16 bytes and end in the magic, so only their names disqualify them: the
       // extension is case-sensitive and must come last.
       file_of(d / "x.MCAP", 8, true);
       file_of(d / "x.mcap.tmp", 8, true);
     },
     "MCAP_FILE_MISSING"},
    {"15 bytes",
     [&](const fs::path & d) {
       metadata(d);
       // 7 + 8 = 15 bytes, one short of the opening and closing magic of 8 bytes each.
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
       // The linked file has 16 bytes, enough to pass the size check, so the link itself is what
       // gets refused.
       file_of(d / "real", 8, true);
       fs::create_symlink(d / "real", d / "a.mcap");
     },
     "MCAP_FILE_INCOMPLETE"},
    {"no closing magic",
     [&](const fs::path & d) {
       metadata(d);
       // 32 bytes are long enough, so the check gets as far as the ending.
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
    // Expecting 0 messages keeps a count mismatch from standing in for the error each case is
    // about.
    EXPECT_EQ(error_of([&] { hesk::verify_finalized_mcap(dir.string(), 0); }), c.error);
  }
}
