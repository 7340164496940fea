// basewheel against the simulated base controller, both as separate
// processes; the test plays the headset side (thumbsticks, IK requests).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "geometry_msgs/msg/pose_stamped.hpp"
#include "geometry_msgs/msg/twist_stamped.hpp"
#include "move/msg/state.hpp"
#include "rclcpp/rclcpp.hpp"
#include "sensor_msgs/msg/joy.hpp"
#include "std_msgs/msg/bool.hpp"
#include "std_msgs/msg/int32.hpp"
#include "tobrin_msgs/msg/ik_request.hpp"
#include "tobrin_msgs/srv/int.hpp"
#include "tobrin_test/child_process.hpp"
#include "tobrin_test/eventually.hpp"
#include "tobrin_test/parameters_match_help.hpp"

using namespace std::chrono_literals;

namespace
{

using Twist = geometry_msgs::msg::TwistStamped;

using tobrin_test::eventually;

tobrin_msgs::msg::IKRequest operator_at(double x, bool both_hands)
{
  tobrin_msgs::msg::IKRequest r;
  r.pelvis_pose.position.x = x;
  r.left_foot_pose.position.x = x;
  r.left_foot_pose.position.y = 0.1;
  r.right_foot_pose.position.x = x;
  r.right_foot_pose.position.y = -0.1;
  r.available[0] = true;
  r.available[1] = both_hands;
  r.available[6] = r.available[7] = r.available[8] = true;
  return r;
}

class BaseTeleopTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    if (!rclcpp::ok()) { rclcpp::init(0, nullptr); }
  }

  void SetUp() override
  {
    node_ = std::make_shared<rclcpp::Node>("base_teleop_test");
    const auto latched = rclcpp::QoS(1).reliable().transient_local();
    commands_sub_ = node_->create_subscription<Twist>(
      "move/ManualMoveCmd", rclcpp::QoS(100).reliable(), [this](const Twist & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(m);
      });
    targets_sub_ = node_->create_subscription<geometry_msgs::msg::PoseStamped>(
      "/target_pose", rclcpp::QoS(100).reliable(),
      [this](const geometry_msgs::msg::PoseStamped & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        targets_.push_back(m);
      });
    state_sub_ = node_->create_subscription<move::msg::State>(
      "info/base_local_state", rclcpp::QoS(10).reliable(), [this](const move::msg::State & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = m;
        have_state_ = true;
      });
    native_state_sub_ = node_->create_subscription<move::msg::State>(
      "move/State", rclcpp::QoS(10).reliable(), [this](const move::msg::State & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        native_state_ = m;
        have_native_state_ = true;
      });
    mode_sub_ = node_->create_subscription<std_msgs::msg::Int32>(
      "info/base_teleop/active_mode", latched,
      [this](const std_msgs::msg::Int32 & m) { active_mode_ = m.data; });
    holding_sub_ = node_->create_subscription<std_msgs::msg::Bool>(
      "info/base_teleop/wholebody_holding", latched,
      [this](const std_msgs::msg::Bool & m) { holding_ = m.data ? 1 : 0; });
    reanchor_sub_ = node_->create_subscription<std_msgs::msg::Int32>(
      "info/base_teleop/reanchor_seq", latched,
      [this](const std_msgs::msg::Int32 & m) { reanchor_ = m.data; });
    joy_right_pub_ = node_->create_publisher<sensor_msgs::msg::Joy>(
      "control/vr_joy_R", rclcpp::QoS(1).best_effort());
    ik_pub_ = node_->create_publisher<tobrin_msgs::msg::IKRequest>(
      "control/ik_request/vr", rclcpp::QoS(10).best_effort());
    mode_client_ = node_->create_client<tobrin_msgs::srv::Int>("control/base_teleop/set_mode");
    executor_.add_node(node_);
    spinner_ = std::thread([this] {
      while (spinning_) { executor_.spin_some(10ms); }
    });
  }

  void TearDown() override
  {
    stop_streams();
    teleop_.reset();
    base_.reset();
    spinning_ = false;
    spinner_.join();
    executor_.remove_node(node_);
  }

  void start_base(const std::vector<std::string> & params = {})
  {
    std::vector<std::string> argv{BASE_SIM_PATH, "--ros-args"};
    for (const auto & p : params) { argv.insert(argv.end(), {"-p", p}); }
    base_ = std::make_unique<tobrin_test::ChildProcess>(argv);
    ASSERT_TRUE(eventually(
      [this] {
        std::lock_guard<std::mutex> l(mutex_);
        return have_state_;
      },
      10s));
  }

  void start_teleop(const std::vector<std::string> & params = {})
  {
    std::vector<std::string> argv{BASEWHEEL_PATH, "--ros-args", "-p", "reset_timeout:=0.5"};
    for (const auto & p : params) { argv.insert(argv.end(), {"-p", p}); }
    teleop_ = std::make_unique<tobrin_test::ChildProcess>(argv);
    ASSERT_TRUE(mode_client_->wait_for_service(10s));
    ASSERT_TRUE(
      eventually([this] { return active_mode_ == 0 && holding_ == 0 && reanchor_ == 0; }, 10s));
  }

  tobrin_msgs::srv::Int::Response set_mode(int64_t mode)
  {
    auto request = std::make_shared<tobrin_msgs::srv::Int::Request>();
    request->data = mode;
    auto pending = mode_client_->async_send_request(request);
    EXPECT_EQ(pending.future.wait_for(10s), std::future_status::ready);
    return *pending.future.get();
  }

  move::msg::State state()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }

  std::vector<Twist> commands()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }

  void clear_commands()
  {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.clear();
    targets_.clear();
  }

  // Streams a thumbstick (50 Hz) or IK requests (100 Hz) from a thread.
  void stream_joy(std::vector<float> axes)
  {
    stop_streams();
    streaming_ = true;
    stream_ = std::thread([this, axes] {
      while (streaming_) {
        sensor_msgs::msg::Joy joy;
        joy.axes = axes;
        joy_right_pub_->publish(joy);
        std::this_thread::sleep_for(20ms);
      }
    });
  }

  void stream_ik(std::function<tobrin_msgs::msg::IKRequest()> make)
  {
    stop_streams();
    streaming_ = true;
    stream_ = std::thread([this, make] {
      while (streaming_) {
        ik_pub_->publish(make());
        std::this_thread::sleep_for(10ms);
      }
    });
  }

  void stop_streams()
  {
    streaming_ = false;
    if (stream_.joinable()) { stream_.join(); }
  }

  // Drives the base 0.3 m from its frame's origin in mode 1, so that targets
  // in the old and in a reset frame differ, then enters mode 2 with the
  // operator still and both hands on.
  void drive_away_and_follow()
  {
    ASSERT_TRUE(set_mode(1).success);
    stream_joy({0.0f, 0.55f});
    ASSERT_TRUE(eventually([this] { return state().odometry.position.x > 0.3; }, 10s));
    stream_joy({0.0f, 0.0f});
    ASSERT_TRUE(eventually([this] { return std::abs(state().speed.linear.x) < 1e-3; }, 5s));
    stream_ik([] { return operator_at(0.0, true); });
    clear_commands();
    const auto r = set_mode(2);
    ASSERT_TRUE(r.success) << r.message;
  }

  // After a failed reset: the last target is the pose the base reports, it
  // stays there for `still`, and nothing was anchored. The target follows
  // each reported pose, so one taken just before a frame change may still be
  // on its way: they are first given a moment to agree.
  void expect_pinned_where_it_is(std::chrono::milliseconds still)
  {
    auto target_at_base = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      if (targets_.empty()) { return false; }
      const auto & pinned = targets_.back().pose.position;
      const auto & reported = state_.odometry.position;
      return std::abs(pinned.x - reported.x) < 0.02 && std::abs(pinned.y - reported.y) < 0.02;
    };
    ASSERT_TRUE(eventually(target_at_base, 1s)) << "the target is not the pose the base reports";
    const move::msg::State now = state();
    std::this_thread::sleep_for(still);
    EXPECT_NEAR(state().odometry.position.x, now.odometry.position.x, 0.02);
    EXPECT_TRUE(target_at_base());
    EXPECT_EQ(reanchor_, 0) << "a failed reset anchors nothing";
  }

  // Ends both programs, so the next case of a table starts afresh.
  void stop_all()
  {
    stop_streams();
    teleop_.reset();
    base_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    have_state_ = false;
    active_mode_ = -1;
    holding_ = -1;
    reanchor_ = -1;
  }

  rclcpp::Node::SharedPtr node_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::thread spinner_;
  std::atomic<bool> spinning_{true};
  std::thread stream_;
  std::atomic<bool> streaming_{false};
  std::mutex mutex_;
  std::vector<Twist> commands_;
  std::vector<geometry_msgs::msg::PoseStamped> targets_;
  move::msg::State state_;
  bool have_state_ = false;
  std::atomic<int> active_mode_{-1};
  std::atomic<int> holding_{-1};
  std::atomic<int> reanchor_{-1};
  rclcpp::Subscription<Twist>::SharedPtr commands_sub_;
  rclcpp::Subscription<geometry_msgs::msg::PoseStamped>::SharedPtr targets_sub_;
  rclcpp::Subscription<move::msg::State>::SharedPtr state_sub_, native_state_sub_;
  move::msg::State native_state_;
  bool have_native_state_ = false;
  rclcpp::Subscription<std_msgs::msg::Int32>::SharedPtr mode_sub_, reanchor_sub_;
  rclcpp::Subscription<std_msgs::msg::Bool>::SharedPtr holding_sub_;
  rclcpp::Publisher<sensor_msgs::msg::Joy>::SharedPtr joy_right_pub_;
  rclcpp::Publisher<tobrin_msgs::msg::IKRequest>::SharedPtr ik_pub_;
  rclcpp::Client<tobrin_msgs::srv::Int>::SharedPtr mode_client_;
  std::unique_ptr<tobrin_test::ChildProcess> base_;
  std::unique_ptr<tobrin_test::ChildProcess> teleop_;
};

