// ironhull (dual-arm family) as its own process on the simulated controller,
// with a test multiplexer on its planner and source action channels: which
// planner and source batches reach the simulated SDK, what the node reports
// on info/planner_rejection, and what its source action revocation answers.
#include <gtest/gtest.h>
#include "tobrin_test/eventually.hpp"

#include <rclcpp/rclcpp.hpp>
#include <std_srvs/srv/trigger.hpp>
#include <tobrin_msgs/srv/int.hpp>
#include <tobrin_msgs/srv/json_command.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hesk/clock_domain.hpp"
#include "hesk/trajectory.hpp"
#include "qp_controller_peers/peers.hpp"
#include "robot_node_harness.hpp"
#include "service_call.hpp"
#include "robot_node_peers/joint_channel_peer.hpp"
#include "robot_node_peers/teleop_producer.hpp"

using namespace std::chrono_literals;
using robot_node_harness::RobotNodeProcess;
using robot_node_harness::sim_config;
using Batch = tobrin_msgs::msg::JointCommandEnvelope;
using json = nlohmann::json;

namespace
{

constexpr double kPi = 3.14159265358979323846;
const std::string kEpoch = "joint-epoch-1";

// The call-log text of a left-arm submission whose first joint is `radians`.
std::string left_submission(double radians)
{
  char text[64];
  std::snprintf(text, sizeof(text), "QZ_L1_Runtime_SetJointPosCmd(1,0,[%g,", radians * 180.0 / kPi);
  return text;
}

int64_t stamp_of(const builtin_interfaces::msg::Time & t)
{
  return static_cast<int64_t>(t.sec) * 1000000000LL + t.nanosec;
}

int64_t steady_now()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
           std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

bool eventually(const std::function<bool()> & condition, std::chrono::milliseconds timeout = 10s)
{
  return tobrin_test::eventually(condition, timeout);
}

std::shared_ptr<tobrin_msgs::srv::JsonCommand::Response> call_json(
  rclcpp::Node & node, const std::string & name, const std::string & text)
{
  auto request = std::make_shared<tobrin_msgs::srv::JsonCommand::Request>();
  request->command_json = text;
  return robot_node_harness::call<tobrin_msgs::srv::JsonCommand>(node, name, request);
}

// A batch of both arms under the joint selection, stamped `stamp`.
Batch joint_batch(int32_t source, uint64_t sequence, uint64_t input_sequence, int64_t stamp)
{
  Batch b;
  b.header.stamp = robot_node_peers::to_stamp(stamp);
  b.header.frame_id = "base_link";
  b.source = source;
  b.owner_epoch = kEpoch;
  b.selection_revision = 1;
  b.sequence = sequence;
  b.valid_groups = 3;
  b.authorized_arms = 3;
  b.input_sequence = input_sequence;
  return b;
}

// The planner's own duration for a move (0.2 rad/s peak, 0.5 rad/s^2).
double model_duration(const json & grant)
{
  double longest = 0.0;
  for (std::size_t j = 0; j < 14; ++j) {
    const double d = std::abs(grant["target"][j].get<double>() - grant["start"][j].get<double>());
    const double s = std::sqrt(2.0 * d);
    longest = std::max(longest, s < 0.4 ? 2.0 * s : 0.8 + std::max((d - 0.08) / 0.2, 0.0));
  }
  return longest;
}

// The grant with joint j's target at q and the duration that move takes.
void move_target(json & grant, std::size_t j, double q)
{
  grant["target"][j] = q;
  grant["duration_sec"] = model_duration(grant);
}

void set_arms(Batch & b, const std::vector<double> & q)
{
  std::copy(q.begin(), q.begin() + 7, b.left_positions.begin());
  std::copy(q.begin() + 7, q.begin() + 14, b.right_positions.begin());
}

class JointChannelsTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    if (!rclcpp::ok()) { rclcpp::init(0, nullptr); }
  }

  void SetUp() override
  {
    run = std::make_unique<RobotNodeProcess>(sim_config("zun_dual_arm.conf"));
    run->start(
      "zun_robot_node.yaml", {"mode3_targets:=[1,1,1,1]", "arm_supported_control_modes:=[1,2,3]",
                              "robot_info_publish_period_s:=0.2"});
    joint_mux =
      std::make_shared<qp_controller_peers::FakeJointMux>("control/unused", "test_joint_mux");
    ik_mux = std::make_shared<qp_controller_peers::FakeIkMux>("test_ik_mux");
    peer = std::make_shared<robot_node_peers::JointChannelPeer>();
    spinner = std::make_unique<qp_controller_peers::PeerSpinner>(
      std::vector<std::shared_ptr<rclcpp::Node>>{joint_mux, ik_mux, peer});

    ASSERT_TRUE(robot_node_harness::make_ready(*peer, 1)) << run->child().output();
    ASSERT_TRUE(eventually([&] {
      return peer->latest_feedback() && !peer->profile().empty() && !peer->robot_type().empty();
    })) << run->child().output();
    profile = json::parse(peer->profile());
  }

  void select_joint_source(int32_t source, uint64_t revision = 1)
  {
    ik_mux->publish_selection("ik-epoch-1", 1, 1, true);
    joint_mux->publish_selection_text(
      "{\"epoch\":\"" + kEpoch + "\",\"revision\":" + std::to_string(revision) +
      ",\"source\":" + std::to_string(source) +
      ",\"upstream_ik_epoch\":\"ik-epoch-1\",\"upstream_ik_revision\":1}");
    // the selection's change fences feedback sampled before it
    std::this_thread::sleep_for(300ms);
  }

  // The newest published feedback: its stamp and 14 arm positions.
  std::pair<int64_t, std::vector<double>> seed() const
  {
    const auto f = *peer->latest_feedback();
    return {stamp_of(f.header.stamp), std::vector<double>(f.arm_positions.begin(), f.arm_positions.end())};
  }

  // A planner grant moving the first left joint by `distance` (< 0.08 rad, a
  // triangular profile of 2 sqrt(2 d) s) from the newest feedback.
  json planner_grant(uint64_t motion_id, double distance)
  {
    const auto [stamp, start] = seed();
    return planner_grant_from(motion_id, distance, stamp, start);
  }

  json planner_grant_from(
    uint64_t motion_id, double distance, int64_t stamp, const std::vector<double> & start,
    uint64_t revision = 1)
  {
    std::vector<double> target = start;
    target[0] += distance;
    return json{
      {"epoch", kEpoch},
      {"revision", revision},
      {"source", 1},
      {"motion_id", motion_id},
      {"active", true},
      {"version", 1},
      {"state", "running"},
      {"profile_id", profile["profile_id"]},
      {"model_digest", profile["model_digest"]},
      {"sdk_robot_identity", peer->robot_type()},
      {"start", start},
      {"target", target},
      {"feedback_stamp_ns", stamp},
      {"start_ns", stamp},
      {"duration_sec", 2.0 * std::sqrt(2.0 * distance)}};
  }

  // Sends the motion's final batch (the target, stamped after the motion's
  // end) until the SDK receives it; false when it never does.
  bool finish_motion(
    const json & grant, std::chrono::milliseconds timeout = 3s, uint8_t authorized_arms = 3)
  {
    const auto target = grant["target"].get<std::vector<double>>();
    const int64_t end = grant["start_ns"].get<int64_t>() +
                        static_cast<int64_t>(grant["duration_sec"].get<double>() * 1e9) + 1;
    return eventually(
      [&] {
        const int64_t now = peer->now_ns();
        if (now <= end) { return false; }
        Batch b = joint_batch(2, ++sequence, grant["motion_id"].get<uint64_t>(), now);
        set_arms(b, target);
        b.authorized_arms = authorized_arms;
        peer->forward(b);
        std::this_thread::sleep_for(20ms);
        return run->call_log().find(left_submission(target[0])) != std::string::npos;
      },
      timeout);
  }

  // Announces fresh grants (a new motion each try) until one moves the arm.
  bool run_motion(double distance, uint8_t authorized_arms = 3)
  {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const json grant = planner_grant(++motion, distance);
      peer->announce_planner(grant.dump());
      if (finish_motion(grant, 3s, authorized_arms)) { return true; }
    }
    return false;
  }

  bool reported(uint64_t motion_id, const std::string & reason, uint64_t revision = 1) const
  {
    const std::string expected = "{\"epoch\":\"" + kEpoch + "\",\"revision\":\"" +
                                 std::to_string(revision) + "\",\"motion_id\":\"" +
                                 std::to_string(motion_id) + "\",\"reason\":\"" + reason + "\"}";
    const auto all = peer->rejections();
    return std::find(all.begin(), all.end(), expected) != all.end();
  }

  bool any_report_of(uint64_t motion_id) const
  {
    const std::string key = "\"motion_id\":\"" + std::to_string(motion_id) + "\"";
    for (const auto & r : peer->rejections()) {
      if (r.find(key) != std::string::npos) { return true; }
    }
    return false;
  }

  uint64_t motion = 0;
  uint64_t sequence = 0;
  json profile;
  std::unique_ptr<RobotNodeProcess> run;
  std::shared_ptr<qp_controller_peers::FakeJointMux> joint_mux;
  std::shared_ptr<qp_controller_peers::FakeIkMux> ik_mux;
  std::shared_ptr<robot_node_peers::JointChannelPeer> peer;
  std::unique_ptr<qp_controller_peers::PeerSpinner> spinner;
};

}  // namespace

