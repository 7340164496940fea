// spoolback as its own process against the playback neighbours (both
// multiplexers, the source-action service, the revoke services, the QP status
// and a robot that follows its joint batches): assertions on what those saw.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bag_fixtures.hpp"
#include "hesk/record_play.hpp"
#include "rclcpp/rclcpp.hpp"
#include "spoolback_peers/playback_neighbours.hpp"
#include "std_msgs/msg/bool.hpp"
#include "tobrin_test/child_process.hpp"
#include "tobrin_test/eventually.hpp"
#include "tobrin_test/parameters_match_help.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace playback_fixtures;
using spoolback_peers::Answer;
using spoolback_peers::PlaybackNeighbours;
using tobrin_test::eventually;

namespace
{

// Starts the player as a child process for each test and judges it by its replies, its published
// status and what the neighbours recorded. The fixture owns the temporary storage root, a unique
// namespace, the test node and a spinner thread that serves both the node and the neighbours. A
// typical test sets the neighbours' options, writes a bag, starts the neighbours and then the
// player, sends load and play, and polls until the player is idle again. The remaining checks
// cover revocation, the hand-back of both multiplexers, the activity lease and the exit code.
constexpr auto kLong = 30s;

// Without a usable answer the defaults stay: no success, an empty message and a null result.
struct Reply
{
  bool success = false;
  std::string message;
  json result;
};

// Cuts the bag's MCAP file to `fraction` of its size, as a crash or a
// copy stopped short would; metadata.yaml stays.
void cut_mcap(const fs::path & bag, double fraction)
{
  for (const auto & entry : fs::directory_iterator(bag)) {
    if (entry.path().extension() != ".mcap") { continue; }
    const auto size = fs::file_size(entry.path());
    // MCAP keeps its summary and footer at the end of the file, so a cut file loses them along
    // with the later messages.
    fs::resize_file(entry.path(), static_cast<std::uintmax_t>(static_cast<double>(size) * fraction));
  }
}

// Two threads meet here. The spinner runs the callbacks, while the test body sends commands and
// reads what they stored. Service calls may block the test thread for that reason, but must not be
// made from a callback, which would wait for its own thread.
class SpoolbackTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    // The context is shared by the tests of this process, and a second init on a valid context
    // would throw.
    if (!rclcpp::ok()) { rclcpp::init(0, nullptr); }
  }

  void SetUp() override
  {
    const auto * info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id and test name together separate the topics, the services and the lease of this
    // test from those of other tests and parallel runs.
    ns_ = "/sb" + std::to_string(getpid()) + "_" + info->name();
    char pattern[] = "/tmp/spoolback_testXXXXXX";
    top_ = mkdtemp(pattern);
    root_ = top_ / "bags";
    fs::create_directories(root_);
    node_ = std::make_shared<rclcpp::Node>("spoolback_test", ns_);
    client_ = node_->create_client<tobrin_msgs::srv::JsonCommand>("playback/control");
    status_sub_ = node_->create_subscription<std_msgs::msg::String>(
      "playback_status", 10, [this](std::shared_ptr<const std_msgs::msg::String> m) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The callback stores the raw text and leaves parsing to the reader, so a malformed status
        // fails in the test body and not in the spinner thread.
        status_text_ = m->data;
        ++status_count_;
      });
    // Transient local replays the last key state to this subscription if it was published earlier.
    key_sub_ = node_->create_subscription<std_msgs::msg::Bool>(
      "playback_key", rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local(),
      [this](std::shared_ptr<const std_msgs::msg::Bool> m) {
        std::lock_guard<std::mutex> lock(mutex_);
        key_ = m->data;
        key_seen_ = true;
      });
    control_pub_ = node_->create_publisher<std_msgs::msg::String>("control/playback_control", 10);
    executor_.add_node(node_);
    // The thread serves the neighbours as well once start_peers adds their node, so replies to the
    // player keep flowing while a test waits.
    spinner_ = std::thread([this] {
      while (spinning_) {
        executor_.spin_some(10ms);
        std::this_thread::sleep_for(1ms);
      }
    });
  }

  // The order matters: the player goes first, while the neighbours are still being served. The
  // spinner is joined next, so no callback can run when the nodes leave the executor and the
  // neighbours are destroyed.
  void TearDown() override
  {
    playback_.reset();
    spinning_ = false;
    spinner_.join();
    // A test may end without neighbours, so their node is removed only if it was added.
    if (peers_) { executor_.remove_node(peers_->node()); }
    executor_.remove_node(node_);
    peers_.reset();
    fs::remove_all(top_);
  }

  // Call it before start_playback, which waits for selections and a profile that the neighbours
  // provide. The returned reference stays valid until TearDown resets peers_ or a second call
  // replaces it.
  PlaybackNeighbours & start_peers(PlaybackNeighbours::Options options = {})
  {
    peers_ = std::make_unique<PlaybackNeighbours>(ns_, std::move(options));
    executor_.add_node(peers_->node());
    return *peers_;
  }

  // Starts the player with the test's storage root and returns once it has observed its sources.
  // Entries of `params` have the form name:=value, and each gets its own -p.
  tobrin_test::ChildProcess & start_playback(const std::vector<std::string> & params = {})
  {
    std::vector<std::string> argv{
      SPOOLBACK_PATH, "--ros-args", "-r", "__ns:=" + ns_, "-p",
      "record_bags_storage_dir:=" + root_.string(), "-p",
      "release_manifest_path:=" + (top_ / "release-manifest.json").string()};
    for (const auto & p : params) { argv.insert(argv.end(), {"-p", p}); }
    // Its log goes straight to the test's stderr: a pipe nobody drains
    // would stall it once full.
    playback_ = std::make_unique<tobrin_test::ChildProcess>(argv);
    EXPECT_TRUE(client_->wait_for_service(20s));
    // Both selections and the profile reach the playback before a test plays.
    EXPECT_TRUE(eventually([this] { return status().value("sources_observed", false); }, kLong));
    return *playback_;
  }

  // Sends the text as it stands, so that tests can pass broken JSON. A timeout or an unreadable
  // result is recorded as a test failure and a default or partly filled Reply is returned, which
  // lets the caller carry on to its own checks.
  Reply command_text(const std::string & text)
  {
    auto request = std::make_shared<tobrin_msgs::srv::JsonCommand::Request>();
    request->command_json = text;
    auto future = client_->async_send_request(request).share();
    Reply reply;
    if (future.wait_for(kLong) != std::future_status::ready) {
      ADD_FAILURE() << "no reply to " << text;
      return reply;
    }
    const auto response = future.get();
    reply.success = response->success;
    reply.message = response->message;
    try {
      reply.result = json::parse(response->result_json);
    } catch (const std::exception &) {
      ADD_FAILURE() << "reply is no JSON: " << response->result_json;
    }
    return reply;
  }

  Reply command(const json & c) { return command_text(c.dump()); }

  // Returns an empty object until the first status has arrived. Callers read fields with a default
  // that makes their condition fail, for example value("quarantined", true) where false is wanted,
  // so an absent field is never taken for success.
  json status()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_text_.empty()) { return json::object(); }
    return json::parse(status_text_);
  }

  // Lets a test prove that the player is still publishing: it notes the count and waits for it to
  // grow, which an unchanged last status could not show.
  std::uint64_t status_count()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_count_;
  }

  // False until a first key message has arrived.
  bool key()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return key_seen_ && key_;
  }

  // Tries to take the lease of this namespace: an exception means that somebody holds it. The
  // lease object is local and goes out of scope on return, so a successful probe does not keep it.
  bool lease_free()
  {
    hesk::ActivityLease lease;
    try {
      lease.acquire(ns_);
      return true;
    } catch (const std::exception &) {
      return false;
    }
  }

  // The whole bag was emitted and the node is back at rest (a status from
  // before the play cannot pass for this).
  bool played_through(int messages)
  {
    return status().value("consumed_messages", 0) >= messages && idle_status();
  }

  // All three fields must be present and false; the default for each is true, so an empty status
  // counts as busy.
  bool idle_status()
  {
    const json s = status();
    return s.value("is_playing", true) == false && s.value("is_paused", true) == false &&
           s.value("source_transition_pending", true) == false;
  }

  // A bag of IK requests for the left hand in the base frame, every 20 ms,
  // with the joints at `joints`; `names` records them under reversed names.
  fs::path ik_bag(
    const std::string & name, double seconds, const std::array<double, 14> & joints,
    bool reversed_names = false)
  {
    const fs::path bag = root_ / name;
    BagBuilder b(bag);
    // The end is included, which fixes the message counts used by the tests: 0.5 s gives 26
    // messages and 1.0 s gives 51.
    for (std::int64_t t = 0; t <= static_cast<std::int64_t>(seconds * 1e9); t += 20'000'000) {
      // The x position encodes the time, 0.3 at the start and 0.4 after one second, so a target
      // seen later can be matched to its recorded sample.
      auto r = ik_request("base_link", true, false, joints, 0.3 + 1e-10 * static_cast<double>(t));
      if (reversed_names) {
        r.joint_state.name = arm_names();
        // Names and positions are reversed together, so each joint keeps its value. Copying by
        // index instead of by name would then hand the left arm's values to the right.
        std::reverse(r.joint_state.name.begin(), r.joint_state.name.end());
        std::reverse(r.joint_state.position.begin(), r.joint_state.position.end());
        r.joint_state.velocity.assign(14, 0.0);
        r.joint_state.velocity[0] = 7.0;  // recorded for Joint7_R
      }
      // The stamps begin at one second; a test that computes a position from a bag time has to
      // subtract that start.
      b.add(r, "/control/ik_request", 1'000'000'000 + t);
    }
    b.close();
    return bag;
  }

  std::string ns_;
  fs::path top_;
  fs::path root_;
  rclcpp::Node::SharedPtr node_;
  rclcpp::Client<tobrin_msgs::srv::JsonCommand>::SharedPtr client_;
  rclcpp::Subscription<std_msgs::msg::String>::SharedPtr status_sub_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr key_sub_;
  rclcpp::Publisher<std_msgs::msg::String>::SharedPtr control_pub_;
  std::unique_ptr<PlaybackNeighbours> peers_;
  std::unique_ptr<tobrin_test::ChildProcess> playback_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::thread spinner_;
  std::atomic<bool> spinning_{true};
  // Guards status_text_, status_count_, key_ and key_seen_, which the spinner thread writes and
  // the test thread reads.
  std::mutex mutex_;
  std::string status_text_;
  std::uint64_t status_count_ = 0;
  bool key_ = false;
  bool key_seen_ = false;
};