TEST_F(BaseTeleopTest, WithoutABaseTheModeServiceAnswersAtOnceAndRefusesToDrive)
{
  start_teleop();
  // Start-up parking keeps retrying, but never holds up the mode service.
  for (int64_t bad : {5, -1}) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = set_mode(bad);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "invalid mode " + std::to_string(bad) + " (0=off,1=joy)");
    EXPECT_EQ(r.error_code, 0);
  }
  const auto r = set_mode(1);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "control mode service 'move/SetControlMode' unavailable");
  EXPECT_EQ(r.error_code, 0);
  EXPECT_EQ(active_mode_, 0);
}

TEST_F(BaseTeleopTest, DeclaresExactlyWhatItsHelpLists)
{
  start_teleop();
  // Asked through a node of its own: the fixture's node is spun elsewhere.
  auto probe = std::make_shared<rclcpp::Node>("base_teleop_help_probe");
  const auto comparison =
    tobrin_test::compare_parameters_with_help(BASEWHEEL_PATH, probe, "/base_teleop");
  EXPECT_EQ(comparison.declared_not_listed, std::vector<std::string>{});
  EXPECT_EQ(comparison.listed_not_declared, std::vector<std::string>{});
}

TEST_F(BaseTeleopTest, TheSimulatedBaseDeclaresExactlyWhatItsHelpLists)
{
  start_base();
  auto probe = std::make_shared<rclcpp::Node>("base_sim_help_probe");
  const auto comparison =
    tobrin_test::compare_parameters_with_help(BASE_SIM_PATH, probe, "/base_controller_sim");
  EXPECT_EQ(comparison.declared_not_listed, std::vector<std::string>{});
  EXPECT_EQ(comparison.listed_not_declared, std::vector<std::string>{});
}

