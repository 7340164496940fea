// armsteer as a separate process: body intake in skeleton mode, the neck
// calibration on the full-body robot, the per-arm variant on the Zun, failed
// transforms and refused configurations.
#include "armsteer_harness.hpp"

#include <limits>

namespace armsteer_test
{
namespace
{

const std::vector<std::string> kStandard{"ik_request_topic:=control/ik_request/vr"};
constexpr std::size_t kPelvisFlag = 6;  // request index; the VrBody index is 4
constexpr std::size_t kTorsoFlag = 4;   // request index; the VrBody index is 2

std::array<Pose, 9> body_poses()
{
  std::array<Pose, 9> poses;
  for (std::size_t i = 0; i < 9; ++i) {
    poses[i] = make_pose(0.1 * static_cast<double>(i), 0.0, 1.0);
  }
  return poses;
}

std::array<bool, 9> body_flags(std::initializer_list<std::size_t> set)
{
  std::array<bool, 9> flags{};
  for (auto i : set) { flags[i] = true; }
  return flags;
}

void engage(Harness & h, int hand)
{
  h.pose[hand] = h.pose_near_eef(hand, 0.05);
  h.release_both();
  h.enable[hand] = true;
  ASSERT_TRUE(h.wait_flag(static_cast<std::size_t>(hand), true)) << h.output();
}

// Skeleton mode: body parts become targets only while their sample is
// current and converted; a body tracker that stops leaves the hands going.
TEST_F(ArmsteerTest, BodyFlagsNeedACurrentConvertedSample)
{
  ChildProcess tf(static_tf_command());
  Harness h;
  h.start(kStandard);
  h.select_teleop();
  engage(h, 0);

  h.vr->publish_body(body_poses(), body_flags({4, 5, 6}));
  ASSERT_TRUE(h.wait_flag(kPelvisFlag, true));
  const auto & r = h.requests.back();
  EXPECT_TRUE(r.available[7] && r.available[8]) << "both feet";
  EXPECT_FALSE(r.available[kTorsoFlag]);
  EXPECT_NEAR(r.pelvis_pose.position.x, 0.4, 1e-9);

  // No further body samples: the flags expire, the hand stays usable with a
  // current stamp, so the IK multiplexer keeps forwarding it.
  ASSERT_TRUE(h.wait_flag(kPelvisFlag, false, 2s)) << "stored body flags expire";
  h.clear_requests();
  h.spin_for(300ms);
  ASSERT_FALSE(h.requests.empty());
  std::size_t dropped = 0, aged = 0;
  for (std::size_t i = 0; i < h.requests.size(); ++i) {
    dropped += h.requests[i].available[0] ? 0 : 1;
    aged += h.request_rx_ns[i] - stamp_ns(h.requests[i].header.stamp) < 400'000'000 ? 0 : 1;
  }
  EXPECT_EQ(dropped, 0u) << "of " << h.requests.size() << " requests; output:\n" << h.output();
  EXPECT_EQ(aged, 0u) << "requests with an old stamp, of " << h.requests.size();

  // A part that cannot be converted is no target; the others still are.
  auto poses = body_poses();
  poses[2].position.x = std::numeric_limits<double>::quiet_NaN();
  h.stream_body = [&] { h.vr->publish_body(poses, body_flags({2, 4})); };
  ASSERT_TRUE(h.wait_flag(kPelvisFlag, true));
  EXPECT_TRUE(h.flag_stays(kTorsoFlag, false, 300ms)) << "a failed conversion clears its flag";

  // Samples stamped too old or too far ahead are refused.
  struct Case
  {
    const char * name;
    std::int64_t offset_ns;
  };
  for (const Case c :
       {Case{"two seconds old", -2'000'000'000}, Case{"one second ahead", 1'000'000'000}}) {
    h.stream_body = nullptr;
    ASSERT_TRUE(h.wait_flag(kPelvisFlag, false, 2s)) << c.name;
    h.stream_body = [&] {
      h.vr->publish_body(body_poses(), body_flags({4}), h.vr->now_ns() + c.offset_ns);
    };
    EXPECT_TRUE(h.flag_stays(kPelvisFlag, false, 400ms)) << c.name;
  }
  h.stream_body = nullptr;
}

// Without the transform from the bridge's frame every controller and body
// pose fails; the errors are throttled, the request falls back to the base
// frame and no hand engages.
TEST_F(ArmsteerTest, MissingTransformsAreReportedThrottled)
{
  Harness h;
  h.start(kStandard);
  h.pose[0] = make_pose(0.3, 0.2, 1.0);
  h.pose[1] = make_pose(0.3, -0.2, 1.0);
  h.stream_body = [&] { h.vr->publish_body(body_poses(), body_flags({0, 1, 4})); };
  h.release_both();
  h.enable[0] = true;
  h.spin_for(2500ms);
  const std::string out = h.output();
  EXPECT_GE(count_of(out, "Transform failed: "), 1u);
  EXPECT_LE(count_of(out, "Transform failed: "), 4u) << out;
  EXPECT_GE(count_of(out, "VrBody transform failed: "), 1u);
  EXPECT_LE(count_of(out, "VrBody transform failed: "), 4u);
  EXPECT_LE(count_of(out, "IKRequest frame transform tracking_base_link <- base_link failed"), 4u);
  EXPECT_NE(
    out.find("Left teleop hook rejected: controller pose is stale or invalid"), std::string::npos)
    << out;
  ASSERT_FALSE(h.requests.empty());
  EXPECT_EQ(h.requests.back().header.frame_id, "base_link");
  EXPECT_FALSE(h.requests.back().available[0]);
}

// Neck mode on the full-body robot: after both hands engage with the head
// held still the torso and head become targets, the torso follows the head's
// translation, and a head jump cancels the calibration.
TEST_F(ArmsteerTest, NeckModeCalibratesFollowsTheHeadAndDropsOnAJump)
{
  ChildProcess tf(static_tf_command());
  Harness h;
  h.start({"body_pose_mode:=1"}, "armsteer_full_body.yaml");
  h.select_teleop();
  auto poses = body_poses();
  // Samples stamped two seconds ago are not taken for current ones: the
  // calibration waits.
  std::int64_t body_age_ns = 2'000'000'000;
  h.stream_body = [&] {
    h.vr->publish_body(poses, body_flags({2, 3}), h.vr->now_ns() - body_age_ns);
  };
  h.pose[0] = h.pose_near_eef(0, 0.05);
  h.pose[1] = h.pose_near_eef(1, 0.05);
  h.release_both(700ms);
  h.enable[0] = h.enable[1] = true;
  ASSERT_TRUE(h.wait_output("Teleoperation hooked by both hands")) << h.output();
  ASSERT_TRUE(h.wait_output("Neck mode calibration pending")) << h.output();
  EXPECT_TRUE(h.flag_stays(kTorsoFlag, false, 700ms));
  EXPECT_EQ(h.output().find("Neck mode calibrated"), std::string::npos);

  body_age_ns = 0;  // current samples, the head held still for over 0.5 s
  ASSERT_TRUE(h.wait_output("Neck mode calibrated")) << h.output();
  ASSERT_TRUE(h.wait_flag(kTorsoFlag, true));
  EXPECT_TRUE(h.requests.back().available[5]) << "head";
  EXPECT_FALSE(h.requests.back().available[kPelvisFlag]) << "neck mode sends torso and head only";
  h.spin_for(300ms);
  const double torso_x = h.requests.back().torso_pose.position.x;
  EXPECT_EQ(h.requests.back().joint_state.position.size(), 22u);

  poses[3].position.x += 0.05;
  h.spin_for(2500ms);
  EXPECT_NEAR(h.requests.back().torso_pose.position.x - torso_x, 0.05, 0.005);

  poses[3].position.x += 0.3;
  ASSERT_TRUE(h.wait_output(
    "Neck-mode torso target disabled: head_pose position jump exceeded the configured limit"))
    << h.output();
}

// The per-arm variant engages silently within 0.1 m, never beyond, whatever
// tcp_hook_thres says, and sends no body targets.
TEST_F(ArmsteerTest, PerArmVariantEngagesWithinATenthOfAMetre)
{
  ChildProcess tf(static_tf_command());
  Harness h;
  h.start({"tcp_hook_thres:=0.5"}, "armsteer_zun.yaml");
  h.select_teleop();
  h.stream_body = [&] { h.vr->publish_body(body_poses(), body_flags({0, 2, 4})); };

  h.pose[0] = h.pose_near_eef(0, 0.12);
  h.release_both();
  h.enable[0] = true;
  EXPECT_TRUE(h.flag_stays(0, false, 500ms)) << "0.12 m is too far";

  h.enable[0] = false;
  h.pose[0] = h.pose_near_eef(0, 0.09);
  h.spin_for(150ms);
  h.enable[0] = true;
  ASSERT_TRUE(h.wait_flag(0, true)) << h.output();
  for (std::size_t i = 2; i < 11; ++i) { EXPECT_FALSE(h.requests.back().available[i]) << i; }
  EXPECT_EQ(h.output().find("teleop hook accepted"), std::string::npos) << "silent";
  EXPECT_EQ(h.requests.back().joint_state.position.size(), 14u);

  // Enable messages that stop while hooked re-arm the hand.
  h.enable[0].reset();
  EXPECT_TRUE(h.wait_flag(0, false, 2s));
  h.stream_body = nullptr;
}

// Per-arm variant: an operator grip that reselects the QP controller's joint
// stream under the teleoperation IK selection lets the held grip engage
// without a release; a grip older than 500 ms does not.
TEST_F(ArmsteerTest, PerArmOperatorGripCountsAsAFreshPress)
{
  ChildProcess tf(static_tf_command());
  Harness h;
  h.start({}, "armsteer_zun.yaml");
  h.select_teleop("ik-E", 3);
  h.pose[0] = h.pose_near_eef(0, 0.05);
  h.enable[0] = true;
  EXPECT_TRUE(h.flag_stays(0, false, 300ms)) << "a held grip needs a release";

  auto joint_selection = [&](std::uint64_t revision, std::int64_t grip_age_ns) {
    h.joint_mux->publish_selection_text(
      "{\"epoch\":\"joint-J\",\"revision\":" + std::to_string(revision) +
      ",\"source\":0,\"upstream_ik_epoch\":\"ik-E\",\"upstream_ik_revision\":3,"
      "\"operator_grip_ns\":" +
      std::to_string(h.vr->now_ns() - grip_age_ns) + "}");
  };
  joint_selection(4, 100'000'000);  // the first selection only sets the base
  EXPECT_TRUE(h.flag_stays(0, false, 300ms));
  joint_selection(5, 600'000'000);
  EXPECT_TRUE(h.flag_stays(0, false, 400ms)) << "a grip 600 ms old";
  joint_selection(6, 100'000'000);
  EXPECT_TRUE(h.wait_flag(0, true, 3s)) << "the held grip engages";
}

// Settings that would run without their safety checks stop the program.
TEST_F(ArmsteerTest, RefusedConfigurationsStopConstruction)
{
  struct Case
  {
    std::vector<std::string> parameters;
    const char * text;
  };
  const Case cases[] = {
    {{"incremental_hand_translation_scale:=3.5"},
     "incremental_hand_translation_scale must be finite and between 0.1 and 3.0"},
    {{"absolute_hand_hook_relative_to_torso:=[true]"},
     "absolute_hand_hook_relative_to_torso requires [left, right]"},
    {{"zun_arm_hooks:=true"}, "zun_arm_hooks requires the Zun14 body/head-free layout"},
    {{"eef_name_left:=no_such_frame"}, "End-effector frame 'no_such_frame' (id"},
  };
  for (const auto & c : cases) {
    ChildProcess armsteer(armsteer_command(c.parameters), true);
    ASSERT_TRUE(armsteer.started());
    const int status = armsteer.wait_exit(20s);
    EXPECT_NE(status, 0) << c.text;
    EXPECT_NE(status, -1) << c.text;
    EXPECT_NE(armsteer.output().find(c.text), std::string::npos) << armsteer.output();
  }
}

}  // namespace
}  // namespace armsteer_test