// A planner motion end to end: the grant is adopted, its final batch reaches
// the SDK, and the multiplexer's end of the motion is reported back in the
// compact all-string form.
TEST_F(JointChannelsTest, PlannerMotionReachesTheSdkAndItsEndIsReported)
{
  select_joint_source(1);
  // the multiplexer forwards the planner's batches unchanged, naming no arm
  ASSERT_TRUE(run_motion(0.02, 0)) << run->child().output();
  json terminal = planner_grant(motion, 0.02);
  terminal["active"] = false;
  peer->announce_planner(terminal.dump());
  EXPECT_TRUE(eventually([&] { return reported(motion, "Mux lifecycle terminal"); }))
    << testing::PrintToString(peer->rejections());

  // the ended motion's grant, redelivered, is not adopted again
  const json again = planner_grant(motion, 0.03);
  peer->announce_planner(again.dump());
  EXPECT_FALSE(finish_motion(again, 1500ms));
}

// Grants of another joint selection are ignored: a held motion goes on.
// Grants of this selection that do not hold are refused at once on
// info/planner_rejection and never adopted (no batch of theirs moves the
// arm); a refused grant does not use up its motion id, and no message fences
// out the motions still to come.
TEST_F(JointChannelsTest, PlannerGrantsThatDoNotHoldAreNotAdopted)
{
  select_joint_source(1);
  for (const auto & forge : std::vector<std::function<void(json &)>>{
         [](json & g) { g["epoch"] = "joint-epoch-0"; }, [](json & g) { g["revision"] = 0; }}) {
    bool survived = false;
    for (int attempt = 0; attempt < 4 && !survived; ++attempt) {
      const json held = planner_grant(++motion, 0.005 + 0.001 * attempt);
      peer->announce_planner(held.dump());
      std::this_thread::sleep_for(50ms);
      json other = planner_grant(motion + 1, 0.02);
      forge(other);
      peer->announce_planner(other.dump());
      survived = finish_motion(held);
    }
    EXPECT_TRUE(survived) << "a grant of another selection displaced the held motion\n"
                          << testing::PrintToString(peer->rejections());
    EXPECT_FALSE(any_report_of(motion + 1));
  }

  struct Case
  {
    const char * name;
    std::function<void(json &)> forge;
  };
  const std::vector<Case> cases{
    {"another controller", [](json & g) { g["sdk_robot_identity"] = "forged"; }},
    {"another profile", [](json & g) { g["profile_id"] = "forged"; }},
    {"13 start values", [](json & g) { g["start"].erase(g["start"].begin()); }},
    {"a duration 2e-10 s off the model",
     [](json & g) { g["duration_sec"] = g["duration_sec"].get<double>() + 2e-10; }},
    {"a start not the published feedback",
     [](json & g) {
       const double q = g["start"][3].get<double>();
       g["start"][3] = std::nextafter(q, 1.0);
       g["target"][3] = g["start"][3];
     }},
    {"a feedback stamp never published",
     [](json & g) {
       g["feedback_stamp_ns"] = g["feedback_stamp_ns"].get<int64_t>() + 1;
       g["start_ns"] = g["feedback_stamp_ns"];
     }},
    {"a start beyond the joint limit", [](json & g) { g["start"][1] = 40.0; }},
    // the motion's law and the start still hold: only the bound refuses
    {"a target above the upper joint limit", [](json & g) { move_target(g, 1, 40.0); }},
    {"a target below the lower joint limit", [](json & g) { move_target(g, 8, -40.0); }},
  };
  double distance = 0.011;
  std::vector<double> refused_targets;
  for (const Case & c : cases) {
    distance += 0.002;
    json grant = planner_grant(++motion, distance);
    refused_targets.push_back(grant["target"][0].get<double>());
    c.forge(grant);
    peer->announce_planner(grant.dump());
    EXPECT_TRUE(eventually([&] { return reported(motion, "Malformed Mux grant"); }, 5s))
      << c.name << " " << testing::PrintToString(peer->rejections());
  }
  const uint64_t last_refused = motion;
  // the valid copy of the last refused motion id is still adopted (tried
  // again while its feedback sample may have aged out on a loaded machine)
  bool adopted = false;
  for (int attempt = 0; attempt < 5 && !adopted; ++attempt) {
    const json grant = planner_grant(motion, 0.0305 + 0.001 * attempt);
    peer->announce_planner(grant.dump());
    adopted = finish_motion(grant);
    if (!adopted) { ++motion; }
  }
  EXPECT_TRUE(adopted) << run->child().output();
  const std::string log = run->call_log();
  for (const double target : refused_targets) {
    EXPECT_EQ(log.find(left_submission(target)), std::string::npos) << "a refused grant moved";
  }
  // each refusal is reported once
  for (uint64_t id = last_refused - cases.size() + 1; id < last_refused; ++id) {
    const auto all = peer->rejections();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const std::string & r) {
                return r.find("\"motion_id\":\"" + std::to_string(id) + "\"") != std::string::npos;
              }),
              1)
      << id;
  }

  // a forged end of a far future motion blocks nothing
  json forged = planner_grant(1000000000000ull, 0.02);
  forged["active"] = false;
  peer->announce_planner(forged.dump());
  EXPECT_TRUE(eventually([&] { return reported(motion, "Mux lifecycle terminal"); }));
  EXPECT_TRUE(run_motion(0.015)) << run->child().output();
}

