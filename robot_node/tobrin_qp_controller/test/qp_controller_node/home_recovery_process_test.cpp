// The robot-owned home recovery as the QP controller program drives it, as
// its own process against a scripted robot side of
// "control/dorvo_home_recovery": the go-home caller's deferred answer, the
// status polls that follow the motion, and every way the client gives a
// motion up (time-outs, bad ids, refused starts, lost authority), each with
// the best-effort cancel the robot side must see.
#include "go_home_fixture.hpp"

#include <qp_controller_peers/home_recovery_server.hpp>

namespace
{

using namespace qp_process_test;
using namespace std::chrono_literals;
using qp_controller_peers::FakeHomeRecovery;
using Script = FakeHomeRecovery::Script;

std::string json_array(const std::vector<double> & values, double offset)
{
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    text += (i ? "," : "") + std::to_string(values[i] + offset);
  }
  return text + "]";
}

class HomeRecoveryProcess : public GoHomeProcess
{
protected:
  // The left shoulder 0.5 rad from home, outside Home limits of +-0.2 rad.
  void start_outside_home_limits()
  {
    std::array<double, 14> arms = kHomeArms;
    arms[0] += 0.5;
    start(
      arms, {"home_position_lower_limits:=" + json_array(home_q(), -0.2),
             "home_position_upper_limits:=" + json_array(home_q(), 0.2)});
  }

  void start_robot_side()
  {
    recovery = std::make_shared<FakeHomeRecovery>();
    recovery_spinner =
      std::make_unique<PeerSpinner>(std::vector<std::shared_ptr<rclcpp::Node>>{recovery});
  }

  void TearDown() override
  {
    GoHomeProcess::TearDown();
    recovery_spinner.reset();
  }

  // Until the node has found the robot side, its go-home answers
  // "unavailable": one quick recovery shows it has.
  void wait_until_robot_side_found()
  {
    Script quick;
    quick.running_polls = 0;
    recovery->set_script(quick);
    ASSERT_TRUE(go_home_until("Home recovery accepted", 20s).success) << node->output();
    ASSERT_TRUE(status_becomes("completed")) << node->output();
  }

  // The requests the robot side got from index `from` on, with operation `op`.
  std::vector<FakeHomeRecovery::Received> received(std::size_t from, const std::string & op)
  {
    std::vector<FakeHomeRecovery::Received> out;
    const auto all = recovery->received();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].operation == op) { out.push_back(all[i]); }
    }
    return out;
  }
  bool cancel_seen(std::size_t from, std::uint64_t id)
  {
    return eventually([&] {
      for (const auto & r : received(from, "cancel")) {
        if (r.id == id) { return true; }
      }
      return false;
    });
  }

  std::shared_ptr<FakeHomeRecovery> recovery;
  std::unique_ptr<PeerSpinner> recovery_spinner;
};

TEST_F(HomeRecoveryProcess, RobotRunsTheMotionAndTheClientFollowsIt)
{
  start_outside_home_limits();
  EXPECT_EQ(go_home().message, "Robot Home recovery service is unavailable");

  start_robot_side();
  Script script;
  script.running_polls = 6;
  script.status_delay = 120ms;  // each poll waits: the next may not go out before the reply
  recovery->set_script(script);
  const auto reply = go_home_until("Home recovery accepted", 20s);
  ASSERT_TRUE(reply.success) << reply.message << node->output();

  // While the robot moves, the node sends no joint commands of its own.
  ASSERT_TRUE(status_becomes("running")) << node->output();
  EXPECT_EQ(last_status()["active"], true);
  joint_mux->clear();
  std::this_thread::sleep_for(150ms);
  if (last_status()["state"] == "running") { EXPECT_EQ(joint_mux->envelope_count(), 0u); }

  ASSERT_TRUE(status_becomes("completed")) << node->output();
  const auto done = last_status();
  EXPECT_EQ(done["success"], true);
  EXPECT_EQ(done["motion_id"], 7);
  EXPECT_EQ(done["message"], "recovery completed");

  const auto starts = received(0, "start");
  ASSERT_EQ(starts.size(), 1u);
  const auto command = nlohmann::json::parse(starts[0].command_json);
  EXPECT_EQ(command["joint_names"].size(), 22u);
  EXPECT_EQ(command["joint_names"][6], "head_joint1");
  ASSERT_EQ(command["positions"].size(), 22u);
  for (std::size_t i = 0; i < 22; ++i) {
    EXPECT_DOUBLE_EQ(command["positions"][i].get<double>(), home_q()[i]) << i;
    EXPECT_GT(command["velocity_limits"][i].get<double>(), 0.0) << i;
  }
  EXPECT_NEAR(command["duration"].get<double>(), 0.5 / 0.3, 1e-9);  // distance over speed
  EXPECT_GE(received(0, "status").size(), 7u);
  EXPECT_EQ(recovery->max_outstanding_polls(), 1) << "one poll outstanding at a time";
  EXPECT_EQ(recovery->count("cancel"), 0u);

  // A completed recovery counts as home: the node's own output resumes.
  EXPECT_TRUE(eventually([&] { return joint_mux->envelope_count() > 5; })) << node->output();
}

