// The control step end to end: targets are reached, collision distances and
// the support polygon hold, locked and scaled joints obey, failures leave the
// configuration where it was.
#include "qp_core_test_support.hpp"

#include <pinocchio/algorithm/center-of-mass.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/geometry.hpp>
#include <pinocchio/algorithm/kinematics.hpp>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdlib>

namespace tobrin_qp_controller
{
namespace
{

pinocchio::SE3 frame_pose(const QpControllerCore & core, const std::string & frame)
{
  const auto & model = core.robot_model();
  pinocchio::Data data(model);
  pinocchio::framesForwardKinematics(model, data, core.configuration());
  return data.oMf[model.getFrameId(frame)];
}

// Smallest distance over the core's collision pairs at its configuration,
// computed apart from the core.
double min_pair_distance(QpControllerCore & core)
{
  const auto & model = core.robot_model();
  const auto & geometry = Access::geometry(core);
  pinocchio::Data data(model);
  pinocchio::GeometryData gdata(geometry);
  pinocchio::computeDistances(model, data, geometry, gdata, core.configuration());
  double smallest = std::numeric_limits<double>::infinity();
  for (const auto & r : gdata.distanceResults) smallest = std::min(smallest, r.min_distance);
  return smallest;
}

struct RobotCase
{
  std::string name;
  QpControllerCore::Options options;
};

// Options of a shipped robot read from its parameter file, the way the node
// and stepgauge read them, so that the tests see the shipped costs.
QpControllerCore::Options shipped_options(const std::string & robot)
{
  const YAML::Node params =
    YAML::LoadFile(qp_share() + "/config/" + robot + "/robot_param.yaml")["/**"]["ros__parameters"];
  auto o = robot_options(
    params["mink_scene_file"].as<std::string>(), params["ik_tasks_file"].as<std::string>(),
    params["velocity_limits_file"].as<std::string>());
  o.collision_pairs_file = params["collision_pairs_file"].as<std::string>();
  o.dt = 1.0 / params["control_frequency_hz"].as<double>();
  o.posture_cost = params["posture_cost"].as<double>();
  o.damping_cost = params["damping_cost"].as<double>();
  o.kinetic_cost = params["kinetic_cost"].as<double>();
  o.qp_damping = params["qp_damping"].as<double>();
  o.collision_minimum_distance = params["collision_minimum_distance"].as<double>();
  o.collision_detection_distance = params["collision_detection_distance"].as<double>();
  return o;
}

std::vector<RobotCase> shipped_robots()
{
  std::vector<RobotCase> robots;
  for (const char * name : {"pelk_v2", "zun", "brenlo_v1"})
    robots.push_back({name, shipped_options(name)});
  return robots;
}

TEST(QpStep, ShippedRobotsLoadTheirFilesCleanly)
{
  for (const auto & robot : shipped_robots()) {
    CerrCapture err;
    QpControllerCore core(robot.options);
    EXPECT_EQ(err.text(), "") << robot.name;
    EXPECT_GT(core.collision_pair_count(), 0u) << robot.name;
    EXPECT_EQ(core.home_configuration().size(), core.robot_model().nq) << robot.name;
    for (std::size_t i = 0; i < core.joint_velocity_limits().size(); ++i)
      EXPECT_GT(core.joint_velocity_limits()[i], 0.0) << robot.name << " joint " << i;
  }
}

constexpr double kReachTolerance = 0.005;  // m
constexpr double kTurnTolerance = 0.02;    // rad

double rotation_error(const pinocchio::SE3 & a, const pinocchio::SE3 & b)
{
  return Eigen::AngleAxisd(a.rotation().transpose() * b.rotation()).angle();
}

// With the shipped costs, posture and energy terms included, a hand target
// 5 to 10 cm away, also turned by 0.3 rad, is reached within 5 mm and
// 0.02 rad in 1.5 s of control steps and held there; the joints stay within
// their velocity and position limits, the collision pairs keep their
// distance and the rest of the robot stays where it was.
TEST(QpStep, HandTargetIsReachedOnShippedRobots)
{
  struct Reach
  {
    const char * hand;
    Eigen::Vector3d shift;
    Eigen::Vector3d turn;  // rotation vector applied in the world frame
  };
  const std::vector<Reach> reaches = {
    {"left", {0.06, 0.04, -0.05}, {0.0, 0.0, 0.0}}, {"left", {0.08, 0.0, 0.0}, {0.0, 0.0, 0.3}},
    {"left", {0.0, 0.0, 0.1}, {0.0, 0.3, 0.0}},     {"left", {-0.04, 0.05, 0.06}, {0.3, 0.0, 0.0}},
    {"right", {0.05, 0.0, 0.0}, {0.0, 0.0, -0.3}},  {"right", {0.0, -0.07, 0.0}, {0.0, 0.0, 0.0}}};
  for (const auto & robot : shipped_robots()) {
    for (const auto & reach : reaches) {
      QpControllerCore core(robot.options);
      const std::string tool = std::string(reach.hand) + "_tool";
      const std::string other_tool = reach.hand[0] == 'l' ? "right_tool" : "left_tool";
      const std::string elbow = std::string(reach.hand) + "_link4";
      const auto & model = core.robot_model();
      const bool has_torso = model.existFrame("torso_link");
      const std::string label =
        robot.name + " " + tool + " shift " + std::to_string(reach.shift.norm());
      const pinocchio::SE3 start = frame_pose(core, tool);
      const Eigen::Vector3d other_start = frame_pose(core, other_tool).translation();
      const Eigen::Vector3d elbow_start = frame_pose(core, elbow).translation();
      const Eigen::Vector3d torso_start =
        has_torso ? frame_pose(core, "torso_link").translation() : Eigen::Vector3d::Zero();
      pinocchio::SE3 target = start;
      target.translation() += reach.shift;
      if (reach.turn.norm() > 0.0)
        target.rotation() =
          Eigen::AngleAxisd(reach.turn.norm(), reach.turn.normalized()).toRotationMatrix() *
          start.rotation();
      ASSERT_TRUE(core.set_named_task_target(std::string(reach.hand) + "_hand", target, true));

      // Long enough for the dual-arm robot, whose arms move at most 0.3 rad/s.
      const int steps = static_cast<int>(std::lround(6.0 / core.dt()));
      int reached = -1;
      double worst_after_reach = 0.0, fastest = 0.0, settling_speed = 0.0;
      double nearest = std::numeric_limits<double>::infinity();
      Eigen::VectorXd previous = core.configuration();
      for (int i = 1; i <= steps; ++i) {
        ASSERT_TRUE(core.step().ok) << label << " step " << i;
        const Eigen::VectorXd & q = core.configuration();
        for (int j = 0; j < model.nv; ++j) {
          const double speed = std::abs(q[j] - previous[j]) / core.dt();
          fastest = std::max(fastest, speed / core.joint_velocity_limit(j));
          if (i > steps - 50) settling_speed = std::max(settling_speed, speed);
        }
        previous = q;
        nearest = std::min(nearest, min_pair_distance(core));
        const pinocchio::SE3 now = frame_pose(core, tool);
        const double position_error = (now.translation() - target.translation()).norm();
        const double turn_error = rotation_error(now, target);
        if (reached < 0 && position_error < kReachTolerance && turn_error < kTurnTolerance)
          reached = i;
        if (reached > 0) worst_after_reach = std::max(worst_after_reach, position_error);
      }
      const pinocchio::SE3 end = frame_pose(core, tool);
      EXPECT_GT(reached, 0) << label << " ended "
                            << (end.translation() - target.translation()).norm() << " m and "
                            << rotation_error(end, target) << " rad away";
      // no overshoot or oscillation out of the tolerance once it was reached
      EXPECT_LT(worst_after_reach, kReachTolerance) << label;
      EXPECT_LT(rotation_error(end, target), kTurnTolerance) << label;
      EXPECT_LT(settling_speed, 0.01) << label;  // nothing drifts once the hand is there
      EXPECT_LE(fastest, 1.0 + 1e-6) << label;
      EXPECT_GT(nearest, robot.options.collision_minimum_distance - 1e-3) << label;
      // the posture and the other tasks keep the rest of the robot in place
      EXPECT_LT((frame_pose(core, other_tool).translation() - other_start).norm(), 0.01) << label;
      EXPECT_LT(
        (frame_pose(core, elbow).translation() - elbow_start).norm(), reach.shift.norm() + 0.1)
        << label;
      if (has_torso) {
        EXPECT_LT((frame_pose(core, "torso_link").translation() - torso_start).norm(), 0.01)
          << label;
      }
      for (int i = 0; i < model.nq; ++i) {
        EXPECT_GE(core.configuration()[i], model.lowerPositionLimit[i]);
        EXPECT_LE(core.configuration()[i], model.upperPositionLimit[i]);
      }
    }
  }
}

TEST(QpStep, ShippedCostsStillMoveTheHandTowardsItsTarget)
{
  for (const auto & robot : shipped_robots()) {
    QpControllerCore core(robot.options);
    pinocchio::SE3 target = frame_pose(core, "left_tool");
    target.translation() += Eigen::Vector3d(0.06, 0.04, -0.05);
    ASSERT_TRUE(core.set_named_task_target("left_hand", target, true));
    double previous = (frame_pose(core, "left_tool").translation() - target.translation()).norm();
    const double start = previous;
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(core.step().ok);
      const double now =
        (frame_pose(core, "left_tool").translation() - target.translation()).norm();
      // Every step brings the hand closer until it is within the reach
      // tolerance; there it only settles (by micrometres, as the posture
      // redistributes the joints) and must not leave the tolerance again.
      if (previous > kReachTolerance) {
        EXPECT_LE(now, previous + 1e-9) << robot.name << " step " << i;
      } else {
        EXPECT_LT(now, kReachTolerance) << robot.name << " step " << i;
      }
      previous = now;
    }
    EXPECT_LT(previous, 0.95 * start) << robot.name;
  }
}

TEST(QpStep, CollisionPairsKeepTheirMinimumDistance)
{
  auto o = planar_options();
  o.collision_minimum_distance = 0.02;
  o.posture_cost = 0.0;
  QpControllerCore core(o);
  // Pull the left hand through the right forearm.
  pinocchio::SE3 target = frame_pose(core, "right_tool");
  target.translation() += Eigen::Vector3d(-0.1, 0.0, 0.0);
  ASSERT_TRUE(core.set_named_task_target("left_hand", target, false));
  double smallest = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(core.step().ok) << "step " << i;
    smallest = std::min(smallest, min_pair_distance(core));
  }
  // the hand came close (the constraint was active) but not closer than the
  // minimum, up to the linearisation over one period
  EXPECT_LT(smallest, 0.03);
  EXPECT_GT(smallest, 0.02 - 1e-3);
}