// Grants no reader may take are refused the same way by every program: a
// document nested 100,000 deep, a duplicated motion id, numbers and booleans
// written as text, a negative revision. The node keeps running and still
// adopts the next sound grant.
TEST_F(JointChannelsTest, HostilePlannerGrantsAreRefused)
{
  select_joint_source(1);
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  peer->announce_planner(deep);
  struct Case
  {
    const char * name;
    std::function<std::string(const json &)> forge;
  };
  const auto with = [](const char * key, json value) {
    return [key, value](const json & g) {
      json forged = g;
      forged[key] = value;
      return forged.dump();
    };
  };
  const std::vector<Case> cases{
    {"a duplicated motion id",
     [](const json & g) { return "{\"motion_id\":1," + g.dump().substr(1); }},
    {"the revision as text", with("revision", "1")},
    {"a negative revision", with("revision", -1)},
    {"active as text", with("active", "true")},
    {"the source as a float", with("source", 1.0)},
    {"the version as text", with("version", "1")},
    {"a start time as a float", [](const json & g) {
       json forged = g;
       forged["start_ns"] = static_cast<double>(g["start_ns"].get<int64_t>());
       return forged.dump();
     }},
  };
  double distance = 0.011;
  for (const Case & c : cases) {
    distance += 0.002;
    const json grant = planner_grant(++motion, distance);
    peer->announce_planner(c.forge(grant));
    EXPECT_FALSE(finish_motion(grant, 1200ms)) << c.name;
    ASSERT_EQ(run->child().wait_exit(0ms), -1) << c.name << run->child().output();
  }
  EXPECT_TRUE(run_motion(0.015)) << run->child().output();
}