// Keeps the requests whose field `key` equals `value`, in their recorded order. Entries that are
// not objects are skipped; the field must be text where it is present, since nlohmann's value()
// throws on another type.
std::vector<json> with_op(const std::vector<json> & requests, const std::string & key, const std::string & value)
{
  std::vector<json> out;
  for (const auto & r : requests) {
    if (r.is_object() && r.value(key, "") == value) { out.push_back(r); }
  }
  return out;
}

// A bag with joint states alone: the robot is first moved to the bag's first pose by one
// trajectory, then follows the samples as joint actions, and at the end both multiplexers return
// to their earlier selection.
TEST_F(SpoolbackTest, JointBagMovesToStartReplaysAndHandsBack)
{
  PlaybackNeighbours::Options options;
  options.start_positions = pose(0.0);
  auto & peers = start_peers(options);
  const fs::path bag = root_ / "joint_bag";
  {
    BagBuilder b(bag);
    for (int i = 0; i <= 10; ++i) {
      // Eleven samples, 50 ms apart, run from pose(0.1) to pose(0.15), while the robot starts at
      // pose(0.0).
      b.add(joint_state(pose(0.1 + 0.005 * i)), "/joint_states", 5'000'000'000 + i * 50'000'000);
    }
    b.close();
  }
  start_playback();
  const Reply loaded = command({{"type", "load"}, {"bag_path", "joint_bag"}});
  ASSERT_TRUE(loaded.success) << loaded.message;
  EXPECT_EQ(loaded.result, (json{{"status", "loaded"}, {"error_message", ""}}));
  // The number of status fields is pinned, so a field added or removed has to be matched here.
  EXPECT_EQ(status().size(), 31u);

  const Reply played = command({{"type", "play"}});
  ASSERT_TRUE(played.success) << played.message;
  // Sources are still being selected, but the playback goes on by itself.
  EXPECT_EQ(played.result.value("status", ""), "playing");

  // The pre-move: sources 0 (IK) and the replay joint source, then a granted
  // trajectory from the live pose to the bag's first pose.
  ASSERT_TRUE(eventually([&] { return status().value("pre_moving", false); }, kLong));
  {
    const auto ik = peers.session_requests(true);
    const auto joint = peers.session_requests(false);
    ASSERT_FALSE(ik.empty());
    ASSERT_FALSE(joint.empty());
    EXPECT_EQ(ik.front().value("op", ""), "acquire");
    EXPECT_EQ(ik.front().value("source", -9), 0);
    EXPECT_EQ(joint.front().value("op", ""), "acquire");
    EXPECT_EQ(joint.front().value("source", -9), 3);
    const auto trajectories = with_op(peers.source_action_requests(), "operation", "submit_trajectory");
    // Exactly one trajectory: the distance is covered in a single move and not submitted again
    // while it runs.
    ASSERT_EQ(trajectories.size(), 1u);
    EXPECT_EQ(trajectories[0]["trajectory"]["target"], json(pose(0.1)));
    EXPECT_EQ(trajectories[0]["trajectory"]["start"], json(pose(0.0)));
  }
  // The bag replays as granted joint actions; the robot ends on the last pose.
  const auto last = pose(0.15);
  // The band of 1e-9 asks for the last recorded pose itself, 0.1 + 0.005 * 10 = 0.15 for the first
  // joint, and not merely for something near it.
  ASSERT_TRUE(eventually(
    [&] {
      const auto p = peers.positions();
      for (std::size_t i = 0; i < 14; ++i) {
        if (std::abs(p[i] - last[i]) > 1e-9) { return false; }
      }
      return true;
    },
    kLong));
  EXPECT_FALSE(with_op(peers.source_action_requests(), "kind", "replay_joint").empty());

  // End of bag: the last action is revoked at both receivers and both
  // multiplexers are handed back to what they selected before.
  ASSERT_TRUE(eventually([&] { return played_through(11) && !peers.session_owned(true) && !peers.session_owned(false); }, kLong));
  // Sources 1 for IK and 0 for the joints differ from the 0 and 3 acquired for the playback, so
  // this shows a real restore.
  EXPECT_EQ(peers.selected_source(true), 1);
  EXPECT_EQ(peers.selected_source(false), 0);
  EXPECT_FALSE(with_op(peers.source_action_requests(), "operation", "revoke").empty());
  EXPECT_FALSE(peers.requests("control/source_action/robot_revoke").empty());
  const json s = status();
  EXPECT_EQ(s.value("error_message", "?"), "");
  EXPECT_FALSE(s.value("quarantined", true));
  EXPECT_TRUE(s.value("downstream_revoked", false));
  EXPECT_EQ(s.value("playback_mode", ""), "joint_states_fallback");
  EXPECT_EQ(s.value("consumed_messages", 0), 11);
  EXPECT_TRUE(eventually([&] { return lease_free(); }, kLong));
}

// An IK bag recorded at the robot's live pose starts without a trajectory and is streamed as
// grants and envelopes. The test checks each grant's window and target, each envelope's joint
// order, and the final revocation at the three replay receivers.
TEST_F(SpoolbackTest, IkBagStreamsGrantedInputsAndRevokesAtEveryReceiver)
{
  PlaybackNeighbours::Options options;
  options.start_positions = pose(0.2);
  auto & peers = start_peers(options);
  ik_bag("ik_bag", 1.0, pose(0.2), true);  // recorded at the live pose: no pre-move
  start_playback();
  ASSERT_TRUE(command({{"type", "load"}, {"params", {{"path", "ik_bag"}}}}).success);
  ASSERT_TRUE(command({{"type", "play"}}).success);
  ASSERT_TRUE(eventually([&] { return status().value("is_playing", false); }, kLong));
  {
    const auto ik = peers.session_requests(true);
    const auto joint = peers.session_requests(false);
    ASSERT_FALSE(ik.empty());
    // The roles are the reverse of the joint bag: the IK side selects the replay, source 3, and
    // the joint side selects source 0.
    EXPECT_EQ(ik.front().value("source", -9), 3);
    ASSERT_FALSE(joint.empty());
    EXPECT_EQ(joint.front().value("source", -9), 0);
    EXPECT_TRUE(with_op(peers.source_action_requests(), "operation", "submit_trajectory").empty());
  }
  ASSERT_TRUE(eventually([&] { return played_through(51) && !peers.session_owned(true); }, kLong));

  // Both lists are taken after the sessions were released, so they hold the whole playback
  // including the final deactivation.
  const auto grants = peers.grants();
  const auto envelopes = peers.envelopes();
  ASSERT_FALSE(grants.empty());
  ASSERT_FALSE(envelopes.empty());
  std::uint64_t previous_end = 0;
  for (const auto & g : grants) {
    ASSERT_TRUE(g.is_object());
    // The value stays 1 throughout, as the bag offers the left hand and never the right.
    EXPECT_EQ(g.value("arms", 0), 1);
    EXPECT_EQ(g.value("generation", 0), 1);
    EXPECT_EQ(g.value("target_semantics", ""), "base_absolute");
    EXPECT_EQ(g.value("joint_epoch", ""), "joint-epoch-1");
    EXPECT_EQ(g.value("ik_epoch", ""), "ik-epoch-1");
    // A grant lives for 500 ms from its stamp; the tests with a gap and with late adoption depend
    // on this lifetime.
    EXPECT_EQ(g.value("expires_ns", 0ll) - g.value("stamp_ns", 0ll), 500'000'000ll);
    if (g.value("active", false)) {
      // Each active grant covers 1024 inputs, both ends included: a window that begins at 1 ends
      // at 1024, and the next may begin at 1025 at the earliest.
      EXPECT_GT(g.value("input_begin", 0ull), previous_end);  // windows never overlap
      EXPECT_EQ(g.value("input_end", 0ull) - g.value("input_begin", 0ull), 1023ull);
      previous_end = g.value("input_end", 0ull);
      // The target is the recorded pose of the sample the grant announces.
      const double recorded_x = 0.3 + 1e-10 * static_cast<double>(g.value("bag_timestamp_ns", 0ll) - 1'000'000'000);
      EXPECT_NEAR(g["targets"]["left"][0].get<double>(), recorded_x, 1e-9);
      EXPECT_FALSE(g["targets"].contains("right"));
    }
  }
  EXPECT_FALSE(grants.back().value("active", true));  // deactivated at the end
  for (const auto & e : envelopes) {
    EXPECT_EQ(e.source, 3);
    EXPECT_EQ(e.target_semantics, 1);
    EXPECT_EQ(e.request.header.frame_id, "base_link");
    // Names and positions describe the same joints: the feedback's order.
    ASSERT_EQ(e.request.joint_state.name, arm_names());
    const auto live = pose(0.2);
    ASSERT_EQ(e.request.joint_state.position.size(), 14u);
    // The recorded positions equal the live ones joint by joint, so values left in the reversed
    // order would show as 0.33 where 0.20 is expected.
    for (std::size_t i = 0; i < 14; ++i) { EXPECT_DOUBLE_EQ(e.request.joint_state.position[i], live[i]); }
    ASSERT_EQ(e.request.joint_state.velocity.size(), 14u);
    // The velocity was recorded at index 0 under the name Joint7_R and has to move with that name
    // to index 13.
    EXPECT_DOUBLE_EQ(e.request.joint_state.velocity[13], 7.0);  // Joint7_R's
  }
  for (const char * service :
       {"control/replay/qp_revoke", "control/replay/mux_revoke", "control/replay/robot_revoke"}) {
    const auto revokes = peers.requests(service);
    ASSERT_FALSE(revokes.empty()) << service;
    // The last request at each receiver must be a deactivation; earlier ones are not judged.
    EXPECT_FALSE(revokes.back().value("active", true)) << service;
  }
  const json s = status();
  EXPECT_EQ(s.value("error_message", "?"), "");
  EXPECT_FALSE(s.value("quarantined", true));
  EXPECT_EQ(s.value("revocation_state", ""), "confirmed");
  EXPECT_EQ(s.value("playback_mode", ""), "ik_request");
  // The period is 4 ms, much shorter than the 20 ms between the recorded samples.
  EXPECT_EQ(s.value("control_period_ns", 0), 4'000'000);
  EXPECT_GT(s.value("submitted_ik_targets", 0), 0);
  EXPECT_EQ(peers.selected_source(true), 1);
  EXPECT_EQ(peers.selected_source(false), 0);
  EXPECT_TRUE(eventually([&] { return lease_free(); }, kLong));
}

// Controls one long playback by commands: rate limits, a pause that stops the clock, seeks while
// paused and a resume from the sought position. It also pins the alternative spellings the
// commands accept.
TEST_F(SpoolbackTest, PauseSeekAndRate)
{
  PlaybackNeighbours::Options options;
  options.start_positions = pose(0.2);
  start_peers(options);
  ik_bag("long_bag", 6.0, pose(0.2));
  start_playback();
  // `command` serves in place of `type`, and a path at the top level wins over the one in
  // `params`, which names no bag here.
  ASSERT_TRUE(command({{"command", "load"}, {"bag_path", "long_bag"}, {"params", {{"path", "nothing"}}}}).success);
  // Rates are limited to the range 0.1 to 5.0 and the reply gives the value in force: 9 becomes
  // 5.0, and 0.01 becomes 0.1.
  EXPECT_EQ(command({{"type", "set_rate"}, {"params", {{"rate", 9}}}}).result, (json{{"rate", 5.0}, {"status", "rate_set"}}));
  EXPECT_EQ(command({{"type", "set_rate"}, {"rate", 0.01}}).result.value("rate", 0.0), 0.1);
  EXPECT_EQ(command({{"type", "set_rate"}, {"rate", 1}}).result.value("rate", 0.0), 1.0);
  ASSERT_TRUE(command({{"type", "play"}}).success);
  // Pausing only after 0.3 s makes sure that the clock was running beforehand.
  ASSERT_TRUE(eventually([&] { return status().value("current_time", 0.0) > 0.3; }, kLong));

  const Reply paused = command({{"type", "pause"}});
  EXPECT_EQ(paused.result.value("status", ""), "paused");
  ASSERT_TRUE(eventually([&] { return status().value("is_paused", false); }, kLong));
  const double at_pause = status().value("current_time", 0.0);
  std::this_thread::sleep_for(300ms);
  EXPECT_NEAR(status().value("current_time", 0.0), at_pause, 1e-9);  // the clock stands
  // Here the wait is meant to run out: the key must not be seen as true at any poll within 200 ms.
  EXPECT_FALSE(eventually([&] { return key(); }, 200ms));

  const Reply sought = command({{"type", "seek"}, {"time", 4.0}});
  EXPECT_EQ(sought.result, (json{{"status", "seeked"}, {"time", 4.0}}));
  // A time given as text is not converted: the reply reports 0.0 and not 12.
  EXPECT_EQ(command({{"type", "seek"}, {"time", "12"}}).result.value("time", -1.0), 0.0);
  // Repeats the seek under the name `timestamp`, since the text above moved the position back to
  // the start.
  ASSERT_TRUE(command({{"type", "seek"}, {"timestamp", 4.0}}).success);
  EXPECT_TRUE(status().value("is_paused", false));

  const Reply resumed = command({{"type", "play"}});
  ASSERT_TRUE(resumed.success) << resumed.message;
  ASSERT_TRUE(eventually([&] { return status().value("is_playing", false) && !status().value("is_paused", true); }, kLong));
  const double after = status().value("current_time", 0.0);
  // Leaves 10 ms of slack below the sought 4.0 s; a playback that restarted from the beginning
  // would be far below it.
  EXPECT_GE(after, 3.99);  // continues from the sought position
  // About two seconds of the bag remain, which take roughly 0.4 s at rate 5.
  ASSERT_TRUE(command({{"type", "set_rate"}, {"rate", 5.0}}).success);
  ASSERT_TRUE(eventually([&] { return idle_status(); }, kLong));
  const json s = status();
  EXPECT_EQ(s.value("error_message", "?"), "");
  EXPECT_FALSE(s.value("quarantined", true));
  EXPECT_EQ(s.value("playback_rate", 0.0), 5.0);
}

// Prepares one bag for each kind of damage, then sends a table of commands to a single player
// process. No refusal may end the process or leave a bag loaded, and afterwards bad messages on
// the command topic must not block a good one.
TEST_F(SpoolbackTest, MalformedCommandsAndBagsAreRefusedWithTheirCodes)
{
  start_peers();
  {
    BagBuilder b(root_ / "wrong_type");
    std_msgs::msg::String s;
    b.add(s, "/control/ik_request", 10);
    b.close();
  }
  {
    BagBuilder b(root_ / "bad_manifest");
    b.add(joint_state(pose(0.1)), "/joint_states", 10);
    b.close();
    // Written after close(), when the bag is otherwise complete, so the schema number is the one
    // thing that makes it unacceptable.
    write_manifest(root_ / "bad_manifest", {{"schema_version", 2}, {"format", "auto"}, {"recorded_profile_id", ""}});
  }
  {
    // Joint states enough for several chunks, cut inside the second.
    BagBuilder b(root_ / "cut_bag");
    // The 4000 samples, 2 ms apart, cover eight seconds; their number reappears in the message
    // about the cut bag below.
    for (std::int64_t i = 0; i < 4000; ++i) {
      b.add(joint_state(pose(0.001 * static_cast<double>(i))), "/joint_states", 1'000'000 + i * 2'000'000);
    }
    b.close();
    cut_mcap(root_ / "cut_bag", 0.4);
  }
  {
    // A whole file with one byte of a chunk in its middle flipped: the chunk
    // fails its CRC.
    BagBuilder b(root_ / "crc_bag");
    for (std::int64_t i = 0; i < 4000; ++i) {
      b.add(joint_state(pose(0.001 * static_cast<double>(i))), "/joint_states", 1'000'000 + i * 2'000'000);
    }
    b.close();
    // rosbag2 names the first storage file after the bag folder, with _0 appended.
    const fs::path file = root_ / "crc_bag" / "crc_bag_0.mcap";
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(fs::file_size(file) / 2));
    char byte = 0;
    f.read(&byte, 1);
    // The read moved the position past the byte, and a stream open for both directions needs a
    // seek between reading and writing.
    f.seekp(static_cast<std::streamoff>(fs::file_size(file) / 2));
    // XOR with a nonzero value changes the byte whatever it was, while the file keeps its length.
    byte = static_cast<char>(byte ^ 0x5a);
    f.write(&byte, 1);
  }
  {
    BagBuilder b(root_ / "no_playable_topic");
    std_msgs::msg::String s;
    b.add(s, "/tf", 10);
    b.close();
  }
  // The folder exists, so `../outside` is refused for lying outside the root and not for being
  // missing.
  fs::create_directories(top_ / "outside");
  auto & process = start_playback();

  struct Case
  {
    std::string text;
    bool success;
    std::string message;  // exact, or a prefix when it ends in '*'
    std::string load_error = "";  // the reason the status gives, when set
  };
  // The rows share one process and run in order. For some loads the reply is the general `failed
  // to load bag`, and the exact code appears in the status as load_error. The row with a number as
  // `type` succeeds because `command` is used when `type` is not text.
  const std::vector<Case> cases{
    {"", false, "Unknown playback command type: "},
    {"{not json", false, "*"},
    {R"({"type":"status"})", false, "Unknown playback command type: status"},
    {R"({"type":"play"})", false, "No bag file loaded"},
    {R"({"type":"seek","time":1})", false, "No bag file loaded"},
    {R"({"type":5,"command":"stop"})", true, ""},
    {R"({"type":"load","path":"../outside"})", false, "REPLAY_BAG_PATH_OUTSIDE_ROOT"},
    {R"({"type":"load","path":"/etc"})", false, "REPLAY_BAG_PATH_OUTSIDE_ROOT"},
    {R"({"type":"load","path":""})", false, "failed to load bag", "REPLAY_BAG_PATH_EMPTY"},
    {R"({"type":"load","path":"missing"})", false, "failed to load bag", "REPLAY_BAG_MISSING"},
    {R"({"type":"load","path":7})", false, "failed to load bag", "REPLAY_BAG_PATH_NOT_TEXT"},
    {R"({"type":"load","params":{"bag_path":["cut_bag"]}})", false, "failed to load bag",
     "REPLAY_BAG_PATH_NOT_TEXT"},
    {R"({"type":"load","path":"no_playable_topic"})", false, "failed to load bag",
     "REPLAY_BAG_NO_WHITELISTED_TOPIC"},
    // The part before the NUL names a bag that exists.
    {R"({"type":"load","path":"cut_bag\u0000/x"})", false, "REPLAY_BAG_PATH_INVALID",
     "REPLAY_BAG_PATH_INVALID"},
    {R"({"type":"load","path":"cut_bag"})", false, "REPLAY_BAG_INCOMPLETE: *"},
    {R"({"type":"load","path":"crc_bag"})", false, "*"},
    {R"({"type":"load","path":"wrong_type"})", false,
     "REPLAY_TOPIC_TYPE_UNSUPPORTED: /control/ik_request (std_msgs/msg/String)"},
    {R"({"type":"load","path":"bad_manifest"})", false, "REPLAY_MANIFEST_SCHEMA_UNSUPPORTED"},
    {R"({"type":"load","path":"bad_manifest","format":3})", false, "*"},
    {R"({"type":"set_rate","params":{"rate":9}})", true, ""},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE(c.text);
    const Reply r = command_text(c.text);
    EXPECT_EQ(r.success, c.success);
    // A lone * asks for any message that is not empty; text before it must be the start of the
    // message. These rows also expect a result with the status `error`.
    if (!c.message.empty() && c.message.back() == '*') {
      EXPECT_FALSE(r.message.empty());
      EXPECT_EQ(r.message.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << r.message;
      EXPECT_EQ(r.result.value("status", ""), "error");
    } else {
      EXPECT_EQ(r.message, c.message);
    }
    if (!c.load_error.empty()) {
      // The status is published separately from the reply and may arrive later, hence the polling.
      EXPECT_TRUE(eventually([&] { return status().value("load_error", "") == c.load_error; }, kLong))
        << status().dump();
    }
  }
  // The cut bag: refused with how much of it could be read.
  const Reply cut = command({{"type", "load"}, {"path", "cut_bag"}});
  // The count of readable messages before this text is left open, as it depends on where the cut
  // falls; the total of 4000 is fixed.
  EXPECT_NE(cut.message.find(" of 4000 messages readable; cut_bag_0.mcap: "), std::string::npos)
    << cut.message;
  EXPECT_TRUE(eventually([&] { return status().value("load_error", "") == cut.message; }, kLong));
  // None of the failed loads may leave a bag behind that play would accept.
  EXPECT_EQ(command({{"type", "play"}}).message, "No bag file loaded");
  const Reply stop = command({{"type", "stop"}});
  // The stop reply has a fixed set of eight fields, checked here while nothing is loaded or
  // playing.
  EXPECT_EQ(stop.result.size(), 8u);
  EXPECT_EQ(stop.result.value("revocation_state", ""), "confirmed");
  EXPECT_TRUE(stop.result.value("downstream_revoked", false));

  // Garbage on the command topic is logged, not fatal.
  std_msgs::msg::String garbage;
  garbage.data = "{\"type\":";
  control_pub_->publish(garbage);
  // Valid JSON this time, with a list where the format's text belongs, so the refusal comes after
  // parsing.
  garbage.data = R"({"type":"load","path":"bad_manifest","format":[1]})";
  control_pub_->publish(garbage);
  // A good command after them on the same topic is still carried out.
  garbage.data = R"({"type":"set_rate","rate":2.0})";
  control_pub_->publish(garbage);
  // A rate of 2.0 shows that the topic was still being handled after both bad messages, as all
  // three came from the same publisher.
  ASSERT_TRUE(eventually([&] { return status().value("playback_rate", 0.0) == 2.0; }, kLong));
  EXPECT_EQ(process.wait_exit(0ms), -1);  // still running
  EXPECT_EQ(command({{"type", "status"}}).message, "Unknown playback command type: status");
  // The field must be present and null; the default of 1 tells a missing field apart from that.
  EXPECT_EQ(status().value("bag_path", json(1)), json(nullptr));
  EXPECT_EQ(status().value("progress", 1.0), 0.0);
}

// The robot's revoke service refuses, so a stop cannot prove that the replay has ended there. The
// player then keeps its sessions and its lease and refuses to play, until a second stop is
// answered normally.
TEST_F(SpoolbackTest, UnconfirmedRevocationQuarantinesUntilAStopConfirmsIt)
{
  PlaybackNeighbours::Options options;
  options.start_positions = pose(0.2);
  options.answers["control/replay/robot_revoke"] = Answer::refuse;
  options.refusal_message = "REQUEST_INVALID";
  auto & peers = start_peers(options);
  ik_bag("ik_bag", 4.0, pose(0.2));
  start_playback();
  ASSERT_TRUE(command({{"type", "load"}, {"path", "ik_bag"}}).success);
  ASSERT_TRUE(command({{"type", "play"}}).success);
  // An envelope seen by the neighbours means that a grant was in use, so the stop has something to
  // revoke.
  ASSERT_TRUE(eventually([&] { return !peers.envelopes().empty(); }, kLong));

  const Reply stopped = command({{"type", "stop"}});
  ASSERT_TRUE(stopped.success);
  ASSERT_TRUE(eventually([&] { return status().value("quarantined", false); }, kLong));
  const json s = status();
  EXPECT_EQ(s.value("error_message", ""), "REPLAY_REVOKE_UNCONFIRMED");
  EXPECT_EQ(s.value("revocation_state", ""), "unconfirmed");
  EXPECT_FALSE(s.value("downstream_revoked", true));
  bool robot_unconfirmed = false;
  // The results list one entry per service. The match is on part of the name, which leaves room
  // for a namespace in front of it.
  for (const auto & r : s["revocation_results"]) {
    if (r.value("service", "").find("control/replay/robot_revoke") != std::string::npos) {
      robot_unconfirmed = r.value("state", "") == "unconfirmed" && r.value("reason", "") == "REQUEST_INVALID";
    }
  }
  EXPECT_TRUE(robot_unconfirmed) << s.dump();
  const Reply refused = command({{"type", "play"}});
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message, "REPLAY_REVOKE_UNCONFIRMED");
  EXPECT_TRUE(peers.session_owned(true));  // nothing handed back while unsure
  // The lease stays taken as well, so nothing else can acquire it while the revocation is unsure.
  EXPECT_FALSE(lease_free());

  peers.set_answer("control/replay/robot_revoke", Answer::normal);
  // Stop is the way out of the quarantine: with the service answering again, it repeats the
  // revocation and then releases both sessions.
  const Reply retried = command({{"type", "stop"}});
  ASSERT_TRUE(retried.success);
  ASSERT_TRUE(eventually([&] { return !status().value("quarantined", true) && idle_status() && !peers.session_owned(true) && !peers.session_owned(false); }, kLong));
  EXPECT_EQ(status().value("revocation_state", ""), "confirmed");
  EXPECT_TRUE(eventually([&] { return lease_free(); }, kLong));
}

// A pause in the recording outlasts the first grant, so the second part needs a new generation.
// The playback must go on to the end without taking the expired grant for a fault.
TEST_F(SpoolbackTest, ExpiredGrantReportedSupersededIsNoFault)
{
  PlaybackNeighbours::Options options;
  options.start_positions = pose(0.2);
  auto & peers = start_peers(options);
  {
    // Two enabled segments with a gap longer than a grant lives.
    BagBuilder b(root_ / "gap_bag");
    // Eleven requests up to 0.2 s and eleven from 1.5 s on make the 22 messages awaited below. The
    // gap of 1.3 s exceeds the 500 ms a grant lives.
    for (std::int64_t t = 0; t <= 200'000'000; t += 20'000'000) {
      b.add(ik_request("base_link", true, false, pose(0.2)), "/control/ik_request", t);
    }
    for (std::int64_t t = 1'500'000'000; t <= 1'700'000'000; t += 20'000'000) {
      b.add(ik_request("base_link", true, false, pose(0.2)), "/control/ik_request", t);
    }
    b.close();
  }
  start_playback();
  ASSERT_TRUE(command({{"type", "load"}, {"path", "gap_bag"}}).success);
  ASSERT_TRUE(command({{"type", "play"}}).success);
  ASSERT_TRUE(eventually([&] { return played_through(22) && !peers.session_owned(true); }, kLong));
  const json s = status();
  EXPECT_FALSE(s.value("quarantined", true)) << s.dump();
  EXPECT_EQ(s.value("error_message", "?"), "");
  EXPECT_EQ(s.value("replay_generation", 0), 2);  // the second segment was played
  bool superseded = false;
  // Looks for a revoke request that names generation 1, so the expired grant was closed explicitly
  // before or after the second one began.
  for (const auto & r : peers.requests("control/replay/qp_revoke")) {
    superseded = superseded || (r.is_object() && r.value("generation", 0) == 1);
  }
  EXPECT_TRUE(superseded);
}

// With automatic switching off, the player waits for the operator to select the sources. The test
// stops it during that wait, then switches the multiplexers from outside and plays a bag that
// holds gripper commands alone.
TEST_F(SpoolbackTest, WithoutAutomaticSwitchingTheLeaseIsStillFreed)
{
  auto & peers = start_peers();
  {
    BagBuilder b(root_ / "tools_bag");
    for (int i = 0; i < 5; ++i) {
      std_msgs::msg::Float32 g;
      g.data = 0.1f * static_cast<float>(i);
      // Five commands at 0, 20, 40, 60 and 80 ms.
      b.add(g, "/control/gripperValueL", i * 20'000'000);
    }
    b.close();
  }
  std::vector<float> gripper;
  std::mutex gripper_mutex;
  // The bag's topic has no prefix, but the player publishes under /yx here. The subscription
  // exists before the player starts, so no command is missed.
  auto gripper_sub = node_->create_subscription<std_msgs::msg::Float32>(
    "/yx/control/gripperValueL", 10, [&](std::shared_ptr<const std_msgs::msg::Float32> m) {
      std::lock_guard<std::mutex> lock(gripper_mutex);
      gripper.push_back(m->data);
    });
  // The timeout of 20 s is long enough that the wait is ended by the stop and not by itself.
  start_playback({"auto_switch_sources:=false", "source_switch_timeout_sec:=20.0"});
  ASSERT_TRUE(command({{"type", "load"}, {"path", "tools_bag"}}).success);

  // A stop while the playback still waits for the selections.
  ASSERT_TRUE(command({{"type", "seek"}, {"time", 0.02}}).success);
  ASSERT_TRUE(command({{"type", "play"}}).success);
  // The lease is already held during the wait, which is why the stop has to free it although
  // nothing was played.
  EXPECT_FALSE(lease_free());
  ASSERT_TRUE(command({{"type", "stop"}}).success);
  EXPECT_TRUE(eventually([&] { return lease_free(); }, kLong));

  // The operator switches the multiplexers; the bag plays to its end.
  peers.switch_externally(true, 0);
  peers.switch_externally(false, 3);
  ASSERT_TRUE(eventually([&] { return idle_status(); }, kLong));
  // A bag without a pose plays from past its start (no pre-move).
  ASSERT_TRUE(command({{"type", "seek"}, {"time", 0.02}}).success);
  ASSERT_TRUE(command({{"type", "play"}}).success);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(gripper_mutex);
    // Seeking to 0.02 s skips the first command, so exactly four arrive. A command sent during the
    // stopped first attempt would make it five.
    return gripper.size() == 4;
  }, kLong));
  ASSERT_TRUE(eventually([&] { return played_through(4); }, kLong));
  EXPECT_EQ(status().value("error_message", "?"), "");
  EXPECT_TRUE(peers.session_requests(true).empty());  // no session was asked for
  EXPECT_TRUE(eventually([&] { return lease_free(); }, kLong));
}