// Every way the client gives up a motion ends in "cancelled" with the reason,
// and a motion the robot may still run gets a cancel.
TEST_F(HomeRecoveryProcess, GivenUpMotionsAreCancelledAndReported)
{
  start_outside_home_limits();
  start_robot_side();
  wait_until_robot_side_found();
  struct Case
  {
    const char * what;
    Script script;
    std::function<void()> during;  // runs while the go-home call waits
    bool reply_success;
    std::string reply_message;
    std::string final_message;
    std::uint64_t cancelled_id;  // 0: no cancel expected
  };
  const auto with = [](auto change) {
    Script s;
    change(s);
    return s;
  };
  // With the start reply held back: authority goes, the node says so, and
  // only then does the robot's acceptance arrive.
  std::size_t starts_before = 0;
  const auto switch_away = [this, &starts_before] {
    ASSERT_TRUE(eventually([&] { return recovery->count("start") > starts_before; }));
    joint_mux->publish_selection("jm-1", 4, 1, "ik-1", 1);
    EXPECT_TRUE(
      eventually([&] { return last_status().value("state", "") == "cancelling"; }, 900ms));
    recovery->release_start();
  };
  const std::vector<Case> cases = {
    {"start reply after the 1 s wait", with([](Script & s) {
       s.start_delay = 2500ms;
       s.start_id = 9;
     }),
     nullptr, false, "Robot Home recovery start response timed out",
     "Robot Home recovery start response timed out", 9},
    {"start reply with id 0", with([](Script & s) { s.start_id = 0; }), nullptr, false,
     "Invalid Robot Home recovery id", "Invalid Robot Home recovery id", 0},
    {"start refused", with([](Script & s) { s.start_success = false; }), nullptr, false, "refused",
     "refused", 0},
    {"status reply for another id", with([](Script & s) { s.status_reply_id = 99; }), nullptr, true,
     "Home recovery accepted", "Robot Home recovery response id mismatch", 7},
    {"status reply after the 1 s wait", with([](Script & s) { s.status_delay = 2500ms; }), nullptr,
     true, "Home recovery accepted", "Robot Home recovery status/cancel response timed out", 7},
    {"joint multiplexer switches away while the start waits", with([](Script & s) {
       s.hold_start = true;
       s.running_polls = -1;
     }),
     switch_away, false, "Home recovery cancelled while awaiting Robot acceptance",
     "recovery cancelled", 7},
  };
  std::uint64_t revision = 5;
  for (const auto & c : cases) {
    SCOPED_TRACE(c.what);
    recovery->set_script(c.script);
    forget_statuses();
    const std::size_t from = recovery->received().size();
    starts_before = recovery->count("start");
    std::thread during;
    if (c.during) { during = std::thread(c.during); }
    const auto reply = go_home(15s);
    if (during.joinable()) { during.join(); }
    EXPECT_EQ(reply.success, c.reply_success) << reply.message;
    EXPECT_EQ(reply.message, c.reply_message);
    ASSERT_TRUE(status_becomes("cancelled")) << node->output();
    EXPECT_EQ(last_status()["message"], c.final_message);
    EXPECT_EQ(last_status()["success"], false);
    if (c.cancelled_id != 0) { EXPECT_TRUE(cancel_seen(from, c.cancelled_id)); }
    if (c.during) {
      bool saw_cancelling = false;
      for (const auto & s : status_log()) {
        saw_cancelling = saw_cancelling || s["state"] == "cancelling";
      }
      EXPECT_TRUE(saw_cancelling);
      joint_mux->publish_selection("jm-1", revision++, 0, "ik-1", 1);
    }
    // Late replies of this case have arrived before the next one starts.
    std::this_thread::sleep_for(c.script.start_delay + c.script.status_delay);
  }
}

