// The control road end to end on the simulated full-body robot, started by
// the launcher from the shipped configuration: a producer sends IK requests
// and envelopes on the teleop source as the VR arm node does, and every case
// asserts on what the simulated controller received (its SDK call log) and
// reports (joint_states).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control_road_launch.hpp"
#include "road_observer.hpp"
#include "sdk_commands.hpp"
#include "teleop_driver.hpp"

namespace
{

using namespace std::chrono_literals;
using control_road::ControlRoadLaunch;
using control_road::RoadObserver;
using control_road::SdkCommands;
using control_road::TeleopDriver;

constexpr double kPi = 3.14159265358979323846;
constexpr int kLeftArm = 0;
const std::vector<std::string> & kLeftJoints = control_road::kZunLeftJoints;

double degrees(double radians)
{
  return radians * 180.0 / kPi;
}

double distance(const geometry_msgs::msg::Point & a, const geometry_msgs::msg::Point & b)
{
  return std::sqrt(
    (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// Largest difference between joint_states (rad) and an SDK command (deg).
double largest_gap_degrees(const std::vector<double> & measured, const std::vector<double> & command)
{
  double gap = 0.0;
  for (std::size_t i = 0; i < measured.size() && i < command.size(); ++i) {
    gap = std::max(gap, std::abs(degrees(measured[i]) - command[i]));
  }
  return gap;
}

// True once `count` has not changed for `quiet`, within `timeout`.
bool goes_quiet(
  const std::function<std::uint64_t()> & count, std::chrono::milliseconds quiet,
  std::chrono::milliseconds timeout = 20s)
{
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint64_t last = count();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    const std::uint64_t now = count();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      return true;
    }
  }
  return false;
}

const std::vector<std::string> kPelkJoints = {
  "lift_joint",   "body_joint1",  "body_joint2",  "body_joint3",  "body_joint4",  "body_joint5",
  "head_joint1",  "head_joint2",  "left_joint1",  "left_joint2",  "left_joint3",  "left_joint4",
  "left_joint5",  "left_joint6",  "left_joint7",  "right_joint1", "right_joint2", "right_joint3",
  "right_joint4", "right_joint5", "right_joint6", "right_joint7"};
// The full-body model's home keyframe, in the order of kPelkJoints.
const std::vector<double> kPelkHome = {0.12,  0.0,   0.1,  0.0,  -0.1, 0.0,  0.0, 0.25,
                                       0.35,  -0.25, 0.0,  -1.3, 0.0,  -0.2, 0.0, -0.35,
                                       -0.25, 0.0,   -1.3, 0.0,  -0.2, 0.0};

// A command of the policy source's legacy group topics.
struct PelkCommand
{
  std::array<double, 7> left{}, right{};
  std::array<double, 6> body{};
  std::array<double, 3> head{};
};

// The full-body robot's measured pose as such a command, once joint_states
// names every joint.
std::optional<PelkCommand> measured_pelk_command(const RoadObserver & observer)
{
  std::optional<std::vector<double>> q;
  if (!RoadObserver::wait([&] { return (q = observer.positions(kPelkJoints)).has_value(); })) {
    return std::nullopt;
  }
  PelkCommand c;
  std::copy(q->begin(), q->begin() + 6, c.body.begin());
  std::copy(q->begin() + 6, q->begin() + 8, c.head.begin());
  std::copy(q->begin() + 8, q->begin() + 15, c.left.begin());
  std::copy(q->begin() + 15, q->end(), c.right.begin());
  return c;
}

double largest_step(const std::vector<double> & run)
{
  double largest = 0.0;
  for (std::size_t i = 1; i < run.size(); ++i) {
    largest = std::max(largest, std::abs(run[i] - run[i - 1]));
  }
  return largest;
}

// The full-body robot ready in mode 3 (the arms in joint impedance), with
// the QP controller selected; empty on success, else what failed.
std::string make_pelk_drivable(RoadObserver & observer)
{
  if (!RoadObserver::wait([&] { return observer.joint_active_source() == 0; }, 60s)) {
    return "railyard never announced its source";
  }
  return observer.ready_in_mode(3, 2);
}

class ControlRoadE2E : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    if (!rclcpp::ok()) { rclcpp::init(0, nullptr); }
  }