// Checks that the source parameters reach the session requests and the envelopes, using numbers
// other than those seen in the default runs.
TEST_F(SpoolbackTest, SourceNumbersFollowTheParameters)
{
  PlaybackNeighbours::Options options;
  options.start_positions = pose(0.2);
  auto & peers = start_peers(options);
  ik_bag("ik_bag", 0.5, pose(0.2));
  start_playback({"replay_ik_source:=2", "qp_joint_source:=3"});
  ASSERT_TRUE(command({{"type", "load"}, {"path", "ik_bag"}}).success);
  ASSERT_TRUE(command({{"type", "play"}}).success);
  ASSERT_TRUE(eventually([&] { return played_through(26) && !peers.session_owned(true); }, kLong));
  ASSERT_FALSE(peers.session_requests(true).empty());
  EXPECT_EQ(peers.session_requests(true).front().value("source", -9), 2);
  // The joint parameter counts one higher than the session request, so 3 becomes 2, while the IK
  // number is passed on unchanged.
  EXPECT_EQ(peers.session_requests(false).front().value("source", -9), 2);
  EXPECT_EQ(status().value("error_message", "?"), "");
  const auto envelopes = peers.envelopes();
  EXPECT_FALSE(envelopes.empty());
  for (const auto & e : envelopes) { EXPECT_EQ(e.source, 2); }
}

