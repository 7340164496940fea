// The QP-owned go-home of the full-body layout, as its own process: the
// trajectory that ends at the home keyframe and reports on
// "info/go_home_status", the refusals, a start already at home with no
// minimum duration, and a model without a home keyframe.
#include "go_home_fixture.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <sstream>

namespace
{

using namespace qp_process_test;
using namespace std::chrono_literals;

bool at_home(const tobrin_msgs::msg::JointCommandEnvelope & e, double tolerance)
{
  for (std::size_t k = 0; k < 7; ++k) {
    if (std::abs(e.left_positions[k] - kHomeArms[k]) > tolerance) { return false; }
    if (std::abs(e.right_positions[k] - kHomeArms[7 + k]) > tolerance) { return false; }
  }
  for (std::size_t k = 0; k < 6; ++k) {
    if (std::abs(e.body_positions[k] - kHomeBody[k]) > tolerance) { return false; }
  }
  return true;
}

TEST_F(GoHomeProcess, TrajectoryEndsAtHomeAndReportsItsEnd)
{
  std::array<double, 14> arms = kHomeArms;
  arms[0] += 0.15;  // left shoulder
  arms[10] -= 0.1;  // right wrist
  start(arms, {"require_go_home_on_startup:=true"}, false);
  EXPECT_EQ(last_status()["state"], "idle");
  EXPECT_EQ(last_status()["message"], "No Home recovery active");
  // Waiting for go-home: no output of the node's own yet.
  EXPECT_TRUE(stays_quiet(100ms, 300ms)) << node->output();

  const auto reply = go_home();
  EXPECT_TRUE(reply.success) << reply.message;
  EXPECT_TRUE(
    std::regex_match(reply.message, std::regex("Go home started, duration=1\\.0+s, nq=22")))
    << reply.message;
  ASSERT_TRUE(status_becomes("completed")) << node->output();
  const auto done = last_status();
  EXPECT_EQ(done["success"], true);
  EXPECT_EQ(done["active"], false);
  EXPECT_EQ(done["motion_id"], 0);
  bool saw_running = false;
  for (const auto & s : status_log()) { saw_running = saw_running || s["state"] == "running"; }
  EXPECT_TRUE(saw_running);

  // The envelopes moved from the start to home, without jumps.
  const auto envelopes = joint_mux->envelopes();
  ASSERT_GT(envelopes.size(), 20u);
  EXPECT_NEAR(envelopes.front().envelope.left_positions[0], arms[0], 0.02);
  double largest_step = 0.0;
  for (std::size_t i = 1; i < envelopes.size(); ++i) {
    largest_step = std::max(
      largest_step,
      std::abs(
        envelopes[i].envelope.left_positions[0] - envelopes[i - 1].envelope.left_positions[0]));
  }
  EXPECT_LT(largest_step, 0.01) << "0.15 rad over 1 s in 4 ms steps";
  EXPECT_TRUE(eventually([&] { return at_home(joint_mux->envelopes().back().envelope, 1e-6); }))
    << node->output();
  EXPECT_TRUE(node->wait_for_output(
    "[control_trace] event=go_home_trajectory_completed service=control/go_home", 5s));
}

std::string limits_around_home(double margin)
{
  std::string text = "[";
  const auto q = home_q();
  for (std::size_t i = 0; i < q.size(); ++i) {
    text += (i ? "," : "") + std::to_string(q[i] + margin);
  }
  return text + "]";
}

// Home limits reaching past the model's: from a start outside the model
// limits (left shoulder pitch at 0.35 rad, its model limit 0.25) but inside the Home
// envelope, the QP-owned trajectory runs inside that envelope and within
// each joint's speed budget, all the way home.
TEST_F(GoHomeProcess, TrajectoryFromOutsideTheModelLimitsRunsInTheHomeEnvelope)
{
  std::array<double, 14> arms = kHomeArms;
  arms[1] = 0.35;
  start(
    arms,
    {"require_go_home_on_startup:=true", "home_position_lower_limits:=" + limits_around_home(-0.7),
     "home_position_upper_limits:=" + limits_around_home(0.7)},
    false);
  // The node learns the robot's state and the selections in its own time after
  // its start: ask again while it does not yet know the robot can move.
  auto reply = go_home();
  for (int i = 0; i < 100 && !reply.success && reply.message == "robot_not_movable"; ++i) {
    std::this_thread::sleep_for(50ms);
    reply = go_home();
  }
  ASSERT_TRUE(reply.success) << reply.message;
  ASSERT_TRUE(status_becomes("completed", 30s)) << last_status() << node->output();
  EXPECT_FALSE(node->wait_for_output("Rejected Home output", 200ms)) << node->output();

  const auto envelopes = joint_mux->envelopes();
  ASSERT_GT(envelopes.size(), 20u);
  // The peer may miss the first best-effort envelope; the smoothstep start has
  // then moved a few microradians at most.
  EXPECT_NEAR(envelopes.front().envelope.left_positions[1], 0.35, 1e-3)
    << "from where the robot is";
  double largest_step = 0.0;
  for (std::size_t i = 1; i < envelopes.size(); ++i) {
    largest_step = std::max(
      largest_step,
      std::abs(
        envelopes[i].envelope.left_positions[1] - envelopes[i - 1].envelope.left_positions[1]));
  }
  EXPECT_LT(largest_step, 0.02) << "0.6 rad in 4 ms steps, not a jump";
  EXPECT_TRUE(eventually([&] { return at_home(joint_mux->envelopes().back().envelope, 1e-6); }));
}

// A running trajectory given up (here: the joint multiplexer selects another
// source) is reported, so the caller learns of the abort.
TEST_F(GoHomeProcess, CancelledTrajectoryIsReported)
{
  std::array<double, 14> arms = kHomeArms;
  arms[0] += 0.6;  // 0.6 rad at 0.3 rad/s: 2 s
  start(arms);
  const auto reply = go_home();
  EXPECT_EQ(reply.message, "Go home started, duration=2.000000s, nq=22");
  ASSERT_TRUE(status_becomes("running"));
  joint_mux->publish_selection("jm-1", 4, 1, "ik-1", 1);
  ASSERT_TRUE(status_becomes("cancelled")) << node->output();
  EXPECT_EQ(last_status()["message"], "QP lost joint command authority");
  EXPECT_EQ(last_status()["success"], false);
  EXPECT_TRUE(node->wait_for_output(
    "[control_trace] event=go_home_cancelled service=control/go_home writer_guid=", 5s));
}

// With no minimum duration, a start already at home still takes one control
// period instead of dividing zero by zero.
TEST_F(GoHomeProcess, StartAtHomeWithoutMinimumDurationCompletes)
{
  start(kHomeArms, {"go_home_min_duration:=0.0"});
  const auto reply = go_home();
  EXPECT_TRUE(reply.success);
  EXPECT_EQ(reply.message, "Go home started, duration=0.004000s, nq=22");
  ASSERT_TRUE(status_becomes("completed")) << node->output();
  EXPECT_FALSE(node->wait_for_output("Home command rejected", 200ms));
  EXPECT_TRUE(eventually([&] { return at_home(joint_mux->envelopes().back().envelope, 1e-9); }));
}

TEST_F(GoHomeProcess, RefusalsNameTheirReason)
{
  start(kHomeArms);
  robot->set_state({1, 1, 0, 1});
  EXPECT_EQ(go_home_until("robot_not_movable").message, "robot_not_movable");
  robot->set_state({2, 2, 0, 1});
  joint_mux->publish_selection("jm-1", 4, 1, "ik-1", 1);
  EXPECT_EQ(go_home_until("qp_not_selected").message, "qp_not_selected");
  joint_mux->publish_selection("jm-1", 5, 0, "ik-1", 1);
  robot->set_feedback_enabled(false);
  EXPECT_EQ(go_home_until("robot_feedback_stale").message, "robot_feedback_stale");
  robot->set_feedback_enabled(true);
  // Once all is well again the same request starts.
  const auto reply = go_home_until("Go home started, duration=1.000000s, nq=22");
  EXPECT_TRUE(reply.success) << reply.message << node->output();
  EXPECT_TRUE(
    node->wait_for_output("[control_trace] event=go_home_rejected service=control/go_home", 5s));
}

// A model without a "home" keyframe has nowhere to go: refused, said so.
TEST_F(GoHomeProcess, ModelWithoutHomeKeyframeIsRefused)
{
  std::ifstream in(std::string(DESCRIPTION_MJCF) + "/pelk_v2/tobrin_pelk_v2.xml");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stripped =
    std::regex_replace(text.str(), std::regex("<keyframe>[\\s\\S]*</keyframe>"), "");
  ASSERT_NE(stripped, text.str());
  const auto dir = std::filesystem::temp_directory_path() /
                   ("no_home_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  const std::string model = (dir / "robot.xml").string();
  std::ofstream(model) << stripped;
  start(kHomeArms, {"mink_scene_file:=" + model});
  const auto reply = go_home();
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.message, "No home qpos loaded from MJCF");
  EXPECT_TRUE(node->wait_for_output("reason=no_home_qpos", 5s));
  std::filesystem::remove_all(dir);
}

}  // namespace