// Two spheres on slides along y that overlap by 1 cm, each held in place by
// a task. The signed distance is linear in the slides, so one step must end
// exactly at the minimum distance: the row pushes overlapping bodies apart
// (the witness points of an overlap point from the second body to the first).
TEST(QpStep, OverlappingBodiesAreSeparatedInOneStep)
{
  ScratchDir dir;
  QpControllerCore::Options o;
  o.config_root = dir.path();
  o.collision_minimum_distance = 0.005;
  o.collision_recovery_speed = INFINITY;  // no cap on the separation speed
  o.posture_cost = 0.0;
  o.model_file =
    dir.write("spheres.xml", R"(<mujoco model="spheres"><compiler autolimits="true"/><worldbody>
    <body name="stand"><inertial pos="0 0 0" mass="1" diaginertia="0.1 0.1 0.1"/>
      <body name="a" pos="0 0.045 0.5"><joint name="ja" type="slide" axis="0 1 0" range="-1 1"/>
        <inertial pos="0 0 0" mass="1" diaginertia="0.01 0.01 0.01"/><geom name="sa" type="sphere" size="0.05"/></body>
      <body name="b" pos="0 -0.045 0.5"><joint name="jb" type="slide" axis="0 1 0" range="-1 1"/>
        <inertial pos="0 0 0" mass="1" diaginertia="0.01 0.01 0.01"/><geom name="sb" type="sphere" size="0.05"/></body>
    </body></worldbody></mujoco>)");
  o.ik_tasks_file = dir.write("config/t.yaml", R"(tasks:
  - {name: hold_a, frame_name: a, position_cost: 1.0}
  - {name: hold_b, frame_name: b, position_cost: 1.0}
)");
  for (const char * order : {"[[\"sa\"], [\"sb\"]]", "[[\"sb\"], [\"sa\"]]"}) {
    o.collision_pairs_file = dir.write(
      "config/collision_pairs/p.json", std::string("{\"collision_pairs\": [") + order + "]}");
    QpControllerCore core(o);
    ASSERT_EQ(core.collision_pair_count(), 1u);
    ASSERT_NEAR(min_pair_distance(core), -0.01, 1e-9);
    ASSERT_TRUE(core.step().ok) << order;
    EXPECT_NEAR(min_pair_distance(core), 0.005, 1e-6) << order;
    EXPECT_GT(core.configuration()[0], 0.0);  // a moved away from b, along +y
    EXPECT_LT(core.configuration()[1], 0.0);
  }
}

