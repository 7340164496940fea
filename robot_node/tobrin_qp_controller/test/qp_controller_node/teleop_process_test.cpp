// Teleoperation through the QP controller program, as its own process in
// the full layout: requests in, joint batches out, with the operator's
// arming gates, holds and the visual outputs.
#include "process_fixture.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace
{

using namespace qp_process_test;
using namespace std::chrono_literals;

constexpr std::size_t kLeftHandIndex = 5;  // in the upper-body result
constexpr std::size_t kRightHandIndex = 6;
constexpr std::size_t kTorsoIndex = 1;

struct HandPoses
{
  geometry_msgs::msg::Pose left, right, torso;
};

class TeleopProcess : public QpControllerProcess
{
protected:
  void start(std::vector<std::string> extra = {})
  {
    start_peers();
    robot->set_state({2, 2, 0, 1});
    robot->set_positions({}, {0.1, 0.0, 0.0, 0.0, 0.0, 0.0}, {});  // the lift within its limits
    extra.push_back("joint_cmd_output_ramp_duration:=0.5");
    extra.push_back("visual_output_frame:=base_link");
    start_node(kFullParams, extra);
    // A policy source first: the node solves without an operator, and its
    // upper-body result tells where the hands are.
    ik_mux->publish_selection("ik-1", 1, 2, true);
    joint_mux->publish_selection("jm-1", 3, 0, "ik-1", 1);
    ASSERT_TRUE(eventually([&] { return joint_mux->envelope_count() > 20; })) << node->output();
    hands = current_hands();
    operator_peer->watch_upper_body_result(false);
    // Then teleop: the hand-over holds until the operator releases both
    // enables and grips again.
    select_teleop(2, 4);
    release_and_grip(true, true);
  }

  void select_teleop(std::uint64_t ik_revision_now, std::uint64_t joint_revision)
  {
    ik_revision = ik_revision_now;
    ik_mux->publish_selection("ik-1", ik_revision, 0, true);
    joint_mux->publish_selection("jm-1", joint_revision, 0, "ik-1", ik_revision);
    std::this_thread::sleep_for(200ms);
  }

  // How far the left arm output moves between a hand target moved forward by
  // `dz_a` and one moved by `dz_b`: 0 when requests are not followed.
  double response(double dz_a, double dz_b, std::chrono::milliseconds each = 1000ms)
  {
    stream(hands_request(hands, dz_a), each);
    const auto a = left_now();
    stream(hands_request(hands, dz_b), each);
    return distance(left_now(), a);
  }

  void release_and_grip(bool left, bool right)
  {
    for (int i = 0; i < 5; ++i) {
      operator_peer->publish_enable(false, false);
      std::this_thread::sleep_for(20ms);
    }
    for (int i = 0; i < 5; ++i) {
      operator_peer->publish_enable(left, right);
      std::this_thread::sleep_for(20ms);
    }
  }

  // Where the solved configuration puts the hands, read from the node's
  // own upper-body result.
  HandPoses current_hands()
  {
    operator_peer->watch_upper_body_result(true);
    const std::size_t before = operator_peer->upper_body_result_count();
    EXPECT_TRUE(eventually([&] { return operator_peer->upper_body_result_count() > before + 2; }))
      << node->output();
    const auto result = operator_peer->last_upper_body_result();
    EXPECT_TRUE(result && result->poses.size() == 7);
    if (!result || result->poses.size() != 7) { return {}; }
    return {
      result->poses[kLeftHandIndex], result->poses[kRightHandIndex], result->poses[kTorsoIndex]};
  }

  static tobrin_msgs::msg::IKRequest hands_request(const HandPoses & hands, double left_dx)
  {
    tobrin_msgs::msg::IKRequest r;
    r.header.frame_id = "base_link";
    r.left_hand_pose = hands.left;
    r.left_hand_pose.position.x += left_dx;  // forward: a hanging straight arm cannot rise
    r.right_hand_pose = hands.right;
    for (auto * p :
         {&r.left_elbow_pose, &r.right_elbow_pose, &r.torso_pose, &r.head_pose, &r.pelvis_pose,
          &r.left_foot_pose, &r.right_foot_pose, &r.left_knee_pose, &r.right_knee_pose}) {
      p->orientation.w = 1.0;
    }
    r.available[0] = r.available[1] = true;
    return r;
  }

  static tobrin_msgs::msg::IKRequest unavailable_request()
  {
    tobrin_msgs::msg::IKRequest r = hands_request(HandPoses{}, 0.0);
    r.left_hand_pose.orientation.w = r.right_hand_pose.orientation.w = 1.0;
    r.available[0] = r.available[1] = false;
    return r;
  }

  // Publishes `request` (stamped fresh) every 10 ms for `duration`.
  void stream(const tobrin_msgs::msg::IKRequest & request, std::chrono::milliseconds duration)
  {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      ik_mux->publish_envelope(request, "ik-1", ik_revision, 0);
      std::this_thread::sleep_for(10ms);
    }
  }

  std::array<double, 7> left_now() const
  {
    const auto all = joint_mux->envelopes();
    return all.empty() ? std::array<double, 7>{} : all.back().envelope.left_positions;
  }

  std::array<double, 6> body_now() const
  {
    const auto all = joint_mux->envelopes();
    return all.empty() ? std::array<double, 6>{} : all.back().envelope.body_positions;
  }

  std::uint64_t ik_revision = 1;  // of the IK selection the envelopes belong to
  HandPoses hands;

  template <std::size_t N>
  static double distance(const std::array<double, N> & a, const std::array<double, N> & b)
  {
    double d = 0.0;
    for (std::size_t i = 0; i < N; ++i) { d = std::max(d, std::abs(a[i] - b[i])); }
    return d;
  }
};