// The reply to the session request is cut off in the middle of its JSON, so the player cannot know
// whether it owns the session. It has to stay in quarantine, keep publishing its status and end
// with exit code 1.
TEST_F(SpoolbackTest, UnreadableSessionReplyQuarantinesAndShutdownReportsIt)
{
  PlaybackNeighbours::Options options;
  options.start_positions = pose(0.2);
  auto & peers = start_peers(options);
  // Set before the player starts, so the first session reply on the IK side is the broken one.
  peers.corrupt_next_session_reply(true, "{\"epoch\":");
  ik_bag("ik_bag", 0.5, pose(0.2));
  auto & process = start_playback();
  ASSERT_TRUE(command({{"type", "load"}, {"path", "ik_bag"}}).success);
  // The reply to play is not judged, because the fault may come up before or after it is sent; the
  // status decides.
  command({{"type", "play"}});
  ASSERT_TRUE(eventually([&] { return status().value("quarantined", false); }, kLong));
  EXPECT_EQ(status().value("error_message", "").rfind("Mux session reply invalid", 0), 0u);
  const auto before = status_count();
  // Needs at least four further status messages, so one that was already on its way cannot pass
  // for a living process.
  EXPECT_TRUE(eventually([&] { return status_count() > before + 3; }, kLong));  // still up
  EXPECT_FALSE(command({{"type", "play"}}).success);
  process.signal(SIGINT);
  // The exit code reports the unresolved state; a clean hand-back ends with 0, as the interrupt
  // test below shows.
  EXPECT_EQ(process.wait_exit(kLong), 1);
}

