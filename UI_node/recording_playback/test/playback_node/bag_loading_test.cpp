// Reading recorded bags for playback: topic admission, IK request checks,
// format and profile decisions, manifests, ordering, the size cap and the
// storage-root confinement of command paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bag_fixtures.hpp"
#include "recording_playback/bag_loading.hpp"
#include "recording_playback/topic_names.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace playback_fixtures;
using recording_playback::BagLoadRequest;
using recording_playback::read_bag;

namespace
{

// Runs the bag reader and the path and topic helpers in process, without a node. The fixture gives
// each test its own temporary folder and a default load request; a test records a small bag there,
// changes the request or drops a manifest beside the data, and then compares the decided format or
// the exact error code. The path tests build real directories and a symlink, since confinement
// depends on what a path resolves to and not on its text alone. The last tests pin how namespaces
// are joined to topics and stripped from them.
const std::vector<std::string> kWhitelist{
  "/control/ik_request",     "/joint_states",         "/info/gripper_feedback_L",
  "/info/gripper_feedback_R", "/control/gripperValueL", "/control/gripperValueR",
  "/hand_left/joint_commands", "/hand_right/joint_commands"};

// The id is the one field that varies, so two cases that differ in outcome differ by the id or by
// the manifests, not by the rest of the profile.
json live_profile(const std::string & id)
{
  return json{{"profile_id", id}, {"robot_family", "zun"}, {"active_dof", 14}};
}

class BagLoadingTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/playback_load_testXXXXXX";
    root_ = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Default request that the tests adjust. Recorded topics may carry the /yx prefix, as in the
  // first case below, and still match the whitelist, which lists them without it.
  BagLoadRequest request(const fs::path & bag) const
  {
    BagLoadRequest rq;
    rq.path = bag.string();
    rq.whitelist = kWhitelist;
    rq.namespace_prefixes = {"/yx"};
    // No such file is created, so by default the release manifest has no say; a case that wants
    // one points this path at a file it writes.
    rq.release_manifest_path = (root_ / "no-release-manifest.json").string();
    return rq;
  }

  // Reads with a cancel flag that stays false; the cancel test calls read_bag itself to pass a
  // flag that is already set.
  recording_playback::BagLoadResult load(const BagLoadRequest & rq) const
  {
    std::atomic<bool> cancel{false};
    return read_bag(rq, cancel);
  }

  fs::path root_;
};

// One row of the table below: `record` fills the bag, then `adjust` changes the request or writes
// manifests once the bag is closed, and the two texts state the outcome.
struct LoadCase
{
  const char * name;
  std::function<void(BagBuilder &)> record;
  std::function<void(BagLoadRequest &, const fs::path &)> adjust;
  std::string error;   // empty: loads
  std::string format;  // decided format when it loads
};

