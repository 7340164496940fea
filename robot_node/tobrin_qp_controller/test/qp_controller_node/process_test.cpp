// tarnwell as its own process against the fake robot node and multiplexers:
// what reaches the joint command multiplexer, and when nothing does.
#include "process_fixture.hpp"

#include <array>
#include <cmath>

#include <tobrin_test/parameters_match_help.hpp>

namespace
{

using namespace qp_process_test;
using namespace std::chrono_literals;

// Nothing leaves the node before the multiplexer selected it; afterwards
// every envelope carries the selection it was made under.
TEST_F(QpControllerProcess, Zun14OutputOnlyAfterSeedAndSelectionWithProvenance)
{
  start_peers();
  robot->set_state({1, 1});
  robot->set_feedback_enabled(false);
  start_node(kZunParams);
  select_this_node();
  EXPECT_TRUE(stays_quiet(500ms, 1000ms)) << "output before any robot feedback to seed from";
  robot->set_feedback_enabled(true);
  ASSERT_TRUE(eventually([&] { return joint_mux->envelope_count() > 0; })) << node->output();
  EXPECT_TRUE(node->wait_for_output("QP configuration synced from robot feedback", 5s));
  node->signal(SIGINT);
  ASSERT_EQ(node->wait_exit(10s), 0);

  // A fresh node with feedback but no selection yet, where a joint
  // multiplexer is required.
  spinner.reset();
  start_peers();
  robot->set_state({1, 1});
  start_node(kZunParams, {"require_joint_cmd_mux:=true"});
  ASSERT_TRUE(eventually([&] { return robot->feedback_count() > 100; }));
  EXPECT_TRUE(stays_quiet(200ms, 1000ms)) << "output before any selection";

  select_this_node();
  ASSERT_TRUE(eventually([&] { return joint_mux->envelope_count() >= 20; })) << node->output();
  const auto received = joint_mux->envelopes();
  std::uint64_t previous = 0;
  for (const auto & r : received) {
    const auto & e = r.envelope;
    EXPECT_EQ(e.source, 1);
    EXPECT_EQ(e.owner_epoch, "jm-1");
    EXPECT_EQ(e.selection_revision, 3u);
    EXPECT_EQ(e.upstream_ik_epoch, "ik-1");
    EXPECT_EQ(e.upstream_ik_revision, 1u);
    EXPECT_EQ(e.valid_groups, 3);
    EXPECT_EQ(e.authorized_arms, 0);  // no operator has armed an arm
    for (const double b : e.body_positions) { EXPECT_EQ(b, 0.0); }
    EXPECT_GT(e.sequence, previous);
    previous = e.sequence;
  }
  EXPECT_GT(joint_mux->group_count("A"), 0u);
  EXPECT_GT(joint_mux->group_count("B"), 0u);
  EXPECT_EQ(joint_mux->group_count("body"), 0u);  // the arms-only layout has no body topic
  EXPECT_EQ(joint_mux->group_count("head"), 0u);
}

// Output stops when feedback goes stale and comes back with it; it stops
// when the selection moves to another source or the IK session is not ready.
TEST_F(QpControllerProcess, Zun14OutputSuppressedWhenFeedbackStaleOrSessionGone)
{
  start_peers();
  robot->set_state({3, 1});
  start_node(kZunParams);
  select_this_node();
  ASSERT_TRUE(eventually([&] { return joint_mux->envelope_count() > 10; })) << node->output();

  robot->set_feedback_enabled(false);
  EXPECT_TRUE(stays_quiet(700ms, 800ms)) << "output on feedback older than 0.5 s";
  robot->set_feedback_enabled(true);
  ASSERT_TRUE(eventually([&] { return joint_mux->envelope_count() > 10; }))
    << "no output after feedback returned";

  ik_mux->publish_selection("ik-1", 1, 1, false);
  EXPECT_TRUE(stays_quiet(300ms, 800ms)) << "output while the IK session is not ready";
  ik_mux->publish_selection("ik-1", 1, 1, true);
  ASSERT_TRUE(eventually([&] { return joint_mux->envelope_count() > 10; }));

  joint_mux->publish_selection("jm-1", 4, 1, "ik-1", 1);  // the multiplexer chose another source
  EXPECT_TRUE(stays_quiet(300ms, 800ms)) << "output after the selection left this node";
  select_this_node("jm-1", 5);
  ASSERT_TRUE(eventually([&] { return joint_mux->envelope_count() > 10; }));
  for (const auto & r : joint_mux->envelopes()) { EXPECT_EQ(r.envelope.selection_revision, 5u); }

  robot->set_state({0, 0});  // neither arm commandable: the robot is not movable
  EXPECT_TRUE(stays_quiet(300ms, 800ms)) << "output while the robot is not movable";
}

// With teleoperation the IK source and no operator engaged, the node holds
// the arms where the robot stands and authorizes no arm.
TEST_F(QpControllerProcess, Zun14TeleopSourceWithoutOperatorHoldsTheFeedbackPose)
{
  start_peers();
  robot->set_state({1, 1});
  const std::array<double, 14> pose = {0.3,  -0.4, 0.2,  -1.0, 0.1,  0.2, 0.5,
                                       -0.3, -0.4, -0.2, -1.0, -0.1, 0.2, -0.5};
  robot->set_positions(pose);
  start_node(kZunParams);
  ik_mux->publish_selection("ik-1", 1, 0, true);  // source 0: teleoperation
  joint_mux->publish_selection("jm-1", 1, 0, "ik-1", 1);
  ASSERT_TRUE(eventually([&] { return joint_mux->envelope_count() > 20; })) << node->output();
  for (const auto & r : joint_mux->envelopes()) {
    for (std::size_t k = 0; k < 7; ++k) {
      EXPECT_DOUBLE_EQ(r.envelope.left_positions[k], pose[k]);
      EXPECT_DOUBLE_EQ(r.envelope.right_positions[k], pose[7 + k]);
    }
    EXPECT_EQ(r.envelope.authorized_arms, 0);
    EXPECT_EQ(r.envelope.arm_sample_ns[0], 0u);
  }
}

// The shipped arms-only file as it is (start_node would add
// require_go_home_on_startup:=false): that layout serves no go-home, so the
// node must start homed and command the arms once selected.
TEST_F(QpControllerProcess, ShippedZunFileStartsHomed)
{
  start_peers();
  robot->set_state({1, 1});
  node = std::make_unique<ChildProcess>(node_command(kZunParams, {"ik_request_timeout:=0.0"}), true);
  ASSERT_TRUE(node->wait_for_output("QP controller initialized", 30s)) << node->output();
  select_this_node();
  ASSERT_TRUE(eventually([&] { return joint_mux->envelope_count() > 10; })) << node->output();
  EXPECT_EQ(node->output().find("Waiting for control/go_home"), std::string::npos)
    << node->output();
}

// The full layout publishes all four groups and marks all of them valid.
TEST_F(QpControllerProcess, FullLayoutTopicSet)
{
  start_peers();
  robot->set_state({2, 2, 0, 1});
  robot->set_positions({}, {0.1, 0.0, 0.0, 0.0, 0.0, 0.0}, {});
  start_node(kFullParams);
  select_this_node();
  ASSERT_TRUE(eventually([&] {
    return joint_mux->envelope_count() > 10 && joint_mux->group_count("body") > 0 &&
           joint_mux->group_count("head") > 0;
  }))
    << node->output();
  const auto e = joint_mux->envelopes().back().envelope;
  EXPECT_EQ(e.valid_groups, 15);
  EXPECT_EQ(e.authorized_arms, 0);
  EXPECT_NEAR(e.body_positions[0], 0.1, 0.05);  // the lift, seeded from feedback
  ASSERT_TRUE(joint_mux->last_body());
}

// Where a joint command multiplexer is required, nothing is commanded
// before it has chosen this node, not even on the group topics; the
// active-source topic alone is a selection without an envelope session.
// Where none is required, the group topics carry the output from the start.
TEST_F(QpControllerProcess, GroupTopicsWaitForAKnownSelectionOnlyWhereRequired)
{
  for (const bool required : {true, false}) {
    SCOPED_TRACE(required ? "multiplexer required" : "no multiplexer required");
    start_peers();
    robot->set_state({2, 2, 0, 1});
    start_node(
      kFullParams, {required ? "require_joint_cmd_mux:=true" : "require_joint_cmd_mux:=false"});
    ASSERT_TRUE(eventually([&] { return robot->feedback_count() > 100; }));
    if (required) {
      EXPECT_TRUE(stays_quiet(200ms, 1000ms));
      joint_mux->publish_active_source(0);
    }
    ASSERT_TRUE(eventually([&] { return joint_mux->group_count("A") > 10; })) << node->output();
    EXPECT_GT(joint_mux->group_count("body"), 0u);
    EXPECT_GT(joint_mux->group_count("head"), 0u);
    EXPECT_EQ(joint_mux->envelope_count(), 0u);  // no session epoch: no envelope
    node->signal(SIGINT);
    ASSERT_EQ(node->wait_exit(10s), 0);
    spinner.reset();
  }
  node.reset();
}

// Full layout: a seed outside the model's limits is clamped only by what one
// control period of motion could explain; further out, nothing is seeded.
TEST_F(QpControllerProcess, FullLayoutSeedClampedOnlyWithinOneCycle)
{
  start_peers();
  robot->set_state({2, 2, 0, 1});
  // The lift (0.12 m/s, range from 0) 5 cm below its range: far more than 4 ms of motion.
  robot->set_positions({}, {-0.05, 0.0, 0.0, 0.0, 0.0, 0.0}, {});
  start_node(kFullParams);
  select_this_node();
  EXPECT_TRUE(node->wait_for_output("Planning seed rejected", 15s)) << node->output();
  EXPECT_TRUE(node->wait_for_output("joint=lift_joint", 1s));
  EXPECT_TRUE(stays_quiet(100ms, 500ms));
  // 0.3 mm below: within the 0.48 mm one period allows, so clamped and used.
  robot->set_positions({}, {-0.0003, 0.0, 0.0, 0.0, 0.0, 0.0}, {});
  ASSERT_TRUE(eventually([&] { return joint_mux->envelope_count() > 5; })) << node->output();
  EXPECT_DOUBLE_EQ(joint_mux->envelopes().front().envelope.body_positions[0], 0.0);
}

// Movability by the robot state words, and feedback that fails validation.
TEST_F(QpControllerProcess, FullLayoutMovabilityAndInvalidFeedback)
{
  start_peers();
  robot->set_state({2, 2, 0, 1});
  start_node(kFullParams);
  select_this_node();
  ASSERT_TRUE(eventually([&] { return joint_mux->envelope_count() > 10; })) << node->output();

  struct Case
  {
    const char * what;
    std::vector<std::int16_t> state;
    bool movable;
  };
  const Case cases[] = {
    {"three words: no body state", {2, 2, 0}, false},
    {"one arm not in mode 2", {2, 1, 0, 1}, false},
    {"body mode outside [1, 2]", {2, 2, 0, 3}, false},
    {"body mode 2", {2, 2, 0, 2}, true},
  };
  for (const auto & c : cases) {
    robot->set_state(c.state);
    if (c.movable) {
      std::this_thread::sleep_for(300ms);
      joint_mux->clear();
      EXPECT_TRUE(eventually([&] { return joint_mux->envelope_count() > 10; }, 5s)) << c.what;
    } else {
      EXPECT_TRUE(stays_quiet(300ms, 700ms)) << c.what;
    }
  }

  std::array<double, 14> arms{};
  arms[3] = std::nan("");
  robot->set_positions(arms, {0.1, 0, 0, 0, 0, 0});
  EXPECT_TRUE(stays_quiet(300ms, 700ms)) << "output on non-finite feedback";
  EXPECT_TRUE(node->wait_for_output("non-finite robot feedback", 5s));
  robot->set_positions({}, {0.1, 0, 0, 0, 0, 0});
  EXPECT_TRUE(eventually([&] { return joint_mux->envelope_count() > 10; }))
    << "no output after valid feedback";
}

// A selection that cannot be read ends the envelope session (the legacy
// group commands go on under the known active source); deep nesting is
// refused before parsing.
TEST_F(QpControllerProcess, MalformedJointSelectionEndsTheEnvelopeSession)
{
  start_peers();
  robot->set_state({1, 1});
  start_node(kZunParams);
  select_this_node();
  ASSERT_TRUE(eventually([&] { return joint_mux->envelope_count() > 10; })) << node->output();
  for (const std::string & text :
       {std::string("{\"epoch\": 3}"), std::string(10000, '[') + std::string(10000, ']')}) {
    joint_mux->publish_selection_text(text);
    std::this_thread::sleep_for(300ms);
    joint_mux->clear();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(joint_mux->envelope_count(), 0u) << text.substr(0, 20);
    EXPECT_GT(joint_mux->group_count("A"), 0u) << text.substr(0, 20);
    select_this_node("jm-2", 1);
    ASSERT_TRUE(eventually([&] { return joint_mux->envelope_count() > 10; })) << text.substr(0, 20);
  }
}

// With the shipped full-body file the running node declares exactly the
// parameters its --help lists.
TEST_F(QpControllerProcess, DeclaresExactlyWhatItsHelpLists)
{
  start_peers();
  start_node(kFullParams);
  auto probe = std::make_shared<rclcpp::Node>("tarnwell_help_probe");
  const auto comparison =
    tobrin_test::compare_parameters_with_help(TARNWELL_PATH, probe, "/qp_controller");
  EXPECT_EQ(comparison.declared_not_listed, std::vector<std::string>{});
  EXPECT_EQ(comparison.listed_not_declared, std::vector<std::string>{});
}

struct StartCase
{
  const char * what;
  std::string params_file;
  std::vector<std::string> args;
  int exit_code;
  std::string text;  // in the node's output
};

// Each refused configuration ends the process with its own text; accepted
// ones show their effective values in the start banner.
TEST(QpControllerStart, ConstructionOutcomes)
{
  const std::string zun_scene = "mink_scene_file:=tobrin_zun_mink.xml";
  const std::vector<StartCase> cases = {
    {"14-joint model with default counts",
     "",
     {zun_scene, "ik_tasks_file:=zun/ik_tasks.yaml"},
     1,
     "QP controller startup failed: QP model dimensions do not match body/head/left7/right7 "
     "layout"},
    {"zero filter cutoff",
     kZunParams,
     {"vla_joint_output_filter_cutoff_hz:=0.0"},
     1,
     "VLA output filter requires Zun14 and a finite positive cutoff"},
    {"filter in the full layout",
     kFullParams,
     {"vla_joint_output_filter_enabled:=true"},
     1,
     "VLA output filter requires Zun14 and a finite positive cutoff"},
    {"height only without the waist",
     kFullParams,
     {"body_height_only:=true"},
     1,
     "body_height_only requires the Brenlo waist layout and torso task"},
    {"six left arm joints", kZunParams, {}, 1, "left_arm_joint_names count mismatch"},
    {"limits file that is missing",
     kZunParams,
     {"velocity_limits_file:=missing.json"},
     -1,
     "Joint velocity limits are off: velocity_limits_file 'missing.json' limits no joint"},
    {"limits file that limits nothing",
     kZunParams,
     {"velocity_limits_file:=" + kFixtures + "/no_velocity_limits.json"},
     -1,
     "0 of 14 joints velocity-limited"},
    {"limits file that limits one arm",
     kZunParams,
     {"velocity_limits_file:=" + kFixtures + "/left_arm_velocity_limits.json"},
     -1,
     "gives no velocity limit for: right_joint1, right_joint2, right_joint3, right_joint4, "
     "right_joint5, right_joint6, right_joint7"},
    {"task file without hands",
     kZunParams,
     {"ik_tasks_file:=" + kFixtures + "/elbows_only_tasks.yaml"},
     1,
     "QP task file defines no left_hand and right_hand tasks: "},
    {"frequency below 1 Hz",
     kZunParams,
     {"control_frequency_hz:=0.5"},
     -1,
     "initialized at 1.0 Hz"},
    {"frequency 0 is said to be raised",
     kZunParams,
     {"control_frequency_hz:=0.0"},
     -1,
     "parameter 'control_frequency_hz' is 0, must be at least 1; using 1"},
    {"negative timeout is said to be raised",
     kZunParams,
     {"robot_feedback_timeout:=-1.0"},
     -1,
     "parameter 'robot_feedback_timeout' is -1, must be at least 0.01; using 0.01"},
    {"frequency 1 kHz",
     kZunParams,
     {"control_frequency_hz:=1000.0"},
     -1,
     "initialized at 1000.0 Hz"},
    {"shipped zun limits",
     kZunParams,
     {},
     -1,
     "QP safety limits in force: 57 collision pairs, 14 of 14 joints velocity-limited"},
    {"collision file left empty",
     kZunParams,
     {"collision_pairs_file:=''"},
     -1,
     "Collision avoidance is off: collision_pairs_file '' yields no collision pair"},
  };
  for (const auto & c : cases) {
    auto argv = node_command(c.params_file, c.args);
    if (std::string(c.what) == "six left arm joints") {
      argv.insert(argv.begin() + 4, {"--params-file", kFixtures + "/zun_six_left_joints.yaml"});
    }
    ChildProcess node(argv, true);
    if (c.exit_code >= 0) {
      EXPECT_EQ(node.wait_exit(30s), c.exit_code) << c.what << "\n" << node.output();
      EXPECT_NE(node.output().find(c.text), std::string::npos) << c.what << "\n" << node.output();
    } else {
      EXPECT_TRUE(node.wait_for_output(c.text, 30s)) << c.what << "\n" << node.output();
      node.signal(SIGINT);
      EXPECT_EQ(node.wait_exit(10s), 0) << c.what;
    }
  }
}

}  // namespace