  void SetUp() override
  {
    road = std::make_unique<ControlRoadLaunch>("zun");
    sdk = std::make_unique<SdkCommands>(road->call_log_path());
    driver = std::make_unique<TeleopDriver>();
  }

  void TearDown() override
  {
    driver.reset();
    road->stop();
  }

  void bring_up()
  {
    const std::string failed = driver->bring_up();
    ASSERT_EQ(failed, "") << road->output();
  }

  // Streams the left hand moved by `dx` forward; true once the measured
  // hand is within 1 cm of that target.
  bool reach(double dx)
  {
    driver->stream_left(dx);
    const auto target = driver->left_target(dx);
    return RoadObserver::wait([&] {
      const auto hands = driver->measured_hands();
      return hands && distance((*hands)[0].position, target.position) < 0.01;
    }, 30s);
  }

  // The left arm's last command to the simulated controller, in degrees.
  std::vector<double> last_left_command()
  {
    sdk->update();
    const auto all = sdk->of(kLeftArm);
    return all.empty() ? std::vector<double>{} : all.back();
  }

  // True once the measured left arm has settled on the last command it got.
  bool left_arm_settled()
  {
    return RoadObserver::wait([&] {
      const auto measured = observer().positions(kLeftJoints);
      const auto command = last_left_command();
      return measured && command.size() == 7 && largest_gap_degrees(*measured, command) < 0.3;
    }, 30s);
  }

  std::uint64_t sdk_count() { return sdk->update(); }
  RoadObserver & observer() { return driver->observer; }

  std::unique_ptr<ControlRoadLaunch> road;
  std::unique_ptr<SdkCommands> sdk;
  std::unique_ptr<TeleopDriver> driver;
};

// A hand target moved 5 cm forward: the measured hand of the simulated robot
// gets there, and the measured joints settle on what the controller got.
TEST_F(ControlRoadE2E, TeleopMovesTheRobotToTheTarget)
{
  bring_up();
  if (HasFatalFailure()) { return; }
  ASSERT_TRUE(left_arm_settled()) << road->output();
  const auto before = *observer().positions(kLeftJoints);

  ASSERT_TRUE(reach(0.05)) << road->output();
  ASSERT_TRUE(left_arm_settled()) << road->output();
  const auto after = *observer().positions(kLeftJoints);
  double moved = 0.0;
  for (std::size_t i = 0; i < 7; ++i) { moved = std::max(moved, std::abs(after[i] - before[i])); }
  EXPECT_GT(moved, 0.02) << "the simulated arm moved toward the target";
}

// Revoking the joint multiplexer's selection stops the output at once: the
// controller gets nothing more and the arm stays where it was while the
// operator's target keeps moving.
TEST_F(ControlRoadE2E, RevokingTheSelectionStopsOutput)
{
  bring_up();
  if (HasFatalFailure()) { return; }
  ASSERT_TRUE(reach(0.03)) << road->output();
  ASSERT_GT(sdk_count(), 0u);

  const auto selection = observer().joint_selection();
  const nlohmann::json named{
    {"epoch", selection.value("epoch", "")}, {"revision", selection.value("revision", 0u)},
    {"source", selection.value("source", -1)}};
  const auto reply = observer().call_json("control/joint_cmd_mux/revoke", named.dump());
  ASSERT_TRUE(reply && reply->success) << (reply ? reply->message : "no reply");
  driver->stream_left(0.08);

  // what was in flight may still land; then nothing, for good
  EXPECT_TRUE(goes_quiet([&] { return observer().mux_output().count; }, 1500ms, 5s));
  ASSERT_TRUE(goes_quiet([&] { return sdk_count(); }, 1500ms, 5s)) << road->output();
  const std::uint64_t sent = sdk_count();
  const auto held = *observer().positions(kLeftJoints);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(sdk_count(), sent) << "no command after the revocation";
  EXPECT_LT(largest_gap_degrees(*observer().positions(kLeftJoints), [&] {
    std::vector<double> d;
    for (double r : held) { d.push_back(degrees(r)); }
    return d;
  }()), 0.2) << "the arm holds still";
  EXPECT_EQ(observer().joint_active_source(), -1);
}