// Forearm capsules crossed deep into each other are brought out again when
// the velocity limits allow it.
TEST(QpStep, CrossedForearmsAreSeparated)
{
  auto o = planar_options();
  o.collision_minimum_distance = 0.01;
  o.collision_recovery_speed = INFINITY;
  o.velocity_limits_file.clear();
  QpControllerCore core(o);
  ASSERT_TRUE(core.sync_configuration_from_positions({0.0, -1.2, 0.0, 1.2}));
  const double before = min_pair_distance(core);
  ASSERT_LT(before, 0.0);
  core.anchor_tasks_to_configuration(true);  // nothing pulls them apart but the rows
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(core.step().ok) << "step " << i;
  EXPECT_GT(min_pair_distance(core), 0.01 - 1e-3) << "started at " << before;
}

TEST(QpStep, ComStaysInsideItsSupportPolygon)
{
  ScratchDir dir;
  auto o = planar_options();
  o.config_root = dir.path();
  o.ik_tasks_file = "ik_tasks.yaml";
  o.collision_pairs_file.clear();
  o.velocity_limits_file = fixture_dir() + "/config/velocity_limits/planar_arms.json";
  // The start COM lies near x = 0.1; the front edge x = 0.13 with margin 0.01
  // stops it at 0.12 while both hands are pulled far forward.
  dir.write("config/ik_tasks.yaml", R"(tasks:
  - {name: left_hand, frame_name: left_tool, position_cost: 1.0}
  - {name: right_hand, frame_name: right_tool, position_cost: 1.0}
com_constraint: {polygon_xy: [[0.13, 0.5], [-0.5, 0.5], [-0.5, -0.5], [0.13, -0.5]], margin: 0.01}
)");
  QpControllerCore core(o);
  const auto com_x = [&] {
    pinocchio::Data data(core.robot_model());
    return pinocchio::centerOfMass(core.robot_model(), data, core.configuration())[0];
  };
  ASSERT_TRUE(core.sync_configuration_from_positions({1.2, 0.8, -1.2, -0.8}));
  ASSERT_LT(com_x(), 0.12);
  for (const char * hand : {"left_hand", "right_hand"}) {
    pinocchio::SE3 far = frame_pose(core, hand[0] == 'l' ? "left_tool" : "right_tool");
    far.translation().x() += 1.0;
    ASSERT_TRUE(core.set_named_task_target(hand, far, false));
  }
  double largest = -1.0;
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(core.step().ok) << "step " << i;
    largest = std::max(largest, com_x());
  }
  EXPECT_LE(largest, 0.12 + 1e-6);
  EXPECT_GT(largest, 0.115);  // the hands did pull it up to the edge
}