// Runs each case on a fresh bag folder and default request, so no manifest or setting carries over
// from one row to the next. Error texts are compared whole, which makes the codes and the topic
// and type named in them part of the contract.
TEST_F(BagLoadingTest, AdmissionAndFormatDecisions)
{
  const auto base = [](BagBuilder & b) {
    b.add(ik_request("base_link", true, false, pose(0.1)), "/yx/control/ik_request", 10);
  };
  const auto world = [](BagBuilder & b) {
    b.add(ik_request("world", true, false, pose(0.1)), "/control/ik_request", 10);
  };
  const auto none = [](BagLoadRequest &, const fs::path &) {};
  const std::vector<LoadCase> cases{
    {"base targets decide base_absolute", base, none, "", "base_absolute"},
    {"task targets need a legacy profile id", world, none, "LEGACY_FORMAT_SELECTION_REQUIRED", ""},
    {"task targets with the live legacy profile",
     world,
     [](BagLoadRequest & rq, const fs::path &) {
       // With no release manifest present, the live profile is what confirms the legacy id: both
       // carry the same id, and the world targets load as zun1172_task.
       rq.legacy_zun1172_profile_id = "zun_legacy";
       rq.robot_profile = live_profile("zun_legacy");
     },
     "", "zun1172_task"},
    {"a legacy id without the zun_ prefix is never supported",
     world,
     [](BagLoadRequest & rq, const fs::path &) {
       // Both ids agree here as well, so the missing zun_ prefix is the one thing left to refuse.
       rq.legacy_zun1172_profile_id = "legacy";
       rq.robot_profile = live_profile("legacy");
     },
     "LEGACY_SUPPORTED_ZUN_PROFILE_REQUIRED", ""},
    {"the release manifest decides, not the live profile",
     world,
     [](BagLoadRequest & rq, const fs::path & bag) {
       rq.legacy_zun1172_profile_id = "zun_legacy";
       rq.robot_profile = live_profile("zun_legacy");
       // The file lies beside the bag folder, in the fixture's temporary folder. Its list names
       // zun_other alone, so the load is refused although the live profile matches the requested
       // id.
       rq.release_manifest_path = (bag.parent_path() / "release.json").string();
       std::ofstream(rq.release_manifest_path) << R"({"supported_profiles":["zun_other"]})";
     },
     "LEGACY_SUPPORTED_ZUN_PROFILE_REQUIRED", ""},
    {"mixed frames",
     [](BagBuilder & b) {
       // Either request would be accepted as a frame on its own; it is the two frames in one bag
       // that leave no single format to decide.
       b.add(ik_request("base_link", true, false, pose(0.1)), "/control/ik_request", 10);
       b.add(ik_request("world", true, false, pose(0.1)), "/control/ik_request", 20);
     },
     none, "REPLAY_MIXED_TARGET_SEMANTICS", ""},
    {"unknown frame",
     [](BagBuilder & b) {
       b.add(ik_request("odom", true, false, pose(0.1)), "/control/ik_request", 10);
     },
     none, "REPLAY_FRAME_UNSUPPORTED", ""},
    {"joint layout of 7",
     [](BagBuilder & b) {
       auto r = ik_request("base_link", true, false, pose(0.1));
       r.joint_state.position.resize(7);
       b.add(r, "/control/ik_request", 10);
     },
     none, "REPLAY_ZUN14_LAYOUT_REQUIRED", ""},
    {"a duplicated joint name",
     [](BagBuilder & b) {
       auto r = ik_request("base_link", true, false, pose(0.1), 0.3, true);
       // Fourteen names remain, but Joint7_R now appears twice and Joint1_L not at all, so a check
       // of the count alone would let this through.
       r.joint_state.name[0] = "Joint7_R";
       b.add(r, "/control/ik_request", 10);
     },
     none, "REPLAY_ZUN14_JOINT_NAMES_INVALID", ""},
    {"declared base_absolute without base targets", world,
     [](BagLoadRequest & rq, const fs::path &) { rq.format = "base_absolute"; },
     "REPLAY_FRAME_FORMAT_MISMATCH", ""},
    {"unknown declared format", base,
     [](BagLoadRequest & rq, const fs::path &) { rq.format = "relative"; },
     "REPLAY_FORMAT_UNSUPPORTED", ""},
    {"releases only keep the declared format",
     [](BagBuilder & b) { b.add(release_request(), "/control/ik_request", 10); }, none, "", "auto"},
    {"a whitelisted topic of another type",
     [](BagBuilder & b) {
       std_msgs::msg::String s;
       b.add(s, "/yx/control/ik_request", 10);
     },
     none, "REPLAY_TOPIC_TYPE_UNSUPPORTED: /yx/control/ik_request (std_msgs/msg/String)", ""},
    {"an unplayable topic with an empty whitelist",
     [](BagBuilder & b) {
       // The playable joint state beside /tf shows that one unplayable topic refuses the whole bag
       // when the empty whitelist admits everything.
       b.add(joint_state(pose(0.1)), "/joint_states", 10);
       std_msgs::msg::String s;
       b.add(s, "/tf", 20);
     },
     [](BagLoadRequest & rq, const fs::path &) { rq.whitelist.clear(); },
     "REPLAY_TOPIC_TYPE_UNSUPPORTED: /tf (std_msgs/msg/String)", ""},
    {"the same bag with the default whitelist skips /tf",
     [](BagBuilder & b) {
       b.add(joint_state(pose(0.1)), "/joint_states", 10);
       std_msgs::msg::String s;
       b.add(s, "/tf", 20);
     },
     none, "", "auto"},
    {"recorded profile differs from the live one", base,
     [](BagLoadRequest & rq, const fs::path &) {
       rq.recorded_profile_id = "zun_a";
       rq.robot_profile = live_profile("zun_b");
     },
     "REPLAY_RECORDED_PROFILE_MISMATCH", ""},
    {"manifest schema 2", base,
     [](BagLoadRequest &, const fs::path & bag) {
       write_manifest(bag, {{"schema_version", 2}, {"format", "auto"}, {"recorded_profile_id", ""}});
     },
     "REPLAY_MANIFEST_SCHEMA_UNSUPPORTED", ""},
    {"manifest schema 1.0 and its format", base,
     [](BagLoadRequest &, const fs::path & bag) {
       // JSON may carry the version as 1.0; it counts as schema 1 just like the integer used in
       // the case below.
       write_manifest(bag, {{"schema_version", 1.0}, {"format", "base_absolute"}, {"recorded_profile_id", ""}});
     },
     "", "base_absolute"},
    {"manifest format against a declared one", world,
     [](BagLoadRequest & rq, const fs::path & bag) {
       // The world targets would suit the manifest's format, yet neither declaration overrides the
       // other: a manifest and a request that disagree are refused.
       write_manifest(bag, {{"schema_version", 1}, {"format", "zun1172_task"}, {"recorded_profile_id", "zun_x"}});
       rq.format = "base_absolute";
     },
     "REPLAY_FORMAT_DECLARATION_CONFLICT", ""},
    {"a size cap below the bag", base,
     [](BagLoadRequest & rq, const fs::path &) { rq.max_bag_bytes = 16; }, "REPLAY_BAG_TOO_LARGE", ""},
  };
  // Numbers the bag folders, because the cases share one temporary root and each writer needs a
  // folder of its own.
  int n = 0;
  for (const auto & c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bag = root_ / ("bag" + std::to_string(n++));
    {
      // The inner scope ends the writer's life before the load, so the reader meets a finished
      // bag.
      BagBuilder builder(bag);
      c.record(builder);
      builder.close();
    }
    // Adjusting comes after recording, since several cases write a manifest into the bag folder,
    // which the writer has created by then.
    auto rq = request(bag);
    c.adjust(rq, bag);
    const auto result = load(rq);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok) << result.error;
      EXPECT_EQ(result.format, c.format);
      EXPECT_FALSE(result.messages.empty());
    } else {
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.error, c.error);
      // A refused load must not hand over a partial message list, not even when the fault lies in
      // a later message, as with the mixed frames.
      EXPECT_TRUE(result.messages.empty());
    }
  }
}