// A hand request moves that arm, eased in by the engagement ramp, while
// the body (not requested) holds still.
TEST_F(TeleopProcess, HandRequestMovesTheArmWithASmoothEngagement)
{
  start();
  const auto left0 = left_now();
  const auto body0 = body_now();
  joint_mux->clear();
  stream(hands_request(hands, 0.05), 1500ms);
  const auto received = joint_mux->envelopes();
  ASSERT_GT(received.size(), 50u);

  // Deviation of the left arm from where it was held, against time since
  // the first output after the grip (ROS time of receipt).
  const std::int64_t start_ns = received.front().received_ros_ns;
  double early = 0.0, late = 0.0;
  for (const auto & r : received) {
    const double age = static_cast<double>(r.received_ros_ns - start_ns) / 1e9;
    const double d = distance(r.envelope.left_positions, left0);
    if (age < 0.04) { early = std::max(early, d); }
    if (age > 1.0) { late = std::max(late, d); }
    EXPECT_LT(distance(r.envelope.body_positions, body0), 1e-6) << "the body is held";
  }
  EXPECT_GT(late, 0.01) << "the left arm followed the hand target";
  EXPECT_LT(early, 0.25 * late) << "the engagement ramp starts from standstill";
  EXPECT_GT(response(0.05, -0.05), 0.01) << "and it keeps following";
}