// Each end of a held grant is reported once with its reason: a bad batch, a
// newer motion, a selection change.
TEST_F(JointChannelsTest, PlannerRevocationsAreReported)
{
  select_joint_source(1);
  struct Case
  {
    const char * reason;
    std::function<void(Batch &)> forge;
  };
  const std::vector<Case> cases{
    {"Planner batch authority invalid", [](Batch & b) { b.header.frame_id = "odom"; }},
    {"Planner batch authority invalid", [](Batch & b) { b.authorized_arms = 1; }},
    {"Planner batch authority invalid", [](Batch & b) { b.arm_sample_ns[1] = 5; }},
    {"Planner batch authority invalid", [](Batch & b) { b.upstream_ik_epoch = "ik-epoch-1"; }},
    {"Planner batch authority invalid",
     [](Batch & b) {
       b.header.stamp = robot_node_peers::to_stamp(stamp_of(b.header.stamp) - 150000000);
     }},
    {"Planner batch trajectory invalid", [](Batch & b) { b.left_positions[0] += 2e-10; }},
    {"Planner batch trajectory invalid", [](Batch & b) { b.right_positions[3] += 2e-10; }},
  };
  for (const Case & c : cases) {
    // a fresh grant each try: on a loaded machine its feedback sample may
    // age out before the node sees it, and then there is nothing to end
    bool ended = false;
    std::vector<double> target;
    for (int attempt = 0; attempt < 4 && !ended; ++attempt) {
      const json grant = planner_grant(++motion, 0.01);
      peer->announce_planner(grant.dump());
      target = grant["target"].get<std::vector<double>>();
      const int64_t end = grant["start_ns"].get<int64_t>() + 300000000;
      ASSERT_TRUE(eventually([&] { return peer->now_ns() > end; }));
      // best effort: sent anew until the grant it ends is reported
      ended = eventually(
        [&] {
          Batch b = joint_batch(2, ++sequence, motion, peer->now_ns());
          set_arms(b, target);
          c.forge(b);
          peer->forward(b);
          std::this_thread::sleep_for(20ms);
          return reported(motion, c.reason);
        },
        2s);
    }
    EXPECT_TRUE(ended) << c.reason << " " << testing::PrintToString(peer->rejections());
    EXPECT_EQ(run->call_log().find(left_submission(target[0])), std::string::npos) << c.reason;
  }

  // a newer motion replaces the held one, a selection change ends it
  bool replaced = false;
  for (int attempt = 0; attempt < 4 && !replaced; ++attempt) {
    peer->announce_planner(planner_grant(++motion, 0.01).dump());
    std::this_thread::sleep_for(200ms);
    const uint64_t held = motion;
    peer->announce_planner(planner_grant(++motion, 0.01).dump());
    replaced = eventually([&] { return reported(held, "New generation"); }, 2s);
  }
  EXPECT_TRUE(replaced);
  ASSERT_TRUE(run_motion(0.012)) << "a held motion for the selection change to end";
  select_joint_source(1, 2);
  EXPECT_TRUE(eventually([&] { return reported(motion, "Joint selection changed"); }));
  // one report per end
  const auto all = peer->rejections();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const std::string & r) {
              return r.find("\"motion_id\":\"" + std::to_string(motion) + "\"") != std::string::npos;
            }),
            1);
}

// A new fence of the joint multiplexer to the IK multiplexer changes only the
// joint selection's upstream IK fields: the running motion goes on.
TEST_F(JointChannelsTest, PlannerMotionSurvivesAnIkReFence)
{
  select_joint_source(1);
  bool survived = false;
  for (int attempt = 0; attempt < 4 && !survived; ++attempt) {
    const json grant = planner_grant(++motion, 0.02 + 0.001 * attempt);
    peer->announce_planner(grant.dump());
    std::this_thread::sleep_for(50ms);
    ik_mux->publish_selection("ik-epoch-1", 2 + attempt, 3, true);
    joint_mux->publish_selection_text(
      "{\"epoch\":\"" + kEpoch +
      "\",\"revision\":1,\"source\":1,\"upstream_ik_epoch\":\"ik-epoch-1\","
      "\"upstream_ik_revision\":" + std::to_string(2 + attempt) + "}");
    survived = finish_motion(grant);
  }
  EXPECT_TRUE(survived) << testing::PrintToString(peer->rejections()) << run->child().output();
  EXPECT_FALSE(reported(motion, "Joint selection changed"));
}