TEST_F(BaseTeleopTest, ModeTableAgainstTheSimulatedBase)
{
  start_base();
  start_teleop();
  ASSERT_TRUE(eventually([this] { return state().is_parking_mode; }, 5s)) << "start-up parking";

  struct Row
  {
    int64_t request;
    bool success;
    std::string message;
    int64_t error_code;
    bool parked;
  };
  const std::vector<Row> table = {
    {1, true, "mode 1", 1, false},
    {1, true, "already in mode 1", 1, false},
    // Whole-body following disabled: refused with its reason, mode 1 stays.
    {2, false, "mode 2 refused: whole-body following is disabled (enable_wholebody_base_teleop false)", 1, false},
    {0, true, "mode 0 (parking enabled)", 0, true},
    {2, false, "mode 2 refused: whole-body following is disabled (enable_wholebody_base_teleop false)", 0, true},
    {0, true, "already in mode 0 (parking enabled)", 0, true},
    {3, false, "invalid mode 3 (0=off,1=joy)", 0, true},
  };
  for (const Row & row : table) {
    SCOPED_TRACE("request " + std::to_string(row.request));
    const auto r = set_mode(row.request);
    EXPECT_EQ(r.success, row.success);
    EXPECT_EQ(r.message, row.message);
    EXPECT_EQ(r.error_code, row.error_code);
    EXPECT_TRUE(eventually([&] { return state().is_parking_mode == row.parked; }, 2s));
    EXPECT_TRUE(eventually([&] { return active_mode_ == row.error_code; }, 2s));
  }
}

