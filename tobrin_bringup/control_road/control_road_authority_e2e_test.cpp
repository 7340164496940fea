// Authority on the launched control road of the simulated dual-arm robot,
// asserted on the simulated controller's SDK call log: a policy stream's
// grant ends with control/set_ready, a command revocation and a mode change,
// so that nothing more of it reaches the controller; forged and stale grants
// and inputs never reach it; a go-home keeps running when the IK request
// multiplexer fences anew.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <qp_controller_peers/peers.hpp>
#include <road_policy_producer/road_policy_producer.hpp>
#include <tobrin_qp_controller/final_command_fk.hpp>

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
using road_policy_producer::Context;
using road_policy_producer::PolicyStream;
using road_policy_producer::RoadPolicyProducer;

constexpr int kLeftArm = 0;
constexpr int kRightArm = 1;

// Where a long case is, for a run that ends in its time-out.
void progress(const std::string & step)
{
  std::fprintf(stderr, "[authority] %s\n", step.c_str());
  std::fflush(stderr);
}

class ControlRoadAuthority : public ::testing::Test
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
    observer = std::make_unique<RoadObserver>("authority_observer");
    producer = std::make_shared<RoadPolicyProducer>();
    spinner = std::make_unique<qp_controller_peers::PeerSpinner>(
      std::vector<std::shared_ptr<rclcpp::Node>>{producer});
  }

  void TearDown() override
  {
    spinner.reset();
    observer.reset();
    road->stop();
  }

  // The robot ready in position mode under the QP controller, with its
  // profile's kinematics; empty on success.
  std::string bring_up()
  {
    progress("waiting for the selections");
    if (!RoadObserver::wait(
          [&] {
            const auto ik = observer->ik_selection();
            const auto joint = observer->joint_selection();
            return ik.is_object() && joint.is_object() && ik.value("ready", false) &&
                   joint.value("upstream_ik_epoch", "") == ik.value("epoch", "?");
          },
          60s)) {
      return "the multiplexers' selections never met";
    }
    progress("making the robot ready");
    const std::string not_ready = observer->ready_in_mode(1, 1);
    if (!not_ready.empty()) { return not_ready; }
    if (!RoadObserver::wait([&] { return observer->robot_profile().is_object(); })) {
      return "no robot profile";
    }
    try {
      fk = tobrin_qp_controller::FinalCommandFk::load(observer->robot_profile());
    } catch (const std::exception & e) {
      return std::string("the robot profile's kinematics: ") + e.what();
    }
    if (!RoadObserver::wait([&] { return hands().has_value(); })) {
      return "no kinematics of the measured joints";
    }
    return "";
  }

  // The IK request multiplexer on the policy source, fenced with the joint
  // multiplexer; the context a grant is made for. Empty on success.
  std::string select_policy()
  {
    progress("selecting the policy source");
    const auto reply = observer->call_int("control/ik_request_mux/select", 2);
    if (!reply || !reply->success) {
      return "control/ik_request_mux/select 2: " + (reply ? reply->message : "no reply");
    }
    if (!RoadObserver::wait([&] {
          const auto ik = observer->ik_selection();
          const auto joint = observer->joint_selection();
          return ik.value("source", -1) == 2 && ik.value("ready", false) &&
                 joint.value("source", -1) == 0 &&
                 joint.value("upstream_ik_epoch", "") == ik.value("epoch", "?") &&
                 joint.value("upstream_ik_revision", 0u) == ik.value("revision", 0u);
        })) {
      return "the policy source was never fenced";
    }
    const auto ik = observer->ik_selection();
    const auto joint = observer->joint_selection();
    context.joint_epoch = joint.value("epoch", "");
    context.joint_revision = joint.value("revision", 0u);
    context.ik_epoch = ik.value("epoch", "");
    context.ik_revision = ik.value("revision", 0u);
    context.profile = observer->robot_profile();
    return "";
  }

  // Where the measured joints put the hands, with those 14 joints.
  std::optional<std::pair<std::array<geometry_msgs::msg::Pose, 2>, std::vector<double>>> hands()
    const
  {
    const auto left = observer->positions(control_road::kZunLeftJoints);
    const auto right = observer->positions(control_road::kZunRightJoints);
    if (!fk || !left || !right) { return std::nullopt; }
    tobrin_msgs::msg::JointCommandEnvelope command;
    command.valid_groups = 3;
    std::copy(left->begin(), left->end(), command.left_positions.begin());
    std::copy(right->begin(), right->end(), command.right_positions.begin());
    std::array<geometry_msgs::msg::Pose, 2> poses;
    if (!fk->positions(command, poses)) { return std::nullopt; }
    std::vector<double> joints = *left;
    joints.insert(joints.end(), right->begin(), right->end());
    return std::make_pair(poses, joints);
  }

  std::unique_ptr<PolicyStream> stream(
    std::uint64_t first_generation, PolicyStream::Forge forge = {},
    std::chrono::milliseconds renew = 200ms, std::chrono::nanoseconds input_age = 0ns,
    std::uint32_t arms = 3)
  {
    return std::make_unique<PolicyStream>(
      producer, context, [this] { return hands(); }, first_generation, std::move(forge), renew,
      input_age, arms);
  }

  std::size_t submissions(int object)
  {
    sdk->update();
    return sdk->of(object).size();
  }

  // True once the controller got more commands for both arms.
  bool drives()
  {
    const std::size_t left = submissions(kLeftArm), right = submissions(kRightArm);
    return RoadObserver::wait(
      [&] { return submissions(kLeftArm) > left + 5 && submissions(kRightArm) > right + 5; }, 20s);
  }

  std::unique_ptr<ControlRoadLaunch> road;
  std::unique_ptr<SdkCommands> sdk;
  std::unique_ptr<RoadObserver> observer;
  std::shared_ptr<RoadPolicyProducer> producer;
  std::unique_ptr<qp_controller_peers::PeerSpinner> spinner;
  std::shared_ptr<tobrin_qp_controller::FinalCommandFk> fk;
  Context context;
};

}  // namespace