TEST(QpStep, LockedAndScaledPrefixesHold)
{
  const auto options = robot_options("scene_teleop_vexa.xml", "ik_tasks.yaml", "pelk_v2.json");
  const auto drive = [](QpControllerCore & core) {
    for (const auto & [task, frame] :
         {std::pair<const char *, const char *>{"left_hand", "left_tool"},
          std::pair<const char *, const char *>{"torso", "torso_link"},
          std::pair<const char *, const char *>{"right_hand", "right_tool"}}) {
      pinocchio::SE3 pose = frame_pose(core, frame);
      pose.translation() += Eigen::Vector3d(0.15, 0.05, 0.1);
      core.set_named_task_target(task, pose, true);
    }
  };
  auto options_free = options;
  options_free.posture_cost = 0.0;
  {
    QpControllerCore core(options_free);
    core.set_mechanical_energy_prefix_scale(core.robot_model().nv, 0.0);
    core.set_locked_velocity_prefix(8);
    drive(core);
    const Eigen::VectorXd q0 = core.configuration();
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(core.step().ok);
    EXPECT_LT((core.configuration().head(8) - q0.head(8)).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_GT((core.configuration().tail(14) - q0.tail(14)).cwiseAbs().maxCoeff(), 1e-2);
  }
  for (const double scale : {0.25, 0.0}) {
    QpControllerCore core(options_free);
    core.set_mechanical_energy_prefix_scale(core.robot_model().nv, 0.0);
    core.set_velocity_limit_prefix_scale(8, scale);
    drive(core);
    const double dt = core.dt();
    Eigen::VectorXd previous = core.configuration();
    const Eigen::VectorXd q0 = previous;
    double largest_ratio = 0.0;
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(core.step().ok);
      for (int j = 0; j < 8; ++j) {
        const double speed = std::abs(core.configuration()[j] - previous[j]) / dt;
        const double limit = core.joint_velocity_limit(j) * scale;
        EXPECT_LE(speed, limit + 1e-7) << "joint " << j << " scale " << scale;
        if (limit > 0) largest_ratio = std::max(largest_ratio, speed / limit);
      }
      previous = core.configuration();
    }
    if (scale > 0.0) {
      EXPECT_GT(largest_ratio, 0.5);  // the bound was reached, so it was the bound that held
    } else {
      EXPECT_LT((core.configuration().head(8) - q0.head(8)).cwiseAbs().maxCoeff(), 1e-9);
    }
  }
}