// Messages are written with the stamps 300, 100, 100 and 200 and must come back as 100, 100, 200,
// 300. The two at 100 keep their reading order, gripper before joint state, which an unstable sort
// would not guarantee.
TEST_F(BagLoadingTest, MessagesSortedStablyWithToolFlags)
{
  const fs::path bag = root_ / "sorted";
  {
    BagBuilder b(bag);
    std_msgs::msg::Float32 g;
    g.data = 0.5f;
    b.add(joint_state(pose(0.2)), "/joint_states", 300);
    b.add(g, "/control/gripperValueL", 100);
    b.add(joint_state(pose(0.1)), "/yx/joint_states", 100);
    b.add(ik_request("base_link", true, true, pose(0.1)), "/control/ik_request", 200);
    b.close();
  }
  const auto result = load(request(bag));
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.messages.size(), 4u);
  EXPECT_EQ(result.messages[0].bag_time_ns, 100);
  EXPECT_EQ(result.messages[0].topic, "/control/gripperValueL");  // reading order kept
  EXPECT_EQ(result.messages[1].topic, "/yx/joint_states");
  EXPECT_EQ(result.messages[3].bag_time_ns, 300);
  // One IK request is enough for IK mode, although the bag holds joint states too.
  EXPECT_TRUE(result.ik_mode);
  // The tool flags follow the topics recorded: the bag has a left gripper command and none for the
  // right.
  EXPECT_TRUE(result.recorded_gripper_left);
  EXPECT_FALSE(result.recorded_gripper_right);
}

