// ironhull (dual-arm family) as its own process on the simulated controller,
// driven by test multiplexers and a teleoperation producer: which joint
// batches reach the SDK, counted in the simulated SDK's call log.
#include <gtest/gtest.h>
#include "tobrin_test/eventually.hpp"

#include <rclcpp/rclcpp.hpp>
#include <std_msgs/msg/string.hpp>
#include <std_srvs/srv/trigger.hpp>
#include <tobrin_msgs/srv/int.hpp>
#include <tobrin_msgs/srv/json_command.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "hesk/clock_domain.hpp"
#include "qp_controller_peers/peers.hpp"
#include "robot_node_harness.hpp"
#include "service_call.hpp"
#include "robot_node_peers/teleop_producer.hpp"

using namespace std::chrono_literals;
using robot_node_harness::call;
using robot_node_harness::count_of;
using robot_node_harness::RobotNodeProcess;
using robot_node_harness::sim_config;
using Batch = tobrin_msgs::msg::JointCommandEnvelope;

namespace
{

constexpr double kPi = 3.14159265358979323846;

// The call-log text of a left-arm submission whose first joint is `degrees`.
std::string left_submission(double degrees)
{
  char text[64];
  std::snprintf(text, sizeof(text), "QZ_L1_Runtime_SetJointPosCmd(1,0,[%g,", degrees);
  return text;
}

double radians(double degrees)
{
  return degrees * kPi / 180.0;
}

bool eventually(const std::function<bool()> & condition, std::chrono::milliseconds timeout = 10s)
{
  return tobrin_test::eventually(condition, timeout);
}

class ZunAdmissionTest : public ::testing::Test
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
      "zun_robot_node.yaml", {"mode3_targets:=[1,1,1,1]", "arm_supported_control_modes:=[1,2,3]"});
    joint_mux =
      std::make_shared<qp_controller_peers::FakeJointMux>("control/unused", "test_joint_mux");
    ik_mux = std::make_shared<qp_controller_peers::FakeIkMux>("test_ik_mux");
    producer = std::make_shared<robot_node_peers::TeleopProducer>();
    spinner = std::make_unique<qp_controller_peers::PeerSpinner>(
      std::vector<std::shared_ptr<rclcpp::Node>>{joint_mux, ik_mux, producer});

    ASSERT_TRUE(robot_node_harness::make_ready(*producer, 1)) << run->child().output();

    // the VR link flag is not latched and a release the node never saw does
    // not count: send both only once the node has found every topic
    ASSERT_TRUE(eventually([&] { return producer->matched(); })) << run->child().output();
    publish_selections();
    std::this_thread::sleep_for(200ms);
    producer->publish_vr_connected(true);
    // Released while the path is ready, then held: the next mark re-arms. On
    // a loaded machine the node may not count a release (its feedback looked
    // stale for a moment), so the cycle is repeated until a batch moves.
    bool armed = false;
    for (int attempt = 0; attempt < 5 && !armed; ++attempt) {
      producer->set_enables(false, false);
      std::this_thread::sleep_for(300ms);
      producer->set_enables(true, true);
      std::this_thread::sleep_for(200ms);
      armed_mark = static_cast<uint64_t>(producer->now_ns());
      armed = drive(0.5 + 0.01 * attempt, armed_mark, 2s);
    }
    ASSERT_TRUE(armed) << run->child().output();
  }

  void publish_selections(const std::string & grip = "", int32_t ik_source = 1)
  {
    ik_mux->publish_selection(session.ik_epoch, session.ik_revision, ik_source, true);
    std::string text = "{\"epoch\":\"" + session.joint_epoch +
                       "\",\"revision\":" + std::to_string(session.joint_revision) +
                       ",\"source\":0,\"upstream_ik_epoch\":\"" + session.ik_epoch +
                       "\",\"upstream_ik_revision\":" + std::to_string(session.ik_revision);
    if (!grip.empty()) { text += ",\"operator_grip_ns\":\"" + grip + "\""; }
    joint_mux->publish_selection_text(text + "}");
  }

  // Sends a fresh input and batch pair until the SDK receives `degrees`
  // (best-effort topics may drop one); false when it never does.
  bool drive(double degrees, uint64_t rearm_ns, std::chrono::milliseconds timeout = 10s)
  {
    const std::string expected = left_submission(degrees);
    return eventually(
      [&] {
        const int64_t stamp = producer->now_ns();
        producer->send(producer->input(session, ++input_sequence, stamp));
        producer->send(
          producer->batch(session, ++sequence, input_sequence, stamp, rearm_ns, radians(degrees)));
        std::this_thread::sleep_for(20ms);
        return run->call_log().find(expected) != std::string::npos;
      },
      timeout);  // a deadline, not a wait: a loaded machine may need it
  }

  robot_node_peers::TeleopProducer::Session session{"joint-epoch-1", 1, "ik-epoch-1", 1};
  uint64_t armed_mark = 0;  // the re-arm mark that holds after set-up
  uint64_t sequence = 0;
  uint64_t input_sequence = 0;
  std::unique_ptr<RobotNodeProcess> run;
  std::shared_ptr<qp_controller_peers::FakeJointMux> joint_mux;
  std::shared_ptr<qp_controller_peers::FakeIkMux> ik_mux;
  std::shared_ptr<robot_node_peers::TeleopProducer> producer;
  std::unique_ptr<qp_controller_peers::PeerSpinner> spinner;
};

}  // namespace