// The joint multiplexer taking authority from a running recovery: the client
// reports "cancelling", sends "cancel" and ends with the robot's answer.
TEST_F(HomeRecoveryProcess, LostAuthorityCancelsARunningRecovery)
{
  start_outside_home_limits();
  start_robot_side();
  Script script;
  script.running_polls = -1;
  recovery->set_script(script);
  ASSERT_TRUE(go_home_until("Home recovery accepted", 20s).success) << node->output();
  ASSERT_TRUE(status_becomes("running"));
  EXPECT_EQ(go_home().message, "Robot Home recovery is already running");
  joint_mux->publish_selection("jm-1", 4, 1, "ik-1", 1);
  ASSERT_TRUE(status_becomes("cancelled")) << node->output();
  bool saw_cancelling = false;
  for (const auto & s : status_log()) {
    saw_cancelling = saw_cancelling || (s["state"] == "cancelling" &&
                                        s["message"] == "QP lost joint command authority");
  }
  EXPECT_TRUE(saw_cancelling);
  EXPECT_TRUE(cancel_seen(0, 7));
  EXPECT_TRUE(node->wait_for_output("[control_trace] event=dorvo_home_recovery_cancelled", 5s));
}

// A change of the IK input source ends a go-home, the node's own trajectory
// or the robot's recovery alike; a new joint selection that still names this
// node is no such change. Nor is learning the IK multiplexer's selection for
// the first time: a recovery asked for before it arrived runs on (the node's
// own trajectory cannot start without it).
class IkSourceChangeEndsAGoHome : public HomeRecoveryProcess
{
protected:
  // `offset`: of the left shoulder from home, inside or outside the Home
  // limits of +-0.2 rad; `accepted`: the go-home reply.
  void check(double offset, const std::string & accepted, bool ik_selection_first)
  {
    announce_ik_selection = ik_selection_first;
    std::array<double, 14> arms = kHomeArms;
    arms[0] += offset;
    start(
      arms,
      {"home_position_lower_limits:=" + json_array(home_q(), -0.2),
       "home_position_upper_limits:=" + json_array(home_q(), 0.2), "go_home_min_duration:=5.0"},
      false);
    start_robot_side();
    Script endless;
    endless.running_polls = -1;
    recovery->set_script(endless);
    const auto reply = go_home_until(accepted, 20s);
    ASSERT_EQ(reply.message, accepted) << node->output();
    ASSERT_TRUE(status_becomes("running")) << node->output();

    if (!ik_selection_first) {
      ik_mux->publish_selection("ik-1", 1, 1, true);
      std::this_thread::sleep_for(300ms);
    }
    joint_mux->publish_selection("jm-1", 4, 0, "ik-1", 1);
    std::this_thread::sleep_for(300ms);
    for (const auto & s : status_log()) {
      EXPECT_NE(s["state"], "cancelling") << s;
      EXPECT_NE(s["state"], "cancelled") << s;
    }

    ik_mux->publish_selection("ik-1", 2, 2, true);
    EXPECT_TRUE(eventually([&] {
      for (const auto & s : status_log()) {
        if (
          (s["state"] == "cancelling" || s["state"] == "cancelled") &&
          s["message"] == "IK input source changed") {
          return true;
        }
      }
      return false;
    })) << node->output();
  }
};

TEST_F(IkSourceChangeEndsAGoHome, OfTheNodesOwnTrajectory)
{
  check(0.1, "Go home started, duration=5.000000s, nq=22", true);
}

TEST_F(IkSourceChangeEndsAGoHome, OfTheRobotsRecoveryAskedForBeforeTheFirstIkSelection)
{
  check(0.5, "Home recovery accepted", false);
}

}  // namespace