TEST_F(BagLoadingTest, CancelledReadHoldsNothing)
{
  const fs::path bag = root_ / "cancel";
  {
    BagBuilder b(bag);
    for (int i = 0; i < 50; ++i) { b.add(joint_state(pose(0.1)), "/joint_states", i); }
    b.close();
  }
  // The flag is set before the read starts, so the outcome does not depend on how fast the 50
  // messages are read.
  std::atomic<bool> cancel{true};
  const auto result = read_bag(request(bag), cancel);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.messages.empty());
}

// Covers accepted paths first and then the refusals, which are thrown as invalid_argument with the
// code as its text. An accepted path comes back absolute, whether it was given relative to a root
// or in full.
TEST(BagPathTest, CommandPathsStayUnderTheStorageRoots)
{
  char pattern[] = "/tmp/playback_root_testXXXXXX";
  const fs::path top = mkdtemp(pattern);
  const fs::path root = top / "bags";
  const fs::path replay = top / "replay";
  fs::create_directories(root / "session" / "data");
  fs::create_directories(replay / "ik_request_1");
  fs::create_directories(top / "elsewhere" / "data");
  // This name begins with the text of the root's own name, so comparing plain string prefixes
  // would take `bags_sibling` for a folder inside `bags`.
  fs::create_directories(top / "bags_sibling" / "data");
  // The link itself lies inside the root and its target outside, so a check that does not follow
  // links would accept it.
  fs::create_directory_symlink(top / "elsewhere", root / "link_out");
  using recording_playback::resolve_bag_path;
  const std::vector<std::string> roots{root.string(), replay.string()};
  EXPECT_EQ(resolve_bag_path(roots, "session/data"), (root / "session" / "data").string());
  EXPECT_EQ(
    resolve_bag_path(roots, (root / "session" / "data").string()),
    (root / "session" / "data").string());
  // The replay recorder's folder is a root too; a relative name is found in
  // the root that holds it, and a missing one names the first root.
  EXPECT_EQ(resolve_bag_path(roots, "ik_request_1"), (replay / "ik_request_1").string());
  EXPECT_EQ(
    resolve_bag_path(roots, (replay / "ik_request_1").string()), (replay / "ik_request_1").string());
  EXPECT_EQ(resolve_bag_path(roots, "not_yet"), (root / "not_yet").string());
  // An unusable root is skipped; without any usable root nothing loads.
  EXPECT_EQ(
    resolve_bag_path({"", "relative", replay.string()}, "ik_request_1"),
    (replay / "ik_request_1").string());
  struct Case
  {
    std::vector<std::string> roots;
    std::string path;
    const char * code;
  };
  // The root itself is refused too, with or without a trailing slash: a bag has to be below it.
  // `session/../../elsewhere` starts inside the root, but its two steps up lead to the parent and
  // then to the sibling folder. The two texts with a NUL pass their lengths, 24 and 14, because a
  // string built from the literal alone would end at the NUL and lose the part under test.
  const std::vector<Case> cases{
    {roots, "../elsewhere", "REPLAY_BAG_PATH_OUTSIDE_ROOT"},
    {roots, (top / "elsewhere").string(), "REPLAY_BAG_PATH_OUTSIDE_ROOT"},
    // Siblings of a root, as deep as a folder inside it.
    {roots, (top / "elsewhere" / "data").string(), "REPLAY_BAG_PATH_OUTSIDE_ROOT"},
    {roots, (top / "bags_sibling" / "data").string(), "REPLAY_BAG_PATH_OUTSIDE_ROOT"},
    {roots, "../bags_sibling/data", "REPLAY_BAG_PATH_OUTSIDE_ROOT"},
    {roots, "link_out", "REPLAY_BAG_PATH_OUTSIDE_ROOT"},
    {roots, "/etc", "REPLAY_BAG_PATH_OUTSIDE_ROOT"},
    {roots, root.string(), "REPLAY_BAG_PATH_OUTSIDE_ROOT"},
    {roots, root.string() + "/", "REPLAY_BAG_PATH_OUTSIDE_ROOT"},
    {roots, replay.string(), "REPLAY_BAG_PATH_OUTSIDE_ROOT"},
    {roots, "session/../../elsewhere", "REPLAY_BAG_PATH_OUTSIDE_ROOT"},
    {roots, std::string("session\0/../../elsewhere", 24), "REPLAY_BAG_PATH_INVALID"},
    {roots, std::string("session/data\0x", 14), "REPLAY_BAG_PATH_INVALID"},
    {{"", ""}, "session/data", "REPLAY_STORAGE_ROOT_UNSET"},
    {{"relative/root"}, "session/data", "REPLAY_STORAGE_ROOT_UNSET"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.path);
    try {
      resolve_bag_path(c.roots, c.path);
      // Reached when no exception was thrown, which would otherwise let a wrongly accepted path
      // pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument & e) {
      EXPECT_STREQ(e.what(), c.code);
    }
  }
  fs::remove_all(top);
}