// A neighbour refuses with text that is not valid UTF-8. nlohmann's dump() throws on such bytes by
// default, so a status that copies the text unchanged could not be written.
TEST_F(SpoolbackTest, InvalidBytesInAPeerTextKeepTheStatusFlowing)
{
  PlaybackNeighbours::Options options;
  options.start_positions = pose(0.2);
  options.answers["control/ik_request_mux/select/session"] = Answer::refuse;
  // The bytes FF and FE occur nowhere in valid UTF-8.
  options.refusal_message = "owner \xff\xfe taken";
  start_peers(options);
  ik_bag("ik_bag", 0.5, pose(0.2));
  start_playback();
  ASSERT_TRUE(command({{"type", "load"}, {"path", "ik_bag"}}).success);
  command({{"type", "play"}});
  ASSERT_TRUE(eventually(
    [&] { return status().value("error_message", "").rfind("Mux service rejected source selection: owner ", 0) == 0; },
    kLong));
  const auto before = status_count();
  EXPECT_TRUE(eventually([&] { return status_count() > before + 3; }, kLong));
  // These three bytes are the UTF-8 form of U+FFFD, the replacement character, so the invalid
  // bytes were replaced and the text around them was kept.
  EXPECT_NE(status().value("error_message", "").find("\xEF\xBF\xBD"), std::string::npos);
  const Reply stop = command({{"type", "stop"}});
  EXPECT_TRUE(stop.success);
}