TEST_F(BaseTeleopTest, ARefusedControlModeKeepsTheModeAndSaysWhy)
{
  start_base({"control_mode_error:=7"});
  start_teleop();
  const auto r = set_mode(1);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "control mode service error 7: control mode refused");
  EXPECT_EQ(r.error_code, 0);
}

TEST_F(BaseTeleopTest, ThumbstickRampsUpDrivesTheBaseAndStopsWhenItGoesQuiet)
{
  start_base();
  start_teleop();
  ASSERT_TRUE(set_mode(1).success);
  clear_commands();
  const rclcpp::Time ramp_start(rclcpp::Clock().now().nanoseconds(), RCL_ROS_TIME);
  stream_joy({0.0f, 0.55f});
  // (0.55 - 0.1) / 0.9 * 0.5 = 0.25 m/s, reached in steps of 3.0 * 0.01.
  ASSERT_TRUE(eventually(
    [this] {
      const auto c = commands();
      return !c.empty() && std::abs(c.back().twist.linear.x - 0.25) < 1e-6;
    },
    3s));
  const auto ramp = commands();
  ASSERT_FALSE(ramp.empty());
  // A loaded machine may drop a command on the way or delay the reader, so
  // the step between two received commands is bounded by the control ticks
  // between their stamps (10 ms each), at most 0.03 m/s per tick.
  double previous = 0.0;
  rclcpp::Time previous_stamp = ramp_start;
  for (const auto & c : ramp) {
    EXPECT_EQ(c.header.frame_id, "base_link");
    const rclcpp::Time stamp(c.header.stamp);
    const double ticks = std::max(1.0, std::round((stamp - previous_stamp).seconds() / 0.01));
    EXPECT_LE(c.twist.linear.x - previous, 0.03 * ticks + 1e-9);
    EXPECT_LE(c.twist.linear.x, 0.25 + 1e-6);  // a float axis of 0.55
    previous = c.twist.linear.x;
    previous_stamp = stamp;
  }
  EXPECT_TRUE(eventually([this] { return state().odometry.position.x > 0.05; }, 3s));

  // The operator lets go of the controller: no message for joy_timeout.
  stop_streams();
  EXPECT_TRUE(eventually(
    [this] {
      const auto c = commands();
      return c.back().twist.linear.x == 0.0;
    },
    1s));
  EXPECT_TRUE(eventually([this] { return std::abs(state().speed.linear.x) < 1e-6; }, 2s));
}

TEST_F(BaseTeleopTest, NonFiniteAndHugeInputsNeverReachTheBase)
{
  start_base();
  start_teleop({"vx_scale:=100.0", "max_lin_accel:=0.0"});
  ASSERT_TRUE(set_mode(1).success);
  clear_commands();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  stream_joy({nan, 1e9f});
  ASSERT_TRUE(eventually([this] { return commands().size() > 20; }, 3s));
  for (const auto & c : commands()) {
    EXPECT_TRUE(std::isfinite(c.twist.linear.x) && std::isfinite(c.twist.linear.y));
    EXPECT_LE(std::abs(c.twist.linear.x), 1.0 + 1e-9);  // the absolute cap
    EXPECT_EQ(c.twist.linear.y, 0.0);                   // NaN axis reads as rest
  }
  EXPECT_NEAR(commands().back().twist.linear.x, 1.0, 1e-9);
}

TEST_F(BaseTeleopTest, ShutdownStopsAndParksTheBase)
{
  start_base();
  start_teleop();
  ASSERT_TRUE(set_mode(1).success);
  stream_joy({0.0f, 1.0f});
  ASSERT_TRUE(eventually(
    [this] {
      const auto c = commands();
      return !c.empty() && c.back().twist.linear.x > 0.4;
    },
    3s));
  ASSERT_FALSE(state().is_parking_mode);
  teleop_->signal(SIGINT);
  EXPECT_EQ(teleop_->wait_exit(10s), 0);
  stop_streams();
  std::this_thread::sleep_for(200ms);
  const auto c = commands();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.back().twist.linear.x, 0.0);
  EXPECT_TRUE(eventually([this] { return state().is_parking_mode; }, 3s));
}