// Valid batches move both arms; each forged, stale or malformed one in the
// table never reaches the SDK, while a valid batch sent after it does.
TEST_F(ZunAdmissionTest, OnlyAdmissibleBatchesReachTheSdk)
{
  const uint64_t mark = armed_mark;  // the mark the arms were armed with
  ASSERT_TRUE(drive(1.5, mark)) << run->child().output();
  EXPECT_NE(run->call_log().find("QZ_L1_Runtime_SetJointPosCmd(1,1,["), std::string::npos)
    << "right arm moves too";

  // An input stamped ahead of ROS time is refused when it comes: a batch
  // stamped the same, sent once that time has passed, finds no input.
  const double ahead_degrees = 1.75;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int64_t ahead = producer->now_ns() + 60000000;
    producer->send(producer->input(session, ++input_sequence, ahead));
    std::this_thread::sleep_for(80ms);
    producer->send(
      producer->batch(session, ++sequence, input_sequence, ahead, mark, radians(ahead_degrees)));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(drive(1.8, mark));
  EXPECT_EQ(run->call_log().find(left_submission(ahead_degrees)), std::string::npos);

  struct Case
  {
    const char * name;
    std::function<void(Batch &, tobrin_msgs::msg::IKInputEnvelope &)> forge;
  };
  const std::vector<Case> cases{
    {"forged joint epoch", [](Batch & b, auto &) { b.owner_epoch = "someone-else"; }},
    {"superseded joint revision", [](Batch & b, auto &) { b.selection_revision = 0; }},
    {"forged IK revision", [](Batch & b, auto &) { b.upstream_ik_revision = 7; }},
    {"not verified upstream", [](Batch & b, auto &) { b.upstream_verified = false; }},
    {"no input sequence", [](Batch & b, auto &) { b.input_sequence = 0; }},
    {"left arm only group", [](Batch & b, auto &) { b.valid_groups = 1; }},
    {"arm mask beyond both arms", [](Batch & b, auto &) { b.authorized_arms = 7; }},
    {"wrong source", [](Batch & b, auto &) { b.source = 0; }},
    {"body position", [](Batch & b, auto &) { b.body_positions[2] = 0.01; }},
    {"NaN head position", [](Batch & b, auto &) { b.head_positions[1] = std::nan(""); }},
    {"beyond the joint limit", [](Batch & b, auto &) { b.left_positions[1] = 40.0; }},
    {"stamp 150 ms old",
     [](Batch & b, auto & in) {
       const int64_t old = static_cast<int64_t>(b.header.stamp.sec) * 1000000000LL +
                           b.header.stamp.nanosec - 150000000LL;
       b.header.stamp = robot_node_peers::to_stamp(old);
       in.request.header.stamp = b.header.stamp;
       b.arm_sample_ns = {static_cast<uint64_t>(old), static_cast<uint64_t>(old)};
     }},
    {"stamp from the future",
     [](Batch & b, auto & in) {
       const int64_t later = static_cast<int64_t>(b.header.stamp.sec) * 1000000000LL +
                             b.header.stamp.nanosec + 2000000000LL;
       b.header.stamp = robot_node_peers::to_stamp(later);
       in.request.header.stamp = b.header.stamp;
     }},
    {"input of another IK selection", [](Batch &, auto & in) { in.owner_epoch = "ik-epoch-0"; }},
    {"input from an unverified producer",
     [](Batch &, auto & in) { in.provenance_verified = false; }},
    {"input with the hand not available",
     [](Batch &, auto & in) { in.request.available[0] = false; }},
    {"left-arm batch on an input offering only the right hand",
     [](Batch & b, auto & in) {
       b.authorized_arms = 1;
       in.request.available[0] = false;
       in.request.available[1] = true;
     }},
    {"re-arm mark never proven",
     [mark](Batch & b, auto &) {
       b.arm_rearm_ns = {mark + 1, mark + 1};
     }},
  };
  double degrees = 2.0;
  std::vector<std::pair<const char *, double>> refused;
  for (const Case & c : cases) {
    degrees += 0.5;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int64_t stamp = producer->now_ns();
      auto input = producer->input(session, ++input_sequence, stamp);
      auto batch =
        producer->batch(session, ++sequence, input_sequence, stamp, mark, radians(degrees));
      c.forge(batch, input);
      producer->send(input);
      producer->send(batch);
      std::this_thread::sleep_for(10ms);
    }
    refused.emplace_back(c.name, degrees);
    // a mark that was never proven costs the arm its authority: re-arm it
    if (std::string(c.name) == "re-arm mark never proven") { break; }
    ASSERT_TRUE(drive(degrees + 0.25, mark)) << c.name;
  }
  const std::string log = run->call_log();
  for (const auto & [name, value] : refused) {
    EXPECT_EQ(log.find(left_submission(value)), std::string::npos) << name;
  }
}