TEST(QpStep, FailedSolveLeavesTheConfigurationUnchanged)
{
  auto o = planar_options();
  setenv("QP_DEBUG_SOLVE", "1", 1);
  QpControllerCore core(o);
  unsetenv("QP_DEBUG_SOLVE");
  ASSERT_TRUE(core.sync_configuration_from_positions({0.0, -1.2, 0.0, 1.2}));
  ASSERT_LT(min_pair_distance(core), 0.0);
  Access::v_previous(core).setConstant(0.3);
  core.set_locked_velocity_prefix(4);  // the collision row can only be met by moving
  const Eigen::VectorXd q0 = core.configuration();
  CerrCapture err;
  const auto result = core.step();
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.q.empty());
  EXPECT_EQ(core.configuration(), q0);
  EXPECT_EQ(Access::v_previous(core), Eigen::VectorXd::Zero(4));
  EXPECT_FALSE(Access::com_velocity_valid(core));
  EXPECT_EQ(err.text().rfind("[DBG] daqp exitflag=", 0), 0u) << err.text();
  EXPECT_NE(err.text().find(" CI_rows="), std::string::npos);
  EXPECT_NE(err.text().find(" q_="), std::string::npos);
  // Away from the overlap the same core solves again.
  core.set_locked_velocity_prefix(0);
  ASSERT_TRUE(core.sync_configuration_from_positions({0.3, 0.2, -0.3, -0.2}));
  EXPECT_TRUE(core.step().ok);
}