// A policy streams under a grant and the controller follows. The producer
// then stops renewing but goes on sending inputs under that grant; the
// event comes while the grant would still be fresh. From the event's reply
// on, the controller receives nothing, and a new grant drives again.
TEST_F(ControlRoadAuthority, PolicyGrantEndsWithReadinessRevocationAndModeChange)
{
  ASSERT_EQ(bring_up(), "") << road->output();
  ASSERT_EQ(select_policy(), "") << road->output();
  struct Event
  {
    const char * name;
    std::function<bool()> happen;
  };
  const auto trigger = [&](const char * service) {
    const auto reply = observer->trigger(service);
    return reply && reply->success;
  };
  const std::vector<Event> events{
    {"control/set_ready", [&] { return trigger("control/set_ready"); }},
    {"control/clear_fault, then control/set_ready",
     [&] { return trigger("control/clear_fault") && trigger("control/set_ready"); }},
    {"control/set_mode 3",
     [&] {
       const auto reply = observer->call_int("control/set_mode", 3);
       return reply && reply->success;
     }},
  };
  std::uint64_t generation = 1;
  for (const Event & e : events) {
    progress(std::string("streaming before ") + e.name);
    auto policy = stream(generation, {}, 100ms);
    ASSERT_TRUE(drives()) << e.name << "\n" << road->output();
    policy->stop_renewing();
    progress(e.name);
    ASSERT_TRUE(e.happen()) << e.name;
    const std::size_t left = submissions(kLeftArm), right = submissions(kRightArm);
    std::this_thread::sleep_for(700ms);  // inputs under the old grant go on
    EXPECT_EQ(submissions(kLeftArm), left) << e.name;
    EXPECT_EQ(submissions(kRightArm), right) << e.name;
    generation = policy->generation() + 1;
  }
}

