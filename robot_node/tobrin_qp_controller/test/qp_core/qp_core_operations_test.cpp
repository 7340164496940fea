// Operations between steps and the pieces of one solve: targets and poses,
// configuration sync and holds, joint rows, runtime scaling, the objective,
// the hand-tracking projector, the ZMP estimate and the trace.
#include "qp_core_test_support.hpp"

#include <pinocchio/algorithm/center-of-mass.hpp>
#include <pinocchio/algorithm/frames.hpp>

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace tobrin_qp_controller
{
namespace
{

// Each test builds its own QpControllerCore from the planar options, the full-body options or
// small files in a scratch folder, then drives it through its setters, build_constraints, solve_qp
// or step. Options and task files are read at construction, so they have to be ready before the
// core is made. Results are checked through public getters, through Access into the core's private
// state, or through the trace file. Where a test calls one piece of a solve directly, it first
// brings the kinematics up to the current configuration. Many checks compare doubles exactly,
// because a stored value must be a plain copy, a clamp or a true zero.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Bounds that the joint rows give velocity i: {lower, upper}, +-inf when absent.
std::pair<double, double> joint_bounds(QpControllerCore & core, int i)
{
  Eigen::MatrixXd CI;
  Eigen::VectorXd ci0;
  core.build_constraints(CI, ci0);
  double lower = -std::numeric_limits<double>::infinity();
  double upper = std::numeric_limits<double>::infinity();
  // A row means CI * v + ci0 >= 0. The row -v_i + 0.5 >= 0 therefore gives an upper bound of 0.5,
  // and +v_i + 0.5 >= 0 a lower bound of -0.5. Rows that are not exactly a signed unit vector,
  // such as collision or centre of mass rows, are passed over.
  for (Eigen::Index r = 0; r < CI.rows(); ++r) {
    Eigen::RowVectorXd unit = Eigen::RowVectorXd::Zero(CI.cols());
    unit[i] = 1.0;
    if (CI.row(r) == -unit) upper = ci0[r];
    // A locked joint has ci0 = 0, which turns into -0.0 here. That still compares equal to the 0.0
    // the tests expect.
    if (CI.row(r) == unit) lower = -ci0[r];
  }
  return {lower, upper};
}

// Without the pairs file there are no collision rows, so row counts, joint bounds and task
// behaviour depend on the other inputs alone.
QpControllerCore::Options no_pairs()
{
  auto o = planar_options();
  o.collision_pairs_file.clear();
  return o;
}

TEST(TaskTargets, PoseValidity)
{
  QpControllerCore core(planar_options());
  const pinocchio::SE3 good = Access::task(core, "left_hand").target;
  std::vector<pinocchio::SE3> bad(3, good);
  bad[0].translation().x() = kNaN;
  // Scaling gives R * R^T = 1.002001 * I, an error the validity check has to notice, while the
  // 1e-9 error further down has to pass.
  bad[1].rotation() *= 1.001;
  // Flipping one column keeps the matrix orthogonal and changes the determinant to -1, so testing
  // orthogonality alone would let this pose through.
  bad[2].rotation().col(2) *= -1.0;  // reflection
  for (const auto & pose : bad) {
    EXPECT_FALSE(core.set_named_task_target("left_hand", pose, false));
    EXPECT_FALSE(core.set_named_task_relative_target("left_hand", pose));
  }
  // Exact equality shows that the refused calls stored nothing, not even the valid parts of a bad
  // pose.
  EXPECT_EQ(Access::task(core, "left_hand").target, good);
  pinocchio::SE3 nearly = good;
  nearly.rotation() = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  // An error of this size is what rounding in a caller's arithmetic can leave, so it must not cost
  // the caller the target.
  nearly.rotation()(0, 0) += 1e-9;
  EXPECT_TRUE(core.set_named_task_target("left_hand", nearly, false));
  // An unknown task name is reported by the return value, not by an exception.
  EXPECT_FALSE(core.set_named_task_target("nobody", good, false));
}

TEST(TaskTargets, OffsetsAndRelativeTasks)
{
  ScratchDir dir;
  auto o = no_pairs();
  // The options name the file as t.yaml and the core finds it in the config folder under
  // config_root, which is why it is written as config/t.yaml.
  o.config_root = dir.path();
  o.ik_tasks_file = "t.yaml";
  dir.write("config/t.yaml", R"(tasks:
  - {name: abs, frame_name: left_tool, position_cost: 1, offset_se3: [0, 0, 0.1, 0, 0, 0, 1]}
  - {name: rel, type: relative_frame, frame_name: left_tool, root_name: right_tool, position_cost: 1,
     offset_se3: [0.2, 0, 0, 0, 0, 0, 1]}
)");
  QpControllerCore core(o);
  pinocchio::SE3 pose = pinocchio::SE3::Identity();
  pose.translation() = Eigen::Vector3d(0.5, 0.1, 0.4);
  // With true the task's offset is applied to the pose: z becomes 0.4 + 0.1 = 0.5.
  ASSERT_TRUE(core.set_named_task_target("abs", pose, true));
  EXPECT_TRUE(
    Access::task(core, "abs").target.translation().isApprox(Eigen::Vector3d(0.5, 0.1, 0.5)));
  // With false the pose is stored as given. Exact equality also shows that the earlier offset does
  // not linger in the target.
  ASSERT_TRUE(core.set_named_task_target("abs", pose, false));
  EXPECT_EQ(Access::task(core, "abs").target, pose);

  // A task without a root frame has nothing to be relative to, so the call is refused. For "rel"
  // the same pose is taken with its offset: x becomes 0.5 + 0.2 = 0.7.
  EXPECT_FALSE(core.set_named_task_relative_target("abs", pose));
  ASSERT_TRUE(core.set_named_task_relative_target("rel", pose));
  EXPECT_TRUE(
    Access::task(core, "rel").target.translation().isApprox(Eigen::Vector3d(0.7, 0.1, 0.4)));
  // A world pose of a relative task is expressed in its root frame.
  const pinocchio::SE3 root = Access::data(core).oMf[core.robot_model().getFrameId("right_tool")];
  // Passing false leaves out the 0.2 offset, so the stored target is the pose seen from right_tool
  // and nothing more.
  ASSERT_TRUE(core.set_named_task_target("rel", pose, false));
  EXPECT_TRUE(Access::task(core, "rel").target.isApprox(root.inverse() * pose));
  // The constructor anchored the relative target where the task was.
  QpControllerCore fresh(o);
  const auto & task = Access::task(fresh, "rel");
  EXPECT_TRUE(task.target.isApprox(fresh.current_task_placement(task)));
}

TEST(TaskTargets, AnchorsAndComTargets)
{
  ScratchDir dir;
  auto o = no_pairs();
  o.config_root = dir.path();
  o.ik_tasks_file = "t.yaml";
  dir.write("config/t.yaml", R"(tasks:
  - {name: hand, frame_name: left_tool, position_cost: 1}
  - {name: com_file, type: com, cost_xyz: [1, 1, 0], target: [0.1, 0.0, 0.4]}
  - {name: com_zero, type: com, cost_xyz: [1, 1, 0]}
)");
  QpControllerCore core(o);
  const Eigen::Vector3d com = Access::data(core).com[0];
  // A target in the file is kept as written, while a COM task without one starts at the robot's
  // present centre of mass, so it asks for no motion at first.
  EXPECT_EQ(Access::task(core, "com_file").com_target, Eigen::Vector3d(0.1, 0.0, 0.4));
  EXPECT_EQ(Access::task(core, "com_zero").com_target, com);
  // With true the COM targets are anchored too, and even the one given in the file is replaced by
  // the present centre of mass.
  core.anchor_tasks_to_configuration(true);
  EXPECT_EQ(Access::task(core, "com_file").com_target, com);
  pinocchio::SE3 elsewhere = Access::task(core, "hand").target;
  // The target is moved 0.2 m away so that anchoring has something to undo.
  elsewhere.translation().x() += 0.2;
  core.set_named_task_target("hand", elsewhere, false);
  // An unknown name is ignored: it neither throws nor touches the target of another task.
  core.anchor_named_task_to_configuration("nobody");
  EXPECT_EQ(Access::task(core, "hand").target, elsewhere);
  core.anchor_named_task_to_configuration("hand");
  EXPECT_TRUE(Access::task(core, "hand")
                .target.isApprox(core.current_task_placement(Access::task(core, "hand"))));
}

TEST(Configuration, SyncFromPositions)
{
  QpControllerCore core(planar_options());
  const Eigen::VectorXd q0 = core.configuration();
  // Nonzero velocities make it visible whether a call resets them: the refused syncs must leave
  // them alone and the accepted one must clear them.
  Access::v_previous(core).setConstant(1.0);
  // One position is missing for the four joints. Wrong length, NaN and infinity each refuse the
  // whole vector, so the valid entries are not taken over either.
  EXPECT_FALSE(core.sync_configuration_from_positions({0.1, 0.2, 0.3}));
  EXPECT_FALSE(core.sync_configuration_from_positions({0.1, kNaN, 0.3, 0.4}));
  EXPECT_FALSE(core.sync_configuration_from_positions({0.1, INFINITY, 0.3, 0.4}));
  EXPECT_EQ(core.configuration(), q0);
  EXPECT_EQ(Access::v_previous(core), Eigen::VectorXd::Constant(4, 1.0));
  // Values beyond the limits are clamped, not refused: 3.0 becomes 2.5 and -3.0 becomes -2.5. The
  // posture reference follows the clamped configuration, so the posture task does not pull back to
  // the old pose.
  ASSERT_TRUE(core.sync_configuration_from_positions({3.0, -3.0, 0.5, -0.5}));
  EXPECT_EQ(core.configuration(), Eigen::Vector4d(2.5, -2.5, 0.5, -0.5));
  EXPECT_EQ(Access::q_posture(core), core.configuration());
  EXPECT_EQ(Access::v_previous(core), Eigen::VectorXd::Zero(4));
  // A limit of 1e20 or more counts as absent.
  Access::model(core).lowerPositionLimit[0] = -1e20;
  ASSERT_TRUE(core.sync_configuration_from_positions({-30.0, 0, 0, 0}));
  // With the usual limit this would have been clamped to -2.5.
  EXPECT_EQ(core.configuration()[0], -30.0);
}

TEST(Configuration, JointHoldMask)
{
  QpControllerCore core(planar_options());
  Access::v_previous(core).setConstant(1.0);
  const Eigen::VectorXd q0 = core.configuration();
  // Joint 1 is held at the position it already has, and the 9.0 entries belong to joints that are
  // not held, so they must have no effect. The configuration therefore stays the same and only
  // joint 1 loses its previous velocity.
  core.set_joint_hold_mask({false, true}, {9.0, q0[1], 9.0, 9.0});  // short mask: the rest not held
  EXPECT_EQ(core.configuration(), q0);
  EXPECT_EQ(Access::v_previous(core), Eigen::Vector4d(1.0, 0.0, 1.0, 1.0));
  EXPECT_EQ(joint_bounds(core, 1), std::make_pair(0.0, 0.0));
  // A new mask replaces the old one. Joint 1 is free again, with its loaded limit of 2.0 back, and
  // joint 2 is moved to 0.25 at once and held there.
  core.set_joint_hold_mask({false, false, true, false}, {0, 0, 0.25, 0});
  EXPECT_EQ(core.configuration()[2], 0.25);
  EXPECT_EQ(Access::q_posture(core)[2], 0.25);
  EXPECT_EQ(joint_bounds(core, 1).second, 2.0);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(core.step().ok);
  // Both bounds of a held joint are zero, so fifty steps may not add even a rounding error to its
  // position.
  EXPECT_EQ(core.configuration()[2], 0.25);
}

TEST(JointRows, BoundsFromLimitsScalesAndHolds)
{
  auto o = no_pairs();
  QpControllerCore core(o);
  core.set_velocity_limit_scale(0.5);
  // The scales multiply onto the loaded limit of 2.0: joint 0 gets 2.0 * 0.5 * 0.5 = 0.5, and
  // joint 1, outside the range, gets 2.0 * 0.5 = 1.0. The joint scale of 0.25 below then brings
  // joint 1 to 0.25.
  core.set_velocity_limit_range_scale(0, 1, 0.5);
  EXPECT_EQ(joint_bounds(core, 0), std::make_pair(-0.5, 0.5));
  EXPECT_EQ(joint_bounds(core, 1), std::make_pair(-1.0, 1.0));
  core.set_joint_velocity_limit_scale(1, 0.25);
  EXPECT_EQ(joint_bounds(core, 1), std::make_pair(-0.25, 0.25));

  // A joint 0.01 above its upper limit is driven back in exactly one period.
  QpControllerCore outside(o);
  Access::model(outside).upperPositionLimit[0] = 0.29;
  // The lower limit is put far away so that it plays no part in the bounds.
  Access::model(outside).lowerPositionLimit[0] = -100.0;
  Access::q(outside)[0] = 0.30;
  const auto [lower, upper] = joint_bounds(outside, 0);
  // The way back takes (0.29 - 0.30) / 0.004 = -2.5, which is faster than the velocity limit of
  // 2.0 allows. A lower bound of -2.0 would lie above this upper bound and leave no solution, so
  // the lower bound gives way and both become -2.5.
  EXPECT_NEAR(upper, -2.5, 1e-12);
  EXPECT_EQ(lower, upper);

  // No velocity limit: rows from the position limits only, none without them.
  QpControllerCore plain(o);
  auto & model = Access::model(plain);
  const double q0 = plain.configuration()[3];
  auto lims = joint_bounds(plain, 3);
  EXPECT_DOUBLE_EQ(lims.second, 2.0);
  ScratchDir dir;
  auto unlimited = o;
  unlimited.velocity_limits_file.clear();
  QpControllerCore free_core(unlimited);
  lims = joint_bounds(free_core, 3);
  // The bound is the speed that reaches the position limit in one period of 0.004 s. A joint at
  // 0.5 would get 500 upward and -750 downward.
  EXPECT_DOUBLE_EQ(lims.second, (2.5 - q0) / 0.004);
  EXPECT_DOUBLE_EQ(lims.first, (-2.5 - q0) / 0.004);
  // An infinite limit and one of size 1e20 both count as absent, so neither side produces a row.
  Access::model(free_core).upperPositionLimit[3] = INFINITY;
  Access::model(free_core).lowerPositionLimit[3] = -1e20;
  lims = joint_bounds(free_core, 3);
  EXPECT_TRUE(std::isinf(lims.first) && std::isinf(lims.second));
  (void)model;

  // Locked range: both rows with bound 0.
  core.set_locked_velocity_range(2, 4);
  // The end of the range is exclusive, so (2, 4) locks joints 2 and 3.
  EXPECT_EQ(joint_bounds(core, 3), std::make_pair(0.0, 0.0));

  // A global scale of 0 stops the limited joints rather than freeing them.
  core.set_velocity_limit_scale(0.0);
  EXPECT_EQ(joint_bounds(core, 0), std::make_pair(0.0, 0.0));
  EXPECT_EQ(joint_bounds(core, 1), std::make_pair(0.0, 0.0));
}

TEST(VelocityScaling, Setters)
{
  QpControllerCore core(planar_options());
  // Range ends are clamped to the four velocities: -3 becomes 0 and 1000 becomes 4. An end before
  // the start is raised to the start, so (3, 1) turns into the empty range (3, 3).
  core.set_locked_velocity_range(-3, 2);
  EXPECT_EQ(Access::locked(core), std::make_pair(0, 2));
  core.set_locked_velocity_range(3, 1);
  EXPECT_EQ(Access::locked(core), std::make_pair(3, 3));
  core.set_locked_velocity_range(0, 1000);
  EXPECT_EQ(Access::locked(core), std::make_pair(0, 4));
  core.set_locked_velocity_prefix(-1);
  EXPECT_EQ(Access::locked(core), std::make_pair(0, 0));
  // Locking a range forgets the previous velocity of that range only.
  Access::v_previous(core).setConstant(0.3);
  core.set_locked_velocity_range(1, 3);
  EXPECT_EQ(Access::v_previous(core), Eigen::Vector4d(0.3, 0.0, 0.0, 0.3));

  // A scale can slow the joints but not raise them above their loaded limits, so 1.7 is stored as
  // 1.0.
  core.set_velocity_limit_scale(1.7);
  EXPECT_EQ(Access::velocity_limit_scale(core), 1.0);
  core.set_velocity_limit_scale(-0.2);
  EXPECT_EQ(Access::velocity_limit_scale(core), 0.0);
  core.set_velocity_limit_scale(kNaN);
  EXPECT_EQ(Access::velocity_limit_scale(core), 0.0);

  struct Case
  {
    double scale, stored;
    bool zeroes;
  };
  // NaN comes right after 0.5, so the stored 0.0 must come from NaN itself and cannot be left over
  // from the case before.
  for (const Case c :
       {Case{2.0, 1.0, false}, Case{0.0, 0.0, true}, Case{-1.0, 0.0, true}, Case{0.5, 0.5, false},
        Case{kNaN, 0.0, true}}) {
    Access::v_previous(core).setConstant(1.0);
    core.set_velocity_limit_range_scale(0, 3, c.scale);
    EXPECT_EQ(Access::range_scale(core), c.stored) << c.scale;
    EXPECT_EQ(Access::scaled(core), std::make_pair(0, 3));
    // A scale that ends up as zero also clears the previous velocity inside the range. Joint 3
    // lies outside [0, 3) and keeps its value in each case.
    EXPECT_EQ(Access::v_previous(core)[0], c.zeroes ? 0.0 : 1.0) << c.scale;
    EXPECT_EQ(Access::v_previous(core)[3], 1.0);
  }
  core.set_velocity_limit_prefix_scale(9, 1.0);
  EXPECT_EQ(Access::scaled(core), std::make_pair(0, 4));

  Access::v_previous(core).setConstant(1.0);
  // Slowing a joint keeps its previous velocity, and stopping it clears that velocity.
  core.set_joint_velocity_limit_scale(3, 0.25);
  EXPECT_EQ(Access::v_previous(core)[3], 1.0);
  core.set_joint_velocity_limit_scale(3, 0.0);
  EXPECT_EQ(Access::v_previous(core)[3], 0.0);
  // Negative and NaN joint scales stop the joint. An invalid scale must not leave it free to move.
  for (const double bad : {-0.5, kNaN}) {
    Access::v_previous(core)[2] = 1.0;
    core.set_joint_velocity_limit_scale(2, bad);
    EXPECT_EQ(joint_bounds(core, 2), std::make_pair(0.0, 0.0)) << bad;
    EXPECT_EQ(Access::v_previous(core)[2], 0.0);
  }
  core.set_joint_velocity_limit_scale(99, 0.0);  // outside the model: ignored
  EXPECT_EQ(core.joint_velocity_limit(3), 2.0);  // the loaded limit regardless of scales
  EXPECT_EQ(core.joint_velocity_limit(99), 0.0);

  // Energy costs: loaded value 1e-4 on joint 1; scaling does not accumulate.
  core.set_mechanical_energy_prefix_scale(2, 10.0);
  EXPECT_DOUBLE_EQ(Access::energy_costs(core)[1], 1e-3);
  // The factor applies to the loaded costs and not to the current ones. Otherwise a factor of 1.0
  // would leave the 1e-3 from the call before.
  core.set_mechanical_energy_prefix_scale(2, 1.0);
  EXPECT_EQ(Access::energy_costs(core), Access::loaded_energy_costs(core));
  core.set_mechanical_energy_prefix_scale(2, -1.0);
  EXPECT_EQ(Access::energy_costs(core)[1], 0.0);
  // The prefix now covers joint 0 alone, so joint 1 goes from 0 back to its loaded 1e-4: each call
  // rebuilds the costs outside its prefix as well.
  core.set_mechanical_energy_prefix_scale(1, kNaN);
  EXPECT_EQ(Access::energy_costs(core)[1], 1e-4);
}

TEST(Objective, RestWithoutCostsAndTheSolverWarning)
{
  ScratchDir dir;
  auto o = no_pairs();
  o.config_root = dir.path();
  o.ik_tasks_file = "t.yaml";
  o.velocity_limits_file.clear();
  // With no task and these costs at zero, nothing asks for motion. The solve must still succeed
  // and answer with rest, even with a negative qp_damping.
  o.posture_cost = 0.0;
  o.damping_cost = 0.0;
  o.kinetic_cost = 0.0;
  o.qp_damping = -1.0;
  o.qp_solver = "osqp";
  dir.write("config/t.yaml", "tasks: []\n");
  QpControllerCore core(o);
  // Capturing starts after construction, so the warning comes from a solve. Two solves follow and
  // the text holds one line, so it is given once per core.
  CerrCapture err;
  Eigen::VectorXd v;
  ASSERT_TRUE(core.solve_qp(v));
  EXPECT_EQ(v, Eigen::VectorXd::Zero(4));
  ASSERT_TRUE(core.solve_qp(v));
  EXPECT_EQ(err.text(), "[WARN] qp_solver 'osqp' is not supported anymore, using daqp\n");
}

TEST(Objective, FrameTaskTerms)
{
  QpControllerCore core(no_pairs());
  auto & task = Access::task(core, "left_hand");
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(4, 4);
  Eigen::VectorXd g = Eigen::VectorXd::Zero(4);
  core.update_kinematics();
  core.add_frame_task(task, H, g);
  EXPECT_GT(H.norm(), 0.0);
  EXPECT_EQ(g, Eigen::VectorXd::Zero(4));  // at its target: no pull, no damping
  const Eigen::MatrixXd H_at_target = H;
  task.target.translation().x() += 0.01;
  // Both are cleared so that the comparison below sets the terms of one call against those of
  // another.
  H.setZero();
  g.setZero();
  core.add_frame_task(task, H, g);
  EXPECT_GT(g.norm(), 0.0);
  // error-proportional damping: lm * sum w (dt e)^2 = 1 * 1 * 0.01^2 on the diagonal
  EXPECT_NEAR((H - H_at_target)(0, 0), 1e-4, 1e-12);
  // The configuration has not moved, so the Jacobian part of H cancels in the difference. What
  // remains is the damping, which has no entries off the diagonal.
  EXPECT_NEAR((H - H_at_target)(0, 1), 0.0, 1e-12);
}

TEST(HandTracking, ProjectorOfTheHandRows)
{
  {
    ScratchDir dir;
    auto o = no_pairs();
    o.config_root = dir.path();
    o.ik_tasks_file = "t.yaml";
    dir.write(
      "config/t.yaml",
      "tasks:\n  - {name: left_elbow, frame_name: left_link2, position_cost: 1}\n");
    QpControllerCore core(o);
    core.update_kinematics();
    // An elbow task is not a hand task. With no hand rows to protect, the projector leaves each
    // joint motion as it is.
    EXPECT_EQ(core.hand_tracking_nullspace(), Eigen::MatrixXd::Identity(4, 4));
  }
  QpControllerCore core(no_pairs());
  core.update_kinematics();
  const Eigen::MatrixXd N = core.hand_tracking_nullspace();
  // The comparison is exact, so symmetry within rounding is not enough here.
  EXPECT_EQ(N, N.transpose());
  // both planar hands fix every joint: nothing is left for elbows or posture
  EXPECT_LT(N.norm(), 1e-9);

  // With priority, an elbow target that needs hand motion moves no hand.
  core.hand_tracking_priority = true;
  auto & elbow = Access::task(core, "left_elbow");
  elbow.position_cost = 1.0;
  elbow.target.translation().y() += 0.1;
  // Copied before stepping, as the place where the hand has to stay.
  const pinocchio::SE3 hand = Access::task(core, "left_hand").target;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(core.step().ok);
  // The last step moved the configuration, so the kinematics are refreshed before the hand's
  // placement is read.
  core.update_kinematics();
  EXPECT_LT(
    (core.current_task_placement(Access::task(core, "left_hand")).translation() -
     hand.translation())
      .norm(),
    1e-4);
  // Without priority the same elbow target competes with the hand by weight and pulls it more than
  // 1 mm away. This shows that the elbow target really conflicts with the hand, so the check above
  // was not met for want of a conflict.
  core.hand_tracking_priority = false;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(core.step().ok);
  core.update_kinematics();
  EXPECT_GT(
    (core.current_task_placement(Access::task(core, "left_hand")).translation() -
     hand.translation())
      .norm(),
    1e-3);
}

TEST(ComState, ZmpEstimateAfterTheSecondStep)
{
  ScratchDir dir;
  auto o = no_pairs();
  o.config_root = dir.path();
  o.ik_tasks_file = "t.yaml";
  dir.write("config/t.yaml", R"(tasks:
  - {name: left_hand, frame_name: left_tool, position_cost: 1}
com_constraint: {polygon_xy: [[1, 1], [-1, 1], [-1, -1], [1, -1]], mode: zmp}
)");
  QpControllerCore core(o);
  Eigen::MatrixXd CI;
  Eigen::VectorXd ci0;
  core.build_constraints(CI, ci0);
  // Counted while no ZMP value exists yet, as the baseline for the count after two steps.
  const Eigen::Index com_only = CI.rows();
  EXPECT_FALSE(core.last_zmp());
  pinocchio::SE3 t = Access::task(core, "left_hand").target;
  // The hand target is moved so that the steps produce motion and, with it, a changing centre of
  // mass velocity.
  t.translation().x() += 0.1;
  core.set_named_task_target("left_hand", t, false);
  ASSERT_TRUE(core.step().ok);
  // The estimate needs an acceleration, which takes two velocities, and one step supplies just the
  // first.
  EXPECT_FALSE(core.last_zmp());
  ASSERT_TRUE(core.step().ok);
  const auto zmp = core.last_zmp();
  ASSERT_TRUE(zmp);
  // The ZMP is a point on the ground plane, so its height is exactly zero.
  EXPECT_EQ((*zmp)[2], 0.0);
  core.update_kinematics();
  core.build_constraints(CI, ci0);
  EXPECT_EQ(CI.rows(), com_only + 4);  // one ZMP row per edge once the filter holds a value
  core.reset_com_velocity_state();
  EXPECT_FALSE(core.last_zmp());
}

TEST(Trace, SampledSolvesAndTheirContent)
{
  ScratchDir dir;
  const std::string path = dir.path() + "/trace.jsonl";
  // The variable is read at construction: a core built before it was set
  // writes nothing, one built while it was set keeps tracing after it is gone.
  QpControllerCore untraced(planar_options());
  setenv("QP_TRACE_PATH", path.c_str(), 1);
  // The variable is set by now, but this core was built earlier and must not pick it up.
  EXPECT_FALSE(untraced.diagnostic_due());
  ASSERT_TRUE(untraced.step().ok);
  EXPECT_FALSE(std::filesystem::exists(path));
  QpControllerCore core(planar_options());
  // Removed at once so that cores built later in this process do not trace by accident.
  unsetenv("QP_TRACE_PATH");
  EXPECT_TRUE(core.diagnostic_due());
  // These steps are cycles 0 to 100, so the samples at 0 and 100 both fall inside and give the
  // first two lines.
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(core.step().ok);
  core.trace_context = R"({"owner":"test"})";
  // Setting the counter spares tens of thousands of solves. 51100 and 51200 are both multiples of
  // 100, yet just the first is due, so that alone is not enough at high counts.
  Access::solve_count(core) = 51100;
  EXPECT_TRUE(core.diagnostic_due());
  ASSERT_TRUE(core.step().ok);
  Access::solve_count(core) = 51200;
  EXPECT_FALSE(core.diagnostic_due());
  ASSERT_TRUE(core.step().ok);

  std::ifstream in(path);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  // Cycles 0, 100 and 51100 make three lines. The check stops the test on failure because the
  // lines are indexed below.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["cycle"], 0);
  EXPECT_EQ(lines[1]["cycle"], 100);
  EXPECT_EQ(lines[2]["cycle"], 51100);
  // The context was set after the first samples were written. Until then it is an empty object,
  // not null or a missing key.
  EXPECT_EQ(lines[0]["context"], nlohmann::json::object());
  EXPECT_EQ(lines[2]["context"]["owner"], "test");
  std::vector<std::string> keys;
  for (const auto & item : lines[0].items()) keys.push_back(item.key());
  // The JSON library keeps object keys sorted, so the list is in that order, with capitals before
  // lower case. A field added to the trace has to be added here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"CI",          "H",
                                            "ci0",         "constraint_slack",
                                            "context",     "cycle",
                                            "dt",          "exitflag",
                                            "g",           "hand_tracking_priority",
                                            "iterations",  "monotonic_ns",
                                            "multipliers", "posture_cost",
                                            "q_after",     "q_before",
                                            "q_posture",   "tasks",
                                            "v_previous",  "velocity"}));
  EXPECT_EQ(lines[0]["H"].size(), 4u);
  // The rows of CI, the entries of ci0 and the multipliers belong together by index, so their
  // counts must agree.
  EXPECT_EQ(lines[0]["CI"].size(), lines[0]["ci0"].size());
  EXPECT_EQ(lines[0]["multipliers"].size(), lines[0]["ci0"].size());
  EXPECT_EQ(lines[0]["exitflag"], 1);
  ASSERT_EQ(lines[0]["tasks"].size(), 4u);
  const auto & task = lines[0]["tasks"][0];
  EXPECT_EQ(task["name"], "left_hand");
  EXPECT_EQ(task["frame"], "left_tool");
  // Three numbers for the translation and four for the quaternion.
  EXPECT_EQ(task["target"].size(), 7u);
  EXPECT_EQ(task["H"].size(), 4u);
  // Emptied so that the first line read below is the one the second core writes.
  std::ofstream(path, std::ios::trunc).close();

  // no rows at all, and a COM task left out of "tasks"
  auto o = no_pairs();
  o.velocity_limits_file.clear();
  ScratchDir cfg;
  o.config_root = cfg.path();
  o.ik_tasks_file = "t.yaml";
  cfg.write("config/t.yaml", "tasks:\n  - {name: c, type: com, cost_xyz: [1, 1, 1]}\n");
  Access::model(core);  // keep the first core alive until here
  setenv("QP_TRACE_PATH", path.c_str(), 1);
  QpControllerCore bare(o);
  unsetenv("QP_TRACE_PATH");
  // With no velocity limits, no collision pairs and infinite position limits, no source of
  // constraint rows is left.
  for (int i = 0; i < 4; ++i) {
    Access::model(bare).lowerPositionLimit[i] = -INFINITY;
    Access::model(bare).upperPositionLimit[i] = INFINITY;
  }
  ASSERT_TRUE(bare.step().ok);
  std::ifstream again(path);
  std::string line;
  ASSERT_TRUE(std::getline(again, line));
  const auto trace = nlohmann::json::parse(line);
  // Empty matrices and vectors must be written as [] and not as null, so that a reader can loop
  // over them without a special case.
  EXPECT_EQ(trace["CI"], nlohmann::json::array());
  EXPECT_EQ(trace["ci0"], nlohmann::json::array());
  EXPECT_EQ(trace["multipliers"], nlohmann::json::array());
  EXPECT_EQ(trace["constraint_slack"], nlohmann::json::array());
  EXPECT_EQ(trace["tasks"], nlohmann::json::array());
}