// Profiles nested 500,000 deep, one after another, and deep commands are
// refused; the playback keeps answering and publishing its status.
TEST_F(SpoolbackTest, DeepDocumentsLeaveItAnswering)
{
  start_peers();
  auto & process = start_playback();
  // Publishes on the robot profile topic with the transient local setting, so the profile also
  // reaches a subscription that is matched late.
  const auto profile_pub = node_->create_publisher<std_msgs::msg::String>(
    "info/robot_profile", rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local());
  std_msgs::msg::String deep;
  // The brackets are balanced, so the text is valid JSON and its depth alone is the difficulty.
  deep.data = std::string(500000, '[') + std::string(500000, ']');
  for (int i = 0; i < 3; ++i) {
    profile_pub->publish(deep);
    std::this_thread::sleep_for(200ms);
    // Checking after each message names the one that ended the process.
    ASSERT_EQ(process.wait_exit(0ms), -1) << "message " << i;
  }
  control_pub_->publish(deep);
  // The same depth problem through the service, where a reply can be checked, at 100,000 levels.
  const Reply refused = command_text(std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_FALSE(refused.success);
  const auto before = status_count();
  EXPECT_TRUE(eventually([&] { return status_count() > before + 3; }, kLong));  // still up
  command({{"type", "stop"}});  // answered (a missing reply fails the test)
  EXPECT_EQ(process.wait_exit(0ms), -1);
}

// An interrupt in the middle of a ten-second bag must revoke the replay, release both sessions and
// the lease, and end with exit code 0.
TEST_F(SpoolbackTest, SigintDuringPlaybackHandsBackAndExitsZero)
{
  PlaybackNeighbours::Options options;
  options.start_positions = pose(0.2);
  auto & peers = start_peers(options);
  ik_bag("ik_bag", 10.0, pose(0.2));
  auto & process = start_playback();
  ASSERT_TRUE(command({{"type", "load"}, {"path", "ik_bag"}}).success);
  ASSERT_TRUE(command({{"type", "play"}}).success);
  ASSERT_TRUE(eventually([&] { return status().value("is_playing", false); }, kLong));
  process.signal(SIGINT);
  // Once the process has exited no further change can come from it, so the checks below need no
  // polling.
  EXPECT_EQ(process.wait_exit(kLong), 0);
  EXPECT_FALSE(peers.session_owned(true));
  EXPECT_FALSE(peers.session_owned(false));
  EXPECT_FALSE(peers.requests("control/replay/mux_revoke").empty());
  EXPECT_TRUE(lease_free());
}

}  // namespace

