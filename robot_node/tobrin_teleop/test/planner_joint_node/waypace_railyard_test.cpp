// waypace with the real railyard (arms-only layout) and a robot that follows
// railyard's output: go-home and MoveJ reach their targets and succeed, a
// cancel ends a motion mid-way, and railyard's refusals come back with their
// status texts.
#include <algorithm>
#include <cmath>

#include "published_profile.hpp"
#include "waypace_harness.hpp"

namespace waypace_test
{
namespace
{

constexpr double kStartArm = -0.3;  // where the following robot starts

// The installed robot's profile as the robot node publishes it, with the
// planner keys the robot node adds.
json robot_profile()
{
  static const json profile = [] {
    json p = railyard_test::published_profile();
    json limits = json::array();
    for (int j = 0; j < 14; ++j) { limits.push_back({-2.0, 2.0}); }
    p["runtime_sdk_version"] = "4.7.1";
    p["control_verified"] = true;
    p["planner"] = {
      {"limits", limits},
      {"joint_names", {"left_1", "right_1"}},
      {"home", home_pose()},
      {"velocity", std::vector<double>(14, 1.0)},
      {"acceleration", std::vector<double>(14, 2.0)}};
    return p;
  }();
  return profile;
}

class WaypaceRailyardTest : public WaypaceTest
{
protected:
  void SetUp() override
  {
    railyard_ = std::make_unique<ChildProcess>(railyard_arms_only_command(), true);
    robot_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      RAILYARD_PEER_PATH, "feedback", "arm=" + std::to_string(kStartArm), "state=1,1", "follow=1"});
    n_.publish_profile(robot_profile());
    n_.keep_publishing_identity(robot_profile().at("sdk_robot_identity").get<std::string>());
    ASSERT_TRUE(n_.select_source(1)) << railyard_->output();
    waypace_ = std::make_unique<ChildProcess>(
      waypace_command({std::string("robot_profile:=") + kProfileId}), true);
    ASSERT_FALSE(
      n_.status_where(
          [](const json & s) { return s.value("state", "") == "idle" && s.value("ready", false); },
          30s)
        .is_null())
      << waypace_->output();
  }

  // The final grant of motion `motion` on railyard's authority topic.
  json final_authority(const json & motion, std::chrono::seconds wait)
  {
    json found;
    eventually(
      [&] {
        for (const json & a : n_.authorities()) {
          if (a.at("motion_id") == motion && a.at("completed") == true) { found = a; }
        }
        return !found.is_null();
      },
      wait);
    return found;
  }

  // MoveJ, retried while railyard still reports its inputs not ready.
  json granted_movej(const std::vector<double> & target)
  {
    json grant;
    eventually(
      [&] {
        n_.clear_records();
        if (n_.movej(target) == true) {
          grant = n_.status_where([](const json & s) { return s.value("state", "") == "running"; });
          return true;
        }
        std::this_thread::sleep_for(200ms);
        return false;
      },
      20s);
    return grant;
  }

  Neighbour n_;
  std::unique_ptr<ChildProcess> railyard_;
  std::unique_ptr<ChildProcess> robot_;
  std::unique_ptr<ChildProcess> waypace_;
};

// Go-home runs the synchronised trajectory to the profile's home pose, the
// following robot arrives, and the status ends "succeeded".
TEST_F(WaypaceRailyardTest, GoHomeReachesHomeAndSucceeds)
{
  std::string refusal;
  const json running = n_.accepted_go_home(30s, &refusal);
  ASSERT_FALSE(running.is_null()) << refusal << "\n" << waypace_->output();
  EXPECT_TRUE(running.contains("trajectory"));
  EXPECT_EQ(running.at("target"), json(home_pose()));

  const json done = n_.status_where(
    [&](const json & s) {
      return s.value("completed", false) && s.at("motion_id") == running.at("motion_id");
    },
    30s);
  ASSERT_FALSE(done.is_null()) << waypace_->output();
  EXPECT_EQ(done.at("state"), "succeeded") << done.dump();
  EXPECT_EQ(done.at("message"), "feedback reached and stable");
  EXPECT_TRUE(done.at("success").get<bool>());
  EXPECT_TRUE(done.at("feedback_reached").get<bool>());
  EXPECT_DOUBLE_EQ(done.at("progress").get<double>(), 1.0);
  EXPECT_LE(done.at("max_joint_error_rad").get<double>(), 0.02);

  // The robot was driven to the home pose through railyard's output.
  const auto out = n_.output_batches();
  ASSERT_FALSE(out.empty());
  const auto q = positions_of(out.back());
  for (std::size_t j = 0; j < 14; ++j) { EXPECT_NEAR(q[j], home_pose()[j], 1e-9) << j; }
  EXPECT_EQ(out.back().input_sequence, done.at("motion_id").get<std::uint64_t>());

  // The result stays on the topic, frozen.
  const std::int64_t stamp = done.at("stamp_ns").get<std::int64_t>();
  const json again = n_.status_where([&](const json & s) {
    return s.value("state", "") == "succeeded" && s.at("stamp_ns") > stamp + 150'000'000;
  });
  ASSERT_FALSE(again.is_null());
  EXPECT_EQ(again.at("elapsed_sec"), done.at("elapsed_sec"));
}

