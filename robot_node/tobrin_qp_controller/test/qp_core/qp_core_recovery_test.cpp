// Getting out of bad states: a capsule that starts inside a box and is pulled
// further in, witness points that coincide, a centre of mass far outside its
// polygon, and pair types the control loop cannot query.
#include "qp_core_test_support.hpp"

#include <pinocchio/algorithm/center-of-mass.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/geometry.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace tobrin_qp_controller
{
namespace
{

double pair_distance(QpControllerCore & core, std::size_t pair)
{
  const auto & model = core.robot_model();
  pinocchio::Data data(model);
  pinocchio::GeometryData gdata(Access::geometry(core));
  pinocchio::computeDistances(model, data, Access::geometry(core), gdata, core.configuration());
  return gdata.distanceResults[pair].min_distance;
}

// A tilted capsule on two slides beside a torso box; its tip task pulls it
// into the box. The capsule's surface starts 1 cm inside the box's +x face.
struct CapsuleAndTorso
{
  ScratchDir dir;
  QpControllerCore::Options options;
  CapsuleAndTorso()
  {
    options.config_root = dir.path();
    options.collision_minimum_distance = 0.005;
    options.posture_cost = 0.0;
    options.model_file =
      dir.write("arm.xml", R"(<mujoco model="arm"><compiler autolimits="true"/><worldbody>
    <body name="stand"><inertial pos="0 0 0" mass="5" diaginertia="0.1 0.1 0.1"/>
      <geom name="torso" type="box" size="0.1 0.15 0.2" pos="0 0 0.5"/>
      <body name="slider" pos="0 0 0.5"><joint name="jx" type="slide" axis="1 0 0" range="-1 1"/>
        <inertial pos="0 0 0" mass="1" diaginertia="0.01 0.01 0.01"/>
        <body name="hand"><joint name="jy" type="slide" axis="0 1 0" range="-1 1"/>
          <inertial pos="0 0 0" mass="1" diaginertia="0.01 0.01 0.01"/>
          <geom name="forearm" type="capsule" size="0.04" fromto="0.19 0 -0.1 0.13 0 0.1"/>
          <site name="tip" pos="0.13 0 0.1"/>
        </body></body>
    </body></worldbody></mujoco>)");
    options.ik_tasks_file =
      dir.write("config/t.yaml", "tasks:\n  - {name: tip, frame_name: tip, position_cost: 1.0}\n");
    options.collision_pairs_file = dir.write(
      "config/collision_pairs/p.json", R"({"collision_pairs": [[["forearm"], ["torso"]]]})");
    // One period at 0.5 m/s moves 2 mm: far less than the 15 mm back to the
    // minimum distance.
    options.velocity_limits_file =
      dir.write("config/velocity_limits/v.json", R"({"velocity_limits": {"jx": 0.5, "jy": 0.5}})");
  }
};

// The capsule separates at the recovery speed while its task keeps pulling it
// in, then holds the minimum distance; without the cap no step is feasible.
TEST(CollisionRecovery, CapsuleStartingInsideABoxIsPushedOut)
{
  CapsuleAndTorso fixture;
  {
    auto uncapped = fixture.options;
    uncapped.collision_recovery_speed = INFINITY;
    QpControllerCore core(uncapped);
    EXPECT_FALSE(core.step().ok);
  }
  QpControllerCore core(fixture.options);
  ASSERT_EQ(core.collision_pair_count(), 1u);
  const double start = pair_distance(core, 0);
  ASSERT_NEAR(start, -0.01, 1e-9);
  // Pull the tip towards the box centre.
  pinocchio::SE3 target = pinocchio::SE3::Identity();
  target.translation() = Eigen::Vector3d(0.0, 0.0, 0.6);
  ASSERT_TRUE(core.set_named_task_target("tip", target, false));
  const double dt = core.dt(), speed = fixture.options.collision_recovery_speed;
  double previous = start;
  for (int i = 1; i <= 200; ++i) {
    ASSERT_TRUE(core.step().ok) << "step " << i;
    const double now = pair_distance(core, 0);
    if (previous < 0.005 - 1e-6) {
      // Still too close: it separated by at least the recovery speed's share
      // of one period (the distance is linear here up to the tilt).
      EXPECT_GE(now - previous, std::min(speed * dt, 0.005 - previous) - 1e-6) << "step " << i;
    } else {
      EXPECT_GE(now, 0.005 - 1e-6) << "step " << i;
    }
    previous = now;
  }
  EXPECT_NEAR(previous, 0.005, 1e-4);  // held at the minimum while pulled in
}

// Touching spheres: the witness points coincide, so the row takes the
// result's normal instead of dividing by their zero distance.
TEST(CollisionRecovery, CoincidingWitnessPointsStillGiveTheRow)
{
  ScratchDir dir;
  QpControllerCore::Options o;
  o.config_root = dir.path();
  o.collision_minimum_distance = 0.005;
  o.model_file =
    dir.write("spheres.xml", R"(<mujoco model="spheres"><compiler autolimits="true"/><worldbody>
    <body name="stand"><inertial pos="0 0 0" mass="1" diaginertia="0.1 0.1 0.1"/>
      <body name="a" pos="0 0.05 0.5"><joint name="ja" type="slide" axis="0 1 0" range="-1 1"/>
        <inertial pos="0 0 0" mass="1" diaginertia="0.01 0.01 0.01"/><geom name="sa" type="sphere" size="0.05"/></body>
      <body name="b" pos="0 -0.05 0.5"><joint name="jb" type="slide" axis="0 1 0" range="-1 1"/>
        <inertial pos="0 0 0" mass="1" diaginertia="0.01 0.01 0.01"/><geom name="sb" type="sphere" size="0.05"/></body>
    </body></worldbody></mujoco>)");
  o.ik_tasks_file = dir.write("config/t.yaml", "tasks: []\n");
  o.collision_pairs_file =
    dir.write("config/collision_pairs/p.json", R"({"collision_pairs": [[["sa"], ["sb"]]]})");
  QpControllerCore core(o);
  ASSERT_EQ(core.collision_pair_count(), 1u);
  ASSERT_NEAR(pair_distance(core, 0), 0.0, 1e-15);
  Eigen::MatrixXd CI;
  Eigen::VectorXd ci0;
  core.build_constraints(CI, ci0);
  // Two rows per slide from its range, then the collision row.
  ASSERT_EQ(CI.rows(), 5);
  const Eigen::RowVectorXd row = CI.row(4);
  ASSERT_TRUE(row.allFinite());
  EXPECT_LT((row - core.dt() * Eigen::RowVector2d(1.0, -1.0)).norm(), 1e-12);  // a up, b down
  EXPECT_NEAR(ci0[4], -o.collision_recovery_speed * core.dt(), 1e-15);         // 5 mm short: capped
  ASSERT_TRUE(core.step().ok);
  EXPECT_GT(pair_distance(core, 0), 0.0);
}

// A centre of mass 0.9 m outside one edge of its polygon: that edge's row
// asks for no more than the recovery speed, and the step can give it.
TEST(ComRecovery, FarOutsideThePolygonTheInwardSpeedIsCapped)
{
  ScratchDir dir;
  auto o = planar_options();
  o.config_root = dir.path();
  o.ik_tasks_file = "ik_tasks.yaml";
  o.collision_pairs_file.clear();
  o.velocity_limits_file = fixture_dir() + "/config/velocity_limits/planar_arms.json";
  dir.write("config/ik_tasks.yaml", R"(tasks:
  - {name: left_hand, frame_name: left_tool, position_cost: 1.0}
com_constraint: {polygon_xy: [[1.0, -0.5], [2.0, -0.5], [2.0, 0.5], [1.0, 0.5]], recovery_speed: 0.04}
)");
  QpControllerCore core(o);
  ASSERT_TRUE(Access::com_enabled(core));
  const double dt = core.dt();
  const double x0 = core.center_of_mass().x();
  ASSERT_LT(x0, 0.6);
  Eigen::MatrixXd CI;
  Eigen::VectorXd ci0;
  core.build_constraints(CI, ci0);
  // The last four rows are the edges in order: y = -0.5 (inside: its margin),
  // x = 2 (inside), y = 0.5 (inside), x = 1 (outside: capped).
  const Eigen::Index first = CI.rows() - 4;
  const double y0 = core.center_of_mass().y();
  EXPECT_NEAR(ci0[first], y0 + 0.5, 1e-12);
  EXPECT_NEAR(ci0[first + 1], 2.0 - x0, 1e-12);
  EXPECT_NEAR(ci0[first + 2], 0.5 - y0, 1e-12);
  EXPECT_NEAR(ci0[first + 3], -0.04 * dt, 1e-15);
  const auto result = core.step();
  ASSERT_TRUE(result.ok);
  pinocchio::Data data(core.robot_model());
  const double x1 = pinocchio::centerOfMass(core.robot_model(), data, core.configuration())[0];
  EXPECT_GE(x1 - x0, 0.9 * 0.04 * dt);  // moved inward (the row is linearised over one period)
}

// A cylinder against a box has no closed form: such a pair is refused while
// the core is built, not left to abort the control loop.
TEST(CollisionPairs, PairWithoutAClosedFormEndsConstruction)
{
  ScratchDir dir;
  QpControllerCore::Options o;
  o.config_root = dir.path();
  o.model_file = dir.write("m.xml", R"(<mujoco model="m"><compiler autolimits="true"/><worldbody>
    <body name="stand"><inertial pos="0 0 0" mass="1" diaginertia="0.1 0.1 0.1"/>
      <geom name="plate" type="box" size="0.2 0.2 0.02"/>
      <body name="arm" pos="0 0 0.3"><joint name="j" type="slide" axis="0 0 1" range="-1 1"/>
        <inertial pos="0 0 0" mass="1" diaginertia="0.01 0.01 0.01"/>
        <geom name="can" type="cylinder" size="0.05 0.1"/><geom name="ball" type="sphere" size="0.05"/></body>
    </body></worldbody></mujoco>)");
  o.ik_tasks_file = dir.write("config/t.yaml", "tasks: []\n");
  o.collision_pairs_file = dir.write(
    "config/collision_pairs/p.json", R"({"collision_pairs": [[["ball", "can"], ["plate"]]]})");
  try {
    QpControllerCore core(o);
    FAIL() << "constructed";
  } catch (const std::invalid_argument & e) {
    EXPECT_STREQ(
      e.what(),
      "Collision pair 'can' / 'plate': no distance for a cylinder against a box in the "
      "control loop");
  }
}

}  // namespace
}  // namespace tobrin_qp_controller