// Leaving the joystick mode while driving sends one stop burst of
// zero_cmd_burst zero commands (at least one), and nothing after it.
TEST_F(BaseTeleopTest, StopBurstSendsZeroCmdBurstZeros)
{
  start_base();
  struct Case
  {
    int burst;
    size_t zeros;
  };
  for (const Case c : {Case{3, 3}, Case{0, 1}, Case{12, 12}}) {
    SCOPED_TRACE("zero_cmd_burst " + std::to_string(c.burst));
    start_teleop({"zero_cmd_burst:=" + std::to_string(c.burst)});
    ASSERT_TRUE(set_mode(1).success);
    stream_joy({0.0f, 1.0f});
    ASSERT_TRUE(eventually(
      [this] {
        const auto sent = commands();
        return !sent.empty() && sent.back().twist.linear.x > 0.2;
      },
      3s));
    ASSERT_TRUE(set_mode(0).success);
    std::this_thread::sleep_for(300ms);  // the stick keeps coming; mode 0 sends nothing
    stop_streams();
    const auto sent = commands();
    size_t zeros = 0;
    for (auto it = sent.rbegin(); it != sent.rend() && it->twist.linear.x == 0.0; ++it) {
      EXPECT_EQ(it->twist.linear.y, 0.0);
      EXPECT_EQ(it->twist.angular.z, 0.0);
      ++zeros;
    }
    EXPECT_EQ(zeros, c.zeros);
    teleop_->signal(SIGINT);
    EXPECT_EQ(teleop_->wait_exit(10s), 0);
    teleop_.reset();
    clear_commands();
    active_mode_ = -1;
    holding_ = -1;
    reanchor_ = -1;
  }
}