// MoveJ reaches its target; a second motion is refused BUSY while the first
// streams; railyard's own refusals come back as the status's request_error.
TEST_F(WaypaceRailyardTest, MoveJReachesTargetAndRefusals)
{
  std::vector<double> target(14, kStartArm);
  target[0] = kStartArm + 0.5;  // 2.9 s: long enough to be refused BUSY meanwhile
  target[10] = kStartArm - 0.1;
  const json grant = granted_movej(target);
  ASSERT_FALSE(grant.is_null()) << waypace_->output();
  EXPECT_FALSE(grant.contains("trajectory"));

  EXPECT_EQ(n_.movej(std::vector<double>(14, 0.0)), false);
  const json busy =
    n_.status_where([](const json & s) { return s.value("request_error", "") == "BUSY"; });
  ASSERT_FALSE(busy.is_null());
  EXPECT_EQ(busy.at("motion_id"), grant.at("motion_id"));

  const json done = final_authority(grant.at("motion_id"), 20s);
  ASSERT_FALSE(done.is_null()) << waypace_->output();
  EXPECT_EQ(done.at("state"), "succeeded") << done.dump();
  const json status =
    n_.status_where([](const json & s) { return s.value("state", "") == "succeeded"; });
  ASSERT_FALSE(status.is_null());
  EXPECT_EQ(status.at("target"), json(target));
  const auto q = positions_of(n_.output_batches().back());
  for (std::size_t j = 0; j < 14; ++j) { EXPECT_NEAR(q[j], target[j], 1e-9) << j; }

  // A target outside the planner limits: railyard refuses, waypace reports it.
  std::vector<double> outside(14, kStartArm);
  outside[2] = 2.5;
  n_.clear_records();
  EXPECT_EQ(n_.movej(outside), false);
  const json refused = n_.status_where([](const json & s) { return s.contains("request_error"); });
  ASSERT_FALSE(refused.is_null());
  EXPECT_EQ(refused.at("request_error"), "TARGET_INVALID");
  EXPECT_EQ(refused.at("message"), "TARGET_INVALID");
  EXPECT_EQ(refused.at("state"), "failed");

  // The last motion ended: its cancel is refused by railyard.
  const auto late_cancel = n_.cancel();
  ASSERT_TRUE(late_cancel);
  EXPECT_FALSE(late_cancel->success);
  EXPECT_EQ(late_cancel->message, "MOTION_SUPERSEDED");

  // Another source selected: waypace does not ask.
  ASSERT_TRUE(n_.select_source(0));
  // (retried until waypace has heard the new selection)
  EXPECT_TRUE(eventually(
    [&] {
      n_.clear_records();
      EXPECT_EQ(n_.movej(target), false);
      const json s = n_.status_where([](const json & x) { return x.contains("request_error"); });
      return s.value("request_error", "") == "PROFILE_OR_SOURCE_NOT_READY";
    },
    20s));
}

// A cancel mid-motion ends it "canceled" on railyard; the robot stops short.
TEST_F(WaypaceRailyardTest, CancelMidMotion)
{
  std::vector<double> target(14, kStartArm);
  target[0] = kStartArm + 1.0;  // 5.4 s
  const json grant = granted_movej(target);
  ASSERT_FALSE(grant.is_null()) << waypace_->output();
  ASSERT_TRUE(eventually([&] { return n_.output_batches().size() > 20; }, 10s));

  const auto cancel = n_.cancel();
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->success) << cancel->message;
  EXPECT_EQ(cancel->message, "OK");
  const json done = final_authority(grant.at("motion_id"), 10s);
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done.at("state"), "canceled");
  EXPECT_EQ(done.at("message"), "cancel processed; further software submissions rejected");
  const json status =
    n_.status_where([](const json & s) { return s.value("state", "") == "canceled"; });
  ASSERT_FALSE(status.is_null());
  EXPECT_FALSE(status.at("success").get<bool>());

  EXPECT_TRUE(n_.plan_batches_stop()) << "no batch after the cancel";
  const auto q = positions_of(n_.output_batches().back());
  EXPECT_LT(q[0], target[0] - 0.1) << "stopped short of the target";
}

}  // namespace
}  // namespace waypace_test