// Requests that are not usable leave the output where it was: a NaN in an
// unused knee pose, a zero or scaled quaternion on a used hand, a stale stamp.
TEST_F(TeleopProcess, MalformedRequestsLeaveTheOutputUnchanged)
{
  start();
  stream(hands_request(hands, 0.03), 1500ms);
  const auto settled = left_now();

  auto nan_knee = hands_request(hands, -0.05);
  nan_knee.left_knee_pose.position.x = std::numeric_limits<double>::quiet_NaN();
  auto zero_quaternion = hands_request(hands, -0.05);
  zero_quaternion.left_hand_pose.orientation = geometry_msgs::msg::Quaternion();
  zero_quaternion.left_hand_pose.orientation.w = 0.0;
  auto scaled_quaternion = hands_request(hands, -0.05);
  for (double * c :
       {&scaled_quaternion.left_hand_pose.orientation.x,
        &scaled_quaternion.left_hand_pose.orientation.y,
        &scaled_quaternion.left_hand_pose.orientation.z,
        &scaled_quaternion.left_hand_pose.orientation.w}) {
    *c *= 2.0;
  }
  const std::vector<std::pair<const char *, tobrin_msgs::msg::IKRequest>> cases = {
    {"NaN knee", nan_knee},
    {"zero quaternion", zero_quaternion},
    {"scaled quaternion", scaled_quaternion}};
  for (const auto & [name, request] : cases) {
    stream(request, 400ms);
    EXPECT_LT(distance(left_now(), settled), 2e-3) << name;
  }
  auto stale = hands_request(hands, -0.05);
  for (int i = 0; i < 40; ++i) {
    stale.header.stamp = rclcpp::Time(ik_mux->get_clock()->now().nanoseconds() - 600'000'000);
    ik_mux->publish_envelope(stale, "ik-1", ik_revision, 0, true);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(distance(left_now(), settled), 2e-3) << "a request 0.6 s old";
  // The same target, well-formed, does move it: the cases above were refused.
  stream(hands_request(hands, -0.05), 1000ms);
  EXPECT_GT(distance(left_now(), settled), 0.01);
}

// With no joint multiplexer required, plain requests on control/ik_request
// drive the node until the IK multiplexer announces a session; from then on
// only its envelopes count, and a plain publisher moves nothing, also after
// the operator's fresh release and grip.
TEST_F(TeleopProcess, PlainRequestsStopOnceTheIkMultiplexerNamesASession)
{
  start_peers();
  robot->set_state({2, 2, 0, 1});
  robot->set_positions({}, {0.1, 0.0, 0.0, 0.0, 0.0, 0.0}, {});
  start_node(kFullParams, {"visual_output_frame:=base_link", "require_joint_cmd_mux:=false"});
  ASSERT_TRUE(eventually([&] { return joint_mux->group_count("A") > 20; })) << node->output();
  hands = current_hands();
  operator_peer->watch_upper_body_result(false);
  const auto left = [&] {
    const auto last = joint_mux->last_left();
    return last ? last->positions : std::array<double, 7>{};
  };
  const auto plain = [&](double dx, std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      ik_mux->publish_request(hands_request(hands, dx));
      std::this_thread::sleep_for(10ms);
    }
  };
  const auto before = left();
  plain(0.05, 1500ms);
  EXPECT_GT(distance(left(), before), 0.01) << "plain requests followed" << node->output();

  ik_mux->publish_selection("ik-1", 1, 0, true);
  std::this_thread::sleep_for(200ms);
  release_and_grip(true, true);
  plain(0.0, 300ms);
  const auto held = left();
  plain(-0.05, 1500ms);
  EXPECT_LT(distance(left(), held), 1e-4) << "plain requests ignored under an IK session";
}