TEST(Trace, UnwritableFileIsSkipped)
{
  // The folder does not exist, so the file cannot be opened. Tracing is a side job, and its
  // failure must neither fail the step nor print anything during it.
  setenv("QP_TRACE_PATH", "/nonexistent/folder/trace.jsonl", 1);
  QpControllerCore core(planar_options());
  unsetenv("QP_TRACE_PATH");
  CerrCapture err;
  EXPECT_TRUE(core.step().ok);
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace tobrin_qp_controller

namespace tobrin_qp_controller
{
namespace
{

// The Jacobians behind the task and collision rows, against finite
// differences of the kinematics (fixed seed, full-body model).
TEST(Jacobians, AgreeWithFiniteDifferences)
{
  QpControllerCore core(robot_options("scene_teleop_vexa.xml", "ik_tasks.yaml", "pelk_v2.json"));
  const auto & model = core.robot_model();
  const auto & geometry = Access::geometry(core);
  // A fixed seed repeats the same configurations in each run on a platform, so a failure can be
  // reproduced.
  std::srand(11);
  // Small enough that the curvature of the motion stays far below the 1e-4 tolerance, and large
  // enough that dividing rounding errors by it does too.
  const double h = 1e-6;
  // Each call fills its own Data, so the shifted configurations overwrite neither the base
  // placements nor the core's kinematics.
  const auto placements = [&](const Eigen::VectorXd & q) {
    pinocchio::Data data(model);
    pinocchio::framesForwardKinematics(model, data, q);
    return data;
  };
  for (int trial = 0; trial < 5; ++trial) {
    std::vector<double> q(static_cast<std::size_t>(model.nq));
    for (int i = 0; i < model.nq; ++i)
      q[i] =
        model.lowerPositionLimit[i] + (static_cast<double>(std::rand()) / RAND_MAX) *
                                        (model.upperPositionLimit[i] - model.lowerPositionLimit[i]);
    // The samples lie inside the position limits. No update_kinematics follows, so the Jacobians
    // below rely on the sync to bring the core's kinematics to this configuration.
    ASSERT_TRUE(core.sync_configuration_from_positions(q));
    const Eigen::VectorXd q0 = core.configuration();
    const pinocchio::Data base = placements(q0);
    // a point 5 cm off each collision geometry's origin, fixed in its frame
    for (std::size_t g = 0; g < geometry.geometryObjects.size(); g += 3) {
      const auto & object = geometry.geometryObjects[g];
      const pinocchio::SE3 & frame0 = base.oMf[object.parentFrame];
      const Eigen::Vector3d local(0.05, -0.02, 0.03);
      // The point is passed in world coordinates, and its Jacobian must treat it as fixed to the
      // geometry's parent frame.
      const Eigen::Matrix3Xd J = core.point_jacobian(object, frame0.act(local));
      for (int c = 0; c < model.nv; ++c) {
        Eigen::VectorXd qp = q0;
        // Adding h to one position stands for a unit velocity of the same index, which holds
        // because each joint here has one position per velocity.
        qp[c] += h;
        const Eigen::Vector3d moved = placements(qp).oMf[object.parentFrame].act(local);
        EXPECT_LT((J.col(c) - (moved - frame0.act(local)) / h).norm(), 1e-4)
          << object.name << " column " << c;
      }
    }
    // frame Jacobian of the left tool, linear and angular rows
    const auto tool = model.getFrameId("left_tool");
    const Eigen::MatrixXd J = core.frame_jacobian(tool);
    for (int c = 0; c < model.nv; ++c) {
      Eigen::VectorXd qp = q0;
      qp[c] += h;
      const pinocchio::SE3 moved = placements(qp).oMf[tool];
      const Eigen::Vector3d dp = (moved.translation() - base.oMf[tool].translation()) / h;
      // Moved rotation times the base's transpose gives the turn in world axes, as the Jacobian's
      // angular rows do. The other order would give it in the tool's own axes. A joint that does
      // not turn the tool has angle 0, so dw becomes zero whatever axis is returned.
      const Eigen::AngleAxisd turn(moved.rotation() * base.oMf[tool].rotation().transpose());
      const Eigen::Vector3d dw = turn.axis() * turn.angle() / h;
      EXPECT_LT((J.col(c).head<3>() - dp).norm(), 1e-4) << "column " << c;
      EXPECT_LT((J.col(c).tail<3>() - dw).norm(), 1e-4) << "column " << c;
    }
  }
}

}  // namespace
}  // namespace tobrin_qp_controller