// Grants and inputs that do not hold, each streamed for a while against the
// launched road: the controller receives no position command from any of
// them, and an honest grant drives before and after.
TEST_F(ControlRoadAuthority, ForgedAndStaleGrantsReachNoController)
{
  ASSERT_EQ(bring_up(), "") << road->output();
  ASSERT_EQ(select_policy(), "") << road->output();
  std::uint64_t honest_generation = 0;
  {
    auto honest = stream(1, {}, 100ms);
    ASSERT_TRUE(drives()) << road->output();
    honest->stop();
    honest_generation = honest->generation();
  }
  // nothing of the honest grant is left
  ASSERT_TRUE(observer->trigger("control/set_ready"));
  std::this_thread::sleep_for(600ms);

  struct Case
  {
    const char * name;
    PolicyStream::Forge forge;
    std::uint64_t generation = 0;  // 0: a new one
    std::chrono::nanoseconds input_age{0};
    std::uint32_t arms = 3;
    bool right_may_move = false;
  };
  const auto age = [](nlohmann::json & g, std::int64_t by) {
    for (const char * key : {"stamp_ns", "expires_ns", "steady_stamp_ns", "steady_expires_ns"}) {
      g[key] = g[key].get<std::int64_t>() - by;
    }
  };
  std::vector<Case> cases{
    {"expired", [&](nlohmann::json & g) { age(g, 600000000); return std::string(); }},
    {"another profile",
     [](nlohmann::json & g) {
       g["profile_id"] = "forged_profile";
       return std::string();
     }},
    {"another model digest",
     [](nlohmann::json & g) {
       g["model_digest"] = "00000000";
       return std::string();
     }},
    {"another joint epoch",
     [](nlohmann::json & g) {
       g["joint_epoch"] = "forged-epoch";
       return std::string();
     }},
    {"a replayed generation", {}, honest_generation},
    {"a generation past 64 bits",
     [](nlohmann::json & g) {
       g["generation"] = 0;
       std::string text = g.dump();
       const std::string key = "\"generation\":0";
       text.replace(text.find(key), key.size(), "\"generation\":18446744073709551616");
       return text;
     }},
    {"malformed JSON",
     [](nlohmann::json & g) {
       const std::string text = g.dump();
       return text.substr(0, text.size() / 2);
     }},
  };
  Case old_input{"an input older than its window", {}};
  old_input.input_age = 600ms;
  cases.push_back(old_input);
  Case other_arm{"the other arm only", {}};
  other_arm.arms = 2;
  other_arm.right_may_move = true;
  cases.push_back(other_arm);

  std::uint64_t generation = honest_generation + 1;
  for (const Case & c : cases) {
    progress(c.name);
    const std::size_t left = submissions(kLeftArm), right = submissions(kRightArm);
    {
      auto forged = stream(c.generation ? c.generation : generation++, c.forge, 10s, c.input_age, c.arms);
      std::this_thread::sleep_for(800ms);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(submissions(kLeftArm), left) << c.name;
    if (!c.right_may_move) { EXPECT_EQ(submissions(kRightArm), right) << c.name; }
  }

  auto honest = stream(generation + 1, {}, 100ms);
  EXPECT_TRUE(drives()) << "an honest grant drives after them\n" << road->output();
}

// A go-home through the joint planner: while it runs, the IK request
// multiplexer switches sources and fences the joint multiplexer anew (its
// selection changes only in the upstream IK fields). The motion goes on to
// its end.
TEST_F(ControlRoadAuthority, GoHomeSurvivesANewIkFence)
{
  ASSERT_EQ(bring_up(), "") << road->output();
  const auto planner = observer->call_int("control/joint_cmd_mux/select", 1);
  ASSERT_TRUE(planner && planner->success) << (planner ? planner->message : "no reply");
  ASSERT_TRUE(RoadObserver::wait([&] { return observer->joint_active_source() == 1; }));

  std::shared_ptr<std_srvs::srv::Trigger::Response> reply;
  ASSERT_TRUE(RoadObserver::wait(
    [&] {
      reply = observer->trigger("control/go_home");
      if (!reply || !reply->success) { std::this_thread::sleep_for(500ms); }
      return reply && reply->success;
    },
    60s))
    << (reply ? reply->message : "no reply") << "\n" << road->output();
  ASSERT_TRUE(RoadObserver::wait([&] {
    return observer->go_home_status().value("state", "") == "running";
  }));
  const std::uint64_t upstream = observer->joint_selection().value("upstream_ik_revision", 0u);
  const std::size_t before = submissions(kLeftArm);
  ASSERT_TRUE(RoadObserver::wait([&] { return submissions(kLeftArm) > before + 5; }))
    << "the motion reaches the controller";

  const auto fenced = observer->call_int("control/ik_request_mux/select", 2);
  ASSERT_TRUE(fenced && fenced->success) << (fenced ? fenced->message : "no reply");
  ASSERT_TRUE(RoadObserver::wait([&] {
    return observer->joint_selection().value("upstream_ik_revision", 0u) != upstream;
  })) << "the joint multiplexer was fenced anew";
  EXPECT_EQ(observer->joint_selection().value("source", -1), 1);

  ASSERT_TRUE(RoadObserver::wait(
    [&] {
      const auto state = observer->go_home_status().value("state", "");
      return state != "running" && state != "";
    },
    90s))
    << observer->go_home_status();
  EXPECT_EQ(observer->go_home_status().value("state", ""), "succeeded")
    << observer->go_home_status() << "\n" << road->output();
}

// Switches of the IK request multiplexer that follow each other at once,
// each sent as soon as the one before it is answered: every one is fenced
// with the joint multiplexer and answered as a success, although the joint
// multiplexer's announcement of the previous fence may not have arrived yet.
TEST_F(ControlRoadAuthority, BackToBackIkSwitchesAreEachFenced)
{
  ASSERT_EQ(bring_up(), "") << road->output();
  for (int i = 0; i < 100; ++i) {
    const std::int64_t source = i % 2 == 0 ? 2 : 1;
    const auto reply = observer->call_int("control/ik_request_mux/select", source);
    ASSERT_TRUE(reply) << "switch " << i << ": no reply";
    ASSERT_TRUE(reply->success) << "switch " << i << " to " << source << ": " << reply->message;
  }
  ASSERT_TRUE(RoadObserver::wait([&] {
    const auto ik = observer->ik_selection();
    const auto joint = observer->joint_selection();
    return ik.value("source", -1) == 1 && ik.value("ready", false) &&
           joint.value("upstream_ik_epoch", "") == ik.value("epoch", "?") &&
           joint.value("upstream_ik_revision", 0u) == ik.value("revision", 0u);
  })) << "the last switch stays fenced";
}