// The same sequence twice is a withdrawal: with fewer arms the arm left out
// stops; a replayed, older sequence never moves an arm again.
TEST_F(ZunAdmissionTest, RepeatedSequencesWithdrawAndReplaysAreRefused)
{
  const uint64_t mark = armed_mark;  // the mark the arms were armed with
  ASSERT_TRUE(drive(1.5, mark)) << run->child().output();
  const int64_t stamp = producer->now_ns();
  const auto input = producer->input(session, ++input_sequence, stamp);
  const auto batch =
    producer->batch(session, ++sequence, input_sequence, stamp, mark, radians(3.0));
  ASSERT_TRUE(eventually(
    [&] {
      producer->send(input);
      producer->send(batch);
      std::this_thread::sleep_for(20ms);
      return run->call_log().find(left_submission(3.0)) != std::string::npos;
    },
    3s));
  // withdraw the right arm with the same sequence
  auto withdrawal = batch;
  withdrawal.authorized_arms = 1;
  for (int i = 0; i < 3; ++i) {
    producer->send(withdrawal);
    std::this_thread::sleep_for(10ms);
  }
  // an older sequence (replay of the first pair) with new positions
  auto replay = producer->batch(session, 1, 1, producer->now_ns(), mark, radians(4.0));
  producer->send(producer->input(session, 1, producer->now_ns()));
  for (int i = 0; i < 3; ++i) {
    producer->send(replay);
    std::this_thread::sleep_for(10ms);
  }
  run->clear_call_log();
  ASSERT_TRUE(drive(5.0, mark));
  const std::string log = run->call_log();
  EXPECT_EQ(log.find(left_submission(4.0)), std::string::npos);
  EXPECT_EQ(log.find("QZ_L1_Runtime_SetJointPosCmd(1,1,["), std::string::npos)
    << "the withdrawn right arm needs a new re-arm";
}