namespace
{

// Records a short session with the real recorder and plays it back, so the two programs are
// checked against each other and not against BagBuilder. Targets and gripper commands must come
// out again in their recorded order of values.
TEST_F(SpoolbackTest, BagRecordedByTheRecorderPlaysBack)
{
  PlaybackNeighbours::Options options;
  options.start_positions = pose(0.2);
  auto & peers = start_peers(options);
  tobrin_test::ChildProcess recorder(
    {RECORDER_PATH, "--ros-args", "-r", "__ns:=" + ns_, "-p", "record_bags_storage_dir:=" + root_.string(),
     "-p", "record_camera:=false"},
    true);
  auto recorder_client = node_->create_client<tobrin_msgs::srv::JsonCommand>("recorder/control");
  ASSERT_TRUE(recorder_client->wait_for_service(20s));
  // Returns the result document of the reply. Both start and stop depend on it, and so does the
  // bag path that is loaded later.
  const auto recorder_command = [&](const json & c) {
    auto request = std::make_shared<tobrin_msgs::srv::JsonCommand::Request>();
    request->command_json = c.dump();
    auto future = recorder_client->async_send_request(request).share();
    EXPECT_EQ(future.wait_for(kLong), std::future_status::ready);
    return json::parse(future.get()->result_json);
  };

  // An operator's session: left-hand targets moving along x, gripper commands.
  auto ik_pub = node_->create_publisher<tobrin_msgs::msg::IKRequest>("control/ik_request", 10);
  auto gripper_pub = node_->create_publisher<std_msgs::msg::Float32>("control/gripperValueL", 10);
  ASSERT_EQ(recorder_command({{"action", "start"}}).value("status", ""), "started");
  // Messages published before the recorder has subscribed would be missing from the bag, so
  // publishing waits for both topics.
  ASSERT_TRUE(eventually([&] { return recorder_command({{"action", "status"}})["subscribed_topics"].size() >= 2; }, kLong));
  for (int k = 0; k < 50; ++k) {
    // Fifty targets, 20 ms apart, move x from 0.300 to 0.349 in about one second.
    ik_pub->publish(ik_request("base_link", true, false, pose(0.2), 0.3 + 0.001 * k));
    std_msgs::msg::Float32 g;
    g.data = 0.01f * static_cast<float>(k);
    gripper_pub->publish(g);
    std::this_thread::sleep_for(20ms);
  }
  const json stopped = recorder_command({{"action", "stop"}});
  ASSERT_EQ(stopped.value("status", ""), "stopped") << stopped.dump();
  const std::string bag = recorder_command({{"action", "status"}}).value("bag_path", "");
  ASSERT_FALSE(bag.empty());

  std::vector<float> gripper;
  std::mutex gripper_mutex;
  auto gripper_sub = node_->create_subscription<std_msgs::msg::Float32>(
    "/yx/control/gripperValueL", 100, [&](std::shared_ptr<const std_msgs::msg::Float32> m) {
      std::lock_guard<std::mutex> lock(gripper_mutex);
      gripper.push_back(m->data);
    });
  start_playback();
  const Reply loaded = command({{"type", "load"}, {"path", bag}});
  ASSERT_TRUE(loaded.success) << loaded.message;
  ASSERT_TRUE(command({{"type", "play"}}).success);
  // The exact number of recorded messages is not fixed, so any progress followed by rest is
  // accepted.
  ASSERT_TRUE(eventually([&] { return status().value("consumed_messages", 0) > 0 && idle_status() && !peers.session_owned(true); }, kLong));
  EXPECT_EQ(status().value("error_message", "?"), "");
  EXPECT_EQ(status().value("playback_mode", ""), "ik_request");
  EXPECT_EQ(status().value("bag_format", ""), "base_absolute");
  // The robot side saw the recorded targets in their order.
  double previous = 0.0;
  int active = 0;
  for (const auto & g : peers.grants()) {
    if (!g.is_object() || !g.value("active", false)) { continue; }
    const double x = g["targets"]["left"][0].get<double>();
    // Equal values are allowed, as successive grants may announce the same target; a smaller one
    // would mean a wrong order.
    EXPECT_GE(x, previous);
    previous = x;
    ++active;
  }
  EXPECT_GT(active, 0);
  // Positions start at 0.3, so this also rejects grants that carried an empty target.
  EXPECT_GE(previous, 0.3);
  // The subscription is still alive and the spinner may be adding values, so the final check takes
  // the lock too.
  std::lock_guard<std::mutex> lock(gripper_mutex);
  EXPECT_FALSE(gripper.empty());
}

}  // namespace