// The operator's torso pose is the reference of hand targets while teleop
// requests carry it. A change of IK source forgets it: the requests of the
// next source, without a torso pose, are not placed against the
// teleoperator's last one (which would be reported as a held reference).
TEST_F(TeleopProcess, IkSourceChangeForgetsTheHeldTorsoReference)
{
  start();
  const auto with_torso = [&](double dx) {
    auto r = hands_request(hands, dx);
    r.torso_pose = hands.torso;
    r.available[4] = true;
    return r;
  };
  stream(with_torso(0.02), 1000ms);
  const auto moved = left_now();
  stream(with_torso(0.0), 1000ms);
  ASSERT_GT(distance(left_now(), moved), 0.005) << "teleop requests are followed" << node->output();

  // The policy source, whose requests carry the hands alone.
  ik_revision += 1;
  ik_mux->publish_selection("ik-1", ik_revision, 2, true);
  joint_mux->publish_selection("jm-1", 5, 0, "ik-1", ik_revision);
  std::this_thread::sleep_for(200ms);
  const auto end = std::chrono::steady_clock::now() + 1000ms;
  while (std::chrono::steady_clock::now() < end) {
    ik_mux->publish_envelope(hands_request(hands, 0.0), "ik-1", ik_revision, 2);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(eventually(
    [&] {
      const auto e = joint_mux->envelopes();
      return !e.empty() && e.back().envelope.upstream_ik_revision == ik_revision;
    },
    5s))
    << node->output();
  EXPECT_FALSE(node->wait_for_output("IKRequest carries no pose for relative-task root", 1s))
    << node->output();
}

// The operator's body is never where the robot's is: here the torso and
// pelvis stand 6 cm ahead and 5 cm higher, leant forward, and the head is
// turned. Engaging with that body moves no body or head joint at any time,
// and the still hands stay put; from there the body follows the operator's
// motion (a crouch lowers the lift).
TEST_F(TeleopProcess, EngagingAnOffsetBodyMovesNothingAndTheBodyFollowsItsMotion)
{
  start();
  const double c = std::cos(0.1), s = std::sin(0.1);  // 0.2 rad about y, 0.2 rad about z
  const auto with_body = [&](double crouch) {
    auto r = hands_request(hands, 0.0);
    r.torso_pose = hands.torso;
    r.torso_pose.position.x += 0.06;
    r.torso_pose.position.z += 0.05 - crouch;
    r.torso_pose.orientation.x = r.torso_pose.orientation.z = 0.0;
    r.torso_pose.orientation.y = s;
    r.torso_pose.orientation.w = c;
    r.pelvis_pose = r.torso_pose;
    r.pelvis_pose.position.z -= 0.3;
    r.head_pose = r.torso_pose;
    r.head_pose.position.z += 0.35;
    r.head_pose.orientation.y = 0.0;
    r.head_pose.orientation.z = s;
    r.available[4] = r.available[5] = r.available[6] = true;
    return r;
  };
  const auto before = joint_mux->envelopes();
  ASSERT_FALSE(before.empty());
  const auto body0 = before.back().envelope.body_positions;
  const auto head0 = before.back().envelope.head_positions;
  const auto left0 = before.back().envelope.left_positions;
  joint_mux->clear();
  stream(with_body(0.0), 1500ms);
  const auto received = joint_mux->envelopes();
  ASSERT_GT(received.size(), 50u);
  double body_motion = 0.0, head_motion = 0.0, arm_motion = 0.0;
  for (const auto & r : received) {
    body_motion = std::max(body_motion, distance(r.envelope.body_positions, body0));
    head_motion = std::max(head_motion, distance(r.envelope.head_positions, head0));
    arm_motion = std::max(arm_motion, distance(r.envelope.left_positions, left0));
  }
  EXPECT_LT(body_motion, 0.005) << "the engagement pulled the body to the operator's stance";
  EXPECT_LT(head_motion, 0.005) << "the engagement turned the head to the operator's";
  EXPECT_LT(arm_motion, 0.005) << "the still hand moved";

  const auto engaged = body_now();
  stream(with_body(0.06), 1500ms);
  // The hands, held where they are, keep the lift from taking all of it.
  EXPECT_GT(engaged[0] - body_now()[0], 0.004) << "the lift follows the crouch" << node->output();
}

// Letting go of both hands anchors the QP and holds the output; a fresh
// hand request is followed again.
TEST_F(TeleopProcess, DisarmHoldsThePose)
{
  start();
  stream(hands_request(hands, 0.05), 1500ms);
  stream(unavailable_request(), 600ms);
  EXPECT_TRUE(node->wait_for_output("anchored frame and CoM tasks to the current robot state", 2s));
  const auto held = left_now();
  stream(unavailable_request(), 600ms);
  EXPECT_LT(distance(left_now(), held), 1e-3) << "the hold does not drift";
  EXPECT_GT(response(0.05, -0.05), 0.01) << "hand requests are followed again";
}

// With the VR link required, a disconnect blocks teleop, and after the
// reconnect only a fresh release and grip re-arms it.
TEST_F(TeleopProcess, VrReconnectNeedsAFreshReleaseAndGrip)
{
  start({"require_vr_connected_for_teleop:=true"});
  operator_peer->publish_vr_connected(true);
  ASSERT_TRUE(node->wait_for_output("VR connected", 5s));
  EXPECT_GT(response(0.05, -0.05), 0.01) << "armed by the grip while the link is up";

  operator_peer->publish_vr_connected(false);
  ASSERT_TRUE(node->wait_for_output("VR disconnected", 5s));
  EXPECT_LT(response(0.05, -0.05, 600ms), 2e-3) << "followed while the link is down";

  operator_peer->publish_vr_connected(true);
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(response(0.05, -0.05, 600ms), 2e-3)
    << "followed after the reconnect without a new grip";
  release_and_grip(true, true);
  EXPECT_GT(response(0.05, -0.05), 0.01);
}

// When the IK multiplexer hands control back to teleop, the node holds
// until the operator releases both enables and grips again.
TEST_F(TeleopProcess, TakeoverHoldsUntilAFreshReleaseAndGrip)
{
  start();
  EXPECT_GT(response(0.05, -0.05), 0.01);
  ik_mux->publish_selection("ik-1", 3, 2, true);  // a policy takes over
  std::this_thread::sleep_for(200ms);
  select_teleop(4, 5);  // and hands back to teleop
  operator_peer->publish_enable(true, true);
  EXPECT_LT(response(0.05, -0.05, 600ms), 2e-3) << "armed without a release";
  release_and_grip(true, false);
  EXPECT_GT(response(0.05, -0.05), 0.01);
  EXPECT_TRUE(node->wait_for_output("Teleop takeover armed after fresh release and grip", 1s));
}

// In the base's whole-body mode the torso target stays where the base was
// at the re-anchor: base motion in the odometry moves the body against it,
// once the odometry stops the compensation fades out again, and a jump is
// never followed.
TEST_F(TeleopProcess, BaseClosureCompensatesOdometryAndFades)
{
  start({"base_closure_enabled:=true"});
  auto request = hands_request(hands, 0.0);
  request.torso_pose = hands.torso;
  request.available[4] = true;
  // Feet at the origin: the support frame samples them without shifting.
  request.left_foot_pose.position.y = 0.1;
  request.right_foot_pose.position.y = -0.1;
  request.available[7] = request.available[8] = true;
  operator_peer->publish_base_mode(2);
  operator_peer->publish_reanchor(1);
  ASSERT_TRUE(node->wait_for_output("Base odometry closure re-anchored at sequence 1", 5s));
  auto drive = [&](double x, std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      operator_peer->publish_odometry(x, 0.0, 0.0);
      ik_mux->publish_envelope(request, "ik-1", ik_revision, 0);
      std::this_thread::sleep_for(10ms);
    }
  };
  drive(0.0, 1500ms);
  const auto body_still = body_now();
  drive(0.05, 1500ms);
  const auto body_moved = body_now();
  const double moved = distance(body_moved, body_still);
  EXPECT_GT(moved, 1e-3) << "the body leans back against the base motion";
  stream(request, 1500ms);  // odometry stopped: stale, faded out over 0.5 s
  EXPECT_LT(distance(body_now(), body_still), 0.5 * moved);

  // A jump in the odometry during a session is never compensated.
  operator_peer->publish_reanchor(2);
  ASSERT_TRUE(node->wait_for_output("re-anchored at sequence 2", 5s));
  drive(0.0, 1000ms);
  const auto before_jump = body_now();
  drive(0.6, 1000ms);
  EXPECT_TRUE(node->wait_for_output("base_local_odom jumped during wholebody closure", 1s));
  EXPECT_LT(distance(body_now(), before_jump), 0.5 * moved);
}

