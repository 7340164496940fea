// spoolback against the real joint command multiplexer (railyard): the move
// to the bag's start under a granted "replay_trajectory" action and the bag's
// joint states as granted "replay_joint" actions, with the robot following
// railyard's output. The IK multiplexer, the revoke services of the QP
// controller and the robot, and the robot's feedback are test neighbours.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bag_fixtures.hpp"
#include "published_profile.hpp"
#include "rclcpp/rclcpp.hpp"
#include "spoolback_peers/playback_neighbours.hpp"
#include "tobrin_test/child_process.hpp"
#include "tobrin_test/eventually.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace playback_fixtures;
using spoolback_peers::PlaybackNeighbours;
using tobrin_test::eventually;

namespace
{

// Plays one joint bag from start to end with two real processes, railyard and spoolback, while the
// neighbours in this process stand in for the remaining peers. A spinner thread runs the callbacks
// of the test node and of the neighbours, so the test thread can block on service replies and poll
// the collected status under a mutex. The order is load, play until an attempt is accepted, wait
// for the bag's first pose, then wait for rest and check the revocation and the hand-back.
constexpr auto kLong = 40s;

TEST(SpoolbackRailyardTest, JointBagMovesToStartAndReplaysThroughRailyard)
{
  if (!rclcpp::ok()) { rclcpp::init(0, nullptr); }
  // The process id keeps runs that share a machine out of each other's topics and services.
  const std::string ns = "/sbry" + std::to_string(getpid());
  char pattern[] = "/tmp/spoolback_railyardXXXXXX";
  const fs::path top = mkdtemp(pattern);
  const fs::path root = top / "bags";
  fs::create_directories(root);
  {
    std::ofstream params(top / "railyard.yaml");
    // The lists are matched by position, and `replay` stands fourth in each; the output batches
    // checked at the end carry 4 as their source.
    params << "/**:\n  ros__parameters:\n"
              "    source_names: [\"qp_controller\", \"planner\", \"user\", \"replay\"]\n"
              "    source_prefixes: [\"control/qp_controller\", \"control/plan\", \"control/user\", "
              "\"control/replay\"]\n"
              "    source_modes: [\"explicit\", \"explicit\", \"explicit\", \"explicit\"]\n"
              "    body_joint_count: 0\n    head_joint_count: 0\n    output_prefix: \"control\"\n";
  }
  {
    BagBuilder b(root / "joint_bag");
    for (int i = 0; i <= 10; ++i) {
      // Eleven messages, 50 ms apart, move each joint by 0.05 in half a second, from pose(-0.2) to
      // pose(-0.15).
      b.add(joint_state(pose(-0.2 + 0.005 * i)), "/joint_states", 2'000'000'000LL + i * 50'000'000LL);
    }
    b.close();
  }

  json profile = railyard_test::published_profile();
  profile["control_verified"] = true;
  json limits = json::array();
  // The limits of -2 to 2 leave ample room for the poses used here, which run from -0.3 to -0.02.
  for (int j = 0; j < 14; ++j) { limits.push_back({-2.0, 2.0}); }
  profile["planner"]["limits"] = limits;
  profile["planner"]["velocity"] = std::vector<double>(14, 1.0);
  profile["planner"]["acceleration"] = std::vector<double>(14, 2.0);

  PlaybackNeighbours::Options options;
  options.profile = profile;
  // Each joint starts 0.1 below the bag's first pose, so the playback has a real distance to cover
  // before the bag can begin.
  options.start_positions = pose(-0.3);
  // The real railyard takes the place of the neighbours' joint multiplexer; running both would
  // give two servers for the same requests.
  options.joint_mux = false;
  auto peers = std::make_unique<PlaybackNeighbours>(ns, options);
  auto node = std::make_shared<rclcpp::Node>("spoolback_railyard_test", ns);
  std::mutex mutex;
  json last_status;
  auto status_sub = node->create_subscription<std_msgs::msg::String>(
    "playback_status", 10, [&](std::shared_ptr<const std_msgs::msg::String> m) {
      std::lock_guard<std::mutex> lock(mutex);
      last_status = json::parse(m->data);
    });
  json selection;
  // Transient local delivers the last selection even when it was published before this
  // subscription was matched.
  auto selection_sub = node->create_subscription<std_msgs::msg::String>(
    "info/joint_cmd_mux/selection", rclcpp::QoS(rclcpp::KeepLast(1)).reliable().transient_local(),
    [&](std::shared_ptr<const std_msgs::msg::String> m) {
      std::lock_guard<std::mutex> lock(mutex);
      selection = json::parse(m->data);
    });
  const auto status = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    // Before the first status arrives callers get an empty object, so their value() calls fall
    // back to the defaults instead of throwing on null.
    return last_status.is_object() ? last_status : json::object();
  };
  const auto joint_selection = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return selection;
  };
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  executor.add_node(peers->node());
  std::atomic<bool> spinning{true};
  // Replies and neighbour callbacks are handled on this thread alone; without it the blocking
  // waits below could not finish.
  std::thread spinner([&] {
    while (spinning) {
      executor.spin_some(10ms);
      std::this_thread::sleep_for(1ms);
    }
  });