// Every readiness revocation fences the feedback published before it: a
// grant starting from a sample taken just before set_ready or a mode switch
// (still young enough otherwise) is refused once the robot is ready again,
// and so is one from before clear_fault or a joint selection change; the
// next grant from newer feedback is adopted.
TEST_F(JointChannelsTest, PlannerGrantsFromBeforeARevocationAreRefused)
{
  select_joint_source(1);
  const auto trigger = [&](const char * service) {
    auto reply = robot_node_harness::call<std_srvs::srv::Trigger>(
      *peer, service, std::make_shared<std_srvs::srv::Trigger::Request>());
    return reply && reply->success;
  };
  const auto set_mode = [&](int64_t mode) {
    auto request = std::make_shared<tobrin_msgs::srv::Int::Request>();
    request->data = mode;
    // the arms may still be settling from the last motion
    return eventually([&] {
      auto reply =
        robot_node_harness::call<tobrin_msgs::srv::Int>(*peer, "control/set_mode", request);
      if (reply && reply->success) { return reply->message == "Mode set successfully."; }
      std::this_thread::sleep_for(100ms);
      return false;
    }, 3s);
  };
  struct Case
  {
    const char * name;
    std::function<bool()> revoke;
  };
  const std::vector<Case> cases{
    {"set_ready", [&] { return trigger("control/set_ready"); }},
    {"a switch to mode 3", [&] { return set_mode(3); }},
    {"a switch back to mode 1", [&] { return set_mode(1); }},
    {"clear_fault, then set_ready",
     [&] { return trigger("control/clear_fault") && trigger("control/set_ready"); }},
  };
  double distance = 0.011;
  for (const Case & c : cases) {
    bool tried = false;
    for (int attempt = 0; attempt < 4 && !tried; ++attempt) {
      distance += 0.001;
      const auto [stamp, start] = seed();
      ASSERT_TRUE(c.revoke()) << c.name;
      const json grant = planner_grant_from(++motion, distance, stamp, start);
      peer->announce_planner(grant.dump());
      // only a sample young enough for every other check tells the fence apart
      tried = peer->now_ns() - stamp < 400000000;
      EXPECT_TRUE(eventually([&] { return reported(motion, "Malformed Mux grant"); }, 5s))
        << c.name << " " << testing::PrintToString(peer->rejections());
      EXPECT_FALSE(finish_motion(grant, 1000ms)) << c.name;
    }
    EXPECT_TRUE(tried) << c.name << ": the sample aged out on every attempt";
    EXPECT_TRUE(run_motion(distance + 0.0005)) << c.name << run->child().output();
  }

  // a joint selection change fences the same way
  bool tried = false;
  for (uint64_t revision = 2; revision < 5 && !tried; ++revision) {
    const auto [stamp, start] = seed();
    joint_mux->publish_selection_text(
      "{\"epoch\":\"" + kEpoch + "\",\"revision\":" + std::to_string(revision) +
      ",\"source\":1,\"upstream_ik_epoch\":\"ik-epoch-1\",\"upstream_ik_revision\":1}");
    std::this_thread::sleep_for(100ms);
    peer->announce_planner(planner_grant_from(++motion, 0.02, stamp, start, revision).dump());
    tried = peer->now_ns() - stamp < 400000000;
    EXPECT_TRUE(
      eventually([&] { return reported(motion, "Malformed Mux grant", revision); }, 5s))
      << testing::PrintToString(peer->rejections());
  }
  EXPECT_TRUE(tried) << "a joint selection change: the sample aged out on every attempt";
}

// The start pose may be any feedback sample the node published within the
// last half second (the multiplexer looks back that far), not only its
// newest ones.
TEST_F(JointChannelsTest, PlannerStartFromAnOlderFeedbackSample)
{
  select_joint_source(1);
  std::this_thread::sleep_for(500ms);  // feedback newer than the selection, 400 ms of it
  bool moved = false;
  for (int attempt = 0; attempt < 4 && !moved; ++attempt) {
    const auto sample = peer->feedback_older_than(300000000);
    ASSERT_TRUE(sample.has_value());
    const json grant = planner_grant_from(
      ++motion, 0.02 + 0.001 * attempt, stamp_of(sample->header.stamp),
      std::vector<double>(sample->arm_positions.begin(), sample->arm_positions.end()));
    peer->announce_planner(grant.dump());
    moved = finish_motion(grant);
  }
  EXPECT_TRUE(moved) << testing::PrintToString(peer->rejections());
}

namespace
{

// A replay pre-move ("replay_joint", joint source 3) from the newest feedback
// to the seed with the first left joint moved by `distance`.
struct SourceMove
{
  json action;
  Batch input;
  Batch forwarded;
};

}  // namespace

class SourceActionTest : public JointChannelsTest
{
protected:
  SourceMove source_move(uint64_t generation, double distance)
  {
    const auto [seed_stamp, seed_q] = seed();
    const int64_t stamp = peer->now_ns();
    const int64_t steady = steady_now();
    std::vector<double> target = seed_q;
    target[0] += distance;
    SourceMove m;
    m.action = json{
      {"version", 1},
      {"epoch", kEpoch},
      {"revision", 1},
      {"source", 3},
      {"generation", generation},
      {"active", true},
      {"kind", "replay_joint"},
      {"arms", 3},
      {"profile_id", profile["profile_id"]},
      {"model_digest", profile["model_digest"]},
      {"clock_domain", hesk::comparable_clock_domain()},
      {"stamp_ns", stamp},
      {"steady_stamp_ns", steady},
      {"expires_ns", stamp + 500000000},
      {"seed_stamp_ns", seed_stamp},
      {"seed", seed_q},
      {"left", std::vector<double>(target.begin(), target.begin() + 7)},
      {"right", std::vector<double>(target.begin() + 7, target.end())}};
    m.input = joint_batch(4, ++sequence, generation, stamp);
    set_arms(m.input, target);
    m.forwarded = m.input;
    return m;
  }

  // Announces the action, then the producer's input and the forwarded batch.
  bool try_move(const SourceMove & m, bool with_input = true)
  {
    peer->announce_source_action(m.action.dump());
    std::this_thread::sleep_for(20ms);
    if (with_input) { peer->send_input(3, m.input); }
    peer->forward(m.forwarded);
    std::this_thread::sleep_for(30ms);
    return run->call_log().find(left_submission(m.forwarded.left_positions[0])) !=
           std::string::npos;
  }

  // A fresh action of a new generation each try, until one moves the arm.
  bool pre_move(double distance)
  {
    return eventually([&] { return try_move(source_move(++generation, distance)); }, 8s);
  }

  std::string revoke(const json & request)
  {
    auto reply = call_json(*peer, "control/source_action/robot_revoke", request.dump());
    if (!reply) { return "no reply"; }
    return std::string(reply->success ? "true " : "false ") + reply->message;
  }

  uint64_t generation = 0;
};