// The planner source taken through a selection session (the planner itself
// names no owner), a go-home by the joint planner to "succeeded", then the
// session released back to the QP controller: the switch seed and the first
// command railyard publishes start where the robot stands, not where it was
// before the go-home.
TEST_F(ControlRoadE2E, GoHomeUnderASessionThenBackToTheQpControllerStartsAtThePose)
{
  bring_up();
  if (HasFatalFailure()) { return; }
  std::vector<std::string> arms = kLeftJoints;
  arms.insert(arms.end(), control_road::kZunRightJoints.begin(), control_road::kZunRightJoints.end());
  const auto before = *observer().positions(arms);

  const auto system_now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
  };
  const char * session = "control/joint_cmd_mux/select/session";
  // (each try with a deadline of its own, at most 1 s ahead)
  std::shared_ptr<tobrin_msgs::srv::JsonCommand::Response> taken;
  ASSERT_TRUE(RoadObserver::wait([&] {
    const nlohmann::json acquire{
      {"op", "acquire"}, {"owner", "road-operator"}, {"source", 1},
      {"deadline_ns", system_now() + 900000000}};
    taken = observer().call_json(session, acquire.dump());
    return taken && taken->success;
  })) << (taken ? taken->message : "no reply");
  ASSERT_TRUE(RoadObserver::wait([&] { return observer().joint_selection().value("source", -9) == 1; }));

  // retried while the planner still learns the selection and the profile
  std::shared_ptr<std_srvs::srv::Trigger::Response> home;
  ASSERT_TRUE(RoadObserver::wait([&] {
    home = observer().trigger("control/go_home");
    return home && home->success;
  }, 20s)) << (home ? home->message : "no reply") << "\n" << road->output();
  const bool reached = RoadObserver::wait([&] {
    const auto status = observer().go_home_status();
    return status.is_object() && status.value("completed", false);
  }, 60s);
  ASSERT_TRUE(reached) << observer().go_home_status() << "\n" << road->output();
  ASSERT_EQ(observer().go_home_status().value("state", ""), "succeeded")
    << observer().go_home_status();

  // The robot at rest at home, far from where it started.
  std::vector<double> pose;
  ASSERT_TRUE(RoadObserver::wait([&] {
    const auto a = *observer().positions(arms);
    std::this_thread::sleep_for(200ms);
    const auto b = *observer().positions(arms);
    double moved = 0.0;
    for (std::size_t j = 0; j < a.size(); ++j) { moved = std::max(moved, std::abs(a[j] - b[j])); }
    pose = b;
    return moved < 1e-4;
  }));
  double travelled = 0.0;
  for (std::size_t j = 0; j < pose.size(); ++j) {
    travelled = std::max(travelled, std::abs(pose[j] - before[j]));
  }
  ASSERT_GT(travelled, 0.1) << "the go-home moved the arms";
  const auto off = [&](const sensor_msgs::msg::JointState & command) {
    double gap = 0.0;
    for (std::size_t j = 0; j < pose.size() && j < command.position.size(); ++j) {
      gap = std::max(gap, std::abs(command.position[j] - pose[j]));
    }
    return command.position.size() == pose.size() ? gap : 1e9;
  };
  ASSERT_TRUE(observer().latest_joint_cmd());
  EXPECT_LT(off(*observer().latest_joint_cmd()), 1e-3) << "railyard's latest is the planner's";

  const std::uint64_t seeds = observer().switch_seed_count();
  const std::uint64_t latest = observer().latest_joint_cmd_count();
  const auto selection = observer().joint_selection();
  const nlohmann::json release{
    {"op", "release"}, {"owner", "road-operator"}, {"source", 0},
    {"epoch", selection.at("epoch")}, {"revision", selection.at("revision")}};
  const auto back = observer().call_json(session, release.dump());
  ASSERT_TRUE(back && back->success) << (back ? back->message : "no reply");
  ASSERT_TRUE(RoadObserver::wait([&] { return observer().switch_seed_count() > seeds; }, 10s));
  EXPECT_LT(off(*observer().switch_seed()), 1e-3) << "the QP controller is seeded at the pose";
  ASSERT_TRUE(RoadObserver::wait([&] { return observer().latest_joint_cmd_count() > latest; }, 10s))
    << road->output();
  EXPECT_LT(off(*observer().latest_joint_cmd()), 1e-3) << "the blend back starts at the pose";
}

