// The replay node's plain rules: name and topic forms, the record_dir
// containment of service names, the newest-bag scan, the status escaping and
// the session request texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "dorvo_replay/replay_names.hpp"

namespace
{

namespace fs = std::filesystem;
using namespace dorvo_replay;

// A scratch folder that lives as long as the object: stack unwinding removes it on a normal end,
// on a failed ASSERT and on an exception alike.
class ScratchDir
{
public:
  // The process id separates test programs running in parallel, the clock count separates objects
  // within one program. The name has to do this alone, because create_directories accepts a folder
  // that already exists.
  ScratchDir()
  : path_(
      fs::temp_directory_path() /
      ("replay_names_" + std::to_string(::getpid()) + "_" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
  {
    fs::create_directories(path_);
  }
  // remove_all deletes a symbolic link itself and does not follow it, so a link made inside the
  // folder costs its target nothing.
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path & path() const { return path_; }

private:
  fs::path path_;
};

TEST(ReplayNames, TrimExpandAndTopicForms)
{
  EXPECT_EQ(trim(" \t demo\r\n"), "demo");
  EXPECT_EQ(trim(" \t\r\n"), "");
  // A fixed HOME keeps the expected paths independent of the account that runs the test.
  setenv("HOME", "/home/op", 1);
  EXPECT_EQ(expand_user("~"), "/home/op");
  EXPECT_EQ(expand_user("~/a"), "/home/op/a");
  // The tilde counts only as the whole first path component: "~x/a" and a tilde further in stay as
  // they are.
  EXPECT_EQ(expand_user("~x/a"), "~x/a");
  EXPECT_EQ(expand_user("a/~/b"), "a/~/b");
  // Without HOME there is nothing to put in place of the tilde, and the text has to come back
  // unchanged.
  unsetenv("HOME");
  EXPECT_EQ(expand_user("~/dorvo_replay_bags"), "~/dorvo_replay_bags");

  struct Case
  {
    std::string name, ns, resolved;
  };
  // A relative name goes under the namespace with one slash between, an absolute one ignores the
  // namespace, and trailing slashes go. When nothing is left the result is the root "/", not an
  // empty string.
  for (const Case & c : std::vector<Case>{
         {"control/x", "/yx", "/yx/control/x"},
         {"control/x", "/", "/control/x"},
         {"control/x", "/yx//", "/yx/control/x"},
         {"/a//", "/yx", "/a"},
         {"///", "/yx", "/"},
         {"", "", "/"}}) {
    EXPECT_EQ(resolve_topic(c.name, c.ns), c.resolved) << c.name << " in " << c.ns;
  }
  EXPECT_EQ(normalize_absolute_topic("//a/b//"), "/a/b");
  EXPECT_EQ(topic_key("/control/ik_request/vr/"), "control/ik_request/vr");
}

TEST(ReplayNames, ServiceNamesStayInsideRecordDir)
{
  ScratchDir scratch;
  const fs::path root = scratch.path() / "bags";
  fs::create_directories(root / "inner");
  fs::create_directories(scratch.path() / "elsewhere");
  // By its text "escape/run" lies under the root, but the link leads out of it, so a check of the
  // text alone would accept it.
  fs::create_symlink(scratch.path() / "elsewhere", root / "escape");
  const std::string r = root.string();

  EXPECT_EQ(bag_path_inside("run1", r), (root / "run1").string());
  EXPECT_EQ(bag_path_inside("inner/run2", r), (root / "inner/run2").string());
  EXPECT_EQ(bag_path_inside((root / "run3").string(), r), (root / "run3").string());
  // Neither "a" nor "run4" exists here: the ".." has to be resolved for folders that are not there
  // yet.
  EXPECT_EQ(bag_path_inside("a/../run4", r), (root / "run4").string());
  // The record folder itself ("." or an empty name) is refused too. "bagsX" shares the text prefix
  // of "bags" without being inside it. The names with a NUL are built with their length, since a
  // plain literal would end at the NUL and become the acceptable "run".
  for (const std::string & outside :
       {std::string("../run"), std::string("inner/../../run"), std::string("/etc/passwd"),
        std::string("."), std::string(""), std::string("escape/run"),
        (scratch.path() / "bagsX").string(), std::string("run\0/../../x", 12),
        std::string("inner\0", 6)}) {
    EXPECT_FALSE(bag_path_inside(outside, r).has_value()) << outside;
  }
}

TEST(ReplayNames, NewestBagScanChoosesBagFoldersByTheirOwnTime)
{
  ScratchDir scratch;
  const fs::path d = scratch.path();
  // A missing folder gives an empty result, whereas a path that is a file throws, as checked at
  // the end.
  EXPECT_EQ(newest_bag_folder((d / "missing").string()), "");
  fs::create_directories(d / "text_only");
  std::ofstream(d / "text_only" / "notes.txt") << "x";
  fs::create_directories(d / "upper");
  std::ofstream(d / "upper" / "data.MCAP") << "x";
  std::ofstream(d / "plain_file.mcap") << "x";
  EXPECT_EQ(newest_bag_folder(d.string()), "") << "no candidate yet";

  fs::create_directories(d / "older");
  std::ofstream(d / "older" / "metadata.yaml") << "x";
  // A folder without metadata is a bag when its MCAP files are closed
  // (they end in the magic); one still being written is skipped.
  const std::string magic("\x89MCAP0\r\n", 8);
  fs::create_directories(d / "newer");
  std::ofstream(d / "newer" / "x_0.mcap") << magic << "records" << magic;
  fs::create_directories(d / "writing");
  std::ofstream(d / "writing" / "x_0.mcap") << magic << "records";
  fs::create_directories(d / "writing_second_file");
  std::ofstream(d / "writing_second_file" / "x_0.mcap") << magic << "records" << magic;
  std::ofstream(d / "writing_second_file" / "x_1.mcap") << magic << "rec";
  // The times are set after the files are written, because creating an entry changes its folder's
  // time. Both unfinished folders are newer (1 minute) than "newer" (1 hour), so only their open
  // MCAP files can rule them out.
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(d / "older", now - std::chrono::hours(2));
  fs::last_write_time(d / "newer", now - std::chrono::hours(1));
  fs::last_write_time(d / "writing", now - std::chrono::minutes(1));
  fs::last_write_time(d / "writing_second_file", now - std::chrono::minutes(1));
  EXPECT_EQ(newest_bag_folder(d.string()), (d / "newer").string());
  fs::last_write_time(d / "older", now);
  EXPECT_EQ(newest_bag_folder(d.string()), (d / "older").string());

  // A record_dir that is no folder: the scan throws, the caller reports it.
  EXPECT_THROW(newest_bag_folder((d / "plain_file.mcap").string()), fs::filesystem_error);
}

TEST(ReplayNames, StatusEscapingAlwaysGivesValidJson)
{
  struct Case
  {
    std::string in, out;
  };
  for (const Case & c : std::vector<Case>{
         {"a\"b\\c\td\x01", "a\\\"b\\\\c\\td\\u0001"},
         {"\b\f\n\r\x0b\x1f", "\\b\\f\\n\\r\\u000b\\u001f"},
         {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
         {"del\x7f", "del\\u007f"},
         {"latin\xe9!", "latin\\u00e9!"},
         {"cut\xe2\x82", "cut\\u00e2\\u0082"},
         {"overlong\xc0\xaf", "overlong\\u00c0\\u00af"},
         {"surrogate\xed\xa0\x80", "surrogate\\u00ed\\u00a0\\u0080"},
         {"big\xf4\x90\x80\x80", "big\\u00f4\\u0090\\u0080\\u0080"},
         {"last\xe2\x82\x41", "last\\u00e2\\u0082A"},
         {"last\xf0\x9f\x98\x41", "last\\u00f0\\u009f\\u0098A"},
       }) {
    const std::string escaped = json_escape(c.in);
    EXPECT_EQ(escaped, c.out);
    EXPECT_NO_THROW(EXPECT_TRUE(nlohmann::json::parse("\"" + escaped + "\"").is_string()))
      << escaped;
  }
}

TEST(ReplayNames, Utf8CheckOfBagNames)
{
  // Only the encoding is judged: quotes and control bytes pass here and are left to the escaping.
  EXPECT_TRUE(valid_utf8("run \"1\"\t\x01 caf\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_TRUE(valid_utf8(""));
  for (const char * bad :
       {"caf\xe9", "cut\xe2\x82", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
        "\xe2\x82\x41", "\xf0\x9f\x98\x41"}) {
    EXPECT_FALSE(valid_utf8(bad)) << bad;
  }
}

TEST(ReplayNames, SessionRequestsAndSelection)
{
  EXPECT_EQ(
    acquire_request_json("/dorvo_replay_node:5:1", 1000000005, 3),
    R"({"deadline_ns":1000000005,"op":"acquire","owner":"/dorvo_replay_node:5:1","source":3})");
  EXPECT_EQ(release_request_json("o", 1), R"({"op":"release","owner":"o","source":1})");
  const SelectionStamp s = read_selection_stamp(R"({"epoch":"e1","ready":true,"revision":7})");
  EXPECT_EQ(s.epoch, "e1");
  EXPECT_EQ(s.revision, 7u);
  // A negative revision must not wrap into a huge unsigned number, and the text "7" is not
  // converted to one.
  for (const char * bad :
       {"not json", R"({"revision":7})", R"({"epoch":"e","revision":-1})",
        R"({"epoch":1,"revision":7})", R"({"epoch":"e","revision":"7"})"}) {
    EXPECT_ANY_THROW(read_selection_stamp(bad)) << bad;
  }
  // A switch whose fence failed reads as not ready.
  EXPECT_TRUE(selection_ready(R"({"epoch":"e1","ready":true,"revision":7})"));
  EXPECT_FALSE(selection_ready(R"({"epoch":"e1","ready":false,"revision":7})"));
  // A report without the "ready" key counts as ready.
  EXPECT_TRUE(selection_ready(R"({"epoch":"e1","revision":7})"));
}

}  // namespace