// Only a forwarded batch that the producer's own input confirms, under a live
// source action, reaches the SDK.
TEST_F(SourceActionTest, ForwardedBatchesNeedTheirInputAndALiveAction)
{
  select_joint_source(3);
  ASSERT_TRUE(pre_move(0.02)) << run->child().output();

  struct Case
  {
    const char * name;
    std::function<void(SourceMove &)> forge;
    bool with_input;
  };
  const std::vector<Case> cases{
    {"no direct input", [](SourceMove &) {}, false},
    {"forged input", [](SourceMove & m) { m.input.left_positions[0] += 0.001; }, true},
    {"beyond the granted target", [](SourceMove & m) { m.forwarded.left_positions[0] += 0.01; },
     true},
    {"another selection revision", [](SourceMove & m) { m.action["revision"] = 2; }, true},
    {"another profile", [](SourceMove & m) { m.action["model_digest"] = "forged"; }, true},
    {"another clock domain", [](SourceMove & m) { m.action["clock_domain"] = "clock-v2:x"; },
     true},
    {"a seed never published", [](SourceMove & m) { m.action["seed_stamp_ns"] = 1; }, true},
    {"an action stamped 600 ms ago",
     [](SourceMove & m) {
       const int64_t old = m.action["stamp_ns"].get<int64_t>() - 600000000;
       m.action["stamp_ns"] = old;
       m.action["expires_ns"] = old + 500000000;
     },
     true},
    {"policy kind under replay", [](SourceMove & m) { m.action["kind"] = "vla_joint"; }, true},
    {"a forwarded batch of source 3", [](SourceMove & m) { m.forwarded.source = 3; }, true},
    {"an input labelled for the policy source", [](SourceMove & m) { m.input.source = 3; }, true},
  };
  double distance = 0.021;
  for (const Case & c : cases) {
    for (int i = 0; i < 3; ++i) {
      distance += 0.0005;
      SourceMove m = source_move(++generation, distance);
      c.forge(m);
      EXPECT_FALSE(try_move(m, c.with_input)) << c.name;
    }
  }
  EXPECT_TRUE(pre_move(0.05)) << run->child().output();

  // A forwarded batch stamped ahead of ROS time is refused outright: it does
  // not use up its sequence, so the producer's batch before it still moves.
  bool moved = false;
  for (int attempt = 0; attempt < 5 && !moved; ++attempt) {
    SourceMove m = source_move(++generation, 0.06 + 0.001 * attempt);
    Batch ahead = m.forwarded;
    ahead.sequence = ++sequence;
    ahead.header.stamp = robot_node_peers::to_stamp(peer->now_ns() + 50000000);
    peer->announce_source_action(m.action.dump());
    std::this_thread::sleep_for(20ms);
    peer->send_input(3, m.input);
    std::this_thread::sleep_for(20ms);
    peer->forward(ahead);
    std::this_thread::sleep_for(20ms);
    peer->forward(m.forwarded);
    const std::string expected = left_submission(m.forwarded.left_positions[0]);
    moved = eventually(
      [&] { return run->call_log().find(expected) != std::string::npos; }, 200ms);
  }
  EXPECT_TRUE(moved) << "a batch from the future took the sequence";
}

// A forwarded batch stamped before the joint selection changed is refused,
// even when it names the new selection.
TEST_F(SourceActionTest, BatchesStampedBeforeTheSelectionChangeAreRefused)
{
  select_joint_source(3);
  ASSERT_TRUE(pre_move(0.02)) << run->child().output();
  uint64_t revision = 1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int64_t before = peer->now_ns();
    ++revision;
    joint_mux->publish_selection_text(
      "{\"epoch\":\"" + kEpoch + "\",\"revision\":" + std::to_string(revision) +
      ",\"source\":3,\"upstream_ik_epoch\":\"ik-epoch-1\",\"upstream_ik_revision\":1}");
    std::this_thread::sleep_for(30ms);
    SourceMove m = source_move(++generation, 0.03 + 0.001 * attempt);
    m.action["revision"] = revision;
    m.input.selection_revision = revision;
    m.forwarded.selection_revision = revision;
    // the action, its input and the batch all from just before the change
    const int64_t shift = m.action["stamp_ns"].get<int64_t>() - (before - 5000000);
    for (const char * key : {"stamp_ns", "expires_ns", "steady_stamp_ns"}) {
      m.action[key] = m.action[key].get<int64_t>() - shift;
    }
    m.input.header.stamp = robot_node_peers::to_stamp(before - 5000000);
    m.forwarded.header.stamp = m.input.header.stamp;
    EXPECT_FALSE(try_move(m)) << attempt;
  }
  // the same under the new selection, stamped now, moves
  const auto select = [&] {
    joint_mux->publish_selection_text(
      "{\"epoch\":\"" + kEpoch + "\",\"revision\":" + std::to_string(revision) +
      ",\"source\":3,\"upstream_ik_epoch\":\"ik-epoch-1\",\"upstream_ik_revision\":1}");
  };
  select();
  EXPECT_TRUE(eventually(
    [&] {
      SourceMove m = source_move(++generation, 0.04);
      m.action["revision"] = revision;
      m.input.selection_revision = revision;
      m.forwarded.selection_revision = revision;
      return try_move(m);
    },
    8s))
    << run->child().output();
}