// A batch that waits for its IK input, resent with the same sequence and one
// arm less, waits with the arms both copies name: once the input comes only
// the left arm moves, and the withdrawn right arm stays still.
TEST_F(ZunAdmissionTest, AQueuedBatchNarrowsToAWithdrawal)
{
  const uint64_t mark = armed_mark;  // the mark the arms were armed with
  ASSERT_TRUE(drive(1.5, mark)) << run->child().output();
  // Batches first, the input 40 ms later; true once the left arm got
  // `degrees`. Best effort: a lost message costs one try.
  const auto queued_move = [&](double degrees, bool withdraw_right) {
    return eventually(
      [&] {
        const int64_t stamp = producer->now_ns();
        const auto input = producer->input(session, ++input_sequence, stamp);
        auto batch =
          producer->batch(session, ++sequence, input_sequence, stamp, mark, radians(degrees));
        producer->send(batch);
        if (withdraw_right) {
          batch.authorized_arms = 1;
          producer->send(batch);
        }
        std::this_thread::sleep_for(40ms);
        producer->send(input);
        std::this_thread::sleep_for(20ms);
        return run->call_log().find(left_submission(degrees)) != std::string::npos;
      },
      5s);
  };
  const std::string right_submission = "QZ_L1_Runtime_SetJointPosCmd(1,1,[";
  // the queue itself moves both arms
  run->clear_call_log();
  ASSERT_TRUE(queued_move(2.0, false)) << run->child().output();
  EXPECT_NE(run->call_log().find(right_submission), std::string::npos);

  run->clear_call_log();
  EXPECT_TRUE(queued_move(2.5, true)) << run->child().output();
  EXPECT_EQ(run->call_log().find(right_submission), std::string::npos)
    << "the withdrawn right arm moved";
}

// clear_fault on its own withdraws all command authority: no teleoperation
// batch moves an arm after it, though nothing made the robot ready again.
TEST_F(ZunAdmissionTest, ClearFaultAloneEndsTeleoperation)
{
  const uint64_t mark = armed_mark;  // the mark the arms were armed with
  ASSERT_TRUE(drive(1.5, mark)) << run->child().output();
  auto reply = call<std_srvs::srv::Trigger>(
    *producer, "control/clear_fault", std::make_shared<std_srvs::srv::Trigger::Request>());
  ASSERT_TRUE(reply && reply->success);
  EXPECT_FALSE(drive(2.0, mark, 1500ms)) << "the armed mark";
  EXPECT_FALSE(drive(2.5, static_cast<uint64_t>(producer->now_ns()), 1000ms)) << "a new mark";
}

// A change of the joint selection revokes the arms: batches of the old
// session are refused, and the old re-arm mark is used up; an operator grip
// announced with a newer revision re-arms the arms for the new session.
TEST_F(ZunAdmissionTest, SelectionChangeRevokesAndAGripReArms)
{
  const uint64_t mark = armed_mark;  // the mark the arms were armed with
  ASSERT_TRUE(drive(1.5, mark)) << run->child().output();

  const auto old_session = session;
  session.joint_revision = 2;
  publish_selections();
  std::this_thread::sleep_for(300ms);
  {
    const auto saved = session;
    session = old_session;
    EXPECT_FALSE(drive(2.0, mark)) << "a batch of the superseded session";
    session = saved;
  }
  EXPECT_FALSE(drive(2.5, mark)) << "the old mark is used up";

  // restarted producer: sequences start again from 1 under the new session
  sequence = 0;
  const int64_t grip = producer->now_ns() - 50000000;
  session.joint_revision = 3;
  publish_selections(std::to_string(grip));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(drive(3.0, static_cast<uint64_t>(producer->now_ns()))) << run->child().output();
  EXPECT_EQ(count_of(run->call_log(), left_submission(2.0)), 0u);
}