// A folder with a `data` folder and no metadata.yaml resolves to that `data` folder. A folder that
// holds metadata.yaml is itself the bag and stays as it is, even with a `data` folder inside, and
// so does a path that already names the data folder.
TEST(BagPathTest, ASessionFolderLoadsItsDataFolder)
{
  char pattern[] = "/tmp/playback_session_testXXXXXX";
  const fs::path top = mkdtemp(pattern);
  fs::create_directories(top / "my_bag-1" / "data");
  fs::create_directories(top / "my_bag-1" / "video");
  fs::create_directories(top / "plain");
  std::ofstream(top / "plain" / "metadata.yaml") << "x";
  fs::create_directories(top / "plain" / "data");
  using recording_playback::session_bag_folder;
  EXPECT_EQ(session_bag_folder((top / "my_bag-1").string()), (top / "my_bag-1" / "data").string());
  EXPECT_EQ(session_bag_folder((top / "plain").string()), (top / "plain").string());
  EXPECT_EQ(
    session_bag_folder((top / "my_bag-1" / "data").string()), (top / "my_bag-1" / "data").string());
  fs::remove_all(top);
}

// Outer and doubled slashes vanish while the levels stay apart: `/a//b/` becomes `a/b`, never
// `ab`. A namespace of slashes alone counts as empty, and the topic then hangs directly under the
// root.
TEST(NamespaceRuleTest, NestedLevelsAreKept)
{
  using recording_playback::namespace_prefix;
  using recording_playback::topic_in_namespace;
  struct Case
  {
    std::string ns, prefix, topic;
  };
  for (const Case & c : std::vector<Case>{
         {"yx", "yx", "/yx/control/x"},
         {"/yx/", "yx", "/yx/control/x"},
         {"a/b", "a/b", "/a/b/control/x"},
         {"/a//b/", "a/b", "/a/b/control/x"},
         {"", "", "/control/x"},
         {"///", "", "/control/x"}}) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(namespace_prefix(c.ns), c.prefix);
    EXPECT_EQ(topic_in_namespace(c.ns, "control/x"), c.topic);
    // Leading slashes of the topic are dropped before joining, so both spellings give the same
    // absolute name.
    EXPECT_EQ(topic_in_namespace(c.ns, "//control/x"), c.topic);
  }
}

TEST(LogicalTopicTest, NamespacePrefixesAreStrippedWhole)
{
  using recording_playback::logical_topic;
  const std::vector<std::string> prefixes{"/yx"};
  EXPECT_EQ(logical_topic("/yx/control/ik_request", prefixes), "/control/ik_request");
  EXPECT_EQ(logical_topic("/control/ik_request", prefixes), "/control/ik_request");
  // The prefix matches at a level boundary: /yxz merely begins with the same letters and is left
  // untouched.
  EXPECT_EQ(logical_topic("/yxz/control/ik_request", prefixes), "/yxz/control/ik_request");
  // Nothing would remain after stripping the whole name, so it is kept.
  EXPECT_EQ(logical_topic("/yx", prefixes), "/yx");
}

}  // namespace