// A forwarded batch that comes before the producer's input waits for it; the
// revocation service answers by the rules and a retired generation moves
// nothing more, while the next one does.
TEST_F(SourceActionTest, ParkedBatchesAndRevocation)
{
  select_joint_source(3);
  bool parked_then_moved = false;
  for (int attempt = 0; attempt < 10 && !parked_then_moved; ++attempt) {
    SourceMove m = source_move(++generation, 0.02 + 0.001 * attempt);
    EXPECT_FALSE(try_move(m, false));
    peer->send_input(3, m.input);
    const std::string expected = left_submission(m.forwarded.left_positions[0]);
    parked_then_moved = eventually(
      [&] { return run->call_log().find(expected) != std::string::npos; }, 200ms);
  }
  EXPECT_TRUE(parked_then_moved) << run->child().output();

  const json held{{"epoch", kEpoch}, {"revision", 1}, {"source", 3}};
  json request = held;
  EXPECT_EQ(revoke(request), "false REQUEST_INVALID") << "no generation";
  EXPECT_EQ(revoke(json::object()), "false REQUEST_INVALID");
  EXPECT_EQ(call_json(*peer, "control/source_action/robot_revoke", "not json")->message,
            "REQUEST_INVALID");
  request["generation"] = 0;
  EXPECT_EQ(revoke(request), "false ACTION_SUPERSEDED");
  request["generation"] = generation - 1;
  EXPECT_EQ(revoke(request), "false ACTION_SUPERSEDED") << "older than the held one";
  request["generation"] = generation;
  request["revision"] = "1";
  EXPECT_EQ(revoke(request), "false ACTION_SUPERSEDED") << "revision as text";
  request["revision"] = 1;
  request["source"] = 2;
  EXPECT_EQ(revoke(request), "false ACTION_SUPERSEDED") << "another source";
  request["source"] = 3;

  // a batch parked under a new generation is gone with its revocation
  SourceMove parked = source_move(++generation, 0.031);
  EXPECT_FALSE(try_move(parked, false));
  request["generation"] = generation;
  EXPECT_EQ(revoke(request), "true REVOKED");
  peer->send_input(3, parked.input);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(run->call_log().find(left_submission(parked.forwarded.left_positions[0])),
            std::string::npos);
  // a generation the multiplexer never announced cannot be retired ahead
  request["generation"] = generation + 1000;
  EXPECT_EQ(revoke(request), "false ACTION_SUPERSEDED");

  // the retired generation is not adopted again; the next one is
  SourceMove same = source_move(generation, 0.033);
  for (int i = 0; i < 3; ++i) { EXPECT_FALSE(try_move(same)); }
  EXPECT_TRUE(pre_move(0.034)) << run->child().output();
}

// The policy road's anchor loop: a delta grant is taken only with an anchor
// command marked "sdk_submitted" for an earlier generation, and one that
// comes before its anchor waits for it.
TEST_F(JointChannelsTest, DeltaGrantsNeedAnSdkSubmittedAnchor)
{
  auto producer = std::make_shared<robot_node_peers::TeleopProducer>();
  qp_controller_peers::PeerSpinner producer_spinner({producer});
  auto grant_pub = producer->create_publisher<std_msgs::msg::String>(
    "info/vla_action", rclcpp::QoS(64).reliable().transient_local());
  robot_node_peers::TeleopProducer::Session session{kEpoch, 1, "ik-epoch-1", 2};
  ik_mux->publish_selection(session.ik_epoch, session.ik_revision, 2, true);
  joint_mux->publish_selection_text(
    "{\"epoch\":\"" + kEpoch +
    "\",\"revision\":1,\"source\":0,\"upstream_ik_epoch\":\"ik-epoch-1\","
    "\"upstream_ik_revision\":2}");
  std::this_thread::sleep_for(300ms);

  const json pose = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0};
  const json frames = json::array({"base_link"});
  uint64_t generation = 0;
  uint64_t batch_sequence = 0;
  const auto grant = [&](const std::string & mode, uint64_t g) {
    const int64_t stamp = peer->now_ns();
    const int64_t steady = steady_now();
    const uint64_t begin = 1 + 1024 * (g - 1);
    return json{
      {"version", 1},
      {"producer", "policy-a"},
      {"generation", g},
      {"session_id", "s1"},
      {"sequence", static_cast<int64_t>(g)},
      {"active", true},
      {"arms", 3},
      {"stamp_ns", stamp},
      {"expires_ns", stamp + 500000000},
      {"steady_stamp_ns", steady},
      {"steady_expires_ns", steady + 500000000},
      {"clock_domain", hesk::comparable_clock_domain()},
      {"input_begin", begin},
      {"input_end", begin + 1023},
      {"joint_epoch", session.joint_epoch},
      {"joint_revision", session.joint_revision},
      {"ik_epoch", session.ik_epoch},
      {"ik_revision", session.ik_revision},
      {"profile_id", profile["profile_id"]},
      {"model_digest", profile["model_digest"]},
      {"frames", frames},
      {"action_mode", mode},
      {"targets", {{"left", pose}, {"right", pose}}},
      {"anchor", nullptr}};
  };
  const auto publish = [&](const json & g) {
    std_msgs::msg::String text;
    text.data = g.dump();
    grant_pub->publish(text);
  };
  // an input and batch under the grant; true when the SDK gets `radians`
  const auto drive = [&](const json & g, double radians) {
    const int64_t stamp = g["stamp_ns"].get<int64_t>();
    auto input = producer->input(session, g["input_begin"].get<uint64_t>(), stamp);
    input.source = 2;
    producer->send(input);
    producer->send(
      producer->batch(session, ++batch_sequence, g["input_begin"].get<uint64_t>(), stamp, 0, radians));
    return eventually(
      [&] { return run->call_log().find(left_submission(radians)) != std::string::npos; }, 150ms);
  };
  const auto anchor_for = [&](uint64_t anchored_generation, const std::string & level) {
    tobrin_msgs::msg::EefCommand c;
    c.header.stamp = robot_node_peers::to_stamp(peer->now_ns());
    c.header.frame_id = "base_link";
    c.left.header = c.header;
    c.right.header = c.header;
    c.left.pose.orientation.w = 1.0;
    c.right.pose.orientation.w = 1.0;
    c.valid = {true, true};
    c.joint_source = 1;
    c.ik_source = 2;
    c.session_id = json{
      {"proof_level", level},
      {"epoch", session.joint_epoch},
      {"revision", session.joint_revision},
      {"ik", {{"epoch", session.ik_epoch}, {"revision", session.ik_revision}}},
      {"vla_producer", "policy-a"},
      {"vla_generation", anchored_generation},
      {"profile_id", profile["profile_id"]},
      {"model_digest", profile["model_digest"]},
      {"frames", frames}}
                     .dump();
    return c;
  };
  const auto delta_on = [&](const tobrin_msgs::msg::EefCommand & anchor, uint64_t g) {
    json d = grant("delta", g);
    d["anchor"] = {
      {"session_id", anchor.session_id},
      {"stamp_ns", stamp_of(anchor.header.stamp)},
      {"left", pose},
      {"right", pose}};
    d["delta"] = {{"left", pose}, {"right", pose}};
    return d;
  };

  // One try: an absolute grant, then a delta grant on an anchor for it. The
  // delta grant must follow its predecessor within 250 ms, so nothing waits
  // between them. `anchor_first` false: the grant comes before its anchor.
  double value = 0.05;
  const auto attempt = [&](const std::string & level, bool anchor_first) {
    const json absolute = grant("absolute", ++generation);
    publish(absolute);
    std::this_thread::sleep_for(20ms);
    const auto anchor = anchor_for(generation, level);
    const json delta = delta_on(anchor, ++generation);
    if (anchor_first) {
      peer->send_anchor(anchor);
      std::this_thread::sleep_for(10ms);
      publish(delta);
    } else {
      publish(delta);
      std::this_thread::sleep_for(10ms);
      peer->send_anchor(anchor);
    }
    std::this_thread::sleep_for(20ms);
    value += 0.001;
    return drive(delta, value);
  };

  EXPECT_TRUE(eventually([&] { return attempt("sdk_submitted", true); }, 15s))
    << run->child().output();
  EXPECT_TRUE(eventually([&] { return attempt("sdk_submitted", false); }, 15s))
    << "a parked delta grant is taken when its anchor arrives";
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(attempt("planned", true)) << "an anchor that was not submitted proves nothing";
  }
  // an absolute grant proves itself only without an anchor
  for (int i = 0; i < 3; ++i) {
    json absolute = grant("absolute", ++generation);
    absolute["anchor"] = {{"session_id", "{}"}, {"stamp_ns", 1}};
    publish(absolute);
    std::this_thread::sleep_for(20ms);
    value += 0.001;
    EXPECT_FALSE(drive(absolute, value)) << "an absolute grant with an anchor";
  }
}