  {
    // Both processes are local to this block, so they are destroyed while the spinner still serves
    // the neighbours.
    tobrin_test::ChildProcess railyard(
      {RAILYARD_PATH, "--ros-args", "-r", "__ns:=" + ns, "--params-file", (top / "railyard.yaml").string()});
    tobrin_test::ChildProcess playback(
      {SPOOLBACK_PATH, "--ros-args", "-r", "__ns:=" + ns, "-p", "record_bags_storage_dir:=" + root.string(),
       "-p", "release_manifest_path:=" + (top / "none.json").string()});
    auto client = node->create_client<tobrin_msgs::srv::JsonCommand>("playback/control");
    ASSERT_TRUE(client->wait_for_service(20s));
    // Loading and playing wait until the playback reports that it has seen its sources.
    ASSERT_TRUE(eventually([&] { return status().value("sources_observed", false); }, kLong));
    const auto command = [&](const json & c) {
      auto request = std::make_shared<tobrin_msgs::srv::JsonCommand::Request>();
      request->command_json = c.dump();
      auto future = client->async_send_request(request).share();
      if (future.wait_for(kLong) != std::future_status::ready) {
        ADD_FAILURE() << "no reply to " << c.dump();
        auto none = std::make_shared<tobrin_msgs::srv::JsonCommand::Response>();
        none->message = "no reply";
        return none;
      }
      return future.get();
    };
    ASSERT_TRUE(command({{"type", "load"}, {"path", "joint_bag"}})->success);
    // railyard grants source actions only once it has seen feedback, robot
    // state and a profile whose kinematics it loaded ("NOT_READY" before):
    // such a refused attempt ends the playback, and the operator plays again.
    std::string refusal;
    // Tries to play until an attempt survives the start-up of railyard. A refused command is
    // repeated after 200 ms; an accepted one is watched until it moves, consumes messages or
    // reports an error, and NOT_READY alone leads to another try. Any other error ends the loop
    // and shows in the checks below.
    const bool started = eventually(
      [&] {
        const auto reply = command({{"type", "play"}});
        refusal = reply->message;
        if (!reply->success) {
          std::this_thread::sleep_for(200ms);
          return false;
        }
        std::this_thread::sleep_for(300ms);  // a status of this attempt
        eventually(
          [&] {
            const json st = status();
            return st.value("pre_moving", false) || st.value("consumed_messages", 0) > 0 ||
                   !st.value("error_message", "").empty();
          },
          15s);
        if (status().value("error_message", "") != "NOT_READY") { return true; }
        refusal = "NOT_READY";
        // The failed attempt has to finish its source transition first, or the next play would
        // meet a playback that is still handing back.
        eventually([&] { return !status().value("source_transition_pending", true); }, 15s);
        std::this_thread::sleep_for(300ms);
        return false;
      },
      90s, 10ms);
    ASSERT_TRUE(started) << "play refused: " << refusal;
    // The robot reaches the bag's first pose through railyard (the replay
    // itself is then blended in by railyard's source-switch blend).
    const auto first = pose(-0.2);
    // Polled every 2 ms because the pose is passed and not held: the bag moves on by 0.005 per
    // sample and leaves the 0.02 band after four samples, about 200 ms.
    const bool reached = eventually(
      [&] {
        const auto p = peers->positions();
        for (std::size_t i = 0; i < 14; ++i) {
          if (std::abs(p[i] - first[i]) > 0.02) { return false; }
        }
        return true;
      },
      kLong, 2ms);
    // The count of 11 is needed because the idle flags also hold before a play. Each default is
    // the value that fails, so a missing field cannot pass for rest.
    const bool back_at_rest = eventually(
      [&] {
        const json s = status();
        return s.value("consumed_messages", 0) >= 11 && !s.value("is_playing", true) &&
               !s.value("is_paused", true) && !s.value("source_transition_pending", true);
      },
      kLong);
    const json s = status();
    // The two waits are judged only after the status was fetched, so a timeout is reported
    // together with the state it ended in.
    EXPECT_TRUE(reached);
    EXPECT_TRUE(back_at_rest) << s.dump();
    EXPECT_EQ(s.value("error_message", "?"), "");
    EXPECT_TRUE(s.value("downstream_revoked", false));
    EXPECT_EQ(s.value("revocation_state", ""), "confirmed");  // railyard and the robot
    EXPECT_FALSE(peers->requests("control/source_action/robot_revoke").empty());
    EXPECT_FALSE(s.value("quarantined", true));
    EXPECT_EQ(joint_selection().value("source", -9), -1);  // handed back to idle
    // railyard re-published the replay batches it admitted, as source 4.
    bool replay_output = false;
    for (const auto & b : peers->batches()) { replay_output = replay_output || b.source == 4; }
    EXPECT_TRUE(replay_output);
  }
  // The thread is joined while the nodes and the executor it uses still exist.
  spinning = false;
  spinner.join();
  fs::remove_all(top);
}

}  // namespace
