// armsteer as a separate process: what it publishes before anything engages,
// the engagement rules, the request and envelope fields and cadence, the mode
// services, body intake and the neck calibration, and the per-arm variant.
#include "armsteer_harness.hpp"

#include <iostream>

#include <Eigen/Geometry>
#include <rosgraph_msgs/msg/clock.hpp>
#include <tobrin_test/parameters_match_help.hpp>

namespace armsteer_test
{
namespace
{

const std::vector<std::string> kStandard{"ik_request_topic:=control/ik_request/vr"};

// Engages the left hand (standard variant): controller 5 cm from the end
// effector, both enables released, then the left pressed.
void engage_left(Harness & h)
{
  h.pose[0] = h.pose_near_eef(0, 0.05);
  h.release_both();
  h.enable[0] = true;
  ASSERT_TRUE(h.wait_output("Left teleop hook accepted")) << h.output();
  ASSERT_TRUE(h.wait_flag(0, true));
}

TEST_F(ArmsteerTest, BeforeAnyFeedbackRequestsCarryNoTargetAndModesAreLatched)
{
  Harness h;
  h.robot->set_feedback_enabled(false);
  h.start(kStandard, "", false);
  ASSERT_TRUE(h.spin_until([&] { return h.teleop_mode && h.body_mode; }))
    << "late joiners get both modes";
  EXPECT_EQ(*h.teleop_mode, 0);
  EXPECT_EQ(*h.body_mode, 0);

  h.clear_requests();
  h.spin_for(500ms);
  ASSERT_FALSE(h.requests.empty());
  for (const auto & r : h.requests) {
    for (bool f : r.available) { EXPECT_FALSE(f); }
    EXPECT_EQ(stamp_ns(r.header.stamp), 0) << "stamped with the feedback stamp, none yet";
    EXPECT_EQ(r.joint_state.position.size(), 14u);
  }
  EXPECT_EQ(h.eef[0]->header.frame_id, "base_link");
  EXPECT_EQ(h.teleop_eef_count, 0u) << "no teleop feedback without robot feedback";
  EXPECT_TRUE(h.envelopes.empty()) << "no selection, no envelope";
}

// By default requests go to the IK request multiplexer's teleoperation
// input; naming the QP controller's own input is allowed but warned about.
TEST_F(ArmsteerTest, RequestsGoToTheMultiplexerInputByDefault)
{
  {
    Harness h;
    h.start({}, "", false);
    EXPECT_EQ(h.output().find("the QP controller's own input"), std::string::npos);
  }
  Harness h("control/ik_request");
  h.start({"ik_request_topic:=/control/ik_request"}, "", false);
  EXPECT_TRUE(h.wait_output(
    "ik_request_topic /control/ik_request is the QP controller's own input: requests bypass the "
    "IK request multiplexer"))
    << h.output();
}

// With the shipped dual-arm configuration the node declares exactly what --help lists.
TEST_F(ArmsteerTest, DeclaresExactlyWhatItsHelpLists)
{
  Harness h;
  h.start({}, "armsteer_zun.yaml", false);
  auto probe = std::make_shared<rclcpp::Node>("armsteer_help_probe");
  const auto comparison =
    tobrin_test::compare_parameters_with_help(ARMSTEER_PATH, probe, "/pilot_arm_node");
  EXPECT_EQ(comparison.declared_not_listed, std::vector<std::string>{});
  EXPECT_EQ(comparison.listed_not_declared, std::vector<std::string>{});
}

// After start-up a held grip never engages; a release and a press within the
// threshold does; a press 0.2 m away is refused and holding it while moving
// closer does not engage.
TEST_F(ArmsteerTest, EngagementNeedsAFreshReleaseAndTheHookDistance)
{
  ChildProcess tf(static_tf_command());
  Harness h;
  h.start(kStandard);
  h.select_teleop();

  h.pose[0] = h.pose_near_eef(0, 0.05);
  h.enable[0] = true;
  EXPECT_TRUE(h.flag_stays(0, false, 400ms)) << "held grip after the selection";

  h.release_both();
  h.enable[0] = true;
  ASSERT_TRUE(h.wait_output("Left teleop hook accepted")) << h.output();
  ASSERT_TRUE(h.wait_flag(0, true));
  EXPECT_FALSE(h.requests.back().available[1]) << "the right hand was never pressed";

  h.enable[0] = false;
  ASSERT_TRUE(h.wait_flag(0, false));
  h.pose[0] = h.pose_near_eef(0, 0.2);
  h.spin_for(100ms);
  h.enable[0] = true;
  ASSERT_TRUE(
    h.wait_output("Left teleop hook rejected: distance 0.200 m exceeds threshold 0.150 m"))
    << h.output();
  h.pose[0] = h.pose_near_eef(0, 0.05);
  EXPECT_TRUE(h.flag_stays(0, false, 300ms)) << "a refused press stays refused while held";
  h.enable[0] = false;
  h.spin_for(100ms);
  h.enable[0] = true;
  EXPECT_TRUE(h.wait_flag(0, true)) << "release and press again within the threshold";
}

// Every press engages within a few cycles whatever the phase of the robot's
// feedback to armsteer's 2 ms cycle. Feedback that lands in the millisecond
// after a cycle is the phase that must not hold an engagement back: the
// per-arm timers, which run just before the cycle, never see current
// kinematics there. Both variants, both hands, feedback shifted through the
// whole cycle, several grips at each phase.
TEST_F(ArmsteerTest, EveryPressEngagesWithinAFewCyclesAtEveryFeedbackPhase)
{
  struct Variant
  {
    const char * name;
    std::vector<std::string> parameters;
    const char * params_file;
  };
  const Variant variants[] = {{"standard", kStandard, ""}, {"per-arm", {}, "armsteer_zun.yaml"}};
  constexpr std::int64_t kEngageWithinNs = 50'000'000;
  ChildProcess tf(static_tf_command());
  for (const auto & variant : variants) {
    Harness h;
    // info/eef_right goes out once per cycle, before the request.
    h.robot->follow_cycles("info/eef_right", 0us);
    h.start(variant.parameters, variant.params_file);
    h.select_teleop();
    h.pose[0] = h.pose_near_eef(0, 0.03);
    h.pose[1] = h.pose_near_eef(1, 0.0, 0.03);
    std::int64_t slowest = 0;
    for (const int delay_us : {0, 250, 500, 750, 1000, 1250, 1500, 1750}) {
      h.robot->set_cycle_delay(std::chrono::microseconds(delay_us));
      for (int grip = 0; grip < 3; ++grip) {
        SCOPED_TRACE(
          std::string(variant.name) + ", feedback " + std::to_string(delay_us) +
          " us after the cycle, grip " + std::to_string(grip));
        h.enable[0] = h.enable[1] = false;
        ASSERT_TRUE(h.spin_until([&] {
          return !h.requests.empty() && !h.requests.back().available[0] &&
                 !h.requests.back().available[1];
        }));
        h.release_both(60ms);
        h.clear_requests();
        const std::int64_t pressed = h.vr->now_ns();
        h.enable[0] = h.enable[1] = true;
        std::optional<std::int64_t> engaged[2];
        h.spin_until(
          [&] {
            for (std::size_t i = 0; i < h.requests.size(); ++i) {
              for (int hand = 0; hand < 2; ++hand) {
                if (!engaged[hand] && h.requests[i].available[hand]) {
                  engaged[hand] = h.request_rx_ns[i];
                }
              }
            }
            return engaged[0] && engaged[1];
          },
          500ms);
        for (int hand = 0; hand < 2; ++hand) {
          const std::int64_t took = engaged[hand] ? *engaged[hand] - pressed : 500'000'000;
          EXPECT_LT(took, kEngageWithinNs)
            << "hand " << hand << (engaged[hand] ? "" : " not engaged 500 ms after the press");
          slowest = std::max(slowest, took);
        }
      }
    }
    std::cout << "[ figure ] " << variant.name << ": slowest engagement " << slowest / 1e6
              << " ms after the press\n";
  }
}

// The engaged request: poses in the request frame, the stamp of the hand
// input, the configuration, and an envelope before each request under the
// selection, counting one per 2 ms cycle.
TEST_F(ArmsteerTest, RequestAndEnvelopeCarryTheEngagedHandAndProvenance)
{
  ChildProcess tf(static_tf_command());
  Harness h;
  h.start(kStandard);
  h.select_teleop("epoch-E", 7);
  engage_left(h);

  h.clear_requests();
  h.envelopes.clear();
  const auto t0 = std::chrono::steady_clock::now();
  h.spin_for(1000ms);
  const double seconds =
    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_GT(h.requests.size(), 10u);
  ASSERT_GT(h.envelopes.size(), 10u);
  for (std::size_t i = 0; i < h.requests.size(); ++i) {
    const auto & r = h.requests[i];
    ASSERT_TRUE(r.available[0]);
    EXPECT_EQ(r.header.frame_id, "tracking_base_link");
    EXPECT_NEAR(r.left_hand_pose.position.x, h.pose[0]->position.x, 1e-9)
      << "back in the tracking frame";
    EXPECT_NEAR(r.left_hand_pose.position.z, h.pose[0]->position.z, 1e-9);
    const std::int64_t age = h.request_rx_ns[i] - stamp_ns(r.header.stamp);
    EXPECT_GE(age, 0);
    EXPECT_LT(age, 500'000'000) << "stamped with the hand input";
  }
  for (std::size_t i = 0; i < h.envelopes.size(); ++i) {
    const auto & e = h.envelopes[i];
    EXPECT_EQ(e.source, 1);
    EXPECT_EQ(e.owner_epoch, "epoch-E");
    EXPECT_EQ(e.selection_revision, 7u);
    EXPECT_EQ(e.target_semantics, 0);
    EXPECT_FALSE(e.provenance_verified);
    EXPECT_TRUE(e.request.available[0]);
    if (i > 0) { EXPECT_GT(e.sequence, h.envelopes[i - 1].sequence); }
  }
  // The sequence counts cycles, so it shows the cadence even where best
  // effort drops samples: 500 per second, within a loaded machine's slack.
  const double rate =
    static_cast<double>(h.envelopes.back().sequence - h.envelopes.front().sequence) / seconds;
  EXPECT_GT(rate, 250.0);
  EXPECT_LT(rate, 560.0);

  // The same selection again changes nothing; not ready stops the envelopes,
  // the requests go on.
  h.ik_mux->publish_selection("epoch-E", 7, 1, true);
  EXPECT_TRUE(h.flag_stays(0, true, 200ms));
  h.ik_mux->publish_selection("epoch-E", 7, 1, false);
  h.spin_for(200ms);
  h.envelopes.clear();
  h.clear_requests();
  h.spin_for(300ms);
  EXPECT_TRUE(h.envelopes.empty());
  EXPECT_FALSE(h.requests.empty());

  // A new revision re-arms the engaged hand.
  h.ik_mux->publish_selection("epoch-E", 8, 1, true);
  EXPECT_TRUE(h.wait_flag(0, false));
}

// A scaled quaternion is normalised before it becomes the target and the
// engagement anchor: absolute targets hold the controller's rotation, and
// incremental targets the end effector's at engagement, not the rotation of
// a distorted matrix.
TEST_F(ArmsteerTest, ScaledControllerQuaternionGivesItsRotation)
{
  for (const bool incremental : {false, true}) {
    ChildProcess tf(static_tf_command());
    Harness h;
    h.start(
      {"ik_request_topic:=control/ik_request/vr",
       std::string("use_incremental_hand_targets:=") + (incremental ? "true" : "false")});
    h.select_teleop();
    // A turn about a skew axis, its quaternion of length 2.
    const Eigen::Quaterniond turn(Eigen::AngleAxisd(1.0, Eigen::Vector3d(1, 2, 3).normalized()));
    Pose p = h.pose_near_eef(0, 0.05);
    p.orientation.x = 2.0 * turn.x();
    p.orientation.y = 2.0 * turn.y();
    p.orientation.z = 2.0 * turn.z();
    p.orientation.w = 2.0 * turn.w();
    h.pose[0] = p;
    h.release_both();
    h.enable[0] = true;
    ASSERT_TRUE(h.wait_flag(0, true)) << h.output();
    const auto & q = h.requests.back().left_hand_pose.orientation;
    const Eigen::Quaterniond got(q.w, q.x, q.y, q.z);
    const auto & e = h.eef[0]->pose.orientation;
    const Eigen::Quaterniond want = incremental ? Eigen::Quaterniond(e.w, e.x, e.y, e.z) : turn;
    EXPECT_NEAR(got.norm(), 1.0, 1e-9) << incremental;
    EXPECT_NEAR(std::fabs(got.dot(want)), 1.0, 1e-6) << "incremental " << incremental;
  }
}

// A controller pose that goes stale drops the hand; it comes back only with
// a release and a new press.
TEST_F(ArmsteerTest, StaleControllerPoseDropsTheHandUntilAFreshPress)
{
  ChildProcess tf(static_tf_command());
  Harness h;
  h.start(kStandard);
  h.select_teleop();
  engage_left(h);
  const Pose held = *h.pose[0];
  h.pose[0].reset();
  ASSERT_TRUE(h.wait_flag(0, false, 2s));
  h.pose[0] = held;
  EXPECT_TRUE(h.flag_stays(0, false, 300ms)) << "holding the grip does not re-engage";
  h.enable[0] = false;
  h.spin_for(100ms);
  h.enable[0] = true;
  EXPECT_TRUE(h.wait_flag(0, true));
}

// Feedback that arrived "later" than the node's clock after the clock steps
// back is not current feedback: a press is refused for it.
TEST_F(ArmsteerTest, FeedbackFromBeforeAClockStepBackIsNotReady)
{
  ChildProcess tf(static_tf_command());
  Harness h;
  auto clock_node = std::make_shared<rclcpp::Node>("armsteer_sim_clock");
  auto clock_pub =
    clock_node->create_publisher<rosgraph_msgs::msg::Clock>("/clock", rclcpp::ClockQoS());
  std::int64_t sim_offset_ns = 0;  // sim time = the peers' time + offset
  auto sim_now = [&] { return h.vr->now_ns() + sim_offset_ns; };
  h.every_stream = [&] {
    rosgraph_msgs::msg::Clock c;
    c.clock = rclcpp::Time(sim_now());
    clock_pub->publish(c);
  };
  // The node's simulated clock runs up to a clock period behind ours: stamp
  // the poses a little in the past so that none lies in its future.
  h.pose_stamp = [&] { return sim_now() - 20'000'000; };
  h.start({"ik_request_topic:=control/ik_request/vr", "use_sim_time:=true"});
  h.select_teleop();
  h.pose[0] = h.pose_near_eef(0, 0.05);
  h.release_both();
  h.enable[0] = true;
  ASSERT_TRUE(h.wait_flag(0, true)) << "engages on simulated time; output:\n" << h.output();
  h.enable[0] = false;
  ASSERT_TRUE(h.wait_flag(0, false));

  h.robot->set_feedback_enabled(false);
  sim_offset_ns = -3'000'000'000;
  // Press only once armsteer's own clock has stepped back (its transform buffer
  // says so): a press before that would meet a pose that looks 3 s old instead.
  ASSERT_TRUE(h.wait_output("Detected jump back in time")) << h.output();
  h.spin_for(100ms);
  h.enable[0] = true;
  EXPECT_TRUE(h.wait_output("Left teleop hook rejected: robot feedback or FK is not ready"))
    << h.output();
  EXPECT_TRUE(h.flag_stays(0, false, 300ms));
}

// With the VR connection gate nothing engages before the bridge reports the
// link; losing it drops every hand.
TEST_F(ArmsteerTest, VrConnectionGatesAndDropsEngagement)
{
  ChildProcess tf(static_tf_command());
  Harness h;
  h.start({"ik_request_topic:=control/ik_request/vr", "require_vr_connected_for_teleop:=true"});
  h.select_teleop();
  h.pose[0] = h.pose_near_eef(0, 0.05);
  h.release_both();
  h.enable[0] = true;
  EXPECT_TRUE(h.flag_stays(0, false, 400ms)) << "no link reported yet";

  h.vr->publish_vr_connected(true);
  ASSERT_TRUE(
    h.wait_output("VR connected: teleop remains disarmed until fresh enable input arrives"));
  h.release_both();
  h.enable[0] = true;
  ASSERT_TRUE(h.wait_flag(0, true)) << h.output();

  h.vr->publish_vr_connected(false);
  ASSERT_TRUE(h.wait_output("VR disconnected: cleared hooks and all cached body targets"));
  EXPECT_TRUE(h.wait_flag(0, false));
}

TEST_F(ArmsteerTest, ModeServicesCheckRangeAndHeldEnables)
{
  Harness h;
  h.start(kStandard);
  struct Case
  {
    const char * service;
    std::int64_t value;
    bool success;
    const char * message;
  };
  const Case cases[] = {
    {"control/set_teleop_motion_mode", 4, false,
     "Invalid teleop mode. Valid: 0=full_body, 1=arms_only, 2=arms_head, 3=arms_body"},
    {"control/set_teleop_motion_mode", -1, false,
     "Invalid teleop mode. Valid: 0=full_body, 1=arms_only, 2=arms_head, 3=arms_body"},
    {"control/set_teleop_motion_mode", 2, true, "Teleop mode set to arms_head"},
    {"control/set_body_pose_mode", 2, false,
     "Invalid body pose mode. Valid: 0=skeleton, 1=neck_head_pose"},
    {"control/set_body_pose_mode", 1, true, "Body pose mode set to neck_head_pose"},
  };
  for (const auto & c : cases) {
    const auto reply = h.call_int(c.service, c.value);
    EXPECT_EQ(reply.success, c.success) << c.service << " " << c.value;
    EXPECT_EQ(reply.message, c.message) << c.service << " " << c.value;
  }
  ASSERT_TRUE(h.spin_until([&] { return h.teleop_mode == 2 && h.body_mode == 1; }))
    << "published latched";

  // No multiplexer announced, so nothing re-arms and a press is latched.
  h.enable[0] = true;
  h.spin_for(200ms);
  auto reply = h.call_int("control/set_teleop_motion_mode", 1);
  EXPECT_FALSE(reply.success);
  EXPECT_EQ(reply.error_code, 2) << "the mode in force";
  EXPECT_EQ(reply.message, "Teleop mode switch rejected: release both enable controls first");
  reply = h.call_int("control/set_teleop_motion_mode", 2);
  EXPECT_TRUE(reply.success) << "the current mode is accepted while pressed";
  reply = h.call_int("control/set_body_pose_mode", 0);
  EXPECT_EQ(reply.message, "Body pose mode switch rejected: release both enable controls first");
  h.enable[0] = false;
  h.spin_for(200ms);
  EXPECT_TRUE(h.call_int("control/set_body_pose_mode", 0).success);
}

}  // namespace
}  // namespace armsteer_test