// The first output's blend made long, so that the operator acts inside it.
class ControlRoadBlendE2E : public ControlRoadE2E
{
protected:
  void SetUp() override
  {
    road = std::make_unique<ControlRoadLaunch>(
      "zun", "joint_cmd_mux:\n  ros__parameters:\n    transition_duration: 40.0\n");
    sdk = std::make_unique<SdkCommands>(road->call_log_path());
    driver = std::make_unique<TeleopDriver>();
  }

  // Largest difference (degrees) between the QP controller's newest left
  // arm output and the left arm's last command to the controller.
  double raw_left_gap()
  {
    const auto batch = observer().qp_batch();
    const auto command = last_left_command();
    if (!batch || command.size() != 7) { return 0.0; }
    double gap = 0.0;
    for (std::size_t j = 0; j < 7; ++j) {
      gap = std::max(gap, std::abs(degrees(batch->left_positions[j]) - command[j]));
    }
    return gap;
  }

  // Moves the left hand target until the QP controller's left output is more
  // than 2 degrees ahead of the arm's blended command; returns that lead.
  double left_output_lead()
  {
    driver->stream_left(0.06);
    double gap = 0.0;
    RoadObserver::wait([&] {
      gap = raw_left_gap();
      return gap > 2.0;
    }, 20s);
    sdk->update();
    return gap;
  }

  bool mux_grants(std::uint8_t arms)
  {
    return RoadObserver::wait([&] {
      const auto batch = observer().mux_batch();
      return batch && batch->authorized_arms == arms;
    }, 5s);
  }
};

// The operator lets go of the right arm, and grips it again, while railyard
// still blends its first output toward the QP controller's: every time, the
// left arm keeps to the blend. Its commands to the controller move by small
// steps, never out to the QP controller's own position and back.
TEST_F(ControlRoadBlendE2E, ArmReleasedMidBlendLeavesTheOtherArmOnItsBlend)
{
  bring_up();
  if (HasFatalFailure()) { return; }
  ASSERT_TRUE(mux_grants(3)) << road->output();
  ASSERT_NE(road->output().find("(initial output)"), std::string::npos) << road->output();

  // The left hand moved: the QP controller's output runs ahead of the blend
  // (and on: the arm held back, it leaves its tracking bound about 1.5 s on).
  const double gap = left_output_lead();
  ASSERT_GT(gap, 2.0) << road->output();
  const std::size_t first = sdk->of(kLeftArm).size();

  // Each release has the QP controller's newest batch republished with the
  // left arm alone; a few of them, while the QP output is still in bounds.
  int releases = 0;
  std::size_t last = first;
  const auto until = std::chrono::steady_clock::now() + 800ms;
  const auto left_count = [&] {
    sdk->update();
    return sdk->of(kLeftArm).size();
  };
  while (releases < 4 && std::chrono::steady_clock::now() < until) {
    driver->set_enabled(true, false);
    if (!mux_grants(1)) { break; }
    std::this_thread::sleep_for(60ms);
    ++releases;
    last = left_count();
    driver->set_enabled(true, true);
    if (!mux_grants(3)) { break; }
    std::this_thread::sleep_for(60ms);
    last = left_count();
  }
  ASSERT_GT(releases, 0) << "railyard never narrowed its output to the left arm\n" << road->output();
  ASSERT_EQ(road->output().find("Finished joint command mux blend"), std::string::npos)
    << "the blend ran throughout";

  sdk->update();
  const auto left = sdk->of(kLeftArm);
  ASSERT_GT(last, first + 10);
  double largest = 0.0;
  std::size_t at = first;
  for (std::size_t i = first + 1; i < last && i < left.size(); ++i) {
    for (std::size_t j = 0; j < 7 && j < left[i].size() && j < left[i - 1].size(); ++j) {
      const double step = std::abs(left[i][j] - left[i - 1][j]);
      if (step > largest) {
        largest = step;
        at = i;
      }
    }
  }
  const std::size_t from = at >= first + 3 ? at - 3 : first;
  const std::vector<std::vector<double>> around(
    left.begin() + static_cast<std::ptrdiff_t>(from),
    left.begin() + static_cast<std::ptrdiff_t>(std::min(left.size(), at + 4)));
  EXPECT_LT(largest, 0.2 * gap) << releases << " releases, gap to the QP output " << gap
                                << " deg, commands around the largest step "
                                << ::testing::PrintToString(around);
}