// Without the VR link or while an arm's enable is released no batch moves it.
TEST_F(ZunAdmissionTest, VrLinkAndEnablesGateTheArms)
{
  const uint64_t mark = armed_mark;  // the mark the arms were armed with
  ASSERT_TRUE(drive(1.5, mark)) << run->child().output();
  producer->publish_vr_connected(false);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(drive(2.0, mark)) << "VR link down";
  producer->publish_vr_connected(true);
  producer->set_enables(false, true);
  std::this_thread::sleep_for(200ms);
  run->clear_call_log();
  const uint64_t right_mark = static_cast<uint64_t>(producer->now_ns());
  EXPECT_FALSE(drive(2.5, right_mark)) << "left enable released";
  // the right arm was dropped by the link loss and re-arms with a new mark
  // only after a release: it stays still too
  EXPECT_EQ(run->call_log().find("QZ_L1_Runtime_SetJointPosCmd(1,1,["), std::string::npos);
}

namespace
{

std::string revoke(rclcpp::Node & node, const std::string & service, const std::string & text)
{
  auto request = std::make_shared<tobrin_msgs::srv::JsonCommand::Request>();
  request->command_json = text;
  const auto reply = call<tobrin_msgs::srv::JsonCommand>(node, service, request);
  if (!reply) { return "no reply"; }
  EXPECT_EQ(reply->success, reply->message == "REVOKED") << reply->message;
  EXPECT_TRUE(reply->result_json.empty());
  return reply->message;
}

}  // namespace