// An unparsable trace context fails the traced step, and that step only:
// the next ones (not traced) go on although the context stays bad.
TEST(QpStep, ExceptionsInsideTheSolveFailTheStep)
{
  ScratchDir dir;
  const std::string trace = dir.path() + "/trace.jsonl";
  setenv("QP_TRACE_PATH", trace.c_str(), 1);
  QpControllerCore core(planar_options());
  unsetenv("QP_TRACE_PATH");
  core.trace_context = "{not json";
  const Eigen::VectorXd q0 = core.configuration();
  CerrCapture err;
  const auto result = core.step();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(core.configuration(), q0);
  EXPECT_EQ(err.text().rfind("QP step failed: ", 0), 0u) << err.text();
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(core.step().ok) << "step " << i;
  EXPECT_FALSE(core.step().ok);  // the next traced solve, still with the bad context
  core.trace_context.clear();
  EXPECT_TRUE(core.step().ok);
}

TEST(QpStep, SuccessfulStepStaysInsideLimitsAndReturnsTheConfiguration)
{
  QpControllerCore core(planar_options());
  pinocchio::SE3 far = frame_pose(core, "left_tool");
  far.translation() += Eigen::Vector3d(-2.0, 2.0, 0.0);
  core.set_named_task_target("left_hand", far, false);
  for (int i = 0; i < 300; ++i) {
    const auto result = core.step();
    ASSERT_TRUE(result.ok);
    ASSERT_EQ(result.q.size(), 4u);
    for (int j = 0; j < 4; ++j) {
      EXPECT_EQ(result.q[j], core.configuration()[j]);
      EXPECT_LE(std::abs(result.q[j]), 2.5);
    }
  }
}

}  // namespace
}  // namespace tobrin_qp_controller

namespace tobrin_qp_controller
{
namespace
{

// Pairs far apart skip the exact distance query; every pair that the exact
// query puts within the detection distance must still give its row.
TEST(CollisionRows, EveryPairWithinTheDetectionDistanceGivesARow)
{
  const auto with_pairs = robot_options("scene_teleop_vexa.xml", "ik_tasks.yaml", "pelk_v2.json");
  auto without_pairs = with_pairs;
  without_pairs.collision_pairs_file.clear();
  QpControllerCore core(with_pairs);
  QpControllerCore bare(without_pairs);
  const auto & model = core.robot_model();
  std::srand(7);
  int rows_seen = 0;
  for (int trial = 0; trial < 60; ++trial) {
    std::vector<double> q(static_cast<std::size_t>(model.nq));
    for (int i = 0; i < model.nq; ++i) {
      const double u = static_cast<double>(std::rand()) / RAND_MAX;
      q[i] = model.lowerPositionLimit[i] +
             u * (model.upperPositionLimit[i] - model.lowerPositionLimit[i]);
    }
    ASSERT_TRUE(core.sync_configuration_from_positions(q));
    ASSERT_TRUE(bare.sync_configuration_from_positions(q));
    Eigen::MatrixXd CI, CI_bare;
    Eigen::VectorXd ci0, ci0_bare;
    core.build_constraints(CI, ci0);
    bare.build_constraints(CI_bare, ci0_bare);

    pinocchio::Data data(model);
    pinocchio::GeometryData gdata(Access::geometry(core));
    pinocchio::computeDistances(model, data, Access::geometry(core), gdata, core.configuration());
    int expected = 0;
    for (const auto & r : gdata.distanceResults)
      if (r.min_distance <= 0.15) ++expected;
    EXPECT_EQ(CI.rows() - CI_bare.rows(), expected) << "trial " << trial;
    rows_seen += expected;
  }
  EXPECT_GT(rows_seen, 60);  // the sample does bring pairs close
}

}  // namespace
}  // namespace tobrin_qp_controller