// A broken feedback sample while railyard still blends its first output
// (railyard and the QP controller both reject it and start their output
// over), and the operator lets go of the right arm right after: the left
// arm's commands to the controller keep moving by small steps, never out to
// the QP controller's own position.
TEST_F(ControlRoadBlendE2E, BrokenFeedbackMidBlendThenArmReleasedKeepsTheOtherArmOffTheQpOutput)
{
  bring_up();
  if (HasFatalFailure()) { return; }
  ASSERT_TRUE(mux_grants(3)) << road->output();
  const double gap = left_output_lead();
  ASSERT_GT(gap, 2.0) << road->output();
  const std::size_t first = sdk->of(kLeftArm).size();
  const std::size_t from = observer().mux_batches().size();

  observer().publish_broken_feedback();
  std::this_thread::sleep_for(5ms);
  driver->set_enabled(true, false);
  std::this_thread::sleep_for(600ms);

  sdk->update();
  const auto left = sdk->of(kLeftArm);
  double largest = 0.0;
  for (std::size_t i = first + 1; i < left.size(); ++i) {
    for (std::size_t j = 0; j < 7 && j < left[i].size() && j < left[i - 1].size(); ++j) {
      largest = std::max(largest, std::abs(left[i][j] - left[i - 1][j]));
    }
  }
  std::vector<int> masks;
  const auto batches = observer().mux_batches();
  for (std::size_t i = from; i < batches.size(); ++i) {
    if (masks.empty() || masks.back() != batches[i].authorized_arms) {
      masks.push_back(batches[i].authorized_arms);
    }
  }
  EXPECT_LT(largest, 0.2 * gap) << "gap to the QP output " << gap << " deg, "
                                << left.size() - first << " left commands since, railyard's masks "
                                << ::testing::PrintToString(masks);
}

// A killed robot node: nothing reaches the controller any more, the QP
// controller sees its feedback go stale and stops its output, and the other
// programs keep running.
TEST_F(ControlRoadE2E, KilledRobotNodeStopsTheRoad)
{
  bring_up();
  if (HasFatalFailure()) { return; }
  ASSERT_TRUE(reach(0.03)) << road->output();
  const pid_t robot_node = road->pid_of("ironhull");
  ASSERT_GT(robot_node, 0);
  const std::uint64_t qp_before = observer().qp_output().count;
  ASSERT_TRUE(RoadObserver::wait([&] { return observer().qp_output().count > qp_before + 10; }))
    << "the QP controller is streaming before";

  ASSERT_EQ(::kill(robot_node, SIGKILL), 0);
  EXPECT_TRUE(road->wait_for_output("[ironhull-", 1s));
  EXPECT_TRUE(goes_quiet([&] { return observer().qp_output().count; }, 1500ms))
    << "the QP controller stops on stale feedback\n" << road->output();
  EXPECT_TRUE(goes_quiet([&] { return observer().mux_output().count; }, 1500ms));
  const std::uint64_t sent = sdk_count();
  const std::uint64_t states = observer().joint_states_count();
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(sdk_count(), sent);
  EXPECT_EQ(observer().joint_states_count(), states);
  for (const char * exec : {"tarnwell", "railyard", "turnout"}) {
    const pid_t pid = road->pid_of(exec);
    EXPECT_TRUE(pid > 0 && ::kill(pid, 0) == 0) << exec << " still runs";
  }
  EXPECT_TRUE(road->wait_for_output("process has died", 10s)) << road->output();
}