// Teleop modes: an unknown value is refused; arms_only locks body and head
// at once, and going back to full_body opens them only with a request that
// carries torso and head targets, over a timed transition.
TEST_F(TeleopProcess, MotionModeLocksAtOnceAndUnlocksOnAFreshBodyRequest)
{
  start();
  operator_peer->publish_teleop_mode(7);
  EXPECT_TRUE(node->wait_for_output("Ignoring invalid teleop mode 7", 5s));
  operator_peer->publish_teleop_mode(1);
  EXPECT_TRUE(node->wait_for_output("teleop mode arms_only, locked DoFs body+head", 5s));
  operator_peer->publish_teleop_mode(0);
  EXPECT_TRUE(
    node->wait_for_output("full_body mode requested; waiting for a fresh IKRequest for", 5s));
  stream(hands_request(hands, 0.0), 300ms);
  EXPECT_EQ(node->output().find("Opening teleop motion"), std::string::npos)
    << "opened without body targets";
  auto request = hands_request(hands, 0.0);
  request.torso_pose = hands.torso;
  request.head_pose = hands.torso;
  request.available[4] = request.available[5] = true;
  stream(request, 300ms);
  EXPECT_TRUE(node->wait_for_output("Opening teleop motion for body+head", 2s));
  stream(request, 700ms);
  EXPECT_TRUE(node->wait_for_output("Teleop mode full_body motion transition completed", 2s));
}

// The visual outputs exist only for a listener.
TEST_F(TeleopProcess, UpperBodyResultOnlyWithASubscriber)
{
  start();  // read the hands once, then stopped listening
  EXPECT_GT(hands.left.position.y, hands.right.position.y) << "left hand on the left";
  stream(hands_request(hands, 0.0), 300ms);
  const std::size_t count = operator_peer->upper_body_result_count();
  stream(hands_request(hands, 0.0), 500ms);
  EXPECT_EQ(operator_peer->upper_body_result_count(), count);
  operator_peer->watch_upper_body_result(true);
  stream(hands_request(hands, 0.0), 1000ms);
  EXPECT_GT(operator_peer->upper_body_result_count(), count);
}

}  // namespace