TEST_F(BaseTeleopTest, WholeBodyFollowingAnchorsTracksWithLimitsAndHoldsOnTheDeadMan)
{
  start_base();
  start_teleop({"enable_wholebody_base_teleop:=true"});
  std::atomic<double> operator_x{0.0};
  std::atomic<bool> hands{true};
  stream_ik([&] { return operator_at(operator_x, hands); });
  const auto r = set_mode(2);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(
    r.message, "mode 2 (holding until both hands, body tracking, and base state are ready)");
  ASSERT_TRUE(eventually([this] { return reanchor_ == 1 && holding_ == 0; }, 5s));

  clear_commands();
  operator_x = 0.5;
  ASSERT_TRUE(eventually(
    [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return !targets_.empty() && std::abs(targets_.back().pose.position.x - 0.5) < 1e-3;
    },
    5s));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    double previous = 0.0;
    for (const auto & t : targets_) {
      EXPECT_EQ(t.header.frame_id, "base_local");
      EXPECT_LE(t.pose.position.x - previous, 0.02 + 1e-9);  // 2 m/s at 100 Hz
      previous = t.pose.position.x;
    }
  }
  EXPECT_TRUE(eventually([this] { return state().odometry.position.x > 0.2; }, 5s));

  // One hand lets go: hold, stop burst, target pinned at the base.
  hands = false;
  ASSERT_TRUE(eventually([this] { return holding_ == 1; }, 2s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(commands().back().twist.linear.x, 0.0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const double pinned = targets_.back().pose.position.x;
    EXPECT_LT(pinned, 0.5 - 1e-3);  // the base's own pose, not the operator's
  }
}

// A local reset that fails, or that times out although the base did reset
// its frame: the base is pinned at the pose it then reports, in whatever
// frame that is, instead of being left with a target from the old frame.
TEST_F(BaseTeleopTest, FailedOrTimedOutLocalResetPinsTheBaseWhereItIs)
{
  for (const std::string fault : {"reset_fails:=true", "reset_delay:=0.8"}) {
    SCOPED_TRACE(fault);
    start_base({fault});
    start_teleop({"enable_wholebody_base_teleop:=true"});
    ASSERT_NO_FATAL_FAILURE(drive_away_and_follow());
    ASSERT_TRUE(eventually(
      [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return targets_.size() >= 2;
      },
      10s));
    if (fault == "reset_delay:=0.8") {
      // The base resets its frame after its answer timed out.
      ASSERT_TRUE(
        eventually([this] { return std::abs(state().odometry.position.x) < 0.05; }, 10s));
    }
    std::this_thread::sleep_for(300ms);
    expect_pinned_where_it_is(1500ms);
    if (fault == "reset_delay:=0.8") {
      EXPECT_LT(std::abs(state().odometry.position.x), 0.05) << "driven away in the new frame";
    }
    stop_all();
  }
}

// The pin after a failed reset holds until an anchoring succeeds, whatever
// the base's stamps say and however late the base carries the reset out: a
// base that resets its frame half a second after its timed-out answer, one
// that stamps its states 0 and one whose clock runs 30 s behind all end up
// with the target at the pose they report in their new frame, and stay put.
TEST_F(BaseTeleopTest, AFailedResetPinsTheBaseUntilTheNextAnchoringWhateverItsStamps)
{
  const std::vector<std::vector<std::string>> bases = {
    {"reset_delay:=0.8", "reset_lag:=0.5"},
    {"reset_delay:=0.8", "state_stamp_zero:=true"},
    {"reset_delay:=0.8", "state_stamp_offset:=-30.0"},
  };
  for (const auto & base : bases) {
    SCOPED_TRACE(base.back());
    start_base(base);
    // Anchoring attempts 2 s apart, so the base is seen between them.
    start_teleop({"enable_wholebody_base_teleop:=true", "recovery_stable_time:=2.0"});
    ASSERT_NO_FATAL_FAILURE(drive_away_and_follow());
    // The base's frame is reset: it reports itself at the origin.
    ASSERT_TRUE(eventually([this] { return std::abs(state().odometry.position.x) < 0.05; }, 10s));
    std::this_thread::sleep_for(400ms);
    expect_pinned_where_it_is(600ms);
    EXPECT_LT(std::abs(state().odometry.position.x), 0.05) << "driven away in the new frame";
    stop_all();
  }
}

// The pin ends with the next successful anchoring: once a working base
// answers, the targets follow the operator again, step by step, with no
// pinned pose of the base among them.
TEST_F(BaseTeleopTest, TheNextSuccessfulAnchoringEndsThePin)
{
  start_base({"reset_delay:=0.8", "state_stamp_zero:=true"});
  start_teleop({"enable_wholebody_base_teleop:=true"});
  ASSERT_NO_FATAL_FAILURE(drive_away_and_follow());
  ASSERT_TRUE(eventually([this] { return std::abs(state().odometry.position.x) < 0.05; }, 10s));
  ASSERT_EQ(reanchor_, 0);
  // The faulty base is replaced by one that resets and answers at once.
  base_.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    have_state_ = false;
  }
  start_base();
  ASSERT_TRUE(eventually([this] { return reanchor_ == 1 && holding_ == 0; }, 10s));

  std::atomic<double> operator_x{0.0};
  stream_ik([&] { return operator_at(operator_x, true); });
  clear_commands();
  operator_x = 0.5;
  ASSERT_TRUE(eventually(
    [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return !targets_.empty() && std::abs(targets_.back().pose.position.x - 0.5) < 1e-3;
    },
    5s));
  std::lock_guard<std::mutex> lock(mutex_);
  double previous = 0.0;
  for (const auto & t : targets_) {
    EXPECT_GE(t.pose.position.x, previous - 1e-9);
    EXPECT_LE(t.pose.position.x - previous, 0.02 + 1e-9);
    previous = t.pose.position.x;
  }
}

// move/State carries the base's heading as a unit quaternion;
// info/base_local_state keeps it in radians in orientation.w.
TEST_F(BaseTeleopTest, SimulatedBaseStateOrientations)
{
  start_base();
  start_teleop();
  ASSERT_TRUE(set_mode(1).success);
  // The left thumbstick turns the base.
  const auto joy_left = node_->create_publisher<sensor_msgs::msg::Joy>(
    "control/vr_joy_L", rclcpp::QoS(1).best_effort());
  ASSERT_TRUE(eventually(
    [&] {
      sensor_msgs::msg::Joy joy;
      joy.axes = {0.8f, 0.0f};
      joy_left->publish(joy);
      return std::abs(state().odometry.orientation.w) > 0.5;
    },
    10s, 20ms));
  ASSERT_TRUE(eventually(
    [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return have_native_state_;
    },
    5s));
  std::lock_guard<std::mutex> lock(mutex_);
  const auto & q = native_state_.odometry.orientation;
  EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0, 1e-9);
  EXPECT_NEAR(2.0 * std::atan2(q.z, q.w), state_.odometry.orientation.w, 0.05);
}

}  // namespace