namespace
{

// Loads bags laid out as both recorders leave them, by name and by full path, from two storage
// roots. The namespace has two levels, which must survive in the recorded topics and in the topics
// the player publishes.
TEST_F(SpoolbackTest, BagsOfBothRecordersLoadAndANestedNamespaceKeepsItsLevels)
{
  start_peers();
  {
    // Recorded under the nested namespace a/b.
    BagBuilder b(root_ / "nested");
    b.add(joint_state(pose(0.1)), "/a/b/joint_states", 10);
    b.close();
  }
  const fs::path replay_folder = top_ / "dorvo_replay_bags";
  {
    // A session folder keeps its bag in `data` next to `video`, so the load has to step down into
    // `data`.
    BagBuilder b(root_ / "my_bag-26-01-01-00-00-00" / "data");
    b.add(joint_state(pose(0.1)), "/joint_states", 10);
    b.close();
    fs::create_directories(root_ / "my_bag-26-01-01-00-00-00" / "video");
  }
  {
    BagBuilder b(replay_folder / "ik_request_20260101_000000");
    b.add(joint_state(pose(0.1)), "/joint_states", 10);
    b.close();
  }
  // The second storage root is passed as its own parameter, next to the one start_playback sets.
  start_playback({"replay_bags_storage_dir:=" + replay_folder.string(), "ros_namespace:=a/b"});
  EXPECT_TRUE(eventually([&] { return node_->count_publishers("/a/b/control/gripperValueL") == 1; }, kLong));
  // The name /ab would result from dropping the inner slash instead of keeping both levels.
  EXPECT_EQ(node_->count_publishers("/ab/control/gripperValueL"), 0u);
  const Reply nested = command({{"type", "load"}, {"path", "nested"}});
  EXPECT_TRUE(nested.success) << nested.message << " " << status().dump();
  for (const std::string & path :
       {std::string("my_bag-26-01-01-00-00-00"), (root_ / "my_bag-26-01-01-00-00-00").string(),
        std::string("ik_request_20260101_000000"),
        (replay_folder / "ik_request_20260101_000000").string()}) {
    SCOPED_TRACE(path);
    const Reply r = command({{"type", "load"}, {"path", path}});
    EXPECT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.result.value("status", ""), "loaded");
  }
  // A sibling of a root, as deep as a folder inside it, stays outside.
  fs::create_directories(top_ / "elsewhere");
  // The folder exists next to both roots, so the refusal comes from its place and not from a
  // missing folder.
  EXPECT_EQ(
    command({{"type", "load"}, {"path", (top_ / "elsewhere").string()}}).message,
    "REPLAY_BAG_PATH_OUTSIDE_ROOT");
}

// Starts the player without the storage parameters that start_playback always passes. Start-up
// must report the lack of a root, and both a full and a relative path must be refused although the
// bag exists.
TEST_F(SpoolbackTest, WithoutAnyStorageRootEveryLoadIsRefusedAndStartUpSaysSo)
{
  start_peers();
  {
    BagBuilder b(root_ / "bag");
    b.add(joint_state(pose(0.1)), "/joint_states", 10);
    b.close();
  }
  // Neither the recorder's root nor the replay recorder's folder exists.
  playback_ = std::make_unique<tobrin_test::ChildProcess>(
    std::vector<std::string>{
      "/usr/bin/env", "-u", "BAG_STORAGE_ROOT", "HOME=" + (top_ / "no_home").string(),
      SPOOLBACK_PATH, "--ros-args", "-r", "__ns:=" + ns_},
    true);
  // The message is awaited in the output of the child process, so it has to appear even before a
  // load is tried.
  EXPECT_TRUE(playback_->wait_for_output("No bag storage root is usable", kLong));
  ASSERT_TRUE(client_->wait_for_service(20s));
  EXPECT_EQ(
    command({{"type", "load"}, {"path", (root_ / "bag").string()}}).message,
    "REPLAY_STORAGE_ROOT_UNSET");
  EXPECT_EQ(command({{"type", "load"}, {"path", "bag"}}).message, "REPLAY_STORAGE_ROOT_UNSET");
}

// The neighbours twice answer a revocation as superseded while the grant is still alive. Such an
// answer is not final, so the player must ask again until the receiver revokes or the grant
// expires, and no fault may remain.
TEST_F(SpoolbackTest, PrematureSupersessionIsAskedAgainUntilTheGrantExpires)
{
  PlaybackNeighbours::Options options;
  options.start_positions = pose(0.2);
  options.premature_supersessions = 2;  // the receivers adopt the grant late
  auto & peers = start_peers(options);
  ik_bag("ik_bag", 4.0, pose(0.2));
  start_playback();
  ASSERT_TRUE(command({{"type", "load"}, {"path", "ik_bag"}}).success);
  ASSERT_TRUE(command({{"type", "play"}}).success);
  ASSERT_TRUE(eventually([&] { return !peers.envelopes().empty(); }, kLong));
  ASSERT_TRUE(command({{"type", "stop"}}).success);
  // A status of this stop: the three replay revocations in it, confirmed.
  ASSERT_TRUE(eventually([&] {
    // The size of three separates the revocations of this stop from an earlier or partly filled
    // status.
    const json s = status();
    return s.value("revocation_state", "") == "confirmed" && s.contains("revocation_results") &&
           s["revocation_results"].size() == 3 && idle_status();
  }, kLong)) << status().dump();
  const json s = status();
  EXPECT_FALSE(s.value("quarantined", true)) << s.dump();
  EXPECT_EQ(s.value("error_message", "?"), "");
  for (const auto & r : s["revocation_results"]) {
    EXPECT_EQ(r.value("state", ""), "confirmed") << s.dump();
  }
  // Each receiver was asked again while the grant lived, until it revoked;
  // a first answer that came only after the expiry (a slow machine) is
  // already final.
  const auto asked = peers.requests("control/replay/qp_revoke");
  const auto times = peers.request_times("control/replay/qp_revoke");
  ASSERT_FALSE(asked.empty());
  // Requests and times are used side by side by index, which needs lists of equal length.
  ASSERT_EQ(asked.size(), times.size());
  const std::int64_t expires = asked.front().value("expires_ns", std::int64_t{0});
  // The last request is left out, since it alone may fall after the expiry; each one before it had
  // to be repeated within the grant's life.
  for (std::size_t i = 0; i + 1 < times.size(); ++i) { EXPECT_LT(times[i], expires); }
  // Three requests are demanded only if more than 300 ms remained at the first one: two premature
  // answers and then the final one.
  if (times.front() + 300'000'000 < expires) {
    EXPECT_GE(asked.size(), 3u) << "first asked " << (expires - times.front()) / 1'000'000
                                << " ms before the grant expired";
  }
  EXPECT_TRUE(eventually([&] { return !peers.session_owned(true) && lease_free(); }, kLong));
}

// Compares the parameters of the running node with those in the program's help text, in both
// directions.
TEST_F(SpoolbackTest, DeclaresExactlyWhatItsHelpLists)
{
  start_peers();
  start_playback();
  // The probe is a node of its own, outside the fixture's executor, so the comparison can use it
  // without meeting the spinner thread.
  auto probe = std::make_shared<rclcpp::Node>("spoolback_help_probe");
  const auto comparison =
    tobrin_test::compare_parameters_with_help(SPOOLBACK_PATH, probe, ns_ + "/bag_playback_node");
  // Comparing with an empty list, instead of testing for emptiness, makes a failure print the
  // names that differ.
  EXPECT_EQ(comparison.declared_not_listed, std::vector<std::string>{});
  EXPECT_EQ(comparison.listed_not_declared, std::vector<std::string>{});
}

// The IK multiplexer grants the session but does not complete its switch. The player must give up
// with a message, hand the session back and stay usable, without entering quarantine.
TEST_F(SpoolbackTest, AnIkSwitchThatIsNotReadyIsNotAcquired)
{
  PlaybackNeighbours::Options options;
  options.start_positions = pose(0.2);
  options.ik_fence_fails = true;
  auto & peers = start_peers(options);
  ik_bag("ik_bag", 1.0, pose(0.2));
  start_playback();
  ASSERT_TRUE(command({{"type", "load"}, {"path", "ik_bag"}}).success);
  command({{"type", "play"}});
  ASSERT_TRUE(eventually([&] {
    return status().value("error_message", "").rfind("IK multiplexer switch not ready", 0) == 0;
  }, kLong)) << status().dump();
  // Nothing was streamed, the session is handed back, nothing is stuck.
  EXPECT_TRUE(eventually([&] { return !peers.session_owned(true) && idle_status() && lease_free(); }, kLong));
  // Neither an input nor a grant may have gone out, since the source was never ready to carry
  // them.
  EXPECT_TRUE(peers.envelopes().empty());
  EXPECT_TRUE(peers.grants().empty());
  EXPECT_FALSE(status().value("quarantined", true));
  EXPECT_FALSE(status().value("is_playing", true));
}

}  // namespace