// A replay pre-move on a synchronised trajectory: inputs and forwarded
// batches on the trajectory move the arm to its target; a point off the
// trajectory never reaches the SDK, even with its own matching input.
TEST_F(SourceActionTest, TrajectoryPreMoveFollowsItsTrajectory)
{
  select_joint_source(3);
  const auto attempt = [&](double distance, double off_trajectory) {
    const auto [seed_stamp, seed_q] = seed();
    std::vector<double> target = seed_q;
    target[0] += distance;
    const int64_t stamp = peer->now_ns();
    json trajectory{
      {"type", "zun1172_sync"},
      {"start", seed_q},
      {"target", target},
      {"velocity", profile["planner"]["velocity"]},
      {"acceleration", profile["planner"]["acceleration"]},
      {"start_ns", stamp}};
    trajectory["duration_sec"] = hesk::trajectory_duration(trajectory);
    const double duration = trajectory["duration_sec"].get<double>();
    SourceMove m = source_move(++generation, 0.0);
    m.action["kind"] = "replay_trajectory";
    m.action["stamp_ns"] = stamp;
    m.action["expires_ns"] = stamp + static_cast<int64_t>(std::trunc((5.0 + duration) * 1e9));
    m.action["seed_stamp_ns"] = seed_stamp;
    m.action["seed"] = seed_q;
    m.action["trajectory"] = trajectory;
    peer->announce_source_action(m.action.dump());
    std::this_thread::sleep_for(20ms);
    const std::string expected = left_submission(target[0] + off_trajectory);
    return eventually(
      [&] {
        const int64_t now = peer->now_ns();
        const auto q = hesk::trajectory_positions(trajectory, static_cast<double>(now - stamp) / 1e9);
        Batch b = joint_batch(4, ++sequence, generation, now);
        set_arms(b, std::vector<double>(q.begin(), q.end()));
        if (now - stamp > static_cast<int64_t>(duration * 1e9)) { b.left_positions[0] += off_trajectory; }
        peer->send_input(3, b);
        peer->forward(b);
        std::this_thread::sleep_for(10ms);
        return run->call_log().find(expected) != std::string::npos;
      },
      std::chrono::milliseconds(static_cast<int64_t>(duration * 1000) + 1500));
  };
  EXPECT_TRUE(eventually([&] { return attempt(0.02, 0.0); }, 15s)) << run->child().output();
  EXPECT_FALSE(attempt(0.03, 0.001)) << "a point off the trajectory";
  EXPECT_TRUE(eventually([&] { return attempt(0.025, 0.0); }, 15s)) << run->child().output();
}