// Full-body robot: switching the joint multiplexer from the QP controller
// to the policy source's legacy commands blends. The controller receives a
// run of intermediate positions over the transition, never a jump, and the
// measured arm ends on the new source's command.
TEST(ControlRoadSwitch, PelkSwitchToAnotherSourceBlends)
{
  if (!rclcpp::ok()) { rclcpp::init(0, nullptr); }
  ControlRoadLaunch road("pelk_v2");
  SdkCommands sdk(road.call_log_path());
  RoadObserver observer;
  ASSERT_EQ(make_pelk_drivable(observer), "") << road.output();

  const std::vector<std::string> left(kPelkJoints.begin() + 8, kPelkJoints.begin() + 15);
  const auto measured = measured_pelk_command(observer);
  ASSERT_TRUE(measured) << road.output();
  std::array<double, 7> l = measured->left;
  const PelkCommand & held = *measured;
  const double start = degrees(l[0]);
  l[0] += 0.15;  // about 8.6 degrees
  const double goal = degrees(l[0]);

  std::atomic<bool> streaming{true};
  std::thread source([&] {
    while (streaming) {
      observer.publish_user_command(l, held.right, held.body, held.head);
      std::this_thread::sleep_for(10ms);
    }
  });
  sdk.update();
  const std::size_t before = sdk.of(kLeftArm).size();
  const auto switched = observer.call_int("control/joint_cmd_mux/select", 2);
  ASSERT_TRUE(switched && switched->success) << (switched ? switched->message : "no reply");
  const bool arrived = RoadObserver::wait([&] {
    sdk.update();
    const auto measured = observer.positions(left);
    const auto sent = sdk.of(kLeftArm);
    return measured && std::abs(degrees((*measured)[0]) - goal) < 0.2 && !sent.empty() &&
           std::abs(sent.back()[0] - goal) < 1e-3;
  }, 30s);
  streaming = false;
  source.join();
  sdk.update();
  ASSERT_TRUE(arrived) << "measured " << degrees((*observer.positions(left))[0]) << " goal " << goal
                       << " commands " << sdk.of(kLeftArm).size() << " state "
                       << ::testing::PrintToString(observer.robot_state()) << "\n"
                       << road.call_log().substr(0, 3000) << road.output();

  const auto commands = sdk.of(kLeftArm);
  ASSERT_GT(commands.size(), before);
  // the run of left joint 1 commands from the switch on, up to the goal
  std::vector<double> run;
  for (std::size_t i = before; i < commands.size(); ++i) {
    if (run.empty() || commands[i][0] != run.back()) { run.push_back(commands[i][0]); }
    if (std::abs(commands[i][0] - goal) < 1e-3) { break; }
  }
  ASSERT_GE(run.size(), 10u) << "a blend, not a jump: " << ::testing::PrintToString(run);
  EXPECT_LT(largest_step(run), 0.25 * std::abs(goal - start)) << ::testing::PrintToString(run);
  EXPECT_NEAR(run.back(), goal, 1e-3);
  EXPECT_EQ(observer.joint_active_source(), 2);
}