// The replay and policy revocation services: unreadable requests are told
// apart from superseded ones, a replay revocation is kept as a fence that
// only its producer with an equal or newer generation moves, and a policy
// batch without a held grant never reaches the SDK.
TEST_F(ZunAdmissionTest, RevocationServicesAndPolicyPathWithoutGrant)
{
  session.ik_revision = 2;
  publish_selections("", 3);
  std::this_thread::sleep_for(300ms);
  const auto replay = [&](
                        const std::string & producer, uint64_t generation, uint64_t begin,
                        uint64_t end, uint64_t ik_revision) {
    nlohmann::json r{
      {"producer", producer},
      {"generation", generation},
      {"input_begin", begin},
      {"input_end", end},
      {"sequence", 5},
      {"joint_epoch", session.joint_epoch},
      {"joint_revision", session.joint_revision},
      {"ik_epoch", session.ik_epoch},
      {"ik_revision", ik_revision}};
    return r;
  };
  const std::string replay_service = "control/replay/robot_revoke";
  const std::string policy_service = "control/vla/robot_revoke";
  struct Case
  {
    const char * name;
    std::string service;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases{
    {"not JSON", replay_service, "{revoke", "REQUEST_INVALID"},
    {"no producer", replay_service, R"({"generation":1})", "REQUEST_INVALID"},
    {"generation of the wrong type", replay_service,
     [&] {
       auto r = replay("bag", 1, 1, 1024, 2);
       r["generation"] = true;
       return r.dump();
     }(),
     "REQUEST_INVALID"},
    {"range one short", replay_service, replay("bag", 2, 1, 1023, 2).dump(), "ACTION_SUPERSEDED"},
    {"another IK revision", replay_service, replay("bag", 2, 1, 1024, 1).dump(),
     "ACTION_SUPERSEDED"},
    {"fence", replay_service, replay("bag", 2, 1, 1024, 2).dump(), "REVOKED"},
    {"older generation", replay_service, replay("bag", 1, 1, 1024, 2).dump(), "ACTION_SUPERSEDED"},
    {"same generation", replay_service, replay("bag", 2, 1025, 2048, 2).dump(), "REVOKED"},
    {"another producer", replay_service, replay("other", 3, 1, 1024, 2).dump(),
     "ACTION_SUPERSEDED"},
    {"policy revocation under the replay source", policy_service,
     replay("bag", 2, 1, 1024, 2).dump(), "ACTION_SUPERSEDED"},
    {"policy revocation, not JSON", policy_service, "[", "REQUEST_INVALID"},
  };
  for (const Case & c : cases) {
    EXPECT_EQ(revoke(*producer, c.service, c.text), c.expected) << c.name;
  }
  // after a selection change another producer's fence is taken
  session.ik_revision = 3;
  publish_selections("", 3);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(revoke(*producer, replay_service, replay("other", 1, 1, 1024, 3).dump()), "REVOKED");

  // without a grant, batches on the replay path never move an arm, whatever
  // they carry
  run->clear_call_log();
  for (int i = 0; i < 20; ++i) {
    const int64_t stamp = producer->now_ns();
    auto input = producer->input(session, ++input_sequence, stamp);
    input.source = 3;
    producer->send(input);
    auto batch = producer->batch(session, ++sequence, input_sequence, stamp, 0, radians(6.0));
    producer->send(batch);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(run->call_log().find("QZ_L1_Runtime_SetJointPosCmd"), std::string::npos);
}

// A policy grant for this robot's profile moves the arms for inputs it
// announced; one stamped 600 ms ago, or one for another profile, does not.
TEST_F(ZunAdmissionTest, PolicyGrantMovesOnlyAnnouncedInputs)
{
  std::mutex mutex;
  std::string profile_text;
  auto profile_sub = producer->create_subscription<std_msgs::msg::String>(
    "info/robot_profile", rclcpp::QoS(1).reliable().transient_local(),
    [&](std_msgs::msg::String::SharedPtr m) {
      std::lock_guard<std::mutex> lock(mutex);
      profile_text = m->data;
    });
  auto grant_pub = producer->create_publisher<std_msgs::msg::String>(
    "info/vla_action", rclcpp::QoS(64).reliable().transient_local());
  std::vector<Batch> reports;  // what the node says it sent for the policy
  auto report_sub = producer->create_subscription<Batch>(
    "info/vla_sdk_submission", rclcpp::QoS(256).reliable(), [&](Batch::SharedPtr m) {
      std::lock_guard<std::mutex> lock(mutex);
      reports.push_back(*m);
    });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !profile_text.empty();
  }));
  const nlohmann::json profile = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return nlohmann::json::parse(profile_text);
  }();
  session.ik_revision = 2;
  publish_selections("", 2);
  std::this_thread::sleep_for(300ms);

  uint64_t generation = 0;
  // grant_arms: the arms the grant names; batch_arms: those its batch asks for
  const auto attempt = [&](
                         int64_t age_ns, const std::string & profile_id, double degrees,
                         uint32_t grant_arms = 3, uint8_t batch_arms = 3) {
    ++generation;
    const int64_t now = producer->now_ns();
    const int64_t steady = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    const int64_t stamp = now - age_ns;
    const uint64_t begin = 1 + 1024 * (generation - 1);
    const nlohmann::json pose = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0};
    const nlohmann::json grant{
      {"version", 1},
      {"producer", "policy-a"},
      {"generation", generation},
      {"session_id", "s1"},
      {"sequence", static_cast<int64_t>(generation)},
      {"active", true},
      {"arms", grant_arms},
      {"stamp_ns", stamp},
      {"expires_ns", stamp + 500000000},
      {"steady_stamp_ns", steady - age_ns},
      {"steady_expires_ns", steady - age_ns + 500000000},
      {"clock_domain", hesk::comparable_clock_domain()},
      {"input_begin", begin},
      {"input_end", begin + 1023},
      {"joint_epoch", session.joint_epoch},
      {"joint_revision", session.joint_revision},
      {"ik_epoch", session.ik_epoch},
      {"ik_revision", session.ik_revision},
      {"profile_id", profile_id},
      {"model_digest", profile["model_digest"]},
      {"frames", nlohmann::json::array({"base_link"})},
      {"action_mode", "absolute"},
      {"targets",
       {{"left", (grant_arms & 1u) ? pose : nlohmann::json()},
        {"right", (grant_arms & 2u) ? pose : nlohmann::json()}}},
      {"anchor", nullptr}};
    std_msgs::msg::String text;
    text.data = grant.dump();
    grant_pub->publish(text);
    std::this_thread::sleep_for(20ms);
    auto input = producer->input(session, begin, stamp);
    input.source = 2;
    producer->send(input);
    auto batch = producer->batch(session, ++sequence, begin, stamp, 0, radians(degrees));
    batch.authorized_arms = batch_arms;
    producer->send(batch);
    std::this_thread::sleep_for(30ms);
    return run->call_log().find(left_submission(degrees)) != std::string::npos;
  };
  const std::string own_profile = profile["profile_id"].get<std::string>();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(attempt(10000000, "another-profile", 7.0));
    EXPECT_FALSE(attempt(600000000, own_profile, 7.5)) << "a grant older than 500 ms";
  }
  const bool moved = eventually([&] { return attempt(10000000, own_profile, 8.0); }, 5s);
  run->child().wait_for_output("\x01", 200ms);  // collects what the program printed
  EXPECT_TRUE(moved) << run->child().output();
  EXPECT_EQ(run->call_log().find(left_submission(7.0)), std::string::npos);
  EXPECT_EQ(run->call_log().find(left_submission(7.5)), std::string::npos);

  // The submission is reported as the admitted batch, cut to the arms sent.
  // A report lives 250 ms: on a loaded machine it may expire before this
  // process takes it, so a few more submissions are made until one arrives.
  const auto reported = [&](double degrees) {
    return eventually(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(reports.begin(), reports.end(), [&](const Batch & b) {
          return std::abs(b.left_positions[0] - radians(degrees)) < 1e-12 && b.source == 1 &&
                 b.authorized_arms == 3 && b.input_sequence > 0 && b.upstream_verified;
        });
      },
      1s);
  };
  bool any_report = reported(8.0);
  for (int i = 1; i <= 5 && !any_report; ++i) {
    const double degrees = 8.0 + 0.1 * i;
    if (eventually([&] { return attempt(10000000, own_profile, degrees); }, 5s)) {
      any_report = reported(degrees);
    }
  }
  EXPECT_TRUE(any_report);
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Batch & b : reports) {
      EXPECT_NE(std::abs(b.left_positions[0] - radians(7.0)), 0.0);
      EXPECT_NE(std::abs(b.left_positions[0] - radians(7.5)), 0.0);
    }
  }

  // clear_fault alone ends the policy's authority: no grant moves an arm
  // until the robot is made ready again
  auto cleared = call<std_srvs::srv::Trigger>(
    *producer, "control/clear_fault", std::make_shared<std_srvs::srv::Trigger::Request>());
  ASSERT_TRUE(cleared && cleared->success);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(attempt(10000000, own_profile, 9.1)) << "a grant after clear_fault";
  }
  EXPECT_EQ(run->call_log().find(left_submission(9.1)), std::string::npos);
  ASSERT_TRUE(robot_node_harness::make_ready(*producer, 1));
  EXPECT_TRUE(eventually([&] { return attempt(10000000, own_profile, 9.3); }, 5s))
    << "ready again";

  // With the right arm faulted, a grant for both arms authorises the left
  // one only: a batch that still asks for both arms moves neither, one for
  // the left arm moves it.
  run->set("servo_fault", "1:3:0x45");
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(attempt(10000000, own_profile, 9.5, 3, 3)) << "a batch for the faulted arm too";
  }
  EXPECT_TRUE(eventually([&] { return attempt(10000000, own_profile, 9.7, 3, 1); }, 5s))
    << "the left arm alone";
  EXPECT_EQ(run->call_log().find(left_submission(9.5)), std::string::npos);
}