// Full-body robot: the policy source's legacy commands pause for 0.7 s in
// the middle of the switch blend toward them (railyard drops the stale
// command and the blend). When they come back the blend starts over from
// where the robot stands; the controller never gets the rest of the way in
// one step. Twice, the second time to another target and at another phase.
TEST(ControlRoadSwitch, PelkSourcePauseMidBlendResumesOnABlend)
{
  if (!rclcpp::ok()) { rclcpp::init(0, nullptr); }
  ControlRoadLaunch road("pelk_v2");
  SdkCommands sdk(road.call_log_path());
  RoadObserver observer;
  ASSERT_EQ(make_pelk_drivable(observer), "") << road.output();
  const auto measured = measured_pelk_command(observer);
  ASSERT_TRUE(measured) << road.output();
  const PelkCommand & held = *measured;
  const double start = held.left[0];

  std::mutex target_mutex;
  std::array<double, 7> target = held.left;
  std::atomic<bool> streaming{true}, paused{false};
  std::thread source([&] {
    while (streaming) {
      if (!paused) {
        std::lock_guard<std::mutex> lock(target_mutex);
        observer.publish_user_command(target, held.right, held.body, held.head);
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  struct Round
  {
    double offset;                       // of left joint 1 from where it started, rad
    std::chrono::milliseconds pause_at;  // into the 2 s blend
  };
  for (const Round round : {Round{0.3, 800ms}, Round{0.0, 400ms}}) {
    SCOPED_TRACE(round.pause_at.count());
    const double goal = degrees(start + round.offset);
    // The new target only once railyard blends toward it: while the source is
    // selected its commands go out as they come.
    paused = true;
    const std::size_t before = sdk.update() == 0 ? 0 : sdk.of(kLeftArm).size();
    const double from = before == 0 ? degrees(start) : sdk.of(kLeftArm).back()[0];
    const auto switched = observer.call_int("control/joint_cmd_mux/select", 2);
    {
      std::lock_guard<std::mutex> lock(target_mutex);
      target[0] = start + round.offset;
    }
    paused = false;
    ASSERT_TRUE(switched && switched->success) << (switched ? switched->message : "no reply");
    std::this_thread::sleep_for(round.pause_at);
    paused = true;
    std::this_thread::sleep_for(700ms);
    paused = false;
    const bool arrived = RoadObserver::wait(
      [&] {
        sdk.update();
        const auto sent = sdk.of(kLeftArm);
        return sent.size() > before && std::abs(sent.back()[0] - goal) < 1e-3;
      },
      30s);
    ASSERT_TRUE(arrived) << road.output();
    const auto commands = sdk.of(kLeftArm);
    std::vector<double> run;
    for (std::size_t i = before; i < commands.size(); ++i) {
      if (run.empty() || commands[i][0] != run.back()) { run.push_back(commands[i][0]); }
    }
    EXPECT_LT(largest_step(run), 0.15 * std::abs(goal - from)) << ::testing::PrintToString(run);
  }
  streaming = false;
  source.join();
}

// Full-body robot, shipped configuration: the QP controller starts not
// homed; control/go_home from the simulator's start pose, far outside the
// Home limits, has the robot node's recovery bring the simulated robot to the
// model's home keyframe, and the go-home status reports it completed.
// The largest distance (rad) of the measured full-body robot from home.
double away_from_home(const RoadObserver & observer)
{
  const auto q = *observer.positions(kPelkJoints);
  double far = 0.0;
  for (std::size_t i = 0; i < q.size(); ++i) { far = std::max(far, std::abs(q[i] - kPelkHome[i])); }
  return far;
}

// control/go_home, retried while the programs still discover each other.
std::shared_ptr<std_srvs::srv::Trigger::Response> request_go_home(RoadObserver & observer)
{
  std::shared_ptr<std_srvs::srv::Trigger::Response> reply;
  RoadObserver::wait(
    [&] {
      reply = observer.trigger("control/go_home");
      return reply && reply->message != "Robot Home recovery service is unavailable" &&
             reply->message != "Home recovery requires QP authority and fresh robot feedback";
    },
    30s);
  return reply;
}

TEST(ControlRoadGoHome, PelkGoHomeBringsTheRobotHome)
{
  if (!rclcpp::ok()) { rclcpp::init(0, nullptr); }
  ControlRoadLaunch road("pelk_v2");
  SdkCommands sdk(road.call_log_path());
  RoadObserver observer;
  ASSERT_EQ(make_pelk_drivable(observer), "") << road.output();
  ASSERT_TRUE(RoadObserver::wait([&] { return observer.positions(kPelkJoints).has_value(); }));
  const auto away = [&] { return away_from_home(observer); };
  ASSERT_GT(away(), 0.1) << "the simulated robot starts away from home";

  const auto reply = request_go_home(observer);
  ASSERT_TRUE(reply && reply->success) << (reply ? reply->message : "no reply") << "\n"
                                       << road.output();
  const bool completed = RoadObserver::wait(
    [&] {
      return observer.go_home_status().is_object() &&
             observer.go_home_status().value("state", "") == "completed";
    },
    60s);
  ASSERT_TRUE(completed) << observer.go_home_status() << "\n" << road.output();
  EXPECT_EQ(observer.go_home_status().value("success", false), true);
  EXPECT_TRUE(RoadObserver::wait([&] { return away() < 2e-3; }, 20s))
    << away() << " " << ::testing::PrintToString(*observer.positions(kPelkJoints));
  sdk.update();
  EXPECT_GT(sdk.of(kLeftArm).size(), 10u) << "the controller was driven there tick by tick";
}

// Full-body robot: a change of the IK input source ends a go-home, whoever
// runs it. The robot node's recovery (from the start pose, outside the Home
// limits) and then the QP controller's own trajectory (from home, lengthened
// here) are each cut off by a switch of the IK request multiplexer: the
// simulated controller, and then the QP controller's output, get a few more
// commands at most, then nothing.
TEST(ControlRoadGoHome, PelkIkSourceChangeEndsEitherGoHome)
{
  if (!rclcpp::ok()) { rclcpp::init(0, nullptr); }
  ControlRoadLaunch road(
    "pelk_v2", "qp_controller:\n  ros__parameters:\n    go_home_min_duration: 4.0\n");
  SdkCommands sdk(road.call_log_path());
  RoadObserver observer;
  ASSERT_EQ(make_pelk_drivable(observer), "") << road.output();
  ASSERT_TRUE(RoadObserver::wait([&] { return observer.positions(kPelkJoints).has_value(); }));
  ASSERT_GT(away_from_home(observer), 0.1) << "the simulated robot starts away from home";

  const auto switch_ik = [&](std::int64_t source) {
    const auto reply = observer.call_int("control/ik_request_mux/select", source);
    return reply && reply->success;
  };
  // How many more of `count` follow the switch before they stop: empty when
  // at most `few`, else what was seen.
  const auto stops_after =
    [&](const std::function<std::uint64_t()> & count, std::uint64_t few, std::int64_t source) {
      const std::uint64_t before = count();
      if (!switch_ik(source)) { return std::string("the IK source switch failed"); }
      if (!goes_quiet(count, 1s, 10s)) {
        return "still going " + std::to_string(count() - before) + " on";
      }
      const std::uint64_t after = count() - before;
      return after <= few ? std::string() : std::to_string(after) + " after the switch";
    };

  // 1. The robot-owned recovery, switched away from 1.5 s into its motion.
  const auto accepted = request_go_home(observer);
  ASSERT_TRUE(accepted && accepted->success) << (accepted ? accepted->message : "no reply");
  ASSERT_EQ(accepted->message, "Home recovery accepted from measured feedback");
  ASSERT_TRUE(RoadObserver::wait(
    [&] { return observer.go_home_status().value("state", "") == "running"; }, 10s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(stops_after([&] { return sdk.update(); }, 100, 2), "") << road.output();
  EXPECT_TRUE(
    road.wait_for_output("Cancelling Robot-owned Home recovery: IK input source changed", 5s))
    << road.output();
  EXPECT_TRUE(RoadObserver::wait(
    [&] { return observer.go_home_status().value("state", "") == "cancelled"; }, 10s))
    << observer.go_home_status();
  EXPECT_GT(away_from_home(observer), 0.02) << "the motion ended before home";

  // 2. Home again (a cancelled recovery leaves the robot to be made ready
  // again), this time to the end; then the QP controller's own trajectory
  // from there, switched away from 0.5 s into its 4 s.
  ASSERT_EQ(observer.ready_in_mode(3, 2), "") << road.output();
  const auto again = request_go_home(observer);
  ASSERT_TRUE(again && again->success) << (again ? again->message : "no reply");
  ASSERT_TRUE(RoadObserver::wait(
    [&] { return observer.go_home_status().value("state", "") == "completed"; }, 60s))
    << observer.go_home_status() << "\n"
    << road.output();
  ASSERT_TRUE(RoadObserver::wait([&] { return away_from_home(observer) < 2e-3; }, 20s));
  const auto trajectory = request_go_home(observer);
  ASSERT_TRUE(trajectory && trajectory->success) << (trajectory ? trajectory->message : "no reply");
  ASSERT_EQ(trajectory->message.rfind("Go home started, duration=4.", 0), 0u)
    << trajectory->message;
  std::this_thread::sleep_for(500ms);
  // (the robot node holds the controller at home on its own: the QP
  // controller's output is what stops; the replay source, unlike teleop,
  // has the QP controller hold nothing)
  EXPECT_EQ(stops_after([&] { return observer.qp_output().count; }, 20, 3), "") << road.output();
  EXPECT_TRUE(road.wait_for_output("reason=IK input source changed", 5s)) << road.output();
  EXPECT_EQ(road.output().find("event=go_home_trajectory_completed"), std::string::npos);
}

}  // namespace
